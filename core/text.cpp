// core/text.cpp - RIPNBLNK and the word scan of client text
#include "core/text.h"

char *RIPNBLNK(char *str, size_t chars)
{
    size_t len = strlen(str);
    if (chars == 0)
        chars = len;
    if (len > chars) {
        str[chars] = '\0';
        len = chars;
    }
    while (len > 1 && (str[len - 1] == ' ' || str[len - 1] == '\r' || str[len - 1] == '\n'))
        str[--len] = '\0';
    return str;
}

const char *AFTERWORD(const char *line)
{
    const char *p = line;
    while (SCANWHITE(*p))
        p++;
    while (*p != '\0' && !SCANWHITE(*p))
        p++;
    while (SCANWHITE(*p))
        p++;
    return p;
}
