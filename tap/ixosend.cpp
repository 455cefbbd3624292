// tap/ixosend.cpp - the page function of the gateway proper: one block to the terminal and
// its verdict. Linked only into tonewire; tonewire-sim links the simulated terminal instead.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/console.h"
#include "tap/ixo.h"
#include "tap/tap.h"

const bool TESTMODE = false;

namespace {
constexpr size_t SHORTANSWER = 3;   // an RS answer shorter than this carries no usable reason

// IXOAGAIN - the terminal asked for the block again (NAK): said on the console (debug) and
// in the journal, with the try that follows and the tries there are
void IXOAGAIN(const char *pager, int next, int tries)
{
    char shown[LINEBUF];
    CLEANTEXT(shown, pager);
    if (DEBUG)
        TSK_PRINTF("IXO NAK, sending the block again (try %d of %d)\n", next, tries);
    JOURNAL("Page to %s: the terminal asked for the block again (NAK), try %d of %d", shown, next, tries);
}
} // namespace

thread_local constinit char IXOACKTEXT[LINEBUF] = "";

int16_t IXOSEND(const char *pager, const char *message, char *response)
{
    IXOACKTEXT[0] = '\0';
    char block[TAPBLOCKLEN];
    TAPBLOCK(block, pager, message);
    const int tries = 1 + CURLINE->cfg->tapretries;
    const int stalls = V24_STALLS(CURLINE->siop);
    char answer[LINEBUF];
    int code = 0;
    // A NAK asks for the block again (a checksum error on the line): it goes again, up to
    // TAP_RETRIES times; every other answer is the verdict
    for (int tried = 1;; tried++) {
        V24_FLUSH_RECEIVE(CURLINE->siop);
        snprintf(response, LINEBUF, "%s", LINEPROBLEM);
        if (MDSENDCR(block) == 0) {
            CURLINE->answering.store(false);
            return IXO_FAILED;
        }
        response[0] = '\0';
        code = IXORESP(answer);
        if (DEBUG)
            TSK_PRINTF("IXO Responds with %d (%xH)\n", code, unsigned(code));
        if (code != NAK || tried >= tries)
            break;
        IXOAGAIN(pager, tried + 1, tries);
    }
    CURLINE->answering.store(code != 0);
    switch (code) {
    case ACK:
        // the text before the ACK, for the terminal's own limit (214: truncated to its length)
        snprintf(IXOACKTEXT, sizeof IXOACKTEXT, "%s", answer);
        return IXO_ACCEPTED;
    case NAK:                       // the last try: no more
        snprintf(response, LINEBUF, "%s", REJECTED);
        return IXO_FAILED;
    case RS:
        snprintf(response, LINEBUF, "%s", strlen(answer) >= SHORTANSWER ? answer : ILLEGAL);
        return IXO_REFUSED;
    case EOT:
        snprintf(response, LINEBUF, "%s", RETRY);
        return IXO_FAILED;
    default:                        // no answer: to a block that never left, a line problem
        // the answer's wait (TAP_ANSWER_SECONDS) may end before the bound of held output:
        // a block that still waits is dropped, and must not reach the terminal after this
        if (V24_STALLS(CURLINE->siop) == stalls)
            (void)V24_DROPHELD(CURLINE->siop);
        snprintf(response, LINEBUF, "%s", V24_STALLS(CURLINE->siop) != stalls ? LINEPROBLEM : RETRY);
        return IXO_FAILED;
    }
}
