// tap/ixo.h - the vocabulary of the TAP dialogue inside the terminal link: its control
// characters, the page results and the response texts a client sees as a failure's reason.
#pragma once
#include <cstdint>

// Control characters of the TAP dialogue
constexpr uint8_t STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, LF = 0x0a, CR = 0x0d;
constexpr uint8_t NAK = 0x15, ESC = 0x1b, RS = 0x1e;

// Page results of IXOSEND (the reply codes of the same meaning)
enum : int16_t { IXO_ACCEPTED = 1, IXO_FAILED = 2, IXO_REFUSED = 4 };

// Response texts of a page; the client sees them as the reason of a failure
constexpr const char *LINEPROBLEM = "Line Problem";
constexpr const char *REJECTED = "Rejected by Paging Terminal";
constexpr const char *ILLEGAL = "Illegal Pager or Message";
constexpr const char *RETRY = "Message Failed, Please Retry";
constexpr const char *NOLOGON = "no response from terminal, try again";
