// smtp/procsmtp.cpp - one line of an SMTP session: the command dialogue, the recipients
// (pager ids) of a message, and the lines of the message, which the mail reader (mail/mail.h)
// reduces to one page text of at most 46 characters, "[sender/subject] body". Every scan of
// client text is written out by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/text.h"
#include "core/version.h"
#include "smtp/smtp.h"

namespace {

constexpr int MAXERRORS = 11;       // unrecognised commands answered with 500 alone; the next closes
constexpr uint16_t SMTPPORT = 25;   // SMTP's own port, where LHLO is not taken (RFC 2033)
constexpr int PAGERIDLEN = PAGERLEN - 1;   // characters of a pager id the terminal takes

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

// SMTPDIGIT - a decimal digit
bool SMTPDIGIT(char c)
{
    return c >= '0' && c <= '9';
}

// SMTPRCPTID - the pager id of a RCPT TO: argument into id: the whole local part of the
// address, with or without angle brackets and with white space around it. Result: whether
// that local part is an id of 1 to 7 digits. More digits, none, other characters or text
// after the address give no id: a pager id is never cut, padded or emptied.
bool SMTPRCPTID(const char *arg, char (&id)[PAGERLEN])
{
    const char *p = arg;
    while (SCANWHITE(*p))
        p++;
    const bool angle = *p == '<';
    if (angle)
        p++;
    const char *local = p;
    size_t n = 0;
    while (SMTPDIGIT(local[n]))
        n++;
    if (n == 0 || n > PAGERIDLEN)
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
    memcpy(id, local, n);
    id[n] = '\0';
    return true;
}

// SMTPCLEAR - the message is dropped: recipients and text gone, MAIL FROM:, sender and
// subject forgotten, the dialogue back at commands and the error count at 0
void SMTPCLEAR(smtpmsg &s, transmsg &tp)
{
    tp.message[0] = '\0';
    tp.totrcpts = 0;
    s.rcpts = 0;
    s.mailfrom = false;
    s.data_stat = COMMANDS;
    s.mail.from[0] = '\0';
    s.mail.subject[0] = '\0';
    s.errors = 0;
}

// SMTPRCPT - RCPT TO: one more recipient, while fewer than eight are given and its
// address is a pager id. An id given again is accepted as the same recipient: it is paged
// once, and in LMTP its reply repeats that id's verdict.
void SMTPRCPT(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf)
{
    if (s.rcpts >= MAXRCPTS) {
        // 452: the client gives the rest in a further transaction (RFC 5321 4.5.3.1.10)
        SMTPSAY(t, s, "452 Sorry, Max Recipients Exceeded", "5.3");
        return;
    }
    char id[PAGERLEN];
    if (!SMTPRCPTID(buf + 8, id)) {
        SMTPSAY(t, s, "550 Error, Illegal Pager ID", "1.1");
        return;
    }
    int at = 0;
    while (at < tp.totrcpts && strcmp(tp.pager[at], id) != 0)
        at++;
    if (at == tp.totrcpts) {
        COPYTEXT(tp.pager[at], id);
        tp.totrcpts++;
        s.effect = LINESTEP;
    }
    s.rcptof[s.rcpts++] = uint8_t(at);
    SMTPSAY(t, s, "250 Recipient OK", "1.5");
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
