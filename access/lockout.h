// access/lockout.h - the lockout of clients that guess a secret (the SNPP access code; a
// password may share it). An address with too many wrong tries within a window is locked
// until its window is over, whatever other addresses do; past a budget of wrong tries from
// all addresses together, every address is locked for the rest of the budget's window. The
// table of addresses is bounded and fails closed: no entry whose window still runs is ever
// given up, and while every entry is in use a new address counts as locked.
#pragma once
#include <cstdint>

#include "platform/clock.h"

constexpr int LOCKADDRS = 128;   // addresses the table holds: more than one budget's worth
// The figures of the gateway's lockouts (the access code's, the passwords'): an address
// with LOCKFAILURES wrong tries within LOCKWINDOW is locked, and LOCKBUDGET from all
// addresses together lock every one
constexpr int LOCKFAILURES = 10;
constexpr int LOCKBUDGET = 100;
constexpr int64_t LOCKWINDOW = 3600 * NS_PER_SECOND;   // an hour

// lockaddr - the wrong tries of one address within its window
struct lockaddr {
    bool used;
    uint32_t ip;                 // 0 for a client whose address the stack could not give
    int64_t since;               // its first wrong try of the window, on the tick clock
    int tries;
    bool said;                   // a refusal of its lock has been journalled
};

// lockout - one secret's lockout
struct lockout {
    const char *what;            // the secret, for the journal ("the access code")
    const char *guarded;         // what its lock refuses ("STAT and EXIT")
    int perip;                   // wrong tries that lock an address within window
    int budget;                  // wrong tries from all addresses that lock every address
    int64_t window;              // nanoseconds
    int size;                    // entries of addr in use (LOCKADDRS; fewer in tests)
    lockaddr addr[LOCKADDRS];
    int64_t budgetsince;         // the first wrong try of the budget's window
    int budgettries;
    bool saidfull;               // the journal has said the table is full, since it was not
    bool saidspent;              // a refusal of the spent budget has been journalled
};

// Whether an address may try the secret now, and if not, why
enum lockstate { LOCKOPEN, LOCKADDRESS, LOCKEVERYONE, LOCKFULL };

// LOCKINIT - a lockout with no wrong tries yet
void LOCKINIT(lockout &l, const char *what, const char *guarded, int perip, int budget, int64_t window,
              int size = LOCKADDRS);
// LOCKCHECK - whether ip may try the secret now. The first time the table is found full
// (since it last had room), the journal says so. first (when given) is set when this is
// the first refusal for its reason (the address's lock, the budget's, the full table's)
// within that lock, so a crowd that keeps trying does not flood the journal.
[[nodiscard]] lockstate LOCKCHECK(lockout &l, uint32_t ip, bool *first = nullptr);
// LOCKFAILED - a wrong try from ip; the try that spends the budget is journalled
void LOCKFAILED(lockout &l, uint32_t ip);
