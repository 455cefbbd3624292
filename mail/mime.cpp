// mail/mime.cpp - the body of a mail, part by part: the header fields that declare a part
// (Content-Type, Content-Transfer-Encoding, Content-Disposition), the boundaries of nested
// multiparts, and the decoding of the one text part the page is taken from. A message
// without these fields is one plain part, read as the gateway always read mail.
#include "mail/mime.h"

#include <cstring>

#include "core/config.h"
#include "core/pages.h"
#include "core/text.h"

namespace {

// Where the reading of the message stands
enum : uint8_t {
    TOPHEADER = 0,      // the message's own header (also what a zero-filled record holds)
    PARTHEADER,         // the header of a part of a multipart
    TEXTPART,           // the text part being decoded
    SKIPPART,           // a part, preamble or epilogue not read: only boundaries count
    DONE,               // the page's text is known: every line is dropped
};

constexpr size_t DECODED = BBUFLEN + 4;   // bytes one body line decodes to, at most

// MIMEPREFIX - whether line starts with word (ASCII, any case)
bool MIMEPREFIX(const char *line, const char *word)
{
    for (size_t i = 0; word[i] != '\0'; i++)
        if (ASCIILOWER(line[i]) != ASCIILOWER(word[i]))
            return false;
    return true;
}

// MIMESAME - whether the n characters at p are word (ASCII, any case), and no more
bool MIMESAME(const char *p, size_t n, const char *word)
{
    return strlen(word) == n && MIMEPREFIX(p, word);
}

// PAGELIMIT - characters of body text a page takes (the whole message's, with a directory)
size_t PAGELIMIT()
{
    return PAGEROOM() < size_t(MESSAGELEN - 1) ? PAGEROOM() : size_t(MESSAGELEN - 1);
}

// BODYLEFT - characters of body text tp.message still takes
size_t BODYLEFT(const transmsg &tp)
{
    size_t have = strnlen(tp.message, MESSAGELEN - 1);
    return have < PAGELIMIT() ? PAGELIMIT() - have : 0;
}

// BLANKTEXT - whether text holds nothing but blanks
bool BLANKTEXT(const char *text)
{
    for (; *text != '\0'; text++)
        if (*text != ' ')
            return false;
    return true;
}

// SKIPSPACE - p past white space and comments in parentheses (RFC 5322 CFWS)
const char *SKIPSPACE(const char *p)
{
    for (;;) {
        while (SCANWHITE(*p))
            p++;
        if (*p != '(')
            return p;
        int depth = 0;
        for (; *p != '\0'; p++) {
            if (*p == '\\' && p[1] != '\0')
                p++;
            else if (*p == '(')
                depth++;
            else if (*p == ')' && --depth == 0)
                break;
        }
        if (*p == ')')
            p++;
    }
}

// TOKENLEN - characters of the token at p (RFC 2045): up to white space, a control
// character or one of ()<>@,;:\"/[]?=
size_t TOKENLEN(const char *p)
{
    size_t n = 0;
    while (p[n] != '\0' && static_cast<unsigned char>(p[n]) > ' ' && strchr("()<>@,;:\\\"/[]?=", p[n]) == nullptr)
        n++;
    return n;
}

// PARAMVALUE - a parameter's value at p into value: a quoted string, or the characters up to
// ";" or white space (senders leave values such as "=_part_1" unquoted). Result: past it.
const char *PARAMVALUE(const char *p, char (&value)[BBUFLEN])
{
    size_t n = 0;
    if (*p == '"') {
        for (p++; *p != '\0' && *p != '"'; p++) {
            if (*p == '\\' && p[1] != '\0')
                p++;
            if (n < BBUFLEN - 1)
                value[n++] = *p;
        }
        if (*p == '"')
            p++;
    } else {
        for (; *p != '\0' && *p != ';' && !SCANWHITE(*p); p++)
            if (n < BBUFLEN - 1)
                value[n++] = *p;
    }
    value[n] = '\0';
    return p;
}

// FIELDVALUE - the value of the field in line: what follows its colon
const char *FIELDVALUE(const char *line)
{
    const char *colon = strchr(line, ':');
    return colon != nullptr ? colon + 1 : line + strlen(line);
}

// CONTENTTYPE - Content-Type: the type, the boundary of a multipart, the charset of a text.
// A type that cannot be read leaves text/plain, as RFC 2045 says.
void CONTENTTYPE(const char *value, mimepart &part)
{
    const char *p = SKIPSPACE(value);
    size_t typelen = TOKENLEN(p);
    const char *type = p;
    p = SKIPSPACE(p + typelen);
    if (typelen == 0 || *p != '/')
        return;
    p = SKIPSPACE(p + 1);
    size_t sublen = TOKENLEN(p);
    const char *sub = p;
    p += sublen;
    if (MIMESAME(type, typelen, "multipart"))
        part.type = MTMULTIPART;
    else if (MIMESAME(type, typelen, "text") && MIMESAME(sub, sublen, "plain"))
        part.type = MTPLAIN;
    else if (MIMESAME(type, typelen, "text") && MIMESAME(sub, sublen, "html"))
        part.type = MTHTML;
    else
        part.type = MTOTHER;
    for (;;) {
        p = SKIPSPACE(p);
        if (*p != ';')
            return;
        p = SKIPSPACE(p + 1);
        size_t namelen = TOKENLEN(p);
        const char *name = p;
        p = SKIPSPACE(p + namelen);
        if (*p != '=')
            continue;
        char v[BBUFLEN];
        p = PARAMVALUE(SKIPSPACE(p + 1), v);
        if (MIMESAME(name, namelen, "boundary"))
            COPYTEXT(part.boundary, strlen(v) < BOUNDARYLEN ? v : "");   // too long: not followed
        else if (MIMESAME(name, namelen, "charset"))
            part.charset = MIMECHARSET(v, strlen(v));
    }
}

// CONTENTENCODING - Content-Transfer-Encoding
void CONTENTENCODING(const char *value, mimepart &part)
{
    const char *p = SKIPSPACE(value);
    size_t n = TOKENLEN(p);
    if (n == 0 || MIMESAME(p, n, "7bit") || MIMESAME(p, n, "8bit") || MIMESAME(p, n, "binary"))
        part.encoding = MEPLAIN;
    else if (MIMESAME(p, n, "quoted-printable"))
        part.encoding = MEQP;
    else if (MIMESAME(p, n, "base64"))
        part.encoding = MEBASE64;
    else
        part.encoding = MEUNKNOWN;
}

// FIELDDONE - the field being read has all its lines: a field that declares the part is
// read into m.part
void FIELDDONE(mimestate &m)
{
    const char *value = FIELDVALUE(m.fieldline);
    switch (m.field) {
    case MFTYPE: CONTENTTYPE(value, m.part); break;
    case MFENCODING: CONTENTENCODING(value, m.part); break;
    case MFDISPOSITION: {
        const char *p = SKIPSPACE(value);
        m.part.attachment = MIMESAME(p, TOKENLEN(p), "attachment");
        break;
    }
    default: break;
    }
    m.field = MFNONE;
    m.fieldlen = 0;
    m.fieldline[0] = '\0';
}

// LINEEND - a plain part's line has ended: it joins the page's body text as a body line
// of a plain mail does, and a full body text ends the reading
void LINEEND(mimestate &m, transmsg &tp)
{
    JOINLINE(tp.message, m.line.text, PAGELIMIT());
    MIMETEXTBEGIN(m.line, false);
    m.room = uint16_t(BODYLEFT(tp));
    if (m.room == 0)
        m.phase = DONE;
}

// TEXTCHAR - one decoded character of the text part
void TEXTCHAR(mimestate &m, transmsg &tp, uint32_t cp)
{
    if (m.textkind == MTHTML) {
        MIMEHTMLCHAR(m.html, cp, m.htmltext, PAGELIMIT());
        if (m.htmltext.len >= PAGELIMIT())
            m.phase = SKIPPART;       // enough; a plain part after it may still win
        return;
    }
    if (cp == '\n')
        LINEEND(m, tp);
    else if (cp != '\r')
        MIMEPUT(m.line, cp, m.room);
}

// TEXTBYTES - n decoded bytes of the text part, through its charset
void TEXTBYTES(mimestate &m, transmsg &tp, const unsigned char *bytes, size_t n)
{
    for (size_t i = 0; i < n && m.phase == TEXTPART; i++) {
        // a plain line that has all the page can take needs only its end
        if (m.textkind == MTPLAIN && bytes[i] != '\n' && m.line.len >= m.room)
            continue;
        uint32_t cp[CSMAXOUT];
        int k = MIMECSBYTE(m.charset, bytes[i], cp);
        for (int j = 0; j < k && m.phase == TEXTPART; j++)
            TEXTCHAR(m, tp, cp[j]);
    }
}

// TEXTLINE - one line of the text part, by its transfer encoding
void TEXTLINE(mimestate &m, transmsg &tp, const char *line)
{
    static const unsigned char LF = '\n';
    unsigned char bytes[DECODED];
    size_t n;
    switch (m.encoding) {
    case MEQP: {
        bool soft;
        n = MIMEQP(line, bytes, &soft);
        TEXTBYTES(m, tp, bytes, n);
        if (!soft)
            TEXTBYTES(m, tp, &LF, 1);
        break;
    }
    case MEBASE64:
        n = MIMEBASE64(m.base64, line, strlen(line), bytes);
        TEXTBYTES(m, tp, bytes, n);
        break;
    default:
        TEXTBYTES(m, tp, reinterpret_cast<const unsigned char *>(line), strlen(line));
        TEXTBYTES(m, tp, &LF, 1);
        break;
    }
}

// TEXTFLUSH - the text part has ended: what its decoders still hold joins the text
void TEXTFLUSH(mimestate &m, transmsg &tp)
{
    unsigned char bytes[4];
    TEXTBYTES(m, tp, bytes, MIMEBASE64END(m.base64, bytes));
    uint32_t cp[CSMAXOUT];
    int k = MIMECSEND(m.charset, cp);
    for (int j = 0; j < k && m.phase == TEXTPART; j++)
        TEXTCHAR(m, tp, cp[j]);
    if (m.phase != TEXTPART)
        return;
    if (m.textkind == MTHTML)
        MIMEHTMLEND(m.html, m.htmltext, PAGELIMIT());
    else if (m.line.len > 0)
        LINEEND(m, tp);
}

// PARTEND - a part of a multipart has ended: a plain part that gave text is the page's
// body; one that gave only blanks leaves the body text empty for a later part
void PARTEND(mimestate &m, transmsg &tp)
{
    if (m.phase != TEXTPART)
        return;
    TEXTFLUSH(m, tp);
    if (m.textkind == MTPLAIN && m.phase != DONE) {
        if (BLANKTEXT(tp.message))
            tp.message[0] = '\0';
        else
            m.phase = DONE;
    }
    if (m.phase == TEXTPART)
        m.phase = SKIPPART;
}

// TEXTBEGIN - the part just declared is the text to read
void TEXTBEGIN(mimestate &m, const transmsg &tp, uint8_t kind)
{
    m.textkind = kind;
    m.room = uint16_t(BODYLEFT(tp));
    m.encoding = m.part.encoding;
    m.base64 = mimebase64{};
    MIMECSBEGIN(m.charset, m.part.charset);
    MIMETEXTBEGIN(m.line, false);
    if (kind == MTHTML) {
        MIMEHTMLBEGIN(m.html);
        MIMETEXTBEGIN(m.htmltext, true);
    }
    m.phase = TEXTPART;
}

// PARTBEGIN - the header of the message or of a part has ended: a multipart opens its
// level, the first plain part and the first HTML part are read, the rest is skipped. A
// message that says multipart but names no boundary is read as plain text.
void PARTBEGIN(mimestate &m, const transmsg &tp, bool top)
{
    mimepart &p = m.part;
    if (p.type == MTMULTIPART && p.boundary[0] != '\0' && m.depth < MIMEDEPTH) {
        COPYTEXT(m.bounds[m.depth++], p.boundary);
        m.phase = SKIPPART;          // the preamble
        return;
    }
    if (p.type == MTMULTIPART && top && p.boundary[0] == '\0')
        p.type = MTPLAIN;
    m.phase = SKIPPART;
    if (p.attachment || p.encoding == MEUNKNOWN)
        return;
    if (p.type == MTPLAIN)
        TEXTBEGIN(m, tp, MTPLAIN);
    else if (p.type == MTHTML && m.htmltext.len == 0)
        TEXTBEGIN(m, tp, MTHTML);
}

// BOUNDARY - whether line is the boundary of an open multipart ("--" and the boundary, then
// "--" when it closes the multipart, then only transport padding). Result: the level
// (0 the outermost), -1 for no boundary; *close: the closing one.
int BOUNDARY(const mimestate &m, const char *line, bool *close)
{
    for (int i = m.depth - 1; i >= 0; i--) {
        size_t n = strlen(m.bounds[i]);
        if (strncmp(line + 2, m.bounds[i], n) != 0)
            continue;
        const char *rest = line + 2 + n;
        *close = rest[0] == '-' && rest[1] == '-';
        if (*close)
            rest += 2;
        while (*rest == ' ' || *rest == '\t')
            rest++;
        if (*rest == '\0')
            return i;
    }
    return -1;
}

} // namespace

