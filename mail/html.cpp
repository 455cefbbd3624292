// mail/html.cpp - HTML to the text a page shows: a small tokenizer of tags, comments and
// character references, without a tree; what it cannot make sense of stays text
#include "mail/html.h"

#include <cstring>

#include "core/text.h"
#include "mail/charset.h"
#include "mail/tables.h"

namespace {

// Where the reading stands
enum : uint8_t {
    TEXT = 0,
    OPEN,           // after "<"
    NAME,           // in an element's name
    ATTRS,          // in a tag after its name
    BANG,           // after "<!"
    BANGDASH,       // after "<!-"
    COMMENT,        // in "<!-- ... -->"
    DECL,           // in "<!DOCTYPE ...>", "<?...>" or "<![if ...]>": all dropped up to ">"
    REF,            // after "&"
};

// Elements whose content a reader never sees
constexpr const char *SKIPPED[] = {"", "head", "style", "script", "title"};
constexpr uint8_t HEAD = 1;

// Elements that stand apart from the text around them: each tag of one is a blank
constexpr const char *BLOCKS[] = {
    "address", "article", "aside", "blockquote", "body", "br", "caption", "center", "dd", "div",
    "dl", "dt", "fieldset", "figcaption", "figure", "footer", "form", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hr", "html", "li", "main", "nav", "ol", "option", "p", "pre",
    "section", "table", "tbody", "td", "tfoot", "th", "thead", "tr", "ul",
};

// HTMLLETTER - a letter or digit of ASCII
bool HTMLLETTER(uint32_t cp)
{
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

// HTMLOUT - cp joins the text, unless the element it is in is dropped
void HTMLOUT(mimehtml &h, uint32_t cp, mimetext &out, size_t room)
{
    if (h.skip == 0)
        MIMEPUT(out, cp, room);
}

// HTMLLITERAL - text that turned out to be no markup joins the text as it stands
void HTMLLITERAL(mimehtml &h, const char *text, mimetext &out, size_t room)
{
    for (const char *p = text; *p != '\0'; p++)
        HTMLOUT(h, static_cast<unsigned char>(*p), out, room);
}

// HTMLNAMED - the code point of a named reference, 0 when HTML 4 has no such name
uint32_t HTMLNAMED(const char *name)
{
    int lo = 0, hi = HTMLNAMECOUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = strcmp(HTMLNAMES[mid].name, name);
        if (cmp == 0)
            return HTMLNAMES[mid].cp;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return 0;
}

// HTMLNUMERIC - the code point of a numeric reference ("#233", "#xE9"), 0 without digits.
// Numbers 128 to 159 are read as Windows-1252, as browsers read them; a number that is no
// character is MIMENOFORM.
uint32_t HTMLNUMERIC(const char *ref)
{
    bool hex = ref[1] == 'x' || ref[1] == 'X';
    const char *p = ref + (hex ? 2 : 1);
    if (*p == '\0')
        return 0;
    uint32_t v = 0;
    for (; *p != '\0'; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (hex && ASCIILOWER(*p) >= 'a' && ASCIILOWER(*p) <= 'f')
            d = ASCIILOWER(*p) - 'a' + 10;
        else
            return 0;
        v = v * (hex ? 16 : 10) + uint32_t(d);
        if (v > 0x10ffff)
            return MIMENOFORM;
    }
    if (v >= 0x80 && v <= 0x9f) {
        mimecharset cs;
        uint32_t cp[CSMAXOUT];
        MIMECSBEGIN(cs, CSWINDOWS1252);
        return MIMECSBYTE(cs, static_cast<unsigned char>(v), cp) == 1 ? cp[0] : MIMENOFORM;
    }
    if (v == 0 || (v >= 0xd800 && v <= 0xdfff))
        return MIMENOFORM;
    return v;
}

// HTMLREF - the reference held ends (with its ";" or without): its character, or the text
// as it stands when it names none
void HTMLREF(mimehtml &h, bool semicolon, mimetext &out, size_t room)
{
    h.ref[h.reflen] = '\0';
    uint32_t cp = h.ref[0] == '#' ? HTMLNUMERIC(h.ref) : HTMLNAMED(h.ref);
    h.state = TEXT;
    if (cp != 0) {
        HTMLOUT(h, cp, out, room);
        return;
    }
    HTMLOUT(h, '&', out, room);
    HTMLLITERAL(h, h.ref, out, room);
    if (semicolon)
        HTMLOUT(h, ';', out, room);
}

// HTMLTAG - a tag has ended: the elements that drop their content start and stop it, a
// block element gives a blank. selfclosing: the tag ended with "/>".
void HTMLTAG(mimehtml &h, bool selfclosing, mimetext &out, size_t room)
{
    h.state = TEXT;
    if (h.taglen > HTMLTAGLEN)
        return;                      // a longer name than any element the reader knows
    h.tag[h.taglen] = '\0';
    for (uint8_t k = 1; k < sizeof SKIPPED / sizeof SKIPPED[0]; k++) {
        if (strcmp(h.tag, SKIPPED[k]) != 0)
            continue;
        if (!h.endtag && !selfclosing && h.skip == 0)
            h.skip = k;
        else if (h.endtag && h.skip == k)
            h.skip = 0;
        return;
    }
    if (strcmp(h.tag, "body") == 0 && h.skip == HEAD)
        h.skip = 0;                  // a head left open ends where the body begins
    for (const char *block : BLOCKS) {
        if (strcmp(h.tag, block) == 0) {
            HTMLOUT(h, ' ', out, room);
            return;
        }
    }
}

// HTMLTEXT - a character of text: "<" may open a tag, "&" a reference
void HTMLTEXT(mimehtml &h, uint32_t cp, mimetext &out, size_t room)
{
    if (cp == '<') {
        h.state = OPEN;
        h.endtag = false;
        h.taglen = 0;
    } else if (cp == '&') {
        h.state = REF;
        h.reflen = 0;
    } else {
        HTMLOUT(h, cp, out, room);
    }
}

// HTMLNAMECHAR - one more character of an element's name, lower case
void HTMLNAMECHAR(mimehtml &h, uint32_t cp)
{
    if (h.taglen < HTMLTAGLEN)
        h.tag[h.taglen] = ASCIILOWER(char(cp));
    if (h.taglen <= HTMLTAGLEN)
        h.taglen++;
}

// HTMLOPEN - the character after "<"
void HTMLOPEN(mimehtml &h, uint32_t cp, mimetext &out, size_t room)
{
    if (cp == '/' && !h.endtag) {
        h.endtag = true;
    } else if (HTMLLETTER(cp) && !(cp >= '0' && cp <= '9')) {
        h.state = NAME;
        HTMLNAMECHAR(h, cp);
    } else if (cp == '!' && !h.endtag) {
        h.state = BANG;
    } else if (cp == '?') {
        h.state = DECL;
    } else {
        // "a < b": no tag after all
        h.state = TEXT;
        HTMLOUT(h, '<', out, room);
        if (h.endtag)
            HTMLOUT(h, '/', out, room);
        HTMLTEXT(h, cp, out, room);
    }
}

// HTMLINTAG - a character of a tag after its name: attribute values may hold ">"
void HTMLINTAG(mimehtml &h, uint32_t cp, mimetext &out, size_t room)
{
    if (h.quote != 0) {
        if (cp == h.quote)
            h.quote = 0;
    } else if (cp == '"' || cp == '\'') {
        h.quote = uint8_t(cp);
    } else if (cp == '>') {
        HTMLTAG(h, h.slash, out, room);
        return;
    }
    // the last character before ">" but white space tells a self-closing tag ("<br />")
    if (!(cp < 0x80 && SCANWHITE(char(cp))))
        h.slash = cp == '/';
}

} // namespace

void MIMEHTMLBEGIN(mimehtml &h)
{
    h = mimehtml{};
}

void MIMEHTMLCHAR(mimehtml &h, uint32_t cp, mimetext &out, size_t room)
{
    switch (h.state) {
    case TEXT: HTMLTEXT(h, cp, out, room); break;
    case OPEN: HTMLOPEN(h, cp, out, room); break;
    case NAME:
        if (HTMLLETTER(cp) || cp == ':' || cp == '-' || cp == '_') {
            HTMLNAMECHAR(h, cp);
        } else {
            h.state = ATTRS;
            h.quote = 0;
            h.slash = false;
            HTMLINTAG(h, cp, out, room);
        }
        break;
    case ATTRS: HTMLINTAG(h, cp, out, room); break;
    case BANG: h.state = cp == '-' ? BANGDASH : (cp == '>' ? TEXT : DECL); break;
    case BANGDASH: h.state = cp == '-' ? COMMENT : (cp == '>' ? TEXT : DECL); h.dashes = 0; break;
    case COMMENT:
        if (cp == '>' && h.dashes >= 2)
            h.state = TEXT;
        h.dashes = cp == '-' ? uint8_t(h.dashes < 2 ? h.dashes + 1 : 2) : 0;
        break;
    case DECL:
        if (cp == '>')
            h.state = TEXT;
        break;
    case REF:
        if (cp == ';') {
            HTMLREF(h, true, out, room);
        } else if ((HTMLLETTER(cp) || (cp == '#' && h.reflen == 0)) && h.reflen < HTMLREFLEN) {
            h.ref[h.reflen++] = char(cp);
        } else {
            HTMLREF(h, false, out, room);
            HTMLTEXT(h, cp, out, room);
        }
        break;
    default: h.state = TEXT; break;
    }
}

void MIMEHTMLEND(mimehtml &h, mimetext &out, size_t room)
{
    if (h.state == REF)
        HTMLREF(h, false, out, room);
    h.state = TEXT;
}
