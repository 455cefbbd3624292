// core/text.h - bounded text helpers: the one copy into a fixed field, the blank-trimming
// cut both front ends use, and the cleaning of client text before it reaches the screen
#pragma once
#include <cstddef>
#include <cstring>

// COPYTEXT - copy src into the field dst, cut to fit, always terminated
template <size_t N>
inline void COPYTEXT(char (&dst)[N], const char *src)
{
    size_t n = strnlen(src, N - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
}

// APPENDTEXT - append at most max characters of src to the field dst, cut to fit
template <size_t N>
inline void APPENDTEXT(char (&dst)[N], const char *src, size_t max)
{
    size_t have = strnlen(dst, N - 1);
    size_t n = strnlen(src, max);
    if (n > N - 1 - have)
        n = N - 1 - have;
    memmove(dst + have, src, n);
    dst[have + n] = '\0';
}

// RIPNBLNK - cut str after chars characters (0: its own length), then remove trailing
// blanks, CRs and LFs, never the first character. Returns str.
char *RIPNBLNK(char *str, size_t chars);

// ASCIILOWER - c in lower case, ASCII only, so no locale can make a byte match a letter
inline char ASCIILOWER(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// SCANWHITE - the white space a scan of client text skips: blank, tab, LF, VT, FF and CR
inline bool SCANWHITE(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// AFTERWORD - line past its first word and the white space around it, where a scan that
// skips one word ("%*s ") leaves it; a word that runs straight into its text leaves nothing
const char *AFTERWORD(const char *line);

// JOINLINE - one line of a multi-line page text joins text: while text holds fewer than
// limit characters, the line's first characters that fit, their trailing blanks removed,
// and one blank. An empty line adds a single blank, a line of blanks two.
template <size_t N>
inline void JOINLINE(char (&text)[N], const char *line, size_t limit)
{
    static_assert(N > 1);
    size_t have = strnlen(text, N - 1);
    if (limit > N - 1)
        limit = N - 1;
    if (have >= limit)
        return;
    size_t room = limit - have;
    char part[N + 1];                    // room characters and the blank
    size_t n = strnlen(line, room);
    memcpy(part, line, n);
    part[n] = '\0';
    RIPNBLNK(part, 0);
    APPENDTEXT(part, " ", 1);
    APPENDTEXT(text, part, room);
}

// SHOWABLE - whether c may reach the operator's screen or the terminal line as it is
inline bool SHOWABLE(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e;
}

// CLEANTEXT - copy src into dst with every byte outside printable ASCII as a blank, so a
// client cannot send control sequences to the operator's screen; always terminated
template <size_t N>
inline const char *CLEANTEXT(char (&dst)[N], const char *src)
{
    size_t i = 0;
    for (; i < N - 1 && src[i] != '\0'; i++)
        dst[i] = SHOWABLE(static_cast<unsigned char>(src[i])) ? src[i] : ' ';
    dst[i] = '\0';
    return dst;
}
