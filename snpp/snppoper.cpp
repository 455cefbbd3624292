// snpp/snppoper.cpp - the operator's SNPP commands, STAT and EXIT, behind the access code:
// the check of the code, the pause after a wrong one, the lockout of those who keep
// guessing (access/lockout.h), the statistics and the stop. Every wrong code and every EXIT
// is journalled with the client's address, never with the code.
//
// The figures. A wrong code is answered only after CODEPAUSE (3 s), and the session closes;
// the pause holds the session, not the network task (and ends at once while another client
// waits for a session). An address with LOCKFAILURES (10) wrong codes within its hour is
// refused STAT and EXIT, unchecked, until that hour is over; past LOCKBUDGET (100) wrong
// codes within an hour from all addresses together, every other address is put off for the
// rest of that hour: after the same pause it hears "try again later", never that its code
// was wrong.
// However many addresses guess, at most 100 codes an hour are checked, 2,400 a day (2,500 in
// the worst 24 hours, when two hours' budgets meet): a code
// of 3 letters (case ignored) and digits has 36^3 = 46,656 values, tried in full in 19.4 days
// (found after 9.7 on average); one of 8 holds 1.6 million years on average, one of 12
// 2.7 million million years.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "access/lockout.h"
#include "core/session.h"
#include "core/text.h"
#include "directory/directory.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "snpp/snpp.h"

namespace {

constexpr int64_t CODEPAUSE = 3 * NS_PER_SECOND;       // before a refusal is answered

// SNPPLOCKOUT - the access code's lockout with no wrong codes yet
lockout SNPPLOCKOUT()
{
    lockout l;
    LOCKINIT(l, "the access code", "STAT and EXIT", LOCKFAILURES, LOCKBUDGET, LOCKWINDOW);
    return l;
}

lockout CODELOCK = SNPPLOCKOUT();

// SNPPCODEOK - whether arg, the whole rest of the line after the command word and its
// white space, is the access code, ignoring case; with no code set nothing is. Every
// position of the code's field is compared, whatever the first difference, so the time of
// the check tells a guesser nothing about how much of a guess was right.
bool SNPPCODEOK(const char *arg)
{
    const char *code = CONFIG.accesscode;
    size_t codelen = strnlen(code, sizeof CONFIG.accesscode);
    size_t arglen = strnlen(arg, BBUFLEN);
    unsigned diff = codelen == 0 || arglen != codelen;
    for (size_t i = 0; i < sizeof CONFIG.accesscode; i++) {
        char a = i < arglen ? arg[i] : '\0';
        char c = i < codelen ? code[i] : '\0';
        diff |= unsigned(uint8_t(ASCIILOWER(a)) ^ uint8_t(ASCIILOWER(c)));
    }
    return diff == 0;
}

// SNPPHOLD - the refusal waits out the pause: nothing more is read from the client, and
// the answer comes when the pause is over (SNPPHELD); later: the code was not checked, and
// the answer says to try again later
void SNPPHOLD(tcp_Socket &t, snppmsg &s, bool later = false)
{
    SOCK_PARK(t, CLOCKNS() + CODEPAUSE);
    s.held = true;
    s.heldlater = later;
}

// SNPPSTAT - the operator's statistics: the time and the start, the page counters of both
// services (and of the web door while it is in service), what the directory in use holds
// (while DIRECTORY_FILE is set), and the age of the terminal transaction in progress
void SNPPSTAT(tcp_Socket &t)
{
    int64_t timenow = TIMENOW();
    char now[80], since[80];
    CALTEXT(timenow, now);
    CALTEXT(UPSINCE, since);
    SOCK_PRINTF(t, "214 Time: %.24s, Up Since %.24s", now, since);
    SOCK_PRINTF(t, "214 SMTP Good:%" PRId64 ", Bad:%" PRId64 ", Rej:%" PRId64, GOODSMTP.load(),
                BADSMTP.load(), SMTPADMR.load());
    SOCK_PRINTF(t, "214 SNPP Good:%" PRId64 ", Bad:%" PRId64 ", Rej:%" PRId64, GOODSNPP.load(),
                BADSNPP.load(), SNPPADMR.load());
    if (HTTPSESSIONS > 0)              // the web door's, while it is in service
        SOCK_PRINTF(t, "214 HTTP Good:%" PRId64 ", Bad:%" PRId64 ", Rej:%" PRId64, GOODHTTP.load(),
                    BADHTTP.load(), HTTPADMR.load());
    if (CONFIG.directoryfile[0] != '\0')
        SOCK_PRINTF(t, "214 Directory: %d pagers, %d groups, %d profiles", DIRPAGERS.load(), DIRGROUPS.load(),
                    DIRPROFILECOUNT.load());
    for (int i = 0; i < NLINES; i++) {
        const linerec &l = LINES[i];
        // one reading: the delivery task may end its transaction between a test and a difference
        int64_t procout = l.procout.load();
        if (!LINESNAMED() && procout == 0)
            SOCK_PUTS(t, "214 IXO Idle");
        else if (!LINESNAMED())
            SOCK_PRINTF(t, "214 IXO Active %" PRId64 " Seconds", timenow - procout);
        else if (procout == 0)
            SOCK_PRINTF(t, "214 Line %s: %s, Idle, Sent:%" PRId64 ", Failed:%" PRId64, l.cfg->name,
                        l.up.load() ? "Up" : "Down", l.sent.load(), l.failed.load());
        else
            SOCK_PRINTF(t, "214 Line %s: %s, Active %" PRId64 " Seconds, Sent:%" PRId64 ", Failed:%" PRId64,
                        l.cfg->name, l.up.load() ? "Up" : "Down", timenow - procout, l.sent.load(), l.failed.load());
    }
    SOCK_PUTS(t, "250 OK - End Statistics");
}

// SNPPEXIT - EXIT with the code: the operator hears the answer before the stop begins
int16_t SNPPEXIT(tcp_Socket &t, snppmsg &s, int csess)
{
    const char *from = s.peername[0] != '\0' ? s.peername : "an unknown address";
    JOURNAL("SNPP %d [%s]: EXIT with the access code, the gateway stops", csess, s.peername);
    SOCK_PUTS(t, "221 OK, Goodbye");
    char cause[64];
    snprintf(cause, sizeof cause, "SNPP EXIT from %s", from);
    STOPGATEWAY(cause, EXIT_STOPPED);
    return CL;
}

} // namespace

