// core/text.cpp - RIPNBLNK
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
