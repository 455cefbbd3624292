// mail/mail.cpp - a mail reduced to one page text of at most the page length,
// "[sender/subject] body": the sender's short name and the subject from the header, decoded
// to ASCII, and the body text from the MIME reader. Every scan of the mail's text is written
// out by hand.
#include "mail/mail.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/pages.h"
#include "core/text.h"

namespace {

constexpr int HEADERVALUE = 230;    // characters of a header value that are looked at
constexpr int FROMNAME = FROMLEN - 1;      // 45
constexpr int SUBJECTTEXT = SUBJECTLEN - 1; // 80
constexpr int SHORTFROM = 20;       // a bare address or an angle address is cut to this
// the page text is composed in full before it is cut: "[" sender "/" subject "] " and the
// body text, each at its field's size
constexpr int COMPOSELEN = 1 + FROMNAME + 1 + SUBJECTTEXT + 2 + (MESSAGELEN - 1) + 1;

// MAILSCAN - the characters of from up to the first one in stops (or the end), at most max
// of them, into out, which holds max + 1 characters or the whole of from. Nothing taken:
// out is the empty text. Result: where the scan stopped.
const char *MAILSCAN(const char *from, const char *stops, size_t max, char *out)
{
    size_t n = 0;
    while (from[n] != '\0' && strchr(stops, from[n]) == nullptr && n < max)
        n++;
    memcpy(out, from, n);
    out[n] = '\0';
    return from + n;
}

// MAILHEADERVALUE - the value of a header line into value: the first word and the white
// space after it are skipped, then up to 230 characters are taken. A header name that runs
// straight into its text ("From:x") is all first word, and the value is empty.
void MAILHEADERVALUE(const char *line, char (&value)[BBUFLEN])
{
    value[0] = '\0';
    MAILSCAN(AFTERWORD(line), "\n", HEADERVALUE, value);
}

// MAILDECODED - header text raw as ASCII (encoded words decoded, every character
// transliterated), at most max characters and without trailing blanks, into field
template <size_t N>
void MAILDECODED(char (&field)[N], const char *raw, size_t max)
{
    mimetext text;
    MIMETEXTBEGIN(text, false);
    MIMEWORDS(raw, text, max);
    COPYTEXT(field, RIPNBLNK(text.text, 0));
}

// MAILFROM - the sender's short name from the From: field in line (its folds joined): the
// name is taken from the value as it stands, then decoded
void MAILFROM(mailreader &r, const char *line)
{
    char value[BBUFLEN], name[BBUFLEN];
    MAILHEADERVALUE(line, value);
    name[0] = '\0';
    GETFROM(value, name);
    MAILDECODED(r.from, name, FROMNAME);
}

// MAILSUBJECT - the subject from the Subject: field in line (its folds joined). The whole
// value is decoded, since encoded words take more characters than the text they hold.
void MAILSUBJECT(mailreader &r, const char *line)
{
    MAILDECODED(r.subject, AFTERWORD(line), SUBJECTTEXT);
}

// MAILMESSAGEID - the Message-ID from its field in line (its folds joined), as written
// without the white space around it; one past MESSAGEIDLEN - 1 characters is not kept
void MAILMESSAGEID(mailreader &r, const char *line)
{
    const char *v = AFTERWORD(line);
    size_t n = strlen(v);
    while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t' || v[n - 1] == '\r' || v[n - 1] == '\n'))
        n--;
    r.messageid[0] = '\0';
    if (n < sizeof r.messageid) {
        memcpy(r.messageid, v, n);
        r.messageid[n] = '\0';
    }
}

// MAILHEADER - one line of the mail's header part: From: and Subject: are kept, each again
// with every fold of it; the fields that declare the body go to the MIME reader; an empty
// line opens the body; the rest is dropped
void MAILHEADER(mailreader &r, transmsg &tp, const char *line)
{
    if (line[0] == '\0') {
        MIMEBODYBEGIN(r.mime, tp);
        r.body = true;
        return;
    }
    switch (MIMEHEADERLINE(r.mime, line)) {
    case MFFROM: MAILFROM(r, r.mime.fieldline); break;
    case MFSUBJECT: MAILSUBJECT(r, r.mime.fieldline); break;
    case MFMESSAGEID: MAILMESSAGEID(r, r.mime.fieldline); break;
    default: break;
    }
}

} // namespace

void MAILBEGIN(mailreader &r)
{
    r.from[0] = '\0';
    r.subject[0] = '\0';
    r.messageid[0] = '\0';
    r.body = false;
    MIMEBEGIN(r.mime);
}

bool MAILLINE(mailreader &r, transmsg &tp, const char *line)
{
    // the body: the MIME reader adds its text to the body text while that has fewer
    // characters than the page length; a plain mail's line joins it as it stands
    if (r.body)
        MIMEBODYLINE(r.mime, tp, line);
    else
        MAILHEADER(r, tp, line);
    return r.body;
}

bool MAILDONE(const mailreader &r)
{
    return MIMEDONE(r.mime);
}

void MAILPAGE(mailreader &r, transmsg &tp)
{
    MIMEBODYEND(r.mime, tp);
    char page[COMPOSELEN];
    snprintf(page, sizeof page, "[%s%s%s] %s", r.from, r.subject[0] != '\0' ? "/" : "", r.subject,
             tp.message);
    RIPNBLNK(page, PAGEROOM());
    PAGECLEAN(tp.message, page);
    r.body = false;
    MIMEBEGIN(r.mime);
}

void MAILLINES(mailreader &r, transmsg &tp, const char *text, size_t len)
{
    char line[BBUFLEN];
    size_t n = 0;
    bool open = false;                  // a line has begun and not ended
    for (size_t i = 0; i < len && !MAILDONE(r); i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < len && text[i + 1] == '\n')
                i++;
            line[n] = '\0';
            MAILLINE(r, tp, line);
            n = 0;
            open = false;
            continue;
        }
        open = true;
        if (c != '\0' && n < sizeof line - 1)
            line[n++] = c;              // past BBUFLEN - 1 the line's tail is dropped
    }
    if (open && !MAILDONE(r)) {
        line[n] = '\0';
        MAILLINE(r, tp, line);
    }
}

void MAILTEXT(mailreader &r, transmsg &tp, const char *text, size_t len)
{
    MAILBEGIN(r);
    tp.message[0] = '\0';
    MAILLINES(r, tp, text, len);
    MAILPAGE(r, tp);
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
        return MAILSCAN(p + 4, "/^\n", all, outstr);
    if (const char *p = strstr(instr, "/CN="))
        return MAILSCAN(p + 4, "/^\n", all, outstr);
    if (const char *p = strchr(instr, '('))
        return MAILSCAN(p + 1, ")", all, outstr);
    if (const char *p = strchr(instr, '"'))
        return MAILSCAN(p + 1, "\"", all, outstr);
    if (instr[0] == '<')
        return MAILSCAN(instr + 1, ">", SHORTFROM, outstr);
    if (strchr(instr, '<') != nullptr)
        return MAILSCAN(instr, "<", all, outstr);
    return MAILSCAN(instr, "", SHORTFROM, outstr);
}
