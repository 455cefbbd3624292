// platform/journalbuf.cpp - the journal's buffer: a ring of bytes counted from the start,
// so that head and tail never wrap and their difference is what waits.
#include "platform/journalbuf.h"

#include <cstdio>
#include <cstring>

namespace {

// LINES - the lines a text holds: its line ends, and one for a text without any
uint64_t LINES(const char *text, size_t n)
{
    uint64_t lines = 0;
    for (size_t i = 0; i < n; i++)
        lines += text[i] == '\n';
    return lines > 0 ? lines : 1;
}

size_t FREE(const journalbuf &b)
{
    return b.cap - size_t(b.head.load(std::memory_order_relaxed) - b.tail.load(std::memory_order_relaxed));
}

// COPYIN - n bytes at the head, in two pieces where the ring wraps; the head moves past them
// only once they are there
void COPYIN(journalbuf &b, const char *text, size_t n)
{
    const uint64_t head = b.head.load(std::memory_order_relaxed);
    const size_t at = size_t(head % b.cap);
    const size_t first = n < b.cap - at ? n : b.cap - at;
    memcpy(b.ring + at, text, first);
    memcpy(b.ring, text + first, n - first);
    b.head.store(head + n, std::memory_order_release);
    if (n > 0)
        b.midline = text[n - 1] != '\n';
}

} // namespace

void JBUF_INIT(journalbuf &b, char *ring, size_t cap)
{
    b.ring = ring;
    b.cap = cap;
    b.head.store(0);
    b.tail.store(0);
    b.dropped = 0;
    b.full = false;
    b.midline = false;
}

bool JBUF_PUT(journalbuf &b, const char *text, size_t n)
{
    if (!b.full && n <= FREE(b)) {
        COPYIN(b, text, n);
        return true;
    }
    b.full = true;
    b.dropped += LINES(text, n);
    return false;
}

bool JBUF_RESUME(journalbuf &b, const char *stamp)
{
    if (!b.full || FREE(b) < b.cap / 2)
        return false;
    char line[JBUF_STAMPLEN + 96];
    int n = snprintf(line, sizeof line, "%s%.*sjournal: %llu line%s dropped while the console did not take output\n",
                     b.midline ? "\n" : "", JBUF_STAMPLEN - 1, stamp, static_cast<unsigned long long>(b.dropped),
                     b.dropped == 1 ? "" : "s");
    b.full = false;
    b.dropped = 0;
    COPYIN(b, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    return true;
}

size_t JBUF_COPY(const journalbuf &b, char *out, size_t cap, size_t skip)
{
    const uint64_t tail = b.tail.load(std::memory_order_acquire) + skip;
    const uint64_t head = b.head.load(std::memory_order_acquire);
    if (head <= tail)
        return 0;
    const size_t n = head - tail < cap ? size_t(head - tail) : cap;
    const size_t from = size_t(tail % b.cap);
    const size_t first = n < b.cap - from ? n : b.cap - from;
    memcpy(out, b.ring + from, first);
    memcpy(out + first, b.ring, n - first);
    size_t whole = n;
    while (whole > 0 && out[whole - 1] != '\n')
        whole--;
    return whole > 0 ? whole : n;
}

void JBUF_TAKE(journalbuf &b, size_t n)
{
    b.tail.store(b.tail.load(std::memory_order_relaxed) + n, std::memory_order_release);
}

size_t JBUF_WAITING(const journalbuf &b)
{
    return size_t(b.head.load(std::memory_order_acquire) - b.tail.load(std::memory_order_relaxed));
}