void MIMEBEGIN(mimestate &m)
{
    m = mimestate{};
}

uint8_t MIMEFIELDKIND(const char *line)
{
    if (MIMEPREFIX(line, "From:"))
        return MFFROM;
    if (MIMEPREFIX(line, "Subject:"))
        return MFSUBJECT;
    if (MIMEPREFIX(line, "Content-Type:"))
        return MFTYPE;
    if (MIMEPREFIX(line, "Content-Transfer-Encoding:"))
        return MFENCODING;
    if (MIMEPREFIX(line, "Content-Disposition:"))
        return MFDISPOSITION;
    if (MIMEPREFIX(line, "Message-ID:"))
        return MFMESSAGEID;
    return MFOTHER;
}

uint8_t MIMEHEADERLINE(mimestate &m, const char *line)
{
    if (line[0] == ' ' || line[0] == '\t') {
        size_t n = strnlen(line, MIMEFIELDLEN - 1 - m.fieldlen);
        if (m.field == MFNONE || n == 0)
            return MFNONE;           // a fold of no field, or of one that is full: nothing changes
        APPENDTEXT(m.fieldline, line, n);
        m.fieldlen = uint16_t(m.fieldlen + n);
        return m.field;
    }
    FIELDDONE(m);
    m.field = MIMEFIELDKIND(line);
    COPYTEXT(m.fieldline, line);
    m.fieldlen = uint16_t(strlen(m.fieldline));
    return m.field;
}

