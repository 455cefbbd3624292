// snpp/procsnpp.cpp - one line of an SNPP session: the page's pager id and text (PAGEr,
// MESSage, a DATA input), SEND, RESEt, HELP, QUIT, and the operator's STAT and EXIT, which
// need the access code. Every scan of client text is written out by hand.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/text.h"
#include "platform/clock.h"
#include "snpp/snpp.h"

namespace {

constexpr int MAXERRORS = 10;              // unrecognised lines beyond this many close the session
constexpr size_t WORDLEN = 4;              // a command is known by its first four characters
constexpr size_t ARGLEN = 1000;            // characters of a command's argument that are looked at

// data_stat values
enum : int16_t { COMMANDS = 0, INPUT = 1 };

// The commands, in the order their words are tried
enum snppcmd { C_DATA, C_PAGE, C_MESS, C_RESE, C_SEND, C_HELP, C_STAT, C_EXIT, C_QUIT, C_NONE };
const char *const SNPPWORDS[C_NONE] = {"DATA", "PAGE", "MESS", "RESE", "SEND",
                                       "HELP", "STAT", "EXIT", "QUIT"};

// SNPPCOMMAND - which command the line's first four characters name, ignoring case;
// C_NONE for a shorter line, one with blanks in front, or an unknown word
snppcmd SNPPCOMMAND(const char *line)
{
    for (int c = 0; c < C_NONE; c++) {
        size_t i = 0;
        while (i < WORDLEN && line[i] != '\0' && ASCIILOWER(line[i]) == ASCIILOWER(SNPPWORDS[c][i]))
            i++;
        if (i == WORDLEN)
            return snppcmd(c);
    }
    return C_NONE;
}

// SNPPARG - the command's argument into arg: the first word and the white space after it
// are skipped, then up to 1000 characters are taken. A word that runs straight into its
// text ("PAGE1234567") is all first word, and the argument is empty.
void SNPPARG(const char *line, char (&arg)[BBUFLEN])
{
    const char *p = AFTERWORD(line);
    size_t n = strnlen(p, ARGLEN);
    memcpy(arg, p, n);
    arg[n] = '\0';
}

// SNPPACCESS - whether arg starts with the operator's access code, ignoring case; with no
// code set nothing matches. Every character of the code is compared, whatever the first
// difference, so the reply's timing tells a guesser nothing about how much was right.
bool SNPPACCESS(const char *arg)
{
    const char *code = CONFIG.accesscode;
    size_t n = strnlen(code, sizeof CONFIG.accesscode - 1);
    if (n == 0 || strnlen(arg, n) < n)
        return false;
    unsigned diff = 0;
    for (size_t i = 0; i < n; i++)
        diff |= unsigned(uint8_t(ASCIILOWER(arg[i])) ^ uint8_t(ASCIILOWER(code[i])));
    return diff == 0;
}

// SNPPINPUT - one line of a DATA input: its first characters and a blank join the message
// while it has fewer than 46; "." ends the input
void SNPPINPUT(tcp_Socket &t, snppmsg &s, transmsg &tp, const char *buf)
{
    if (strcmp(buf, ".") == 0) {
        RIPNBLNK(tp.message, CONFIG.pagelength);
        s.data_stat = COMMANDS;
        SOCK_PUTS(t, "250 OK");
        return;
    }
    JOINLINE(tp.message, buf, CONFIG.pagelength);
}

// SNPPSTAT - the operator's statistics: the time and the start, the page counters of both
// services, and the age of the terminal transaction in progress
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
    // one reading: the delivery task may end its transaction between a test and a difference
    int64_t procout = PROCOUT.load();
    if (procout == 0)
        SOCK_PUTS(t, "214 IXO Idle");
    else
        SOCK_PRINTF(t, "214 IXO Active %" PRId64 " Seconds", timenow - procout);
    SOCK_PUTS(t, "250 OK - End Statistics");
}

// SNPPREFUSE - the answer to an unknown line while the allowance lasts, and the closing
// one after it. Result: the session's next state.
int16_t SNPPREFUSE(tcp_Socket &t, snppmsg &s)
{
    if (s.errors++ > MAXERRORS) {
        SOCK_PUTS(t, "421 Too Many Errors, Goodbye");
        return CL;
    }
    SOCK_PUTS(t, "500 Command Unrecognized");
    return s.status;
}

} // namespace

