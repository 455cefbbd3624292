// smtp/procsmtp.cpp - one line of an SMTP session: the command dialogue, the recipients
// (pager ids, or names the directory holds) of a message, and the lines of the message, which
// the mail reader (mail/mail.h) reduces to one page text, "[sender/subject] body". Every scan
// of client text is written out by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/text.h"
#include "core/version.h"
#include "directory/directory.h"
#include "smtp/smtp.h"

namespace {

constexpr int MAXERRORS = 11;       // unrecognised commands answered with 500 alone; the next closes
constexpr uint16_t SMTPPORT = 25;   // SMTP's own port, where LHLO is not taken (RFC 2033)

// data_stat values: where the dialogue stands
enum : int16_t { COMMANDS = 0, HEADER = 1, BODY = 2 };

// SMTPWORD - whether line starts with the n characters of word, ignoring case
bool SMTPWORD(const char *line, const char *word, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (line[i] == '\0' || ASCIILOWER(line[i]) != ASCIILOWER(word[i]))
            return false;
    return true;
}

// SMTPNAMECHAR - a character of a pager id or a directory's name
bool SMTPNAMECHAR(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '_';
}

// SMTPRCPTWHO - the recipient of a RCPT TO: argument into who: the whole local part of the
// address (<1234567@pager.example.net>, or without the angle brackets), when that local part
// is made of the characters of an id or a name (digits, letters, '.', '-', '_') and is no
// longer than a name may be. Anything else, or text after the address, gives none: a
// recipient is never cut, padded or emptied. Whether it is an id or a name the directory's
// lookup says.
bool SMTPRCPTWHO(const char *arg, char (&who)[NAMELEN])
{
    const char *p = arg;
    while (SCANWHITE(*p))
        p++;
    const bool angle = *p == '<';
    if (angle)
        p++;
    const char *local = p;
    size_t n = 0;
    while (SMTPNAMECHAR(local[n]))
        n++;
    if (n == 0 || n > size_t(NAMELEN - 1))
        return false;
    p = local + n;
    if (*p == '@') {                    // the domain is not looked at
        while (*p != '\0' && *p != '>' && (angle || !SCANWHITE(*p)))
            p++;
    }
    if (angle && *p++ != '>')
        return false;
    while (SCANWHITE(*p))
        p++;
    if (*p != '\0')
        return false;
    memcpy(who, local, n);
    who[n] = '\0';
    return true;
}

// SMTPCLEAR - the message is dropped: recipients and text gone, MAIL FROM:, sender and
// subject forgotten, the dialogue back at commands and the error count at 0
void SMTPCLEAR(smtpmsg &s, transmsg &tp)
{
    tp.message[0] = '\0';
    tp.totrcpts = 0;
    tp.npagers = 0;
    s.rcpts = 0;
    s.mailfrom = false;
    s.data_stat = COMMANDS;
    s.mail.from[0] = '\0';
    s.mail.subject[0] = '\0';
    s.errors = 0;
}

// SMTPTAKEN - an accepted RCPT TO: of recipient who is noted with its place among the
// transaction's recipients, for its reply over LMTP (a recipient named again has its place)
void SMTPTAKEN(smtpmsg &s, const transmsg &tp, const char *who)
{
    if (s.rcpts >= LMTPRCPTS)
        return;                         // SMTP: one reply for the message, none needed
    for (int j = 0; j < tp.totrcpts && j < MAXRCPTS; j++) {
        size_t i = 0;
        while (who[i] != '\0' && ASCIILOWER(who[i]) == ASCIILOWER(tp.rcpt[j][i]))
            i++;
        if (who[i] == '\0' && tp.rcpt[j][i] == '\0') {
            s.rcptof[s.rcpts++] = uint8_t(j);
            return;
        }
    }
}

// SMTPRCPT - RCPT TO: one more recipient, while fewer than eight are given and its
// address is a pager id, or a pager's or group's name the directory holds
void SMTPRCPT(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf)
{
    char who[NAMELEN];
    const bool named = SMTPRCPTWHO(buf + 8, who);
    // the count is tested before the argument, but for a recipient named again (paged once);
    // over LMTP every RCPT TO: taken is answered after the message, so those are bounded too
    if ((tp.totrcpts >= MAXRCPTS && !(named && DIRNAMED(tp, who))) || (s.lmtp && s.rcpts >= LMTPRCPTS)) {
        // 452: the client gives the rest in a further transaction (RFC 5321 4.5.3.1.10)
        SMTPSAY(t, s, "452 Sorry, Max Recipients Exceeded", "5.3");
        return;
    }
    if (!named) {
        SMTPSAY(t, s, "550 Error, Illegal Pager ID", "1.1");
        return;
    }
    const bool again = DIRNAMED(tp, who);
    switch (DIRADD(tp, who)) {
    case ADD_OK:
        if (!again)
            s.effect = LINESTEP;        // a recipient named again moves nothing on
        SMTPTAKEN(s, tp, who);
        SMTPSAY(t, s, "250 Recipient OK", "1.5");
        return;
    case ADD_UNKNOWN:
        SMTPSAY(t, s, "550 Error, Illegal Pager ID: no pager or group of this name", "1.1");
        return;
    case ADD_RCPTS:
    case ADD_PAGERS:
        // 452: the client gives the rest in a further transaction (RFC 5321 4.5.3.1.10)
        SMTPSAY(t, s, "452 Sorry, Max Recipients Exceeded", "5.3");
        return;
    default:
        SMTPSAY(t, s, "550 Error, Illegal Pager ID", "1.1");
        return;
    }
}

// SMTPREFUSE - an unrecognised command, or one too long to be read: its answer, and the
// closing one once the error allowance is spent. Result: the session's next state.
int16_t SMTPREFUSE(tcp_Socket &t, smtpmsg &s, const char *reply)
{
    s.effect = LINEJUNK;
    SMTPSAY(t, s, reply, "5.2");
    if (s.errors++ >= MAXERRORS) {
        SMTPSAY(t, s, "421 Exceeded Error Allowance, Goodbye", "7.0");
        return CL;
    }
    return s.status;
}

// SMTPGREETED - HELO or LHLO: the client's progress the first time, junk after it
void SMTPGREETED(smtpmsg &s)
{
    s.effect = s.greeted ? LINEJUNK : LINESTEP;
    s.greeted = true;
}

// SMTPLHLO - LHLO: the session speaks LMTP for the rest of its connection (a verdict per
// recipient), where the mail service is not on port 25, which RFC 2033 keeps for SMTP.
// Like EHLO it starts the transaction afresh. Result: the session's next state.
int16_t SMTPLHLO(tcp_Socket &t, smtpmsg &s, transmsg &tp)
{
    if (CONFIG.smtpport == SMTPPORT)
        return SMTPREFUSE(t, s, "500 Command Unrecognized");
    SMTPCLEAR(s, tp);
    s.lmtp = true;
    SMTPGREETED(s);
    SOCK_PRINTF(t, "250-%s", GATEWAYNAME);
    SOCK_PUTS(t, "250-PIPELINING");
    SOCK_PUTS(t, "250 ENHANCEDSTATUSCODES");
    return s.status;
}

// SMTPCOMMAND - one command line; result: the session's next state. A line too long to
// read whole is answered and not run: its tail is gone, so it is not the command it was.
int16_t SMTPCOMMAND(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf)
{
    if (s.linekind & LINE_LONG)
        return SMTPREFUSE(t, s, "500 Line too long");
    if (SMTPWORD(buf, "LHLO", 4))
        return SMTPLHLO(t, s, tp);
    if (SMTPWORD(buf, "HELO", 4) && !s.lmtp) {
        SMTPSAY(t, s, "250 OK");
        s.errors = 0;
        SMTPGREETED(s);
        return s.status;
    }
    if (SMTPWORD(buf, "MAIL FROM:", 10)) {
        SMTPSAY(t, s, "250 OK");
        s.errors = 0;
        s.effect = s.mailfrom ? LINEJUNK : LINESTEP;   // a second one moves nothing on
        s.mailfrom = true;
        return s.status;
    }
    if (SMTPWORD(buf, "NOOP", 4)) {
        SMTPSAY(t, s, "250 OK");
        s.errors = 0;
        s.effect = LINEJUNK;
        return s.status;
    }
    if (SMTPWORD(buf, "RSET", 4)) {
        s.effect = LINEJUNK;
        SMTPCLEAR(s, tp);
        SMTPSAY(t, s, "250 Reset OK");
        return s.status;
    }
    if (SMTPWORD(buf, "RCPT TO:", 8)) {
        SMTPRCPT(t, s, tp, buf);
        return s.status;
    }
    if (SMTPWORD(buf, "QUIT", 4)) {
        SMTPSAY(t, s, "221 OK, Goodbye");
        return CL;
    }
    if (SMTPWORD(buf, "DATA", 4)) {
        // a message goes with its envelope whole: a sender (MAIL FROM:) and a recipient
        if (tp.totrcpts == 0 || !s.mailfrom) {
            SMTPSAY(t, s, "554 Need MAIL FROM or RCPT TO", "5.1");
        } else {
            SMTPSAY(t, s, "354 Begin Input; end with <CRLF>.<CRLF>");
            s.data_stat = HEADER;
            s.effect = LINESTEP;
        }
        return s.status;
    }
    // an LMTP session's HELO falls here too: RFC 2033 wants no positive reply to it
    return SMTPREFUSE(t, s, "500 Command Unrecognized");
}

// SMTPDATALINE - one line after DATA: the end line (CR LF "." CR LF) has the mail reader
// compose the page (result SN: the message is to go); any other goes to the reader as a
// line of the header part or of the body, without the dot a client puts before a line that
// begins with one, so ".." is read as ".". A "." after or before a bare LF or CR is text: a
// client cannot end a message early and have what follows run as commands.
int16_t SMTPDATALINE(smtpmsg &s, transmsg &tp, const char *buf)
{
    s.effect = LINESTEP;
    if (LINE_DATAEND(buf, s.linekind)) {
        MAILPAGE(s.mail, tp);
        tp.eachrcpt = s.lmtp ? 1 : 0;
        return SN;
    }
    const char *line = LINE_UNSTUFF(buf, s.linekind);
    s.data_stat = MAILLINE(s.mail, tp, line) ? BODY : HEADER;
    return s.status;
}

} // namespace

// PROCSMTP - handle one line of SMTP session csess: a command while commands are read, else
// a line of the message. Writes its own replies; result: the session's next state (the
// unchanged status, SN when a message has ended, CL after QUIT or too many errors)
int16_t PROCSMTP(tcp_Socket &t, smtpmsg &s, int csess, char *buf)
{
    if (csess < 0 || csess >= SMTPSESSIONS) {
        fprintf(stderr, "%s:%d: SMTP session number %d\n", __FILE__, __LINE__, csess);
        abort();
    }
    transmsg &tp = TRANSACT[csess];
    int16_t next;
    switch (s.data_stat) {
    case COMMANDS: return SMTPDOORS(t, s, tp, csess, buf, &next) ? next : SMTPCOMMAND(t, s, tp, buf);
    case HEADER:
    case BODY: return SMTPDATALINE(s, tp, buf);
    default: return s.status;
    }
}
