// tests/fakes/fake_serial.cpp - the fake of platform/serial.cpp, with its scripted terminal
#include "tests/fakes/fake_serial.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <deque>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "tests/fakes/fake_clock.h"

struct v24port {
    int unused;
};

namespace {

struct arrival {
    int64_t at;          // fake clock, nanoseconds
    int entry;
};

struct terminal {
    bool on = false;
    tapscript s;
    bool loggedon = false;
    size_t prompt = 0;
    size_t answer = 0;
    int halves = 0;      // halves of a logoff sequence heard
};

struct modem {
    bool on = false;
    modemscript m;
    bool call = false;   // the carrier of a call is up ...
    bool online = false; // ... and what the gateway sends goes to the terminal
    int blocks = 0;      // blocks of this call
    size_t dial = 0;     // dials so far
    int calls = 0, hangups = 0;
    std::vector<std::string> dialled;
};

v24port PORT;
bool OPEN = true;        // the port is open
bool BACK = true;        // raising RTS opens it again
modem MODEM;
std::deque<arrival> INPUT;
std::vector<fakeevent> EVENTS;
std::function<void(const fakeevent &)> HOOK;
bool DSR = true;
int SENDOK = -1;         // characters still queued before sends fail; -1: never fail
int SENDCODE = -1;
int64_t SENDWAIT = 0;    // ticks each character waits for room
terminal TERM;
std::string BURST;       // what the terminal has heard and not yet answered
int64_t BURSTAT = 0;
std::vector<fakeblock> BLOCKS;
int LOGONS = 0;
bool HOLD = false;       // the terminal's XOFF holds the output ...
std::string HELD;        // ... which waits here,
int64_t HELDAT = 0;      // ... since then
int STALLS = 0;
int DATABITS = 7;

// DROPHELD - the held output is dropped as a line problem, as the port does
void DROPHELD()
{
    JOURNAL("Serial port fake: output held for %lld s by XOFF (the terminal sent no XON); line problem",
            static_cast<long long>((CLOCKNS() - HELDAT) / NS_PER_SECOND));
    HELD.clear();
    STALLS++;
}

// RECORD - note an event on the port and show it to the test's hook
void RECORD(fakeev kind, int value)
{
    EVENTS.push_back({kind, value, FAKE_TICKS()});
    if (HOOK) {
        auto hook = HOOK;    // the hook may replace itself
        hook(EVENTS.back());
    }
}

// ARRIVE - schedule a received entry at the fake time at, after those due no later
void ARRIVE(int64_t at, int entry)
{
    auto it = std::upper_bound(INPUT.begin(), INPUT.end(), at,
                               [](int64_t t, const arrival &a) { return t < a.at; });
    INPUT.insert(it, {at, entry});
}

// ANSWER - the terminal sends bytes, all arriving at the fake time at
void ANSWER(const std::string &bytes, int64_t at)
{
    for (unsigned char c : bytes)
        ARRIVE(at, c);
}

// BLOCKAT - a page block at s[i] (STX): it is recorded, and answered within a logon.
// Result: the index after it.
size_t BLOCKAT(const std::string &s, size_t i)
{
    fakeblock b{"", "", false, TERM.loggedon};
    size_t cr1 = s.find('\r', i + 1);
    size_t cr2 = cr1 == std::string::npos ? cr1 : s.find('\r', cr1 + 1);
    size_t end = cr2 == std::string::npos ? s.size() : cr2 + 6;   // ETX, checksum, CR
    if (cr2 != std::string::npos && end <= s.size() && s[cr2 + 1] == '\x03' && s[end - 1] == '\r') {
        b.pager = s.substr(i + 1, cr1 - i - 1);
        b.message = s.substr(cr1 + 1, cr2 - cr1 - 1);
        unsigned sum = 0;
        for (size_t k = i; k <= cr2 + 1; k++)
            sum += static_cast<unsigned char>(s[k]);
        char want[4] = {char('0' + ((sum >> 8) & 0xf)), char('0' + ((sum >> 4) & 0xf)),
                        char('0' + (sum & 0xf)), 0};
        b.ok = s.compare(cr2 + 2, 3, want) == 0;
    } else {
        end = s.size();
    }
    BLOCKS.push_back(b);
    if (TERM.loggedon) {
        std::string a = TERM.answer < TERM.s.answers.size() ? TERM.s.answers[TERM.answer] : "\x06\r";
        TERM.answer++;
        ANSWER(a, BURSTAT + TICKNS(TERM.s.delay));
    }
    return end;
}

// HANGUP - the modem's call ends; the terminal at its other end is logged off with it
void HANGUP(bool ours)
{
    if (MODEM.call && ours)
        MODEM.hangups++;
    MODEM.call = MODEM.online = false;
    TERM.loggedon = false;
}

// COMMANDS - the modem in command mode: each AT command of burst s, ended by CR, answered
// at the fake time at; what does not begin with AT is passed over, as a modem does
void COMMANDS(const std::string &s, int64_t at)
{
    for (size_t i = 0, cr; (cr = s.find('\r', i)) != std::string::npos; i = cr + 1) {
        std::string c = s.substr(i, cr - i);
        for (char &ch : c)
            ch = char(toupper(static_cast<unsigned char>(ch)));
        if (c.compare(0, 2, "AT") != 0)
            continue;
        if (c.compare(0, 4, "ATDT") == 0) {
            MODEM.dialled.push_back(c.substr(4));
            const auto &d = MODEM.m.dials;
            std::string answer = d.empty() ? "" : d[MODEM.dial < d.size() ? MODEM.dial : d.size() - 1];
            MODEM.dial++;
            ANSWER(answer, at + TICKNS(MODEM.m.dialafter));
            if (answer.find("CONNECT") != std::string::npos) {
                MODEM.call = MODEM.online = true;
                MODEM.calls++;
                MODEM.blocks = 0;
                TERM.loggedon = false;
            }
        } else if (c.compare(0, 3, "ATH") == 0) {
            HANGUP(true);
            ANSWER("\r\nOK\r\n", at);
        } else {
            ANSWER(MODEM.m.initanswer, at);
        }
    }
}

// ONLINE - the modem's part in burst s: false when the burst goes no further than the
// modem (a command, the escape, a block lost with the carrier)
bool ONLINE(const std::string &s, int64_t at)
{
    if (!MODEM.on)
        return true;
    if (!MODEM.online) {
        COMMANDS(s, at);
        return false;
    }
    if (s == "+++") {                   // the escape: the call stays, the modem listens
        MODEM.online = false;
        ANSWER("\r\nOK\r\n", at);
        return false;
    }
    if (s.find('\x02') != std::string::npos && MODEM.blocks++ == MODEM.m.dropafter) {
        HANGUP(false);                  // the carrier goes as this block starts
        ANSWER("\r\nNO CARRIER\r\n", at);
        return false;
    }
    return true;
}

// HEAR - the terminal's answer to the burst it has heard
void HEAR()
{
    std::string s;
    s.swap(BURST);
    if (s.empty() || !ONLINE(s, BURSTAT + TICKNS(TERM.s.delay)) || !TERM.on)
        return;
    const int64_t at = BURSTAT + TICKNS(TERM.s.delay);
    if (s.find('\x04') != std::string::npos) {
        TERM.loggedon = false;          // CRs around an EOT belong to the logoff
        for (char c : s)
            TERM.halves += c == '\x04';
        return;
    }
    bool crs = true;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == '\x02') {
            i = BLOCKAT(s, i);
            crs = false;
        } else if (s.compare(i, 4, "\x1bPG1") == 0 && s.find('\r', i) != std::string::npos) {
            // the logon request, with the password between the service and the CR
            size_t cr = s.find('\r', i);
            const bool right = s.compare(i + 4, cr - i - 4, TERM.s.password) == 0;
            const std::string &answer = right ? TERM.s.logon : TERM.s.refusal;
            ANSWER(answer, at);
            if (answer.find('\x06') != std::string::npos) {
                TERM.loggedon = true;
                LOGONS++;
                ANSWER(TERM.s.greeting, at + TICKNS(TERM.s.greetafter));
            }
            i = cr + 1;
            crs = false;
        } else {
            crs = crs && s[i] == '\r';
            i++;
        }
    }
    if (!crs || TERM.loggedon)
        return;
    // CRs alone call for the logon prompt
    if (TERM.s.silentcrs != 0) {
        if (TERM.s.silentcrs > 0)
            TERM.s.silentcrs--;
        return;
    }
    const auto &p = TERM.s.prompts;
    if (!p.empty())
        ANSWER(p[TERM.prompt < p.size() ? TERM.prompt : p.size() - 1], at);
    TERM.prompt++;
}