int16_t SNPPOPERATOR(tcp_Socket &t, snppmsg &s, int csess, bool exitcmd, const char *buf)
{
    const char *word = exitcmd ? "EXIT" : "STAT";
    uint32_t ip = SESSPEERIP(t);
    const char *why = nullptr;
    bool first = false;
    lockstate lock = LOCKCHECK(CODELOCK, ip, &first);
    switch (lock) {
    case LOCKOPEN: break;
    case LOCKADDRESS: why = "refused, too many wrong access codes from this address"; break;
    case LOCKEVERYONE: why = "put off, too many wrong access codes from all addresses this hour"; break;
    case LOCKFULL: why = "put off, too many addresses guessing the access code"; break;
    case LOCKBUSY: why = "put off"; break;   // no code is checked while another waits
    }
    if (why != nullptr) {
        if (first)                      // the lock's first refusal; the rest go unsaid
            JOURNAL("SNPP %d [%s]: %s %s (refusals for it are not journalled again until it is over)", csess,
                    s.peername, word, why);
        SNPPHOLD(t, s, lock != LOCKADDRESS);
        return s.status;
    }
    if (!SNPPCODEOK(AFTERWORD(buf))) {
        WRONGCODES++;
        TASK_NUDGE(TCB2);               // the figures the console reports follow at once
        JOURNAL("SNPP %d [%s]: wrong access code for %s", csess, s.peername, word);
        LOCKFAILED(CODELOCK, ip);
        SNPPHOLD(t, s);
        return s.status;
    }
    if (exitcmd)
        return SNPPEXIT(t, s, csess);
    SNPPSTAT(t);
    return s.status;
}

bool SNPPHELD(tcp_Socket &t, snppmsg &s)
{
    if (!s.held)
        return false;
    if (SOCK_PARKED(t))
        return true;
    s.held = false;
    SOCK_PUTS(t, s.heldlater ? "421 Too many wrong access codes lately, try again later" : "421 Too Many Errors, Goodbye");
    s.heldlater = false;
    SESSSET(s.status, CL);
    return true;
}

void SNPPCODECLEAR()
{
    CODELOCK = SNPPLOCKOUT();
}
