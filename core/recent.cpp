// core/recent.cpp - the ring of the last pages, one lock around it
#include "core/recent.h"

#include <mutex>

#include "core/text.h"

namespace {

std::mutex LOCK;                        // RING, NEXT and ADDED
recentpage RING[RECENTMAX];
int NEXT = 0;                           // the slot the next page takes
uint64_t ADDED = 0;                     // pages added since the start

// CLEAN - src in printable ASCII into dst: the kept letters spelled (ü as "ue"), every other
// byte outside printable ASCII a blank
template <size_t N>
void CLEAN(char (&dst)[N], const char *src)
{
    PAGESPELL(dst, N, src != nullptr ? src : "", PROF_ASCII, PROF_ASIS);
}

} // namespace

void RECENTADD(int64_t when, uint8_t service, const char *sender, const char *id, const char *name,
               const char *tracking, const char *text, const char *verdict, const char *reason)
{
    recentpage p{};
    p.when = when;
    p.service = service;
    CLEAN(p.sender, sender);
    CLEAN(p.id, id);
    CLEAN(p.name, name);
    CLEAN(p.tracking, tracking);
    CLEAN(p.text, text);
    CLEAN(p.verdict, verdict);
    CLEAN(p.reason, reason);
    std::lock_guard<std::mutex> g(LOCK);
    RING[NEXT] = p;
    NEXT = (NEXT + 1) % RECENTMAX;
    ADDED++;
}

int RECENTCOPY(recentpage (&out)[RECENTMAX], uint64_t *added)
{
    std::lock_guard<std::mutex> g(LOCK);
    int n = ADDED < uint64_t(RECENTMAX) ? int(ADDED) : RECENTMAX;
    for (int i = 0; i < n; i++)
        out[i] = RING[(NEXT - 1 - i + RECENTMAX) % RECENTMAX];
    if (added != nullptr)
        *added = ADDED;
    return n;
}

void RECENTCLEAR()
{
    std::lock_guard<std::mutex> g(LOCK);
    NEXT = 0;
    ADDED = 0;
}
