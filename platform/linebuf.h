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

// How the line LINE_GET took last ended, whether it passed LINE_KEEP, and whether the line
// before it ended with CR LF. A line counts as a line of a mail's text (RFC 5321) only
// when it follows a CR LF: a "." after a bare LF or CR is no end of the data, and its dot
// no stuffed dot, whatever a lenient reader would make of it.
enum : uint8_t { LINE_CRLF = 0, LINE_LF = 1, LINE_CR = 2 };
constexpr uint8_t LINE_ENDS = 3;    // the bits of the line end
constexpr uint8_t LINE_LONG = 4;    // added when the line was longer than it could keep
constexpr uint8_t LINE_AFTERBARE = 8;   // added when the line before it ended with a bare
                                        // LF or CR (the first line follows the connection's
                                        // start, which counts as a CR LF)

struct linebuf {
    char data[LINE_RXSIZE];
    int len;
    int taillen;   // characters of the line still without its end at the tail of data
    bool dropping; // that line passed LINE_KEEP: its characters are dropped until its end
    bool skiplf;   // the last line ended with a CR at the very end of the input: an LF that
                   // arrives next belongs to that line end (a CR LF split between segments)
    bool aftercrlf;   // the last line taken or dropped ended with CR LF, also when its LF
                      // came in a later segment (the next line follows a CR LF)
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
// terminated, and note in lastkind how it ended (LINE_AFTERBARE added when the line before
// it did not end with CR LF); a line longer than size - 1 keeps its first size - 1
// characters and is marked LINE_LONG. Result: characters stored (0 and nothing taken when
// no line is complete).
int LINE_GET(linebuf &b, char *out, int size);
// LINE_SKIP - drop the complete lines at the head of the input, up to the first one that is
// a single "." (which may end a message, and is left to LINE_GET, which knows how the
// last dropped line ended) or the first one not yet complete; result: lines dropped
int LINE_SKIP(linebuf &b);
// LINE_DISCARD - throw away up to n bytes of waiting input; result: bytes thrown away
int LINE_DISCARD(linebuf &b, int n);

// LINE_DATAEND - whether a line taken as kind says is the end of a message's text: "."
// alone, ended by CR LF and after a line ended by CR LF (CR LF "." CR LF, RFC 5321 4.1.1.4)
inline bool LINE_DATAEND(const char *text, uint8_t kind)
{
    return text[0] == '.' && text[1] == '\0' && (kind & (LINE_ENDS | LINE_AFTERBARE)) == LINE_CRLF;
}

// LINE_DOTALONE - whether a line of an SNPP DATA input ends it: "." alone, whatever ended it
// and the line before it (RFC 1861 ends the input at a line holding only "."; SNPP has no
// relays that read the end otherwise, so the smuggling rule of mail does not apply)
inline bool LINE_DOTALONE(const char *text)
{
    return text[0] == '.' && text[1] == '\0';
}

// LINE_UNSTUFF - a line of a message's text without the dot a client puts before a line
// that begins with one (RFC 5321 4.5.2): only where a line begins by the rule of
// LINE_DATAEND, after a CR LF, is a leading dot a stuffed one
inline const char *LINE_UNSTUFF(const char *text, uint8_t kind)
{
    return text[0] == '.' && text[1] != '\0' && (kind & LINE_AFTERBARE) == 0 ? text + 1 : text;
}
