// access/lockout.cpp - the lockout of clients that guess a secret
#include "access/lockout.h"

#include "platform/clock.h"
#include "platform/console.h"

namespace {

// LOCKLIVE - whether entry a's window still runs at now
bool LOCKLIVE(const lockout &l, const lockaddr &a, int64_t now)
{
    return a.used && now - a.since < l.window;
}

// LOCKFIND - the entry of ip whose window still runs, or nullptr
lockaddr *LOCKFIND(lockout &l, uint32_t ip, int64_t now)
{
    for (int i = 0; i < l.size; i++)
        if (LOCKLIVE(l, l.addr[i], now) && l.addr[i].ip == ip)
            return &l.addr[i];
    return nullptr;
}

// LOCKFREE - an entry whose window is over (or was never used), or nullptr: the table is full
lockaddr *LOCKFREE(lockout &l, int64_t now)
{
    for (int i = 0; i < l.size; i++)
        if (!LOCKLIVE(l, l.addr[i], now))
            return &l.addr[i];
    return nullptr;
}

// LOCKSPENT - whether the budget of wrong tries from all addresses is spent for its window
bool LOCKSPENT(const lockout &l, int64_t now)
{
    return l.budgettries >= l.budget && now - l.budgetsince < l.window;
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
    if (LOCKSPENT(l, now)) {
        news = !l.saidspent;
        l.saidspent = true;
        return LOCKEVERYONE;
    }
    if (lockaddr *a = LOCKFIND(l, ip, now)) {
        if (a->tries < l.perip)
            return LOCKOPEN;
        news = !a->said;
        a->said = true;
        return LOCKADDRESS;
    }
    if (LOCKFREE(l, now) != nullptr) {
        l.saidfull = false;
        return LOCKOPEN;
    }
    if (!l.saidfull) {
        JOURNAL("Lockout: %d addresses have wrong tries of %s within their hour: %s are refused to every "
                "other address until one of those hours is over",
                l.size, l.what, l.guarded);
        l.saidfull = true;
        news = true;
    }
    return LOCKFULL;
}

void LOCKFAILED(lockout &l, uint32_t ip)
{
    int64_t now = CLOCKNS();
    if (now - l.budgetsince >= l.window || l.budgettries == 0) {
        l.budgetsince = now;
        l.budgettries = 0;
        l.saidspent = false;
    }
    if (++l.budgettries == l.budget)
        JOURNAL("Lockout: %d wrong tries of %s within the hour from all addresses together: %s are refused "
                "to every address for the next %ld minutes",
                l.budget, l.what, l.guarded, LOCKMINUTES(l.budgetsince + l.window, now));
    if (lockaddr *a = LOCKFIND(l, ip, now)) {
        a->tries++;
        return;
    }
    if (lockaddr *a = LOCKFREE(l, now))
        *a = lockaddr{true, ip, now, 1, false};
    // a full table keeps every entry it has; the budget has counted this try
}
