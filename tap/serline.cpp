// tap/serline.cpp - the serial line primitives the TAP dialogue is built on: a text and its
// CR out, a line or a text up to an end character in, the line dropped and raised. Every
// character from the terminal is reduced to 7 bits, and no read writes past the callers'
// LINEBUF characters: what a terminal sends beyond 254 characters before the end character
// is read and dropped.
#include "core/shared_state.h"
#include "tap/ixo.h"
#include "tap/tap.h"

namespace {

constexpr int64_t SENDTICKS = 37;       // room for one character: about a second
constexpr uint32_t TICKSPERSEC = 37;    // the gateway's second in ticks
constexpr int64_t SETTLETICKS = 3;      // the line settles after RTS and DTR come on (~80 ms)
constexpr int KEEP7 = 0x7f;             // the line carries 7 data bits; error flags go too

// MDREAD - the reader both receive primitives share: characters into str until the character
// end, with tout seconds per character and maxwatch interrupted waits in a row tolerated.
// LF and NUL are never stored. Result: characters stored, or -1 (time limit, wake-up, too
// many interrupted waits); str is terminated either way.
int16_t MDREAD(char *str, uint32_t tout, int end, int16_t maxwatch)
{
    const int64_t ticks = int64_t(tout * TICKSPERSEC);   // 32 bits, as the terminal link counts
    int16_t stored = 0;
    int watched = 0;                    // interrupted waits in a row
    str[0] = '\0';
    for (;;) {
        int r = V24_RECEIVE(SIOP, ticks);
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
        int c = r & KEEP7;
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

} // namespace

int16_t MDSENDCR(const char *str)
{
    for (; *str != '\0'; str++)
        if (V24_SEND(SIOP, uint8_t(*str), SENDTICKS) != 0)
            return 0;                   // what was queued still goes; the rest does not
    return V24_SEND(SIOP, CR, SENDTICKS) == 0 ? 1 : 0;
}

int16_t MDRECV(char *str, uint32_t tout, int16_t maxwatch)
{
    return MDREAD(str, tout, CR, maxwatch);
}

int16_t MDRECVX(char *str, uint32_t tout, char terminator, int16_t maxwatch)
{
    // A terminator above 0x7F can never match a 7-bit character; NUL and LF are skipped
    // before the comparison, so they never end the text either.
    int end = static_cast<unsigned char>(terminator);
    return MDREAD(str, tout, end > KEEP7 ? -1 : end, maxwatch);
}

void MDDOWN()
{
    V24_CHANGE_RTS(SIOP, 0);
    V24_CHANGE_DTR(SIOP, 0);
    V24_FLUSH_TRANSMIT(SIOP);
    V24_FLUSH_RECEIVE(SIOP);
}

int16_t MDPREP()
{
    V24_CHANGE_RTS(SIOP, 1);            // opens a port that was lost or never opened
    V24_CHANGE_DTR(SIOP, 1);
    (void)T_DELAY(SETTLETICKS);
    V24_FLUSH_TRANSMIT(SIOP);
    V24_FLUSH_RECEIVE(SIOP);
    return 1;
}
