// wctp/wctpmask.cpp - the security code masked as a text is read: for each character, the
// longest piece of the code that ends there, found from the one before (the longest common
// substring's table, one row kept), so a text costs its length times the code's.
#include "wctp/wctpmask.h"

#include <cstring>

#include "core/text.h"

void WCTPMASKSTART(wctpmask &m, const char *secret)
{
    m.secret = secret;
    m.len = secret != nullptr ? strnlen(secret, WCTPIDLEN - 1) : 0;
    memset(m.run, 0, sizeof m.run);
    m.at = 0;
}

void WCTPMASKFEED(wctpmask &m, char c, char *out, size_t cap)
{
    if (m.at < cap)
        out[m.at] = c;
    size_t longest = 0;
    const char low = ASCIILOWER(c);
    for (size_t j = m.len; j-- > 0;) {   // from the end, so run[j - 1] is still the last one's
        m.run[j] = ASCIILOWER(m.secret[j]) == low ? uint8_t((j > 0 ? m.run[j - 1] : 0) + 1) : 0;
        if (m.run[j] > longest)
            longest = m.run[j];
    }
    const size_t least = m.len < WCTPMASKRUN ? m.len : WCTPMASKRUN;
    if (m.len > 0 && longest >= least)
        for (size_t k = m.at + 1 - longest; k <= m.at && k < cap; k++)
            out[k] = '*';
    m.at++;
}

char *WCTPMASKCOPY(char *out, size_t size, const char *src, const char *secret)
{
    wctpmask m;
    WCTPMASKSTART(m, secret);
    for (; *src != '\0'; src++)
        WCTPMASKFEED(m, *src, out, size - 1);
    out[m.at < size - 1 ? m.at : size - 1] = '\0';
    return out;
}
