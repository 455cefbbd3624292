// tap/ixo.cpp - the gateway's side of the TAP dialogue that both programs share: the logon
// (IDIXO), the answer reader (IXORESP), the logoff (IXOBYE), and the page block with its
// checksum (TAPBLOCK, IXOCKSUM). Each step that talks to the terminal begins or ends by
// discarding its input, so an answer left over from one step is never taken for the next.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/clock.h"
#include "tap/ixo.h"
#include "tap/tap.h"

namespace {

constexpr int64_t SENDTICKS = 37;       // room for one character: about a second
// An answer that has not ended TAP_ANSWER_SECONDS and 10 s more after it was called for is
// no answer, however many characters dribble in: 254 characters of text before the verdict
// take 9 s at 300 bit/s
constexpr int64_t TEXTTICKS = 10 * 37;
// A logon that has not succeeded within 60 s fails: a silent terminal gives up after about
// 10 s, a terminal that answers without its prompt is given six times that
constexpr int64_t LOGONTICKS = 60 * 37;
constexpr int64_t SETTLETICKS = 1;      // after an answer's control character, before discarding
constexpr int64_t BYETICKS = 2;         // after each half of the logoff sequence
constexpr int64_t CYCLETICKS = 15;      // between logon cycles, about 0.4 s
constexpr uint32_t PROMPTSECS = 1;      // the logon prompt, per character
constexpr uint32_t LINESECS = 3;        // the lines after the logon's ACK, per character
constexpr int16_t PROMPTWATCH = 0;      // interrupted waits tolerated in the prompt
constexpr int16_t LINEWATCH = 25;       // ... and in the lines after the ACK
constexpr int SILENTCYCLES = 6;         // silent cycles survived; the seventh ends the logon
constexpr int BYECYCLES = 4;            // cycles between logoff sequences: they go in 5, 10, ...
constexpr int LOGONLINES = 2;           // lines after the logon's ACK waited for at most
constexpr const char *LOGON = "PG1";    // the logon request after ESC: the service, then
                                        // the password when the terminal wants one
constexpr const char *GOAHEAD = "\x1b[p";   // the terminal's go-ahead (ESC [ p, then CR)

// BLOCKPUT - append the bytes of text to block at *at, each outside printable ASCII as a
// blank (a control character could end the block or log the terminal off; a byte above 0x7F
// loses its top bit on the 7-bit line and would break the checksum), up to limit
void BLOCKPUT(char (&block)[TAPBLOCKLEN], size_t &at, const char *text, size_t limit)
{
    for (; *text != '\0' && at < limit; text++)
        block[at++] = SHOWABLE(static_cast<unsigned char>(*text)) ? *text : ' ';
}


// LOGONFAIL - the logon failed for why (never the password): 0. answered: the terminal
// did answer (it refused), so it is there
int16_t LOGONFAIL(const char *why, bool answered = false)
{
    snprintf(IXOFAULT, sizeof IXOFAULT, "%s", why);
    CURLINE->answering.store(answered);
    return 0;
}

// HELDFAIL - the logon failed because the terminal held the gateway's output (XOFF)
int16_t HELDFAIL()
{
    return LOGONFAIL("the terminal held the gateway's output (XOFF, and no XON)");
}

// GREETED - read the lines the terminal sends after the logon's ACK, its greeting and its
// go-ahead (ESC [ p CR), and end as soon as the go-ahead has come. A terminal that sends
// neither is given two lines of 3 s for each character; the CR that ends the ACK's answer
// is no line of its own.
void GREETED(int64_t until)
{
    char line[LINEBUF];
    bool ackcr = true;
    for (int lines = 0; lines < LOGONLINES;) {
        int16_t n = MDREADBY(line, LINESECS, CR, LINEWATCH, until);
        if (n > 0 && strstr(line, GOAHEAD) != nullptr)
            return;
        if (!(n == 0 && ackcr))
            lines++;
        ackcr = false;
    }
}

// SENDFAIL - the cause of a character that could not be sent during the logon
int16_t SENDFAIL(const char *what)
{
    char why[LINEBUF];
    if (!V24_ISOPEN(CURLINE->siop))
        snprintf(why, sizeof why, "the line to the terminal is down");
    else
        snprintf(why, sizeof why, "%s could not be sent (the terminal holds the line)", what);
    return LOGONFAIL(why);
}

// REFUSAL - the cause of a logon request the terminal did not take with ACK: its answer
// code and the answer text before it
int16_t REFUSAL(int code, const char *answer)
{
    const char *hint = CURLINE->cfg->tappassword[0] != '\0' ? "is TAP_PASSWORD right?" : "does it want a TAP_PASSWORD?";
    char why[LINEBUF];
    if (code == NAK)
        snprintf(why, sizeof why, "the terminal refused the logon (NAK: logon requested again; %s)", hint);
    else if (code == EOT)
        snprintf(why, sizeof why, "the terminal refused the logon (%s: logon denied; %s)",
                 strchr(answer, ESC) != nullptr ? "ESC EOT" : "EOT", hint);
    else if (code == RS)
        snprintf(why, sizeof why, "the terminal refused the logon (RS)");
    else
        snprintf(why, sizeof why, "no answer to the logon request within %u s (TAP_ANSWER_SECONDS)",
                 unsigned(CURLINE->cfg->tapanswersecs));
    return LOGONFAIL(why, code != 0);
}

} // namespace

