// mail/charset.h - the charsets of mail text: a charset found by its name, and a decoder
// that turns the bytes of a text in that charset into code points, one byte at a time, so
// that a character cut across two lines or two encoded words still comes out whole
#pragma once
#include <cstddef>
#include <cstdint>

// Charset codes. Undeclared 8-bit text, and US-ASCII text that has 8-bit bytes all the
// same, is taken as UTF-8 where it is valid UTF-8, else as Windows-1252; so is UTF-8 text
// with a broken sequence. The two-byte families have no character with an ASCII form:
// their decoders only find where each character ends, so that its bytes are not read as
// ASCII. An unknown charset keeps its ASCII bytes and gives a blank for every other byte.
enum : uint8_t {
    CSUNDECLARED = 0,    // also what a zero-filled record holds
    CSUNKNOWN = 1,
    CSUTF8 = 2,
    CSASCII = 3,
    CSDOUBLE = 4,        // a lead byte and one more: GB2312, GBK, Big5, EUC-KR
    CSEUCJP = 5,
    CSSJIS = 6,          // Shift_JIS
    CSGB18030 = 7,
    CSISO2022 = 8,       // ISO-2022-JP and -KR: 7-bit text with escape sequences
    CSSINGLE = 16,       // the first of the single-byte charsets of mail/tables.h
};

constexpr uint32_t MIMENOFORM = 0xFFFD;   // a character that has no ASCII form: dropped
constexpr int CSMAXOUT = 4;               // code points one byte can give (UTF-8 that breaks
                                          // after three bytes gives four)
constexpr size_t CSNAMELEN = 40;          // characters of a charset name that are looked at

// mimecharset - the state of one decoder
struct mimecharset {
    uint8_t charset;
    uint8_t need;            // bytes still to come of the character begun
    uint8_t have;            // bytes of it held in held
    uint8_t shift;           // ISO-2022: 0 ASCII, 1 two-byte text, 2 one-byte kana
    uint8_t esc;             // ISO-2022: bytes of an escape sequence seen
    uint32_t cp;             // UTF-8: the code point so far
    unsigned char held[4];
};

// MIMECHARSET - the code of the charset name (len characters, any case): CSUNKNOWN when
// the reader does not know it. A language after "*" (RFC 2231) is left out.
uint8_t MIMECHARSET(const char *name, size_t len);
// MIMECSBEGIN - d ready for a text in charset
void MIMECSBEGIN(mimecharset &d, uint8_t charset);
// MIMECSBYTE - the next byte b of the text; result: how many code points it completes, in
// out (0 while a character is still incomplete)
int MIMECSBYTE(mimecharset &d, unsigned char b, uint32_t (&out)[CSMAXOUT]);
// MIMECSEND - the text has ended: what a character cut short gives, in out; d is ready
// for more text in the same charset
int MIMECSEND(mimecharset &d, uint32_t (&out)[CSMAXOUT]);
