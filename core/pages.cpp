// core/pages.cpp - a message into the pages of one pager: spelled for its charset and
// letters, reduced to what its kind shows, then cut or split to its length
#include "core/pages.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"

namespace {

constexpr size_t ELLIPSIS = 3;          // "..." where a longer text loses its end
constexpr size_t PREFIXLEN = 4;         // "n/N " before each part of a split message
constexpr size_t NEARBLANK = 20;        // a part is cut at a blank this near its end, at most

// The letters a charset may show in place of ASCII signs: their UTF-8 forms, their ASCII
// spellings (as the mail reader's table spells them), their upper-case letter, and the sign
// ISO 646-DE puts in their place
struct keptletter {
    uint32_t cp;
    char utf8[3];
    const char *ascii;
    int upper;                          // the kept letter of its upper case; itself if none
    char de;
};
constexpr keptletter KEPT[] = {
    {0xC4, "\xC3\x84", "Ae", 0, '['}, {0xD6, "\xC3\x96", "Oe", 1, '\\'}, {0xDC, "\xC3\x9C", "Ue", 2, ']'},
    {0xE4, "\xC3\xA4", "ae", 0, '{'}, {0xF6, "\xC3\xB6", "oe", 1, '|'},  {0xFC, "\xC3\xBC", "ue", 2, '}'},
    {0xDF, "\xC3\x9F", "ss", 6, '~'},
};
constexpr int KEPTCOUNT = int(sizeof KEPT / sizeof KEPT[0]);

// DESIGN - what a pager of ISO 646-DE shows for the ASCII sign c, which it would show as a
// letter: the nearest sign it has
char DESIGN(char c)
{
    switch (c) {
    case '[': case '{': return '(';
    case ']': case '}': return ')';
    case '\\': case '|': return '/';
    case '~': return '-';
    default: return c;
    }
}

// PUTC - c joins out (outlen bytes) at *at while there is room
void PUTC(char *out, size_t outlen, size_t *at, char c)
{
    if (*at + 1 < outlen)
        out[(*at)++] = c;
}

// NUMERIC - text as a numeric pager shows it: digits and '-' kept, every other character a
// blank, runs of blanks one, none at either end. Result: whether a digit is there.
bool NUMERIC(char *text)
{
    size_t to = 0;
    bool digit = false;
    for (size_t i = 0; text[i] != '\0'; i++) {
        char c = text[i];
        bool keep = (c >= '0' && c <= '9') || c == '-';
        digit = digit || (c >= '0' && c <= '9');
        if (keep)
            text[to++] = c;
        else if (to > 0 && text[to - 1] != ' ')
            text[to++] = ' ';
    }
    while (to > 0 && text[to - 1] == ' ')
        to--;
    text[to] = '\0';
    return digit;
}

// TRIMEND - len without the blanks that end text[0..len)
size_t TRIMEND(const char *text, size_t len)
{
    while (len > 0 && text[len - 1] == ' ')
        len--;
    return len;
}

// PIECE - how much of text (len characters, no blank at its start) one part of room
// characters takes: all of it when it fits, else room characters, or up to a blank near their
// end where the cut would split a word. *next: where the next part starts (past the blank).
size_t PIECE(const char *text, size_t len, size_t room, size_t *next)
{
    if (len <= room) {
        *next = len;
        return len;
    }
    size_t cut = room;
    if (text[room] != ' ' && text[room - 1] != ' ') {
        size_t near = room / 3 < NEARBLANK ? room / 3 : NEARBLANK;
        for (size_t i = room - 1; i > 0 && i + near >= room; i--)
            if (text[i] == ' ') {
                cut = i;
                break;
            }
    }
    size_t at = cut;
    while (at < len && text[at] == ' ')
        at++;
    *next = at;
    return TRIMEND(text, cut);
}

// CUTTO - the text cut to room characters with its mark ("..." or a numeric pager's "--")
// when anything was dropped, into part
void CUTTO(char (&part)[PARTLEN], const char *text, size_t room, bool numeric)
{
    size_t len = strlen(text);
    if (len <= room) {
        COPYTEXT(part, text);
        return;
    }
    const char *mark = numeric ? "--" : "...";
    size_t keep = TRIMEND(text, room - strlen(mark));
    memcpy(part, text, keep);
    part[keep] = '\0';
    APPENDTEXT(part, mark, strlen(mark));
}

// SPLIT - text as numbered parts of length characters, at most p.parts of them; the last
// one ends with its mark when text is left over
void SPLIT(pageparts &out, const pageprofile &p, const char *text, size_t length)
{
    const bool numeric = p.kind == PROF_NUMERIC;
    const size_t room = length - PREFIXLEN;
    size_t len = strlen(text), at = 0;
    size_t start[PROFPARTSMAX], take[PROFPARTSMAX];
    int n = 0;
    while (at < len && n < p.parts) {
        size_t next;
        start[n] = at;
        take[n] = PIECE(text + at, len - at, room, &next);
        at += next;
        n++;
    }
    const bool left = at < len;
    for (int i = 0; i < n; i++) {
        char body[PARTLEN];
        if (i == n - 1 && left) {
            // the last part keeps what fits beside its mark, cut at a blank near its end
            const char *mark = numeric ? "--" : "...";
            size_t next;
            size_t keep = PIECE(text + start[i], len - start[i], room - strlen(mark), &next);
            memcpy(body, text + start[i], keep);
            body[keep] = '\0';
            APPENDTEXT(body, mark, strlen(mark));
        } else {
            memcpy(body, text + start[i], take[i]);
            body[take[i]] = '\0';
        }
        snprintf(out.part[i], PARTLEN, numeric ? "%d-%d %s" : "%d/%d %s", i + 1, n, body);
    }
    out.count = n;
}

} // namespace

