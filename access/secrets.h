// access/secrets.h - what the doors share about secrets tried by clients: the lockout of the
// addresses that keep guessing passwords (SMTP AUTH, SNPP LOGIn, the web door's logins), and
// the pause before a wrong one is answered. A check costs the guesser the pause and one of
// its tries, counted from the moment the check is asked.
#pragma once
#include <cstdint>

#include "platform/clock.h"

constexpr int64_t SECRETPAUSE = 3 * NS_PER_SECOND;   // before a wrong password is answered

// Whether an address may try a password now
enum secretstate {
    SECRETOPEN,                  // it may: ask the checker
    SECRETLOCKED,                // its own wrong passwords lock it: refused as wrong
    SECRETLATER,                 // put off (the wrong passwords of all addresses spent the
                                 // budget, too many addresses guess, or its own tries being
                                 // checked would pass its allowance): try again later
};

// SECRETCHECK - whether address ip may try a password now; first (when given) is set for
// the first refusal of its kind within its lock, for the journal
[[nodiscard]] secretstate SECRETCHECK(uint32_t ip, bool *first = nullptr);
// SECRETASKED - a password from ip goes to the checker: it counts until SECRETANSWERED says
// whether it was wrong (a right one, or one never answered, is given back). false: it may
// not go (no room to count it), and the door puts the client off.
[[nodiscard]] bool SECRETASKED(uint32_t ip);
void SECRETANSWERED(uint32_t ip, bool wrong);
// SECRETCLEAR - no tries remembered (start-up state)
void SECRETCLEAR();
