// tap/serline.cpp - the serial line primitives the TAP dialogue is built on: a text and its
// CR out, a line or a text up to an end character in, the line dropped and raised. A
// character from the terminal keeps its 7 bits on a 7-bit line and its 8 on an 8-bit one
// (where a byte above 0x7F is text, never a control character), and no read writes past the callers'
// LINEBUF characters: what a terminal sends beyond 254 characters before the end character
// is read and dropped. Every wait is bounded twice: each character has its time limit, and
// the whole text has one too, so a terminal that dribbles characters cannot hold a read.
#include "core/shared_state.h"
#include "platform/clock.h"
#include "tap/modem.h"
#include "tap/ixo.h"
#include "tap/tap.h"

namespace {

constexpr int64_t SENDTICKS = 37;       // room for one character: about a second
constexpr uint32_t TICKSPERSEC = 37;    // the gateway's second in ticks
constexpr int64_t SETTLETICKS = 3;      // the line settles after RTS and DTR come on (~80 ms)
constexpr int KEEP7 = 0x7f;             // a 7-bit line's character
constexpr int KEEP8 = 0xff;             // an 8-bit line's; either way the error flags go
// A text read whole within 20 s: 254 characters take 9 s at 300 bit/s, the slowest line,
// and the terminal may pause a few times on the way
constexpr int64_t READTICKS = 20 * 37;
// A text queued whole within 20 s, however long the terminal holds the line with XOFF:
// queueing waits only while the transmit buffer is full
constexpr int64_t QUEUETICKS = 20 * 37;

} // namespace

int64_t MDLEFT(int64_t deadline, int64_t cap)
{
    // whole ticks only: a wait of the ticks left never ends past the deadline
    int64_t left = (deadline - CLOCKNS()) * TICKS_PER_SECOND / NS_PER_SECOND;
    if (left <= 0)
        return 0;
    return left < cap ? left : cap;
}

int MDCHAR(int entry)
{
    return entry & (V24_DATABITS(CURLINE->siop) == 7 ? KEEP7 : KEEP8);
}

int MDGET(int64_t ticks)
{
    if (MODEMDROPPED())
        return -1;                      // the call has ended: nothing more can come
    int r = V24_RECEIVE(CURLINE->siop, ticks);
    if (r > 0 && MODEMHEARS(MDCHAR(r)))
        return -1;
    return r;
}

int MDPUT(uint8_t c, int64_t ticks)
{
    if (MODEMDROPPED())
        return -1;
    return V24_SEND(CURLINE->siop, c, ticks);
}

int16_t MDREADBY(char *str, uint32_t tout, int end, int16_t maxwatch, int64_t deadline)
{
    const int64_t ticks = int64_t(tout * TICKSPERSEC);   // 32 bits, as the terminal link counts
    int16_t stored = 0;
    int watched = 0;                    // interrupted waits in a row
    str[0] = '\0';
    for (;;) {
        const int64_t wait = MDLEFT(deadline, ticks);
        if (wait == 0)
            return -1;                  // the whole text is late, however it comes
        int r = MDGET(wait);
        if (r == -1 || r == -2)
            return -1;
        if (r == -3) {
            if (watched > maxwatch)
                return -1;
            watched++;
            continue;
        }
        watched = 0;
        if (r <= 0)                     // an empty entry, or a result no wait should give
            continue;
        int c = MDCHAR(r);
        if (c == 0 || c == LF)
            continue;
        if (c == end) {
            str[stored] = '\0';
            return stored;
        }
        if (stored < LINEBUF - 1) {     // past 254 characters the text is read on, not kept
            str[stored++] = char(c);
            str[stored] = '\0';
        }
    }
}

int16_t MDSENDBY(const char *str, int64_t deadline)
{
    for (;; str++) {
        const int64_t wait = MDLEFT(deadline, SENDTICKS);
        if (wait == 0 || MDPUT(*str != '\0' ? uint8_t(*str) : CR, wait) != 0)
            return 0;                   // what was queued still goes; the rest does not
        if (*str == '\0')
            return 1;
    }
}

int16_t MDSENDCR(const char *str)
{
    return MDSENDBY(str, CLOCKNS() + TICKNS(QUEUETICKS));
}

int16_t MDRECV(char *str, uint32_t tout, int16_t maxwatch)
{
    return MDREADBY(str, tout, CR, maxwatch, CLOCKNS() + TICKNS(READTICKS));
}

int16_t MDRECVX(char *str, uint32_t tout, char terminator, int16_t maxwatch)
{
    // A terminator above 0x7F can never match a character of a 7-bit line; NUL and LF are
    // skipped before the comparison, so they never end the text either.
    int end = static_cast<unsigned char>(terminator);
    return MDREADBY(str, tout, MDCHAR(end) != end ? -1 : end, maxwatch, CLOCKNS() + TICKNS(READTICKS));
}

void MDDOWN()
{
    V24_CHANGE_RTS(CURLINE->siop, 0);
    V24_CHANGE_DTR(CURLINE->siop, 0);
    V24_FLUSH_TRANSMIT(CURLINE->siop);
    V24_FLUSH_RECEIVE(CURLINE->siop);
}

int16_t MDPREP()
{
    V24_CHANGE_RTS(CURLINE->siop, 1);            // opens a port that was lost or never opened
    V24_CHANGE_DTR(CURLINE->siop, 1);
    (void)T_DELAY(SETTLETICKS);
    V24_FLUSH_TRANSMIT(CURLINE->siop);
    V24_FLUSH_RECEIVE(CURLINE->siop);
    return 1;
}