size_t PAGEROOM()
{
    return CONFIG.directoryfile[0] != '\0' ? size_t(MESSAGELEN - 1) : size_t(CONFIG.pagelength);
}

size_t PAGELINEMAX(const char *id)
{
    constexpr size_t TAPBLOCKTEXT = 250 - 4;    // STX, the CR after the id, CR, ETX
    if (CONFIG.lines[0].serialwctp)
        return CONFIG.lines[0].wctpmaxlength;
    size_t idlen = strnlen(id, PAGERLEN);
    return TAPBLOCKTEXT - idlen;
}

int KEPTLETTER(const char *s)
{
    for (int i = 0; i < KEPTCOUNT; i++)
        if (s[0] == KEPT[i].utf8[0] && s[1] == KEPT[i].utf8[1])
            return i;
    return -1;
}

void PAGECLEAN(char *dst, const char *src)
{
    size_t at = 0;
    for (size_t i = 0; src[i] != '\0' && at < size_t(MESSAGELEN - 1); i++) {
        unsigned char c = static_cast<unsigned char>(src[i]);
        if (c >= 0x80 && KEPTLETTER(src + i) >= 0 && at + 2 <= size_t(MESSAGELEN - 1)) {
            dst[at++] = src[i];
            dst[at++] = src[++i];
            continue;
        }
        dst[at++] = SHOWABLE(c) ? char(c) : ' ';
    }
    dst[at] = '\0';
}

bool KEEPLETTER(uint32_t cp)
{
    for (const keptletter &k : KEPT)
        if (k.cp == cp)
            return true;
    return false;
}

void PAGESPELL(char *out, size_t outlen, const char *message, uint8_t charset, uint8_t letters)
{
    size_t at = 0;
    const bool upper = letters == PROF_UPPER;
    for (size_t i = 0; message[i] != '\0'; i++) {
        unsigned char c = static_cast<unsigned char>(message[i]);
        if (c >= 0x80) {
            int k = KEPTLETTER(message + i);
            if (k < 0) {
                PUTC(out, outlen, &at, ' ');      // a byte the terminal would show as a blank
                continue;
            }
            i++;                                  // the letter's second byte
            if (upper)
                k = KEPT[k].upper;
            if (charset == PROF_ISO646DE) {
                PUTC(out, outlen, &at, KEPT[k].de);
                continue;
            }
            for (const char *a = KEPT[k].ascii; *a != '\0'; a++)
                PUTC(out, outlen, &at, upper && *a >= 'a' && *a <= 'z' ? char(*a - 'a' + 'A') : *a);
            continue;
        }
        char ch = SHOWABLE(c) ? char(c) : ' ';
        if (charset == PROF_ISO646DE)
            ch = DESIGN(ch);
        if (upper && ch >= 'a' && ch <= 'z')
            ch = char(ch - 'a' + 'A');
        PUTC(out, outlen, &at, ch);
    }
    if (outlen > 0)
        out[at] = '\0';
}

int PAGEMAKE(pageparts &out, const pageprofile *p, const char *message, size_t linemax)
{
    out.count = 0;
    out.why = nullptr;
    char text[MESSAGELEN];
    if (p == nullptr || p->length == 0) {
        // no profile: the page length of the settings, one fewer to the terminal, and a
        // longer text as what fits before "..."
        size_t sendlen = size_t(CONFIG.pagelength) - 1;
        if (linemax > 0 && linemax < sendlen)
            sendlen = linemax;
        // kept letters are there only while a directory is in use
        if (CONFIG.directoryfile[0] != '\0')
            PAGESPELL(text, sizeof text, message, PROF_ASCII, PROF_ASIS);
        else
            COPYTEXT(text, message);
        COPYTEXT(out.part[0], text);
        if (strlen(out.part[0]) > sendlen) {
            out.part[0][sendlen - ELLIPSIS] = '\0';
            APPENDTEXT(out.part[0], "...", ELLIPSIS);
        }
        out.count = 1;
        return out.count;
    }
    if (p->kind == PROF_TONE) {
        out.part[0][0] = '\0';                    // a tone pager takes its id alone
        out.count = 1;
        return out.count;
    }
    PAGESPELL(text, sizeof text, message, p->charset, p->letters);
    size_t length = p->length;
    if (linemax > 0 && linemax < length)
        length = linemax;
    if (length < size_t(PROFLENMIN))
        length = PROFLENMIN;
    if (p->kind == PROF_NUMERIC && !NUMERIC(text)) {
        out.why = NODIGITS;
        return 0;
    }
    size_t len = TRIMEND(text, strlen(text));
    text[len] = '\0';
    const char *start = text;
    while (*start == ' ')
        start++;
    if (strlen(start) <= length || p->longmode != PROF_SPLIT || p->parts <= 1) {
        CUTTO(out.part[0], start, length, p->kind == PROF_NUMERIC);
        out.count = 1;
        return out.count;
    }
    SPLIT(out, *p, start, length);
    return out.count;
}
