// mail/words.cpp - header text as a reader sees it: encoded words (RFC 2047) decoded, the
// blanks between two of them dropped, raw 8-bit text taken as UTF-8 or Windows-1252
#include <cstring>

#include "core/text.h"
#include "mail/mime.h"

namespace {

constexpr size_t WORDBYTES = BBUFLEN + 4;   // bytes one encoded word of a header decodes to

// encodedword - the pieces of "=?charset?B?text?="
struct encodedword {
    const char *charset;
    size_t charsetlen;
    char encoding;                  // 'b' or 'q'
    const char *text;
    size_t textlen;
    const char *end;                // past the closing "?="
};

// WORDSPLIT - whether p starts an encoded word; its pieces into w. A word holds no white
// space; a word that is not closed is no word, and its characters are text.
bool WORDSPLIT(const char *p, encodedword &w)
{
    if (p[0] != '=' || p[1] != '?')
        return false;
    const char *q = p + 2;
    w.charset = q;
    while (*q != '\0' && *q != '?' && !SCANWHITE(*q))
        q++;
    if (*q != '?' || q == w.charset)
        return false;
    w.charsetlen = size_t(q - w.charset);
    w.encoding = ASCIILOWER(q[1]);
    if ((w.encoding != 'b' && w.encoding != 'q') || q[2] != '?')
        return false;
    q += 3;
    w.text = q;
    while (*q != '\0' && !(q[0] == '?' && q[1] == '=') && !SCANWHITE(*q))
        q++;
    if (q[0] != '?' || q[1] != '=')
        return false;
    w.textlen = size_t(q - w.text);
    w.end = q + 2;
    return true;
}

// WORDBYTE - byte b of text in the charset of d joins out
void WORDBYTE(mimecharset &d, unsigned char b, mimetext &out, size_t room)
{
    uint32_t cp[CSMAXOUT];
    int n = MIMECSBYTE(d, b, cp);
    for (int i = 0; i < n; i++)
        MIMEPUT(out, cp[i], room);
}

// WORDEND - the text in the charset of d has ended: a character cut short joins out
void WORDEND(mimecharset &d, mimetext &out, size_t room)
{
    uint32_t cp[CSMAXOUT];
    int n = MIMECSEND(d, cp);
    for (int i = 0; i < n; i++)
        MIMEPUT(out, cp[i], room);
}

// WORDDECODE - the bytes of word w join out through d
void WORDDECODE(const encodedword &w, mimecharset &d, mimetext &out, size_t room)
{
    unsigned char bytes[WORDBYTES];
    size_t n;
    if (w.encoding == 'q') {
        n = MIMEQWORD(w.text, w.textlen, bytes);
    } else {
        mimebase64 st{};
        n = MIMEBASE64(st, w.text, w.textlen, bytes);
        n += MIMEBASE64END(st, bytes + n);
    }
    for (size_t i = 0; i < n; i++)
        WORDBYTE(d, bytes[i], out, room);
}

} // namespace

void MIMEWORDS(const char *raw, mimetext &out, size_t room)
{
    mimecharset text, word;
    MIMECSBEGIN(text, CSUNDECLARED);
    MIMECSBEGIN(word, CSUNDECLARED);
    bool afterword = false;         // the last thing read was an encoded word
    const char *blanks = nullptr;   // the blanks after it, held until the next thing is read
    const char *p = raw;
    while (*p != '\0' && out.len < room) {
        encodedword w;
        if (WORDSPLIT(p, w)) {
            WORDEND(text, out, room);
            uint8_t charset = MIMECHARSET(w.charset, w.charsetlen);
            // adjacent words in one charset are one text: a character may be split between them
            if (!afterword || charset != word.charset) {
                WORDEND(word, out, room);
                MIMECSBEGIN(word, charset);
            }
            WORDDECODE(w, word, out, room);
            afterword = true;
            blanks = nullptr;
            p = w.end;
            continue;
        }
        if (afterword && (*p == ' ' || *p == '\t')) {
            if (blanks == nullptr)
                blanks = p;
            p++;
            continue;
        }
        if (afterword) {
            WORDEND(word, out, room);
            afterword = false;
            for (const char *b = blanks; b != nullptr && b < p; b++)
                MIMEPUT(out, static_cast<unsigned char>(*b), room);
            blanks = nullptr;
        }
        WORDBYTE(text, static_cast<unsigned char>(*p), out, room);
        p++;
    }
    WORDEND(word, out, room);
    WORDEND(text, out, room);
}
