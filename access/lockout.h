// access/lockout.h - the lockout of clients that guess a secret (the SNPP access code, the
// passwords). An address with too many wrong tries within a window is locked until its
// window is over, whatever other addresses do, and is refused as wrong. Past a budget of
// tries from all addresses together, a try from any other address is put off ("try again
// later") for the rest of the budget's window: an attacker spends the budget, not the
// innocent's access, and the right secret from an address that is not locked is never
// refused for good. A try counts from the moment it is asked (LOCKASKED) until its answer
// (LOCKANSWERED), so tries checked at the same time cannot pass the budget. The table of
// addresses is bounded and fails closed: no entry whose window still runs is ever given
// up, and while every entry is in use a new address is put off.
#pragma once
#include <cstdint>

#include "platform/clock.h"

constexpr int LOCKADDRS = 128;   // addresses the table holds: more than one budget's worth
// The figures of the gateway's lockouts (the access code's, the passwords'): an address
// with LOCKFAILURES wrong tries within LOCKWINDOW is locked, and past LOCKBUDGET from all
// addresses together every other address is put off
constexpr int LOCKFAILURES = 10;
constexpr int LOCKBUDGET = 100;
constexpr int64_t LOCKWINDOW = 3600 * NS_PER_SECOND;   // an hour

// lockaddr - the tries of one address within its window
struct lockaddr {
    bool used;
    uint32_t ip;                 // 0 for a client whose address the stack could not give
    int64_t since;               // its first try of the window, on the tick clock
    int tries;                   // wrong tries in the window
    int pending;                 // tries asked and not yet answered
    bool said;                   // a refusal of its lock has been journalled
};

// lockout - one secret's lockout
struct lockout {
    const char *what;            // the secret, for the journal ("the access code")
    const char *guarded;         // what its lock refuses ("STAT and EXIT")
    int perip;                   // wrong tries that lock an address within window
    int budget;                  // tries from all addresses past which the others are put off
    int64_t window;              // nanoseconds
    int size;                    // entries of addr in use (LOCKADDRS; fewer in tests)
    lockaddr addr[LOCKADDRS];
    int64_t budgetsince;         // the first wrong try of the budget's window
    int budgettries;             // wrong tries in the budget's window
    int budgetpending;           // tries asked and not yet answered, from all addresses
    bool saidfull;               // the journal has said the table is full, since it was not
    bool saidspent;              // a refusal of the spent budget has been journalled
};

// Whether an address may try the secret now, and if not, why
enum lockstate {
    LOCKOPEN,                    // it may
    LOCKADDRESS,                 // its own wrong tries lock it: refused as wrong
    LOCKEVERYONE,                // the budget of all addresses is spent: try again later
    LOCKFULL,                    // the table of addresses is full: try again later
    LOCKBUSY,                    // its tries being checked would pass its allowance: try again
                                 // later, once they are answered
};

// LOCKINIT - a lockout with no wrong tries yet
void LOCKINIT(lockout &l, const char *what, const char *guarded, int perip, int budget, int64_t window,
              int size = LOCKADDRS);
// LOCKCHECK - whether ip may try the secret now. The first time the table is found full
// (since it last had room), the journal says so. first (when given) is set when this is
// the first refusal for its reason (the address's lock, the budget's, the full table's)
// within that lock, so a crowd that keeps trying does not flood the journal.
[[nodiscard]] lockstate LOCKCHECK(lockout &l, uint32_t ip, bool *first = nullptr);
// LOCKFAILED - a wrong try from ip, checked at once; the try that spends the budget is
// journalled
void LOCKFAILED(lockout &l, uint32_t ip);
// LOCKASKED - a try from ip that LOCKCHECK let through goes to be checked: it counts against
// the address and the budget until LOCKANSWERED says how it ended (wrong: counted as
// LOCKFAILED; right, or never answered: given back). false: no entry for ip could be had
// (the table is full), and the try is not to be checked.
[[nodiscard]] bool LOCKASKED(lockout &l, uint32_t ip);
void LOCKANSWERED(lockout &l, uint32_t ip, bool wrong);
