// tap/ixosend.cpp - the page function of the gateway proper: one block to the terminal and
// its verdict. Linked only into tonewire; tonewire-sim links the simulated terminal instead.
#include <cstdio>
#include <cstring>

#include "core/shared_state.h"
#include "platform/console.h"
#include "tap/ixo.h"
#include "tap/tap.h"

const bool TESTMODE = false;

namespace {
constexpr size_t SHORTANSWER = 3;   // an RS answer shorter than this carries no usable reason
}

int16_t IXOSEND(const char *pager, const char *message, char *response)
{
    V24_FLUSH_RECEIVE(SIOP);
    snprintf(response, LINEBUF, "%s", LINEPROBLEM);
    char block[TAPBLOCKLEN];
    TAPBLOCK(block, pager, message);
    if (MDSENDCR(block) == 0)
        return IXO_FAILED;
    response[0] = '\0';
    char answer[LINEBUF];
    int code = IXORESP(answer);
    if (DEBUG)
        TSK_PRINTF("IXO Responds with %d (%xH)\n", code, unsigned(code));
    switch (code) {
    case ACK:
        return IXO_ACCEPTED;
    case NAK:                       // the block is not sent again
        snprintf(response, LINEBUF, "%s", REJECTED);
        return IXO_FAILED;
    case RS:
        snprintf(response, LINEBUF, "%s", strlen(answer) >= SHORTANSWER ? answer : ILLEGAL);
        return IXO_REFUSED;
    default:                        // EOT, or no answer at all
        snprintf(response, LINEBUF, "%s", RETRY);
        return IXO_FAILED;
    }
}
