// smtp/procsmtp.cpp - one line of an SMTP session: the command dialogue, the recipients
// (pager ids) of a message, and the reduction of the mail to one page text of at most 46
// characters, "[sender/subject] body", with the MIME reader (smtp/mime.h) decoding header
// text and the body. Every scan of client text is written out by hand.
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
constexpr int HEADERVALUE = 230;    // characters of a header value that are looked at
constexpr int FROMNAME = FROMLEN - 1;      // 45
constexpr int SUBJECTTEXT = SUBJECTLEN - 1; // 80
constexpr int SHORTFROM = 20;       // a bare address or an angle address is cut to this
// the page text is composed in full before it is cut: "[" sender "/" subject "] " and the
// body text, each at its field's size
constexpr int COMPOSELEN = 1 + FROMNAME + 1 + SUBJECTTEXT + 2 + (MESSAGELEN - 1) + 1;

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

// SMTPSCAN - the characters of from up to the first one in stops (or the end), at most max
// of them, into out, which holds max + 1 characters or the whole of from. Nothing taken:
// out is the empty text. Result: where the scan stopped.
const char *SMTPSCAN(const char *from, const char *stops, size_t max, char *out)
{
    size_t n = 0;
    while (from[n] != '\0' && strchr(stops, from[n]) == nullptr && n < max)
        n++;
    memcpy(out, from, n);
    out[n] = '\0';
    return from + n;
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

// SMTPHEADERVALUE - the value of a header line into value: the first word and the white
// space after it are skipped, then up to 230 characters are taken. A header name that runs
// straight into its text ("From:x") is all first word, and the value is empty.
void SMTPHEADERVALUE(const char *line, char (&value)[BBUFLEN])
{
    value[0] = '\0';
    SMTPSCAN(AFTERWORD(line), "\n", HEADERVALUE, value);
}

// SMTPCLEAR - the message is dropped: recipients and text gone, MAIL FROM:, sender and
// subject forgotten, the dialogue back at commands and the error count at 0
void SMTPCLEAR(smtpmsg &s, transmsg &tp)
{
    tp.message[0] = '\0';
    tp.totrcpts = 0;
    s.mailfrom = false;
    s.data_stat = COMMANDS;
    s.from[0] = '\0';
    s.subject[0] = '\0';
    s.errors = 0;
}

// SMTPRCPT - RCPT TO: one more recipient, while fewer than eight are given and its
// address is a pager id
void SMTPRCPT(tcp_Socket &t, smtpmsg &s, transmsg &tp, const char *buf)
{
    if (tp.totrcpts >= MAXRCPTS) {
        // 452: the client gives the rest in a further transaction (RFC 5321 4.5.3.1.10)
        SMTPSAY(t, s, "452 Sorry, Max Recipients Exceeded", "5.3");
        return;
    }
    char id[PAGERLEN];
    if (!SMTPRCPTID(buf + 8, id)) {
        SMTPSAY(t, s, "550 Error, Illegal Pager ID", "1.1");
        return;
    }
    COPYTEXT(tp.pager[tp.totrcpts], id);
    tp.totrcpts++;
    s.effect = LINESTEP;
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

// SMTPPAGE - the line "." ends the message: the page text "[sender/subject] body", cut to
// the page length, takes the place of the body text, with a blank for every character
// outside printable ASCII. Result: SN, the message is to go.
int16_t SMTPPAGE(smtpmsg &s, transmsg &tp)
{
    MIMEBODYEND(s.mime, tp);
    char page[COMPOSELEN];
    snprintf(page, sizeof page, "[%s%s%s] %s", s.from, s.subject[0] != '\0' ? "/" : "", s.subject,
             tp.message);
    RIPNBLNK(page, CONFIG.pagelength);
    CLEANTEXT(tp.message, page);
    tp.eachrcpt = s.lmtp ? 1 : 0;
    MIMEBEGIN(s.mime);
    return SN;
}

// SMTPDECODED - header text raw as ASCII (encoded words decoded, every character
// transliterated), at most max characters and without trailing blanks, into field
template <size_t N>
void SMTPDECODED(char (&field)[N], const char *raw, size_t max)
{
    mimetext text;
    MIMETEXTBEGIN(text, false);
    MIMEWORDS(raw, text, max);
    COPYTEXT(field, RIPNBLNK(text.text, 0));
}

// SMTPFROM - the sender's short name from the From: field in line (its folds joined): the
// name is taken from the value as it stands, then decoded
void SMTPFROM(smtpmsg &s, const char *line)
{
    char value[BBUFLEN], name[BBUFLEN];
    SMTPHEADERVALUE(line, value);
    name[0] = '\0';
    GETFROM(value, name);
    SMTPDECODED(s.from, name, FROMNAME);
}

// SMTPSUBJECT - the subject from the Subject: field in line (its folds joined). The whole
// value is decoded, since encoded words take more characters than the text they hold.
void SMTPSUBJECT(smtpmsg &s, const char *line)
{
    SMTPDECODED(s.subject, AFTERWORD(line), SUBJECTTEXT);
}

// SMTPHEADER - one line of the message's header part: From: and Subject: are kept, each
// again with every fold of it; the fields that declare the body go to the MIME reader; an
// empty line opens the body; the rest is dropped
int16_t SMTPHEADER(smtpmsg &s, transmsg &tp, const char *buf)
{
    if (buf[0] == '\0') {
        MIMEBODYBEGIN(s.mime, tp);
        s.data_stat = BODY;
        return s.status;
    }
    switch (MIMEHEADERLINE(s.mime, buf)) {
    case MFFROM: SMTPFROM(s, s.mime.fieldline); break;
    case MFSUBJECT: SMTPSUBJECT(s, s.mime.fieldline); break;
    default: break;
    }
    return s.status;
}

// SMTPBODY - one body line: the MIME reader adds its text to the body text while that has
// fewer characters than the page length; a plain mail's line joins it as it stands
int16_t SMTPBODY(smtpmsg &s, transmsg &tp, const char *buf)
{
    MIMEBODYLINE(s.mime, tp, buf);
    return s.status;
}

// SMTPDATALINE - one line after DATA: the end line (CR LF "." CR LF) composes the page (the
// message is to go); any other is a line of the header part or of the body, without the
// dot a client puts before a line that begins with one, so ".." is read as ".". A "."
// after or before a bare LF or CR is text: a client cannot end a message early and have
// what follows run as commands.
int16_t SMTPDATALINE(smtpmsg &s, transmsg &tp, const char *buf)
{
    s.effect = LINESTEP;
    if (LINE_DATAEND(buf, s.linekind))
        return SMTPPAGE(s, tp);
    const char *line = LINE_UNSTUFF(buf, s.linekind);
    return s.data_stat == HEADER ? SMTPHEADER(s, tp, line) : SMTPBODY(s, tp, line);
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

// GETFROM - the sender's short name from the value of a From: line into outstr (room for
// the whole value): an X.400 personal or common name, a comment, a quoted name, an angle
// address cut to 20, the text before an angle address, or the first 20 characters, the
// first of these the value holds. Result: where the scan of instr stopped.
const char *GETFROM(const char *instr, char *outstr)
{
    // the name is a piece of instr, so a buffer that holds the value holds the name
    size_t all = strlen(instr);
    if (const char *p = strstr(instr, "/PN="))
        return SMTPSCAN(p + 4, "/^\n", all, outstr);
    if (const char *p = strstr(instr, "/CN="))
        return SMTPSCAN(p + 4, "/^\n", all, outstr);
    if (const char *p = strchr(instr, '('))
        return SMTPSCAN(p + 1, ")", all, outstr);
    if (const char *p = strchr(instr, '"'))
        return SMTPSCAN(p + 1, "\"", all, outstr);
    if (instr[0] == '<')
        return SMTPSCAN(instr + 1, ">", SHORTFROM, outstr);
    if (strchr(instr, '<') != nullptr)
        return SMTPSCAN(instr, "<", all, outstr);
    return SMTPSCAN(instr, "", SHORTFROM, outstr);
}
