// tap/modem.cpp - the modem of a dial-up terminal, spoken to with its AT commands over the
// serial line primitives. A call is dialled when a transaction finds the line down, and
// hung up after its batch; while it is up, its carrier is watched two ways: a port with
// modem lines hangs up when DCD goes (V24_WATCH_MODEM), and on any port the modem's own
// "NO CARRIER" in the received text ends the call. The modem must answer in words (V1, the
// setting ATZ gives most modems).
#include "tap/modem.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tap/ixo.h"
#include "tap/tap.h"

namespace {

// A command's answer within 5 s: a modem answers at once, ATZ resets it first
constexpr uint32_t COMMANDSECS = 5;
// After DTR goes off, the modem has a second to end the call; the same second is the quiet
// time the escape needs before its "+++"
constexpr int64_t HANGTICKS = 37;
// The escape's "OK" comes after a second of quiet of its own
constexpr int64_t ESCAPETICKS = 3 * 37;
constexpr int16_t MODEMWATCH = 25;      // interrupted waits tolerated while the modem is heard
constexpr const char *DROPPED = "NO CARRIER";   // the modem's word when the call ends

enum callstate { IDLE, DIALING, INCALL, ENDED };
// each line's modem, in its line's delivery task
thread_local constinit callstate STATE = IDLE;
thread_local constinit size_t HEARD = 0;    // characters of DROPPED heard in a row
thread_local constinit bool LOSTCALL = false;   // the last call ended without our hang-up

// The modem's result words: OK and CONNECT go on, the others end the attempt
constexpr const char *WORDS[] = {"OK", "CONNECT", "BUSY", "NO CARRIER", "NO DIALTONE", "NO DIAL TONE",
                                 "NO ANSWER", "ERROR", "DELAYED", "BLACKLISTED"};

// RESULT - the modem's next result word, read up to deadline: its line (such as "CONNECT
// 9600") into line, the word's text as result; nullptr when none came in time. Echoed
// commands, empty lines and RING are passed over.
const char *RESULT(char (&line)[LINEBUF], uint32_t secs, int64_t deadline)
{
    for (;;) {
        if (MDREADBY(line, secs, CR, MODEMWATCH, deadline) < 0)
            return nullptr;
        size_t n = strlen(line);
        while (n > 0 && line[n - 1] == ' ')
            line[--n] = '\0';
        for (const char *word : WORDS) {
            size_t w = strlen(word);
            if (strncmp(line, word, w) == 0 && (line[w] == '\0' || line[w] == ' '))
                return word;
        }
    }
}

// DIALFAIL - the call did not come up for why: 0
int16_t DIALFAIL(const char *why, const char *word = nullptr)
{
    if (word != nullptr)
        snprintf(IXOFAULT, sizeof IXOFAULT, "%s %s", why, word);
    else
        snprintf(IXOFAULT, sizeof IXOFAULT, "%s", why);
    STATE = IDLE;
    return 0;
}

// COMMAND - send an AT command; the modem's answer to it, or nullptr (none, or it could
// not be sent)
const char *COMMAND(const char *command, char (&line)[LINEBUF], uint32_t secs)
{
    V24_FLUSH_RECEIVE(CURLINE->siop);
    if (MDSENDCR(command) == 0)
        return nullptr;
    return RESULT(line, secs, CLOCKNS() + TICKNS(int64_t(secs) * TICKS_PER_SECOND));
}

// ESCAPE - the call is still up after DTR went off: back to the modem's command mode with
// "+++" (the quiet second before it has passed), then ATH
void ESCAPE()
{
    char line[LINEBUF];
    for (const char *c = "+++"; *c != '\0'; c++)
        if (MDPUT(uint8_t(*c), HANGTICKS) != 0)
            return;
    (void)RESULT(line, COMMANDSECS, CLOCKNS() + TICKNS(ESCAPETICKS));
    (void)COMMAND("ATH", line, COMMANDSECS);
}

} // namespace

bool MODEMLINE()
{
    return !TESTMODE && CURLINE->cfg->modemdial[0] != '\0';
}

int16_t MODEMDIAL()
{
    STATE = DIALING;
    HEARD = 0;
    V24_WATCH_MODEM(CURLINE->siop, 0);           // the carrier comes with the call, not before
    if (!V24_ISOPEN(CURLINE->siop))
        return DIALFAIL("the line to the modem is down");
    char line[LINEBUF];
    const char *word = COMMAND(CURLINE->cfg->modeminit, line, COMMANDSECS);
    if (word == nullptr) {
        // A modem still online in an old call (the gateway stopped during one, and DTR does
        // not end calls on this line) takes commands only after the escape
        (void)T_DELAY(HANGTICKS);
        ESCAPE();
        word = COMMAND(CURLINE->cfg->modeminit, line, COMMANDSECS);
    }
    if (word == nullptr)
        return DIALFAIL("no OK from the modem to MODEM_INIT within 5 s");
    if (strcmp(word, "OK") != 0)
        return DIALFAIL("the modem answered MODEM_INIT with", word);
    char dial[sizeof "ATDT" + CFG_TEXT];
    snprintf(dial, sizeof dial, "ATDT%s", CURLINE->cfg->modemdial);
    word = COMMAND(dial, line, CURLINE->cfg->modemtimeout);
    if (word == nullptr) {
        (void)MDPUT(CR, HANGTICKS);     // any character ends the modem's dialling
        char why[LINEBUF];
        snprintf(why, sizeof why, "no CONNECT from the modem within %u s", unsigned(CURLINE->cfg->modemtimeout));
        return DIALFAIL(why);
    }
    if (strcmp(word, "CONNECT") != 0)
        return DIALFAIL("the modem answered", word);
    STATE = INCALL;
    V24_WATCH_MODEM(CURLINE->siop, MS_DCD);      // from now on a lost carrier hangs the line up
    if (LOSTCALL)
        JOURNAL("Call to the terminal up again: %s", line);
    LOSTCALL = false;
    return 1;
}

void MODEMHANGUP()
{
    const bool call = STATE == INCALL && MODEMINCALL();
    if (STATE == INCALL && !call)
        LOSTCALL = true;                // its carrier went: the line was hung up under it
    STATE = IDLE;
    V24_WATCH_MODEM(CURLINE->siop, 0);           // our own hang-up is no line lost
    MDDOWN();
    if (!call)
        return;
    (void)T_DELAY(HANGTICKS);
    if (V24_ISOPEN(CURLINE->siop) && (V24_MODEM_STATUS(CURLINE->siop) & MS_DCD) != 0)
        ESCAPE();                       // DTR did not end it
    V24_FLUSH_RECEIVE(CURLINE->siop);
}

bool MODEMINCALL()
{
    return STATE == INCALL && V24_ISOPEN(CURLINE->siop) && (V24_MODEM_STATUS(CURLINE->siop) & MS_DCD) != 0;
}

bool MODEMDROPPED()
{
    return STATE == ENDED;
}

bool MODEMHEARS(int c)
{
    if (STATE != INCALL)
        return false;
    const size_t len = strlen(DROPPED);
    HEARD = c == DROPPED[HEARD] ? HEARD + 1 : c == DROPPED[0] ? 1 : 0;
    if (HEARD < len)
        return false;
    HEARD = 0;
    STATE = ENDED;
    LOSTCALL = true;
    JOURNAL("Call to the terminal lost: the modem says %s", DROPPED);
    return true;
}
