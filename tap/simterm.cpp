// tap/simterm.cpp - the simulated terminal of tonewire-sim: a page is decided by the first
// six characters of its pager id alone, and nothing of it goes on the line. Its console
// lines are printed whether or not debug printing is on, with client bytes outside
// printable ASCII shown as blanks.
#include <cstdio>
#include <cstring>

#include "core/text.h"
#include "platform/console.h"
#include "tap/ixo.h"
#include "tap/tap.h"

const bool TESTMODE = true;

namespace {
constexpr size_t SIMPREFIX = 6;     // the characters of the pager id the simulation looks at
}

thread_local constinit char IXOACKTEXT[LINEBUF] = "";

int16_t IXOSEND(const char *pager, const char *message, char *response)
{
    char showpager[LINEBUF], showmessage[LINEBUF];
    CLEANTEXT(showpager, pager);
    CLEANTEXT(showmessage, message);
    if (strncmp(pager, "999999", SIMPREFIX) == 0) {
        TSK_PRINTF("IXO BADPIN %s:%s\n", showpager, showmessage);
        snprintf(response, LINEBUF, "%s", ILLEGAL);
        return IXO_REFUSED;
    }
    if (strncmp(pager, "888888", SIMPREFIX) == 0) {
        TSK_PRINTF("IXO BAD (REJECT) %s:%s\n", showpager, showmessage);
        snprintf(response, LINEBUF, "%s", REJECTED);
        return IXO_FAILED;
    }
    TSK_PRINTF("IXO GOOD %s:%s\n", showpager, showmessage);
    return IXO_ACCEPTED;
}
