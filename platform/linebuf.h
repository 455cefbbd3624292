// platform/linebuf.h - the receive side of a line-mode TCP connection: received bytes in,
// whole lines out, by the gateway's line rules (CR, LF or CR LF end a line; NULs dropped;
// at most size - 1 characters a line, the rest is the next line; no line end, no line).
#pragma once

constexpr int LINE_RXSIZE = 4096;   // received input held per connection; when it is full of
                                    // a line without an end, nothing more is read and TCP
                                    // flow control holds the client back

struct linebuf {
    char data[LINE_RXSIZE];
    int len;
    bool skiplf;   // the last line ended with a CR at the very end of the input: an LF that
                   // arrives next belongs to that line end (a CR LF split between segments)
};

void LINE_CLEAR(linebuf &b);
int LINE_ROOM(const linebuf &b);
// LINE_PUT - append received bytes, dropping NULs; result: bytes taken (all, or the room)
int LINE_PUT(linebuf &b, const char *in, int n);
// LINE_READY - a CR or an LF is waiting: at least one complete line can be taken
bool LINE_READY(const linebuf &b);
// LINE_GET - take one line into out (size > 0), without its line end, always terminated;
// result: characters stored. A line longer than size - 1 leaves its rest in the input.
int LINE_GET(linebuf &b, char *out, int size);
// LINE_DISCARD - throw away up to n bytes of waiting input; result: bytes thrown away
int LINE_DISCARD(linebuf &b, int n);
