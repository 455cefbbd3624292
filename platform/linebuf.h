// platform/linebuf.h - the receive side of a line-mode TCP connection: received bytes in,
// whole lines out, by the gateway's line rules (CR, LF or CR LF end a line; NULs dropped;
// a line keeps at most LINE_KEEP characters and its tail is dropped up to its end, so a
// long line stays one line; no line end, no line). Each line taken says how it ended.
#pragma once
#include <cstdint>

constexpr int LINE_RXSIZE = 4096;   // received input held per connection; when it is full,
                                    // nothing more is read and TCP flow control holds the
                                    // client back
constexpr int LINE_KEEP = 1023;     // characters of a line that are kept (the services' line
                                    // buffer); what passes them is read and dropped
static_assert(LINE_RXSIZE > LINE_KEEP + 3, "a whole kept line, its mark and its end fit");

// How the line LINE_GET took last ended, and whether it passed LINE_KEEP
enum : uint8_t { LINE_CRLF = 0, LINE_LF = 1, LINE_CR = 2 };
constexpr uint8_t LINE_ENDS = 3;    // the bits of the line end
constexpr uint8_t LINE_LONG = 4;    // added when the line was longer than it could keep

struct linebuf {
    char data[LINE_RXSIZE];
    int len;
    int taillen;   // characters of the line still without its end at the tail of data
    bool dropping; // that line passed LINE_KEEP: its characters are dropped until its end
    bool skiplf;   // the last line ended with a CR at the very end of the input: an LF that
                   // arrives next belongs to that line end (a CR LF split between segments)
    uint8_t lastkind;   // how the line LINE_GET took last ended (LINE_ENDS, LINE_LONG)
};

void LINE_CLEAR(linebuf &b);
int LINE_ROOM(const linebuf &b);
// LINE_PUT - append received bytes, dropping NULs and the tail of a line past LINE_KEEP;
// result: bytes taken (all, or as many as there was room for)
int LINE_PUT(linebuf &b, const char *in, int n);
// LINE_READY - at least one complete line can be taken. A line "." whose CR is the last
// byte received waits for the next byte: only then is it known whether CR LF ended it,
// and so whether it ends a message.
bool LINE_READY(const linebuf &b);
// LINE_GET - take one complete line into out (size > 0), without its line end, always
// terminated, and note in lastkind how it ended; a line longer than size - 1 keeps its
// first size - 1 characters and is marked LINE_LONG. Result: characters stored (0 and
// nothing taken when no line is complete).
int LINE_GET(linebuf &b, char *out, int size);
// LINE_DISCARD - throw away up to n bytes of waiting input; result: bytes thrown away
int LINE_DISCARD(linebuf &b, int n);