// SETTLE - the gateway has stopped sending: the terminal answers what it heard
void SETTLE()
{
    if (!BURST.empty())
        HEAR();
}

// MOVETO - move the fake clock forward to at
void MOVETO(int64_t at)
{
    if (at > CLOCKNS())
        FAKE_ADVANCE_NS(at - CLOCKNS());
}

} // namespace

void FAKE_SERIAL_RESET()
{
    INPUT.clear();
    EVENTS.clear();
    HOOK = nullptr;
    DSR = true;
    SENDOK = -1;
    SENDCODE = -1;
    SENDWAIT = 0;
    OPEN = BACK = true;
    MODEM = modem{};
    TERM = terminal{};
    BURST.clear();
    BLOCKS.clear();
    LOGONS = 0;
    HOLD = false;
    HELD.clear();
    STALLS = 0;
    DATABITS = 7;
}

void FAKE_XOFF()
{
    HOLD = true;
}

void FAKE_DATABITS(int bits)
{
    DATABITS = bits;
}

void FAKE_INPUT(const std::string &bytes, int64_t after, int64_t gap)
{
    int64_t at = CLOCKNS() + TICKNS(after);
    for (unsigned char c : bytes) {
        ARRIVE(at, c);
        at += TICKNS(gap);
    }
}

