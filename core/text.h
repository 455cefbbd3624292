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
