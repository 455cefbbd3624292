// platform/linebuf.cpp - line splitting for the SMTP and SNPP connections. A line that
// passes LINE_KEEP leaves a NUL in the input where its tail was dropped: NULs from the
// client never reach the buffer, so that mark is never data.
#include "platform/linebuf.h"

#include <cstring>

namespace {

constexpr char CUTMARK = '\0';

bool LINEEND(char c)
{
    return c == '\r' || c == '\n';
}

// FIRSTEND - where the first line end of the input stands, or -1
int FIRSTEND(const linebuf &b)
{
    for (int i = 0; i < b.len; i++)
        if (LINEEND(b.data[i]))
            return i;
    return -1;
}

// TAILLEN - the characters after the last line end: the line still being received
int TAILLEN(const linebuf &b)
{
    int n = 0;
    for (int i = b.len - 1; i >= 0 && !LINEEND(b.data[i]); i--)
        if (b.data[i] != CUTMARK)
            n++;
    return n;
}

void DROPHEAD(linebuf &b, int n)
{
    memmove(b.data, b.data + n, size_t(b.len - n));
    b.len -= n;
}

} // namespace

void LINE_CLEAR(linebuf &b)
{
    b.len = 0;
    b.taillen = 0;
    b.dropping = false;
    b.skiplf = false;
    b.aftercrlf = true;
    b.lastkind = LINE_CRLF;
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
            if (c == '\n') {
                b.aftercrlf = true;     // the CR of the line taken last had its LF after all
                continue;
            }
        }
        if (b.dropping && !LINEEND(c))
            continue;                   // the tail of a line past the limit
        if (b.len == LINE_RXSIZE)
            break;
        if (LINEEND(c)) {
            b.dropping = false;
            b.taillen = 0;
        } else if (b.taillen == LINE_KEEP) {
            b.dropping = true;          // this character is the first one dropped
            c = CUTMARK;
        } else {
            b.taillen++;
        }
        b.data[b.len++] = c;
    }
    return taken;
}

bool LINE_READY(const linebuf &b)
{
    int end = FIRSTEND(b);
    if (end < 0)
        return false;
    bool lonecr = b.data[end] == '\r' && end == b.len - 1;
    return !(lonecr && end == 1 && b.data[0] == '.');
}

int LINE_GET(linebuf &b, char *out, int size)
{
    out[0] = '\0';
    if (!LINE_READY(b))
        return 0;
    int stored = 0;
    bool longline = false;
    int i = 0;
    for (; !LINEEND(b.data[i]); i++) {
        if (b.data[i] != CUTMARK && stored < size - 1)
            out[stored++] = b.data[i];
        else
            longline = true;
    }
    out[stored] = '\0';
    uint8_t kind = LINE_LF;
    if (b.data[i++] == '\r') {
        kind = LINE_CR;
        if (i < b.len && b.data[i] == '\n') {
            kind = LINE_CRLF;
            i++;
        } else if (i == b.len) {
            b.skiplf = true;
        }
    }
    b.lastkind = uint8_t(kind | (longline ? LINE_LONG : 0) | (b.aftercrlf ? 0 : LINE_AFTERBARE));
    b.aftercrlf = kind == LINE_CRLF;   // a CR at the very end waits for its LF (skiplf)
    DROPHEAD(b, i);
    return stored;
}

int LINE_SKIP(linebuf &b)
{
    int at = 0, lines = 0;
    for (;;) {
        int end = at;
        while (end < b.len && !LINEEND(b.data[end]))
            end++;
        if (end == b.len || (end - at == 1 && b.data[at] == '.'))
            break;
        int next = end + 1;
        b.aftercrlf = false;
        if (b.data[end] == '\r') {
            if (next < b.len && b.data[next] == '\n') {
                next++;
                b.aftercrlf = true;
            } else if (next == b.len) {
                b.skiplf = true;        // its LF may come in the next segment
            }
        }
        at = next;
        lines++;
    }
    if (at > 0)
        DROPHEAD(b, at);                // what stays is a whole line's start: taillen holds
    return lines;
}

int LINE_DISCARD(linebuf &b, int n)
{
    if (n > b.len)
        n = b.len;
    DROPHEAD(b, n);
    b.taillen = TAILLEN(b);
    return n;
}