thread_local constinit char IXOFAULT[LINEBUF] = "";

char *IXOCKSUM(const char *packet, char *schk)
{
    unsigned sum = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(packet); *p != 0; p++)
        sum += *p;
    sum &= 0xfff;
    schk[0] = char('0' + ((sum >> 8) & 0xf));
    schk[1] = char('0' + ((sum >> 4) & 0xf));
    schk[2] = char('0' + (sum & 0xf));
    schk[3] = '\0';
    return schk;
}

size_t TAPBLOCK(char (&block)[TAPBLOCKLEN], const char *pager, const char *message)
{
    // The fields are cut only when they could not fit at all: STX, two CRs, ETX, the
    // checksum and the terminator need 8 places beside them.
    constexpr size_t FRAME = 8;
    constexpr size_t HALF = (TAPBLOCKLEN - FRAME) / 2;
    size_t at = 0;
    block[at++] = char(STX);
    BLOCKPUT(block, at, pager, 1 + HALF);
    block[at++] = char(CR);
    BLOCKPUT(block, at, message, TAPBLOCKLEN - 6);
    block[at++] = char(CR);
    block[at++] = char(ETX);
    block[at] = '\0';
    char schk[CKSUMLEN];
    IXOCKSUM(block, schk);
    memcpy(block + at, schk, CKSUMLEN);   // the three characters and the terminator
    return at + 3;
}

int64_t IXOANSWERTICKS()
{
    return int64_t(CURLINE->cfg->tapanswersecs) * TICKS_PER_SECOND;
}

int64_t IXOWHOLETICKS()
{
    return IXOANSWERTICKS() + TEXTTICKS;
}

int IXORESP(char *str)
{
    return IXOANSWER(str, CLOCKNS() + TICKNS(IXOWHOLETICKS()));
}

int IXOANSWER(char *str, int64_t deadline, bool discard)
{
    char text[LINEBUF];                 // str is left as it was when no answer comes
    int n = 0;
    for (;;) {
        const int64_t wait = MDLEFT(deadline, IXOANSWERTICKS());
        if (wait == 0)
            return 0;                   // the answer is late, however it comes
        int r = MDGET(wait);
        if (r == -1 || r == -2 || r == -3)
            return 0;
        if (r <= 0)
            continue;
        // on an 8-bit line a byte above 0x7F is text: noise is never taken for a verdict
        int c = MDCHAR(r);
        if (c == 0 || c == CR || c == LF)
            continue;
        if (c == ACK || c == NAK || c == RS || c == EOT) {
            text[n] = '\0';
            memcpy(str, text, size_t(n) + 1);
            if (discard) {
                (void)T_DELAY(SETTLETICKS);
                V24_FLUSH_RECEIVE(CURLINE->siop);   // the CR after the control character, and the rest
            }
            return c;
        }
        if (n < LINEBUF - 1)            // past 254 characters the answer is read on, not kept
            text[n++] = char(c);
    }
}

