// access/secrets.h - what the doors share about secrets tried by clients: the lockout of the
// addresses that keep guessing passwords (SMTP AUTH, SNPP LOGIn), and the pause before a
// wrong one is answered. A check costs the guesser the pause and one of its tries.
#pragma once
#include <cstdint>

#include "platform/clock.h"

constexpr int64_t SECRETPAUSE = 3 * NS_PER_SECOND;   // before a wrong password is answered

// SECRETLOCKED - whether address ip may try no password now: it has tried too many wrong
// ones lately. SECRETWRONG - one wrong password from ip. SECRETCLEAR - none remembered.
[[nodiscard]] bool SECRETLOCKED(uint32_t ip);
void SECRETWRONG(uint32_t ip);
void SECRETCLEAR();
