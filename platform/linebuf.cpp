// platform/linebuf.cpp - line splitting for the SMTP and SNPP connections
#include "platform/linebuf.h"

#include <cstring>

void LINE_CLEAR(linebuf &b)
{
    b.len = 0;
    b.skiplf = false;
}

int LINE_ROOM(const linebuf &b)
{
    return LINE_RXSIZE - b.len;
}

int LINE_PUT(linebuf &b, const char *in, int n)
{
    int taken = 0;
    for (; taken < n; taken++) {
        char c = in[taken];
        if (c == '\0')
            continue;
        if (b.skiplf) {
            b.skiplf = false;
            if (c == '\n')
                continue;
        }
        if (b.len == LINE_RXSIZE)
            break;
        b.data[b.len++] = c;
    }
    return taken;
}

bool LINE_READY(const linebuf &b)
{
    return memchr(b.data, '\r', size_t(b.len)) != nullptr ||
           memchr(b.data, '\n', size_t(b.len)) != nullptr;
}

static void DROPHEAD(linebuf &b, int n)
{
    memmove(b.data, b.data + n, size_t(b.len - n));
    b.len -= n;
}

int LINE_GET(linebuf &b, char *out, int size)
{
    int stored = 0;
    int i = 0;
    while (i < b.len && b.data[i] != '\r' && b.data[i] != '\n' && stored < size - 1)
        out[stored++] = b.data[i++];
    out[stored] = '\0';
    if (i < b.len && b.data[i] == '\r') {
        i++;
        if (i < b.len && b.data[i] == '\n')
            i++;
        else if (i == b.len)
            b.skiplf = true;
    } else if (i < b.len && b.data[i] == '\n') {
        i++;
    }
    DROPHEAD(b, i);
    return stored;
}

int LINE_DISCARD(linebuf &b, int n)
{
    if (n > b.len)
        n = b.len;
    DROPHEAD(b, n);
    return n;
}
