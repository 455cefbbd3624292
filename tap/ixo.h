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
