// access/lockout.cpp - the lockout of clients that guess a secret
#include "access/lockout.h"

#include <cstdio>
#include <cstdlib>

#include "platform/clock.h"
#include "platform/console.h"

namespace {

// LOCKLIVE - whether entry a is still wanted at now: its window runs, or tries of it are
// being checked
bool LOCKLIVE(const lockout &l, const lockaddr &a, int64_t now)
{
    return a.used && (now - a.since < l.window || a.pending > 0);
}

// LOCKFIND - the entry of ip still wanted, or nullptr; one whose window is over while a try
// is checked begins a new window
lockaddr *LOCKFIND(lockout &l, uint32_t ip, int64_t now)
{
    for (int i = 0; i < l.size; i++) {
        lockaddr &a = l.addr[i];
        if (!LOCKLIVE(l, a, now) || a.ip != ip)
            continue;
        if (now - a.since >= l.window) {
            a.since = now;
            a.tries = 0;
            a.said = false;
        }
        return &a;
    }
    return nullptr;
}

// LOCKFREE - an entry no longer wanted (or never used), or nullptr: the table is full
lockaddr *LOCKFREE(lockout &l, int64_t now)
{
    for (int i = 0; i < l.size; i++)
        if (!LOCKLIVE(l, l.addr[i], now))
            return &l.addr[i];
    return nullptr;
}

// LOCKWRONGS - the wrong tries from all addresses in the budget's window at now
int LOCKWRONGS(const lockout &l, int64_t now)
{
    return now - l.budgetsince < l.window ? l.budgettries : 0;
}

// LOCKSPENT - whether the budget of tries from all addresses is spent for its window: the
// wrong ones, and those being checked
bool LOCKSPENT(const lockout &l, int64_t now)
{
    return LOCKWRONGS(l, now) + l.budgetpending >= l.budget;
}

// LOCKMINUTES - whole minutes, rounded up, from now to until
long LOCKMINUTES(int64_t until, int64_t now)
{
    int64_t minute = 60 * NS_PER_SECOND;
    return long((until - now + minute - 1) / minute);
}

} // namespace

void LOCKINIT(lockout &l, const char *what, const char *guarded, int perip, int budget, int64_t window, int size)
{
    l = lockout{};
    l.what = what;
    l.guarded = guarded;
    l.perip = perip;
    l.budget = budget;
    l.window = window;
    l.size = size > 0 && size <= LOCKADDRS ? size : LOCKADDRS;
}

lockstate LOCKCHECK(lockout &l, uint32_t ip, bool *first)
{
    bool dummy;
    bool &news = first != nullptr ? *first : dummy;
    news = false;
    int64_t now = CLOCKNS();
    lockaddr *a = LOCKFIND(l, ip, now);
    // an address locked by its own wrong tries is refused as wrong, budget or not
    if (a != nullptr && a->tries >= l.perip) {
        news = !a->said;
        a->said = true;
        return LOCKADDRESS;
    }
    if (LOCKSPENT(l, now)) {
        news = !l.saidspent;
        l.saidspent = true;
        return LOCKEVERYONE;
    }
    if (a != nullptr)
        return a->tries + a->pending < l.perip ? LOCKOPEN : LOCKBUSY;
    if (LOCKFREE(l, now) != nullptr) {
        l.saidfull = false;
        return LOCKOPEN;
    }
    if (!l.saidfull) {
        JOURNAL("Lockout: %d addresses have tries of %s within their hour: %s are put off for every other "
                "address (try again later) until one of those hours is over",
                l.size, l.what, l.guarded);
        l.saidfull = true;
        news = true;
    }
    return LOCKFULL;
}

void LOCKFAILED(lockout &l, uint32_t ip)
{
    int64_t now = CLOCKNS();
    if (LOCKWRONGS(l, now) == 0) {
        l.budgetsince = now;
        l.budgettries = 0;
        l.saidspent = false;
    }
    if (++l.budgettries == l.budget)
        JOURNAL("Lockout: %d wrong tries of %s within the hour from all addresses together: %s are put off "
                "for every address not locked (try again later) for the next %ld minutes",
                l.budget, l.what, l.guarded, LOCKMINUTES(l.budgetsince + l.window, now));
    if (lockaddr *a = LOCKFIND(l, ip, now)) {
        a->tries++;
        return;
    }
    if (lockaddr *a = LOCKFREE(l, now))
        *a = lockaddr{true, ip, now, 1, 0, false};
    // a full table keeps every entry it has; the budget has counted this try
}

bool LOCKASKED(lockout &l, uint32_t ip)
{
    int64_t now = CLOCKNS();
    lockaddr *a = LOCKFIND(l, ip, now);
    if (a == nullptr) {
        a = LOCKFREE(l, now);
        if (a == nullptr)
            return false;
        *a = lockaddr{true, ip, now, 0, 0, false};
    }
    a->pending++;
    l.budgetpending++;
    return true;
}

void LOCKANSWERED(lockout &l, uint32_t ip, bool wrong)
{
    int64_t now = CLOCKNS();
    lockaddr *a = LOCKFIND(l, ip, now);
    if (a == nullptr || a->pending == 0 || l.budgetpending == 0) {
        fprintf(stderr, "%s:%d: an answer to a try never asked\n", __FILE__, __LINE__);
        abort();
    }
    a->pending--;
    l.budgetpending--;
    if (wrong)
        LOCKFAILED(l, ip);
    else if (a->tries == 0 && a->pending == 0)
        *a = lockaddr{};                // a right secret leaves nothing behind
}
