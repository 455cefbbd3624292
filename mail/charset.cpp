// mail/charset.cpp - decoders of the charsets mail text comes in: UTF-8 with Windows-1252
// for what is not valid UTF-8, the single-byte tables of mail/tables.h, and the byte
// structure of the two-byte and ISO-2022 families
#include "mail/charset.h"

#include <cstring>

#include "core/text.h"
#include "mail/tables.h"

namespace {

constexpr unsigned char ESC = 0x1b;
constexpr unsigned char SO = 0x0e;       // ISO-2022-KR: two-byte text follows
constexpr unsigned char SI = 0x0f;       // ... and ASCII again

// CSNAMEKEY - name the way the table's names are kept: lower case, and each run of other
// characters than letters, digits and "." one "_" between the others; dots as "_" too
// when dots is false. Result: the key's length (at most CSNAMELEN).
size_t CSNAMEKEY(const char *name, size_t len, bool dots, char (&key)[CSNAMELEN + 1])
{
    size_t n = 0;
    bool gap = false;
    for (size_t i = 0; i < len && name[i] != '\0' && name[i] != '*' && n < CSNAMELEN; i++) {
        char c = ASCIILOWER(name[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '.' && dots);
        if (!keep) {
            gap = true;
            continue;
        }
        if (gap && n > 0 && n < CSNAMELEN)
            key[n++] = '_';
        gap = false;
        if (n < CSNAMELEN)
            key[n++] = c;
    }
    key[n] = '\0';
    return n;
}

// CSLOOKUP - the code of a key in the table of names, or CSUNKNOWN
uint8_t CSLOOKUP(const char *key)
{
    int lo = 0, hi = CSNAMECOUNT - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = strcmp(CSNAMES[mid].name, key);
        if (cmp == 0)
            return CSNAMES[mid].code;
        if (cmp < 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return CSUNKNOWN;
}

// CS1252 - byte b of Windows-1252
uint32_t CS1252(unsigned char b)
{
    if (b < 0x80)
        return b;
    uint16_t cp = CSHIGH[CSWINDOWS1252 - CSSINGLE][b - 0x80];
    return cp != 0 ? cp : MIMENOFORM;
}

// CSHELD - the bytes held of a broken UTF-8 sequence, each as Windows-1252, into out from n
int CSHELD(mimecharset &d, uint32_t (&out)[CSMAXOUT], int n)
{
    for (int i = 0; i < d.have && n < CSMAXOUT; i++)
        out[n++] = CS1252(d.held[i]);
    d.have = 0;
    d.need = 0;
    return n;
}

// CSUTF8LEAD - a UTF-8 lead byte: how many bytes follow it (0: not a lead byte)
int CSUTF8LEAD(unsigned char b)
{
    if (b >= 0xc2 && b <= 0xdf)
        return 1;
    if (b >= 0xe0 && b <= 0xef)
        return 2;
    if (b >= 0xf0 && b <= 0xf4)
        return 3;
    return 0;
}

// CSUTF8NEXT - whether b may follow the bytes held: the second byte of some leads has a
// narrower range, which keeps out overlong forms, surrogates and code points past U+10FFFF
bool CSUTF8NEXT(const mimecharset &d, unsigned char b)
{
    if (b < 0x80 || b > 0xbf)
        return false;
    if (d.have != 1)
        return true;
    switch (d.held[0]) {
    case 0xe0: return b >= 0xa0;
    case 0xed: return b <= 0x9f;
    case 0xf0: return b >= 0x90;
    case 0xf4: return b <= 0x8f;
    default: return true;
    }
}

// CSUTF8BYTE - one byte of UTF-8 (or of undeclared text)
int CSUTF8BYTE(mimecharset &d, unsigned char b, uint32_t (&out)[CSMAXOUT])
{
    int n = 0;
    if (d.need > 0) {
        if (CSUTF8NEXT(d, b)) {
            d.held[d.have++] = b;
            d.cp = (d.cp << 6) | (b & 0x3f);
            if (--d.need == 0) {
                d.have = 0;
                out[0] = d.cp;
                return 1;
            }
            return 0;
        }
        n = CSHELD(d, out, 0);   // a broken sequence: its bytes are Windows-1252
    }
    if (b < 0x80) {
        out[n++] = b;
        return n;
    }
    int follow = CSUTF8LEAD(b);
    if (follow == 0) {
        out[n++] = CS1252(b);
        return n;
    }
    d.need = uint8_t(follow);
    d.have = 1;
    d.held[0] = b;
    d.cp = b & (0x3f >> follow);
    return n;
}

// CSSINGLEBYTE - one byte of a single-byte charset
uint32_t CSSINGLEBYTE(uint8_t charset, unsigned char b)
{
    if (b < 0x80)
        return b;
    uint16_t cp = CSHIGH[charset - CSSINGLE][b - 0x80];
    return cp != 0 ? cp : MIMENOFORM;
}

// CSTWOBYTE - one byte of a charset of lead and trail bytes: GB2312, GBK, Big5, EUC-KR,
// EUC-JP, Shift_JIS, GB18030. A character is one MIMENOFORM; a byte that cannot continue
// the character begun ends it, and is read again on its own.
int CSTWOBYTE(mimecharset &d, unsigned char b, uint32_t (&out)[CSMAXOUT])
{
    int n = 0;
    if (d.need > 0) {
        // GB18030's four-byte sequences have a digit for their second and fourth bytes
        bool digit = b >= 0x30 && b <= 0x39;
        bool trail = b >= 0x40 && b != 0x7f;
        if (d.charset == CSGB18030 && d.have == 1)
            trail = trail || digit;
        else if (d.charset == CSGB18030 && d.have == 3)
            trail = digit;
        if (trail) {
            if (d.charset == CSGB18030 && d.have == 1 && digit)
                d.need = 3;      // two more after this one
            d.have++;
            if (--d.need == 0) {
                d.have = 0;
                out[0] = MIMENOFORM;
                return 1;
            }
            return 0;
        }
        d.need = 0;
        d.have = 0;
        out[n++] = MIMENOFORM;
    }
    if (b < 0x80) {
        out[n++] = b;
        return n;
    }
    int follow = 1;
    if (d.charset == CSSJIS && ((b >= 0xa1 && b <= 0xdf) || b == 0x80 || b >= 0xfd))
        follow = 0;              // a one-byte katakana, or no character
    else if (d.charset == CSEUCJP && b == 0x8f)
        follow = 2;
    else if (b == 0x80 || b == 0xff)
        follow = 0;
    if (follow == 0) {
        out[n++] = MIMENOFORM;
        return n;
    }
    d.need = uint8_t(follow);
    d.have = 1;
    return n;
}

// CSISO2022BYTE - one byte of ISO-2022-JP or -KR: escape sequences and the shifts choose
// ASCII or two-byte text; a pair of bytes of two-byte text is one MIMENOFORM. A line end
// returns to ASCII, as each line of such mail does.
int CSISO2022BYTE(mimecharset &d, unsigned char b, uint32_t (&out)[CSMAXOUT])
{
    if (d.esc > 0) {
        // ESC, then intermediate bytes (0x20 to 0x2f), then a final byte: "(" and B or J
        // is ASCII, "(" and I one-byte kana, "$" and its final (or "$(" and a final) two-byte
        // text; "$)" and the others only designate for a later shift
        if (d.esc < sizeof d.held)
            d.held[d.esc] = b;
        d.esc++;
        if (b >= 0x20 && b <= 0x2f && d.esc < sizeof d.held)
            return 0;
        unsigned char first = d.held[1];
        if (first == '(')
            d.shift = b == 'I' ? 2 : 0;
        else if (first == '$' && (d.esc == 3 || d.held[2] == '('))
            d.shift = 1;
        d.esc = 0;
        d.have = 0;
        return 0;
    }
    if (b == ESC) {
        d.esc = 1;
        return 0;
    }
    if (b == SO || b == SI) {
        d.shift = b == SO ? 1 : 0;
        d.have = 0;
        return 0;
    }
    if (b == '\n' || b == '\r')
        d.shift = 0;
    if (d.shift == 0 || b < 0x21 || b > 0x7e) {
        d.have = 0;
        out[0] = b < 0x80 ? b : MIMENOFORM;
        return 1;
    }
    if (d.shift == 2 || ++d.have == 2) {
        d.have = 0;
        out[0] = MIMENOFORM;
        return 1;
    }
    return 0;
}

} // namespace

uint8_t MIMECHARSET(const char *name, size_t len)
{
    char key[CSNAMELEN + 1];
    if (CSNAMEKEY(name, len, true, key) == 0)
        return CSUNKNOWN;
    uint8_t code = CSLOOKUP(key);
    if (code == CSUNKNOWN && strchr(key, '.') != nullptr) {
        CSNAMEKEY(name, len, false, key);
        code = CSLOOKUP(key);
    }
    return code;
}

void MIMECSBEGIN(mimecharset &d, uint8_t charset)
{
    d = mimecharset{};
    d.charset = charset;
}

int MIMECSBYTE(mimecharset &d, unsigned char b, uint32_t (&out)[CSMAXOUT])
{
    switch (d.charset) {
    case CSUNDECLARED:
    case CSUTF8:
    case CSASCII: return CSUTF8BYTE(d, b, out);
    case CSDOUBLE:
    case CSEUCJP:
    case CSSJIS:
    case CSGB18030: return CSTWOBYTE(d, b, out);
    case CSISO2022: return CSISO2022BYTE(d, b, out);
    case CSUNKNOWN: out[0] = b < 0x80 ? b : ' '; return 1;
    default: break;
    }
    if (d.charset >= CSSINGLE && d.charset < CSSINGLE + CSTABLES) {
        out[0] = CSSINGLEBYTE(d.charset, b);
        return 1;
    }
    out[0] = b < 0x80 ? b : ' ';
    return 1;
}

int MIMECSEND(mimecharset &d, uint32_t (&out)[CSMAXOUT])
{
    int n = 0;
    if (d.charset == CSUNDECLARED || d.charset == CSUTF8 || d.charset == CSASCII)
        n = CSHELD(d, out, 0);
    else if (d.need > 0)
        out[n++] = MIMENOFORM;
    MIMECSBEGIN(d, d.charset);
    return n;
}