// PROCSNPP - handle one line of SNPP session csess: message text while a DATA input is
// open, else a command. Writes its own replies; result: the session's next state (the
// unchanged status, SN after an accepted SEND, CL after QUIT, EXIT, a wrong access code or
// too many unrecognised lines)
int16_t PROCSNPP(tcp_Socket &t, snppmsg &s, int csess, char *buf)
{
    if (csess < SMTPSESSIONS || csess >= SMTPSESSIONS + SNPPSESSIONS) {
        fprintf(stderr, "%s:%d: SNPP session number %d\n", __FILE__, __LINE__, csess);
        abort();
    }
    transmsg &tp = TRANSACT[csess];
    if (s.data_stat != COMMANDS) {
        SNPPINPUT(t, s, tp, buf);
        return s.status;
    }
    snppcmd cmd = SNPPCOMMAND(buf);
    char arg[BBUFLEN];
    arg[0] = '\0';
    if (cmd == C_PAGE || cmd == C_MESS || cmd == C_STAT || cmd == C_EXIT)
        SNPPARG(buf, arg);
    switch (cmd) {
    case C_DATA:
        if (tp.message[0] != '\0') {
            SOCK_PUTS(t, "503 Error, Already Entered That");
        } else {
            s.data_stat = INPUT;
            SOCK_PUTS(t, "354 Begin Input; end with <CRLF>.<CRLF>");
        }
        return s.status;
    case C_PAGE:
        if (tp.totrcpts != 0) {
            SOCK_PUTS(t, "503 Error, Already Entered That");
        } else {
            COPYTEXT(tp.pager[0], arg);  // the field keeps the first seven, as they stand
            tp.totrcpts = 1;
            SOCK_PUTS(t, "250 OK");
        }
        return s.status;
    case C_MESS:
        if (tp.message[0] != '\0') {
            SOCK_PUTS(t, "503 Error, Already Entered That");
        } else {
            COPYTEXT(tp.message, RIPNBLNK(arg, CONFIG.pagelength));
            SOCK_PUTS(t, "250 OK");
        }
        return s.status;
    case C_RESE:
        tp.message[0] = '\0';
        tp.totrcpts = 0;
        s.errors = 0;
        s.data_stat = COMMANDS;
        SOCK_PUTS(t, "250 Reset OK");
        return s.status;
    case C_SEND:
        if (tp.message[0] == '\0' || tp.totrcpts == 0) {
            SOCK_PUTS(t, "503 Error, Missing PAGER or MESSAGE");
            return s.status;
        }
        return SN;                      // the verdict is the answer, once it comes
    case C_HELP:
        SNPPHELP(t, csess);
        SOCK_PUTS(t, "250 OK");
        return s.status;
    case C_STAT:
        if (!SNPPACCESS(arg)) {
            SOCK_PUTS(t, "421 Too Many Errors, Goodbye");
            return CL;
        }
        SNPPSTAT(t);
        return s.status;
    case C_EXIT:
        if (!SNPPACCESS(arg)) {
            SOCK_PUTS(t, "421 Too Many Errors, Goodbye");
            return CL;
        }
        SOCK_PUTS(t, "221 OK, Goodbye");   // the operator hears it before the stop begins
        {
            char cause[64];
            snprintf(cause, sizeof cause, "SNPP EXIT from %s", s.peername[0] != '\0' ? s.peername : "an unknown address");
            STOPGATEWAY(cause, EXIT_STOPPED);
        }
        return CL;
    case C_QUIT:
        SOCK_PUTS(t, "221 OK, Goodbye");
        return CL;
    case C_NONE:
        break;
    }
    return SNPPREFUSE(t, s);
}

// SNPPHELP - the help lines for session csess; the operator's commands are not listed
void SNPPHELP(tcp_Socket &t, int csess)
{
    static const char *const LINES[] = {
        "214   PAGEr <pagernumber>  -  Set Pager Number",
        "214   MESSage <message>    -  Alpha/Numeric Message",
        "214   DATA...'.'           -  Multi line input",
        "214   SEND                 -  Send the Page",
        "214   RESEt                -  Reset Server",
        "214   QUIT                 -  Close Connection",
        "214   HELP                 -  This Message",
    };
    SOCK_PRINTF(t, "214 SNPP Help, Session %d", csess);
    for (const char *line : LINES)
        SOCK_PUTS(t, line);
}
