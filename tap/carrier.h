// tap/carrier.h - the delivery task's other link: a paging carrier that takes WCTP over
// HTTP or HTTPS (SERIAL_PORT = wctp:URL) in place of a TAP terminal. Each page is one request
// with its own verdict, given as IXOSEND gives a terminal's; there is no logon and no logoff,
// and the connection is kept between the pages of a batch. The WCTP room (wctp/) does the
// talking; here its answers become the delivery task's verdicts, journal lines and line state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/shared_state.h"

// CARRIERLINE - the link is a WCTP carrier (tonewire only: tonewire-sim simulates a terminal
// whatever SERIAL_PORT names)
[[nodiscard]] bool CARRIERLINE();
// CARRIEROPEN - start-up: the carrier's link from the settings, the security code moved out
// of CONFIG into the link. Result: true, or false with why, naming the setting.
[[nodiscard]] bool CARRIEROPEN(char *why, size_t whylen);
// CARRIERCLOSE - shutdown: the connection closed and the link freed
void CARRIERCLOSE();
// CARRIERUP - the carrier answered its last request (true before the first: none has gone
// unanswered yet)
[[nodiscard]] bool CARRIERUP();
// CARRIERSEND - one page to the carrier and its verdict, as IXOSEND gives it: IXO_ACCEPTED;
// IXO_REFUSED with the carrier's code and text in response; IXO_FAILED with LINEPROBLEM
// (nothing reached the carrier), RETRY (no usable answer, or the carrier's own trouble) or
// SHUTTINGDOWN (the task was woken) in response (LINEBUF characters)
int16_t CARRIERSEND(const char *pager, const char *message, char *response);
// CARRIERNOTE - the end of a transaction: when refused, the carrier's words on its first
// refused page are appended to the reply's list of refused ids; forgotten either way
void CARRIERNOTE(char (&msg)[REPLYLEN], bool refused);

// LINKSEND - one page over whichever link there is: CARRIERSEND or IXOSEND
int16_t LINKSEND(const char *pager, const char *message, char *response);
