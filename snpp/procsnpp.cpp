// snpp/procsnpp.cpp - one line of an SNPP session: the page's pager id and text (PAGEr,
// MESSage, a DATA input), SEND, RESEt, HELP, QUIT, the level 2 commands of RFC 1861
// (LOGIn, LEVEl, CALLerid and SUBJect taken; HOLDuntil taken when a spool holds the pages,
// refused without one; ALERt and COVErage refused, for the gateway has neither alert
// control nor other coverage), and the operator's STAT and EXIT (snppoper.cpp). Every scan
// of client text is written out by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/config.h"
#include "core/handover.h"
#include "core/text.h"
#include "directory/directory.h"
#include "platform/clock.h"
#include "platform/linebuf.h"
#include "snpp/snpp.h"

namespace {

constexpr int MAXERRORS = 10;              // unrecognised lines beyond this many close the session
constexpr size_t WORDLEN = 4;              // a command is known by its first four characters
constexpr size_t ARGLEN = 1000;            // characters of a command's argument that are looked at
constexpr int MAXLEVEL = 11;               // RFC 1861's service levels are 0 to 11
constexpr size_t CALLERTEXT = CALLERLEN - 1;
constexpr size_t SUBJECTTEXT = SNPPSUBJECTLEN - 1;
// the page text is composed in full before it is cut: "[" caller "/" subject "] " message
constexpr int COMPOSELEN = 1 + CALLERLEN + SNPPSUBJECTLEN + 2 + MESSAGELEN;

// data_stat values
enum : int16_t { COMMANDS = 0, INPUT = 1 };

// The commands, in the order their words are tried
enum snppcmd {
    C_DATA, C_PAGE, C_MESS, C_RESE, C_SEND, C_HELP, C_STAT, C_EXIT, C_QUIT,
    C_LOGI, C_LEVE, C_CALL, C_SUBJ, C_ALER, C_COVE, C_HOLD, C_NONE
};
const char *const SNPPWORDS[C_NONE] = {"DATA", "PAGE", "MESS", "RESE", "SEND", "HELP",
                                       "STAT", "EXIT", "QUIT", "LOGI", "LEVE", "CALL",
                                       "SUBJ", "ALER", "COVE", "HOLD"};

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

// snpparg - a command's argument as SNPPARG copies it, cleared when the command is done (the
// argument of LOGIn, STAT and EXIT is a password or the access code)
struct snpparg {
    char text[BBUFLEN];
    ~snpparg() { explicit_bzero(text, sizeof text); }
};

// SNPPDIGITS - how many decimal digits text starts with
size_t SNPPDIGITS(const char *text)
{
    size_t n = 0;
    while (text[n] >= '0' && text[n] <= '9')
        n++;
    return n;
}

// SNPPBLANK - whether nothing but white space follows
bool SNPPBLANK(const char *text)
{
    while (SCANWHITE(*text))
        text++;
    return *text == '\0';
}

// SNPPPAGERWHO - the recipient of a PAGEr line into who: arg, the rest of the line, when it
// is one word of the characters of an id or a name (white space after it allowed), no longer
// than a name may be; a recipient is taken whole or refused, never cut. Whether it is an id
// or a name the directory's lookup says.
bool SNPPPAGERWHO(const char *arg, char (&who)[NAMELEN])
{
    size_t n = strspn(arg, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-_");
    if (n == 0 || n > size_t(NAMELEN - 1) || !SNPPBLANK(arg + n))
        return false;
    memcpy(who, arg, n);
    who[n] = '\0';
    return true;
}

// SNPPINPUT - one line of a DATA input: its first characters and a blank join the message
// while it has fewer than the page length. A line holding only "." ends the input, whatever
// line ends stand around it (a client that ends its text lines with a bare LF and the "."
// with CR LF is served). A leading dot that the client put before a line beginning with one,
// after a CR LF, is not part of the text, so ".." is read as ".".
void SNPPINPUT(tcp_Socket &t, snppmsg &s, transmsg &tp, const char *buf)
{
    s.effect = LINESTEP;
    if (LINE_DOTALONE(buf)) {
        RIPNBLNK(tp.message, PAGEROOM());
        s.data_stat = COMMANDS;
        SOCK_PUTS(t, "250 OK");
        return;
    }
    JOINLINE(tp.message, LINE_UNSTUFF(buf, s.linekind), PAGEROOM());
}

// SNPPCOMPOSE - SEND of a page with a caller or a subject: the page text becomes
// "[caller/subject] message", as a mail's "[sender/subject] body", cut to the page length
void SNPPCOMPOSE(const snppmsg &s, transmsg &tp)
{
    if (s.caller[0] == '\0' && s.subject[0] == '\0')
        return;
    char page[COMPOSELEN];
    snprintf(page, sizeof page, "[%s%s%s] %s", s.caller, s.subject[0] != '\0' ? "/" : "", s.subject,
             tp.message);
    RIPNBLNK(page, PAGEROOM());
    COPYTEXT(tp.message, page);
}

// SNPPTEXT - CALLerid or SUBJect: the text into field, cut to max, once per page
template <size_t N>
void SNPPTEXT(tcp_Socket &t, snppmsg &s, char (&field)[N], char *arg, size_t max, const char *accepted,
              const char *invalid)
{
    if (field[0] != '\0') {
        SOCK_PUTS(t, "503 Error, Already Entered That");
    } else if (SNPPBLANK(arg)) {
        SOCK_PUTS(t, invalid);
    } else {
        COPYTEXT(field, RIPNBLNK(arg, max));
        SOCK_PUTS(t, accepted);
        s.effect = LINESTEP;
    }
}

// SNPPDAYS - the days from 1970-01-01 to the date y-m-d of the proleptic Gregorian calendar
int64_t SNPPDAYS(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// SNPPNUMBER - the n digits at text as a number
int SNPPNUMBER(const char *text, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (text[i] - '0');
    return v;
}

// SNPPHOLDTIME - HOLDuntil's argument, RFC 1861's YYMMDDHHMMSS (or with a four-digit year)
// and an optional difference from GMT, +/- and 1 or 2 digits of hours or 3 or 4 of hours
// and minutes (-0600, +1, +530), as seconds since the epoch into *t; without a difference
// the time is this machine's local time. A two-digit year is 1970 to 2069. false: not a
// time, or not one of the calendar.
bool SNPPHOLDTIME(const char *arg, int64_t *t)
{
    const size_t digits = SNPPDIGITS(arg);
    if (digits != 12 && digits != 14)
        return false;
    const char *p = arg;
    int year = digits == 14 ? SNPPNUMBER(p, 4) : SNPPNUMBER(p, 2);
    p += digits == 14 ? 4 : 2;
    if (digits == 12)
        year += year < 70 ? 2000 : 1900;
    const int month = SNPPNUMBER(p, 2), day = SNPPNUMBER(p + 2, 2), hour = SNPPNUMBER(p + 4, 2),
              minute = SNPPNUMBER(p + 6, 2), second = SNPPNUMBER(p + 8, 2);
    p += 10;
    static constexpr int MONTHDAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > MONTHDAYS[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    while (SCANWHITE(*p))
        p++;
    if (*p == '\0') {
        // the machine's local time, its daylight saving time as the calendar has it then
        tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        const time_t made = mktime(&local);
        if (made == time_t(-1))
            return false;
        *t = int64_t(made);
        return true;
    }
    if (*p != '+' && *p != '-')
        return false;
    const int sign = *p == '-' ? -1 : 1;
    const size_t n = SNPPDIGITS(p + 1);
    if (n < 1 || n > 4 || !SNPPBLANK(p + 1 + n))
        return false;
    const int hours = n <= 2 ? SNPPNUMBER(p + 1, n) : SNPPNUMBER(p + 1, n - 2);
    const int minutes = n <= 2 ? 0 : SNPPNUMBER(p + 1 + n - 2, 2);
    if (hours > 14 || minutes > 59)
        return false;
    const int64_t given = SNPPDAYS(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    *t = given - sign * (int64_t(hours) * 3600 + minutes * 60);
    return true;
}

// SNPPHOLD - HOLDuntil: with a spool, the page is held until the time given (one already
// past is sent at once), and its sender hears at SEND that it is queued; without one held
// delivery is refused, and a held page sent at once would not be what the client asked
// for, so its SEND is refused too
void SNPPHOLD(tcp_Socket &t, snppmsg &s, transmsg &tp, const char *arg)
{
    if (SPOOLHANDOVER == nullptr) {
        s.holdasked = true;
        SOCK_PUTS(t, "550 Error, Delayed Messaging Not Supported; nothing is held");
        return;
    }
    int64_t when = 0;
    if (!SNPPHOLDTIME(arg, &when)) {
        SOCK_PUTS(t, "550 Error, Invalid Delivery Date/Time");
        return;
    }
    tp.holduntil = when > TIMENOW() ? when : 0;
    s.effect = LINESTEP;
    SOCK_PUTS(t, "250 Delayed Messaging Selected");
}

// SNPPLEVEL2 - the level 2 commands. There are no accounts: a login is accepted and grants
// nothing; there is one service level, so any valid level is served alike. Alert control
// and other coverage are refused: the gateway cannot do them.
void SNPPLEVEL2(tcp_Socket &t, snppmsg &s, transmsg &tp, snppcmd cmd, char *arg)
{
    switch (cmd) {
    case C_LOGI:
        if (SNPPBLANK(arg))
            SOCK_PUTS(t, "550 Error, Invalid Login");
        else
            SOCK_PUTS(t, "250 Login Accepted; there are no accounts here, a login grants nothing");
        return;
    case C_LEVE: {
        size_t n = SNPPDIGITS(arg);
        if (n >= 1 && n <= 2 && SNPPBLANK(arg + n) && atoi(arg) <= MAXLEVEL)
            SOCK_PUTS(t, "250 OK, Service Level Accepted; every page is served alike");
        else
            SOCK_PUTS(t, "550 Error, Invalid Service Level");
        return;
    }
    case C_CALL:
        SNPPTEXT(t, s, s.caller, arg, CALLERTEXT, "250 OK, Caller ID Accepted", "550 Error, Invalid Caller ID");
        return;
    case C_SUBJ:
        SNPPTEXT(t, s, s.subject, arg, SUBJECTTEXT, "250 OK, Message Subject Accepted",
                 "550 Error, Invalid Message Subject");
        return;
    case C_ALER:
        SOCK_PUTS(t, "550 Error, Alert Override Not Supported");
        return;
    case C_COVE:
        SOCK_PUTS(t, "550 Error, Alternate Coverage Not Supported");
        return;
    default:
        SNPPHOLD(t, s, tp, arg);
        return;
    }
}

// SNPPREFUSE - the answer to an unknown line, or to one too long to be read, while the
// allowance lasts, and the closing one after it. Result: the session's next state.
int16_t SNPPREFUSE(tcp_Socket &t, snppmsg &s, const char *reply)
{
    s.effect = LINEJUNK;
    if (s.errors++ > MAXERRORS) {
        SOCK_PUTS(t, "421 Too Many Errors, Goodbye");
        return CL;
    }
    SOCK_PUTS(t, reply);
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
    // LOGIn's password and the access code of STAT and EXIT, whatever becomes of the line
    s.secret = cmd == C_LOGI || cmd == C_STAT || cmd == C_EXIT;
    // a line too long to read whole is not run: its tail is gone, so it is not what was sent
    if (s.linekind & LINE_LONG)
        return SNPPREFUSE(t, s, "500 Line too long");
    if (int16_t next; SNPPDOORS(t, s, csess, buf, &next))
        return next;
    snpparg copy;
    char (&arg)[BBUFLEN] = copy.text;
    SNPPARG(buf, arg);
    switch (cmd) {
    case C_DATA:
        if (tp.message[0] != '\0') {
            SOCK_PUTS(t, "503 Error, Already Entered That");
        } else {
            s.data_stat = INPUT;
            s.effect = LINESTEP;
            SOCK_PUTS(t, "354 Begin Input; end with <CRLF>.<CRLF>");
        }
        return s.status;
    case C_PAGE: {                      // one more pager of the page (RFC 1861: several)
        char who[NAMELEN];
        const bool named = SNPPPAGERWHO(arg, who);
        const bool full = tp.totrcpts >= MAXRCPTS && !(named && DIRNAMED(tp, who));
        switch (full ? ADD_RCPTS : !named ? ADD_INVALID : DIRADD(tp, who)) {
        case ADD_OK:
            s.effect = LINESTEP;
            SOCK_PUTS(t, "250 OK");
            break;
        case ADD_RCPTS:
        case ADD_PAGERS:
            SOCK_PUTS(t, "552 Maximum Entries Exceeded");
            break;
        case ADD_UNKNOWN:
            SOCK_PUTS(t, "550 Error, Invalid Pager ID: no pager or group of this name");
            break;
        default:
            SOCK_PUTS(t, "550 Error, Invalid Pager ID");
            break;
        }
        return s.status;
    }
    case C_MESS:
        if (tp.message[0] != '\0') {
            SOCK_PUTS(t, "503 Error, Already Entered That");
        } else {
            COPYTEXT(tp.message, RIPNBLNK(arg, PAGEROOM()));
            if (tp.message[0] != '\0')
                s.effect = LINESTEP;
            SOCK_PUTS(t, "250 OK");
        }
        return s.status;
    case C_RESE:
        s.effect = LINEJUNK;
        tp.message[0] = '\0';
        tp.totrcpts = 0;
        tp.npagers = 0;
        s.errors = 0;
        s.data_stat = COMMANDS;
        s.caller[0] = '\0';
        s.subject[0] = '\0';
        s.holdasked = false;
        tp.holduntil = 0;
        SOCK_PUTS(t, "250 Reset OK");
        return s.status;
    case C_SEND:
        if (tp.message[0] == '\0' || tp.totrcpts == 0) {
            SOCK_PUTS(t, "503 Error, Missing PAGER or MESSAGE");
            return s.status;
        }
        // the client asked for this page to wait: sent now, it would come at the wrong time
        if (s.holdasked) {
            SOCK_PUTS(t, "550 Error, Held Page Not Supported; nothing is sent until RESEt");
            return s.status;
        }
        SNPPCOMPOSE(s, tp);
        s.effect = LINESTEP;
        return SN;                      // the verdict is the answer, once it comes
    case C_HELP:
        s.effect = LINEJUNK;
        SNPPHELP(t, csess);
        SOCK_PUTS(t, "250 OK");
        return s.status;
    case C_STAT:
    case C_EXIT:
        return SNPPOPERATOR(t, s, csess, cmd == C_EXIT, buf);
    case C_QUIT:
        SOCK_PUTS(t, "221 OK, Goodbye");
        return CL;
    case C_LOGI:
    case C_LEVE:
    case C_CALL:
    case C_SUBJ:
    case C_ALER:
    case C_COVE:
    case C_HOLD:
        SNPPLEVEL2(t, s, tp, cmd, arg);
        return s.status;
    case C_NONE:
        break;
    }
    return SNPPREFUSE(t, s, "500 Command Unrecognized");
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
