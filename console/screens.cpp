// console/screens.cpp - the two texts the operator asks for at the console: the status screen
// (time, every session in service, the page counters, the link, the memory) and the help
// text. Both only read shared state, without locks, each value whole.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "console/console.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "directory/directory.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tap/tap.h"

namespace {

constexpr int COLUMN = 3;                            // every label, mark and number is 3 wide
constexpr int ROWLEN = MAXSESSIONS * COLUMN + 1;     // one session row and the terminator

// STATELABEL - the screen label of a session state code
const char *STATELABEL(int16_t code)
{
    static const char *const LABELS[] = {" IN", " WT", " CO", " SN", " RC", " CL"};
    return code >= IN && code <= CL ? LABELS[code] : " ??";
}

// SESSIONROWS - the kind, number and state rows, one column for each session in service
void SESSIONROWS()
{
    int nsmtp = std::clamp<int>(SMTPSESSIONS, 0, MAXSMTP);
    int nsnpp = std::clamp<int>(SNPPSESSIONS, 0, MAXSNPP);
    int nhttp = std::clamp<int>(HTTPSESSIONS, 0, MAXHTTP);
    int total = nsmtp + nsnpp + nhttp;
    char kinds[ROWLEN], numbers[ROWLEN], states[ROWLEN];
    kinds[0] = numbers[0] = states[0] = '\0';
    for (int k = 0; k < total; k++) {
        int at = k * COLUMN;
        int16_t code = k < nsmtp          ? SESSSTATE(SMTP[k]->status)
                       : k < nsmtp + nsnpp ? SESSSTATE(SNPP[k - nsmtp]->status)
                                          : SESSSTATE(HTTP[k - nsmtp - nsnpp]->status);
        snprintf(kinds + at, sizeof kinds - at, "%s", k < nsmtp ? "  E" : k < nsmtp + nsnpp ? "  P" : "  W");
        // "%3d", not "%3.0d": a zero precision would print session 0 as three blanks
        snprintf(numbers + at, sizeof numbers - at, "%3d", k);
        snprintf(states + at, sizeof states - at, "%s", STATELABEL(code));
    }
    TSK_PRINTF("%s\n", kinds);
    TSK_PRINTF("%s\n", numbers);
    TSK_PRINTF("%s\n", states);
}

} // namespace

void CONSTATUS(bool testmode)
{
    int64_t timenow = TIMENOW();
    char tnow[80], usnc[80];
    CALTEXT(timenow, tnow);
    CALTEXT(UPSINCE, usnc);
    TSK_PRINTF("\n%s\n%s\n", TITLE, NOTICE);
    TSK_PRINTF("GATEWAY STATUS at %.24s  UP since %.24s\n", tnow, usnc);
    TSK_PRINTF(HTTPSESSIONS > 0 ? "Session Status (E=SMTP, P=SNPP, W=HTTP):\n" : "Session Status (E=SMTP, P=SNPP):\n");
    SESSIONROWS();
    TSK_PRINTF("SMTP (E) Pages:  %" PRId64 " Good, %" PRId64 " Bad, %" PRId64 " Admin Reject\n",
               GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load());
    TSK_PRINTF("SNPP (P) Pages:  %" PRId64 " Good, %" PRId64 " Bad, %" PRId64 " Admin Reject\n",
               GOODSNPP.load(), BADSNPP.load(), SNPPADMR.load());
    if (HTTPSESSIONS > 0)
        TSK_PRINTF("HTTP (W) Pages:  %" PRId64 " Good, %" PRId64 " Bad, %" PRId64 " Admin Reject\n",
                   GOODHTTP.load(), BADHTTP.load(), HTTPADMR.load());
    if (CONFIG.directoryfile[0] != '\0')
        TSK_PRINTF("Directory: %d pagers, %d groups, %d profiles\n", DIRPAGERS.load(), DIRGROUPS.load(),
                   DIRPROFILECOUNT.load());
    if (testmode)
        TSK_PRINTF("TESTMODE active - All Transactions Simulated\n");
    for (int i = 0; i < NLINES; i++) {
        const linerec &l = LINES[i];
        int64_t procout = l.procout.load();   // one reading serves the test and the age
        if (LINESNAMED())
            TSK_PRINTF("Line %-16s %-4s %" PRId64 " sent, %" PRId64 " failed, ", l.cfg->name,
                       testmode || l.up.load() ? "up" : "down", l.sent.load(), l.failed.load());
        if (procout == 0)
            TSK_PRINTF("IXO Interface Idle\n");
        else
            TSK_PRINTF("IXO Interface active for %" PRId64 " seconds\n", timenow - procout);
    }
    TSK_PRINTF("Memory left = %" PRId64 "\n", MEMLEFT());
    if (DEBUG != 0)
        TSK_PRINTF("Debug mode ON\n");
    TSK_PRINTF("Ready!\n\n");
}

void STATUSSCRN()
{
    CONSTATUS(TESTMODE);
}

void HELPINFO()
{
    TSK_PRINTF("%s\n%s\n", TITLE, NOTICE);
    TSK_PRINTF("Gateway Functions:\n\n");
    TSK_PRINTF("? - Get Help (this information)\n");
    TSK_PRINTF("d - Set/Unset Debug mode\n");
    TSK_PRINTF("s - Print current system status\n");
    TSK_PRINTF("q - Quit (e works as well)\n\n");
}