int16_t IXOBYE()
{
    static const uint8_t half[] = {CR, EOT, CR};
    for (int round = 0; round < 2; round++) {
        for (uint8_t c : half)
            if (MDPUT(c, SENDTICKS) != 0)
                return 0;
        (void)T_DELAY(BYETICKS);
    }
    V24_FLUSH_RECEIVE(CURLINE->siop);            // the terminal's farewell is not read
    return 1;
}

int16_t IDIXO()
{
    const int64_t until = CLOCKNS() + TICKNS(LOGONTICKS);
    char prompt[LINEBUF];
    int silent = 0;                     // cycles whose read failed
    int sincebye = 0;                   // cycles since the last logoff sequence
    IXOFAULT[0] = '\0';
    // An XOFF left over (line noise is enough) would hold every later logon: output goes
    const int stalls = V24_STALLS(CURLINE->siop);
    V24_RESTART(CURLINE->siop);
    for (;;) {
        V24_FLUSH_RECEIVE(CURLINE->siop);
        if (MDPUT(CR, SENDTICKS) != 0)
            return SENDFAIL("a CR");
        if (MDREADBY(prompt, PROMPTSECS, '=', PROMPTWATCH, until) < 0) {
            if (V24_STALLS(CURLINE->siop) != stalls)
                return HELDFAIL();
            if (silent >= SILENTCYCLES && V24_DROPHELD(CURLINE->siop))
                return HELDFAIL();          // the CRs never left: they go nowhere now
            if (silent >= SILENTCYCLES)
                return LOGONFAIL("no ID= prompt: the terminal did not answer 7 CRs");
            silent++;
        } else if (strstr(prompt, "ID") != nullptr) {
            break;
        }
        if (MDLEFT(until, 1) == 0)
            return LOGONFAIL("no ID= prompt within 60 s: the terminal answers, but without it");
        // A terminal that answers, but never with its prompt, is logged off now and then
        // in case it still holds an old logon
        if (sincebye >= BYECYCLES) {
            sincebye = 0;
            (void)IXOBYE();
        } else {
            sincebye++;
        }
        (void)T_DELAY(CYCLETICKS);
    }
    // ESC "PG1", the password if there is one, CR: the request of TAP's automatic mode
    char request[sizeof "PG1" + CFG_TEXT];
    snprintf(request, sizeof request, "%s%s", LOGON, CURLINE->cfg->tappassword);
    if (MDPUT(ESC, SENDTICKS) != 0 || MDSENDBY(request, CLOCKNS() + TICKNS(IXOWHOLETICKS())) == 0)
        return SENDFAIL("the logon request");
    // What follows the ACK is kept: a prompt terminal sends its go-ahead right after it
    char answer[LINEBUF] = "";
    int code = IXOANSWER(answer, CLOCKNS() + TICKNS(IXOWHOLETICKS()), false);
    if (code == 0 && V24_STALLS(CURLINE->siop) != stalls)
        return HELDFAIL();
    if (code != ACK) {
        if (code != 0)
            V24_FLUSH_RECEIVE(CURLINE->siop);    // the CR after the refusal, and the rest
        return REFUSAL(code, answer);   // NAK, RS, EOT and silence alike: no second request
    }
    // The terminal's greeting and its go-ahead; the logon holds without them
    if (strstr(answer, GOAHEAD) == nullptr)
        GREETED(until);
    V24_FLUSH_RECEIVE(CURLINE->siop);
    CURLINE->answering.store(true);
    return 1;
}