void FAKE_ENTRY(int entry, int64_t after)
{
    ARRIVE(CLOCKNS() + TICKNS(after), entry);
}

void FAKE_DSR(bool on)
{
    DSR = on;
}

void FAKE_SENDFAIL(int after, int code)
{
    SENDOK = after;
    SENDCODE = code;
}

void FAKE_MODEM(const modemscript &m)
{
    MODEM = modem{};
    MODEM.on = true;
    MODEM.m = m;
    MODEM.call = MODEM.online = m.incall;
}

std::vector<std::string> FAKE_DIALLED()
{
    return MODEM.dialled;
}

int FAKE_CALLS()
{
    return MODEM.calls;
}

int FAKE_HANGUPS()
{
    return MODEM.hangups;
}

void FAKE_LOSE(bool back)
{
    OPEN = false;
    BACK = back;
    TERM.loggedon = false;
    HANGUP(false);
}

void FAKE_SENDSLOW(int64_t ticks)
{
    SENDWAIT = ticks;
}

void FAKE_ONEVENT(std::function<void(const fakeevent &)> fn)
{
    HOOK = std::move(fn);
}

std::vector<fakeevent> FAKE_EVENTS()
{
    return EVENTS;
}

int FAKE_PENDING()
{
    return int(INPUT.size());
}

std::string FAKE_SENT()
{
    std::string s;
    for (const fakeevent &e : EVENTS)
        if (e.kind == fakeev::SEND)
            s += char(e.value);
    return s;
}

