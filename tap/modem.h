// tap/modem.h - the dial-up modem in front of a terminal reached by telephone (MODEM_DIAL):
// the call is set up before a logon, watched while it lasts, and ended after its batch.
// Only TASK3 and the dialogue it runs use it.
#pragma once
#include <cstdint>

// MODEMLINE - whether the terminal is reached through a modem (MODEM_DIAL is set)
[[nodiscard]] bool MODEMLINE();
// MODEMDIAL - call the terminal on a raised line: MODEM_INIT and "OK", then "ATDT" and the
// number, then "CONNECT" within MODEM_TIMEOUT. 1: the call is up. 0: it is not, and
// IXOFAULT names the modem's word (BUSY, NO CARRIER, NO DIALTONE, NO ANSWER, ERROR) or its
// silence.
[[nodiscard]] int16_t MODEMDIAL();
// MODEMHANGUP - end the call and drop the line: DTR off, and the modem's escape and ATH when
// the carrier stays on after it (a modem that ignores DTR, a port without modem lines)
void MODEMHANGUP();
// MODEMINCALL - a call is up: connected, the line open, its carrier not lost
[[nodiscard]] bool MODEMINCALL();
// MODEMHEARS - c (7 bits) came from the line; true when a call is up and c completes the
// modem's "NO CARRIER": the call has ended, and every later wait of the dialogue fails at
// once until the next call
bool MODEMHEARS(int c);
// MODEMDROPPED - the modem said the call ended; nothing more goes or comes on it
[[nodiscard]] bool MODEMDROPPED();