void MIMEBODYBEGIN(mimestate &m, transmsg &tp)
{
    FIELDDONE(m);
    PARTBEGIN(m, tp, true);
}

void MIMEBODYLINE(mimestate &m, transmsg &tp, const char *line)
{
    if (m.phase == DONE)
        return;
    if (m.phase == TOPHEADER)
        MIMEBODYBEGIN(m, tp);          // a body begun without the header's end being seen
    if (m.depth > 0 && line[0] == '-' && line[1] == '-') {
        bool close = false;
        int level = BOUNDARY(m, line, &close);
        if (level >= 0) {
            PARTEND(m, tp);
            if (m.phase == DONE)
                return;
            m.depth = uint8_t(close ? level : level + 1);
            m.phase = close ? SKIPPART : PARTHEADER;
            m.field = MFNONE;        // a part's header cut short by a boundary is dropped
            m.fieldlen = 0;
            m.fieldline[0] = '\0';
            m.part = mimepart{};
            return;
        }
    }
    switch (m.phase) {
    case PARTHEADER:
        if (line[0] != '\0') {
            MIMEHEADERLINE(m, line);
        } else {
            FIELDDONE(m);
            PARTBEGIN(m, tp, false);
        }
        break;
    case TEXTPART: TEXTLINE(m, tp, line); break;
    default: break;
    }
}

bool MIMEDONE(const mimestate &m)
{
    return m.phase == DONE;
}

void MIMEBODYEND(mimestate &m, transmsg &tp)
{
    if (m.phase == TEXTPART)
        TEXTFLUSH(m, tp);
    if (m.htmltext.len > 0 && BLANKTEXT(tp.message))
        COPYTEXT(tp.message, m.htmltext.text);
}