std::string FAKE_SHOW(const std::string &bytes)
{
    static const char *const names[32] = {
        "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS", "HT", "LF",
        "VT", "FF", "CR", "SO", "SI", "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
        "SYN", "ETB", "CAN", "EM", "SUB", "ESC", "FS", "GS", "RS", "US"};
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 32) {
            out += '<';
            out += names[c];
            out += '>';
        } else if (c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "<%02X>", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out;
}

std::string FAKE_LOG()
{
    std::string out;
    for (const fakeevent &e : EVENTS) {
        switch (e.kind) {
        case fakeev::SEND: out += FAKE_SHOW(std::string(1, char(e.value))); break;
        case fakeev::FLUSHRX: out += "{FR}"; break;
        case fakeev::FLUSHTX: out += "{FT}"; break;
        case fakeev::RTS: out += e.value ? "{RTS1}" : "{RTS0}"; break;
        case fakeev::DTR: out += e.value ? "{DTR1}" : "{DTR0}"; break;
        default: break;
        }
    }
    return out;
}

void FAKE_TERMINAL(const tapscript &s)
{
    TERM = terminal{};
    TERM.on = true;
    TERM.s = s;
}

std::vector<fakeblock> FAKE_BLOCKS()
{
    return BLOCKS;
}

int FAKE_LOGONS()
{
    return LOGONS;
}

int FAKE_LOGOFFS()
{
    return TERM.halves / 2;
}

sioptr V24_INSTALL(const char *, void *, size_t, void *, size_t)
{
    RECORD(fakeev::INSTALL, 1);
    return &PORT;
}

void V24_REMOVE(sioptr)
{
    RECORD(fakeev::REMOVE, 1);
}

void V24_CHANGE_DTR(sioptr, int on)
{
    SETTLE();
    if (!on && !MODEM.on)
        TERM.loggedon = false;          // the terminal hangs up with the line
    if (!on && MODEM.on && MODEM.m.lines && MODEM.m.dtrhangs)
        HANGUP(true);
    RECORD(fakeev::DTR, on ? 1 : 0);
}

void V24_CHANGE_RTS(sioptr p, int on)
{
    SETTLE();
    if (on && !OPEN && BACK)
        OPEN = true;
    RECORD(fakeev::RTS, on ? 1 : 0);
    if (on)
        V24_RESTART(p);
}

void V24_CHANGE_BAUD(sioptr, long)
{
}

void V24_CHANGE_PARITY(sioptr, int)
{
}

void V24_CHANGE_WORDLENGTH(sioptr, int)
{
}

void V24_CHANGE_STOPBITS(sioptr, int)
{
}

void V24_WATCH_MODEM(sioptr, int)
{
}

sioptr V24_INSTALLTCP(const char *, uint16_t, void *, size_t, void *, size_t)
{
    RECORD(fakeev::INSTALL, 1);
    return &PORT;
}

bool V24_INUSE(sioptr)
{
    return false;
}

void V24_PROTOCOL(sioptr, int, int, int)
{
}

int V24_SEND(sioptr, uint8_t ch, int64_t ticks)
{
    if (TASK_ENDING())
        return -2;
    if (!OPEN)
        return -1;
    if (SENDOK == 0)
        return SENDCODE;
    if (SENDWAIT > ticks) {             // no room within the time limit
        MOVETO(CLOCKNS() + TICKNS(ticks));
        return -1;
    }
    MOVETO(CLOCKNS() + TICKNS(SENDWAIT));
    if (SENDOK > 0)
        SENDOK--;
    if (HOLD) {                         // recorded as sent, but the terminal hears nothing yet
        if (HELD.empty())
            HELDAT = CLOCKNS();
        HELD += char(ch);
        RECORD(fakeev::SEND, ch);
        return 0;
    }
    if (!BURST.empty() && CLOCKNS() > BURSTAT)
        HEAR();
    if (BURST.empty())
        BURSTAT = CLOCKNS();
    BURST += char(ch);
    RECORD(fakeev::SEND, ch);
    return 0;
}

