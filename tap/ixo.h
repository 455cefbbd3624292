// tap/ixo.h - the vocabulary of the TAP dialogue inside the terminal link: its control
// characters and the page results. The response texts a client sees as a failure's reason
// are the gateway's own (core/shared_state.h).
#pragma once
#include <cstdint>

#include "core/shared_state.h"

// Control characters of the TAP dialogue
constexpr uint8_t STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, LF = 0x0a, CR = 0x0d;
constexpr uint8_t NAK = 0x15, ESC = 0x1b, RS = 0x1e;

// Page results of IXOSEND (the reply codes of the same meaning)
enum : int16_t { IXO_ACCEPTED = 1, IXO_FAILED = 2, IXO_REFUSED = 4 };

// The line as the dialogue uses it (tap/serline.cpp). Every wait has a deadline for the
// whole (CLOCKNS nanoseconds) beside its limit for each character.
// MDLEFT - the whole ticks from now to deadline, at most cap; 0 once it has passed
[[nodiscard]] int64_t MDLEFT(int64_t deadline, int64_t cap);
// MDCHAR - the character of a received entry: its low 7 bits on a 7-bit line, its 8 on an
// 8-bit line; never the receiver's error flags
[[nodiscard]] int MDCHAR(int entry);
// MDGET / MDPUT - one entry in, one character out, as V24_RECEIVE and V24_SEND give them;
// during a call the modem's word for its end ends it (-1), and so does every later one
[[nodiscard]] int MDGET(int64_t ticks);
[[nodiscard]] int MDPUT(uint8_t c, int64_t ticks);
// MDREADBY - the reader of MDRECV and MDRECVX: characters into str (LINEBUF) until the
// character end, tout seconds for each, maxwatch interrupted waits in a row tolerated, and
// all of it by deadline. LF and NUL are never stored. Result: characters stored, or -1.
[[nodiscard]] int16_t MDREADBY(char *str, uint32_t tout, int end, int16_t maxwatch, int64_t deadline);
// MDSENDBY - MDSENDCR with all of it queued by deadline: 1 queued, 0 not
[[nodiscard]] int16_t MDSENDBY(const char *str, int64_t deadline);
// IXOANSWER - IXORESP with the answer ended by deadline; with discard false, what follows
// the control character is left to be read (the logon reads the terminal's go-ahead there)
[[nodiscard]] int IXOANSWER(char *str, int64_t deadline, bool discard = true);
// IXOANSWERTICKS - the limit for each character of an answer (TAP_ANSWER_SECONDS)
[[nodiscard]] int64_t IXOANSWERTICKS();
// IXOWHOLETICKS - the limit for a whole answer: TAP_ANSWER_SECONDS and 10 s more, since 254
// characters of text before the control character take 9 s at 300 bit/s
[[nodiscard]] int64_t IXOWHOLETICKS();