int V24_RECEIVE(sioptr, int64_t ticks)
{
    if (TASK_ENDING())
        return -2;
    SETTLE();
    if (!OPEN)
        return -1;                      // a closed port: nothing can come
    const int64_t deadline = ticks > 0 ? CLOCKNS() + TICKNS(ticks) : NO_DEADLINE;
    const int64_t stall = HELD.empty() ? NO_DEADLINE : HELDAT + HOLDSECONDS * NS_PER_SECOND;
    if (stall != NO_DEADLINE && (deadline == NO_DEADLINE || stall <= deadline) &&
        (INPUT.empty() || INPUT.front().at > stall)) {
        MOVETO(stall);                  // held too long: discarded, a line problem
        DROPHELD();
        return -1;
    }
    if (!INPUT.empty() && (deadline == NO_DEADLINE || INPUT.front().at <= deadline)) {
        arrival a = INPUT.front();
        INPUT.pop_front();
        MOVETO(a.at);
        RECORD(fakeev::RECEIVE, a.entry);
        return a.entry;
    }
    if (deadline == NO_DEADLINE) {
        fprintf(stderr, "fake serial: a receive without a time limit would never end\n");
        abort();
    }
    MOVETO(deadline);
    return -1;
}

void V24_FLUSH_RECEIVE(sioptr)
{
    SETTLE();
    while (!INPUT.empty() && INPUT.front().at <= CLOCKNS())
        INPUT.pop_front();
    RECORD(fakeev::FLUSHRX, 0);
}

void V24_FLUSH_TRANSMIT(sioptr)
{
    SETTLE();
    HELD.clear();
    RECORD(fakeev::FLUSHTX, 0);
}

void V24_RESTART(sioptr)
{
    HOLD = false;
    if (!HELD.empty()) {                // what waited goes now, as one burst
        SETTLE();
        BURST = HELD;
        BURSTAT = CLOCKNS();
        HELD.clear();
    }
    RECORD(fakeev::RESTART, 1);
}

bool V24_HELD(sioptr)
{
    return !HELD.empty() && CLOCKNS() - HELDAT >= NS_PER_SECOND;
}

bool V24_DROPHELD(sioptr p)
{
    if (!V24_HELD(p))
        return false;
    DROPHELD();
    return true;
}

int V24_STALLS(sioptr)
{
    return STALLS;
}

int V24_DATABITS(sioptr)
{
    return DATABITS;
}

int V24_MODEM_STATUS(sioptr)
{
    SETTLE();
    // without modem lines carrier counts as on, as the driver has it
    const bool carrier = !MODEM.on || !MODEM.m.lines || MODEM.call;
    RECORD(fakeev::STATUS, DSR ? 1 : 0);
    if (!OPEN)
        return 0;
    return MS_CTS | (DSR ? MS_DSR : 0) | (carrier ? MS_DCD : 0);
}

bool V24_ISOPEN(sioptr)
{
    return OPEN;
}

void V24_CHECK(sioptr)
{
}

void *V24_IDLE(sioptr p, mailbox &box, int64_t deadline, int)
{
    // Input is discarded as it arrives until mail comes. With nothing scheduled the fake has
    // nothing to wait for, so it lets a tick pass and returns for the caller to look again.
    for (;;) {
        if (TASK_ENDING())
            return nullptr;
        V24_FLUSH_RECEIVE(p);
        if (CHECK_MAILBOX(box))
            return WAIT_MAIL(box, 1);
        if (INPUT.empty()) {
            MOVETO(CLOCKNS() + TICKNS(1));
            return nullptr;
        }
        if (deadline != NO_DEADLINE && INPUT.front().at > deadline) {
            MOVETO(deadline);
            return nullptr;
        }
        MOVETO(INPUT.front().at);
    }
}
