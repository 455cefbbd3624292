// Any answers of the paging terminal (and of a dial-up modem), through the readers and the
// dialogue steps of the terminal link on the fake serial port and the fake clock: MDRECV,
// MDRECVX, IXORESP, IDIXO, IXOSEND, MODEMDIAL, and whole runs of the delivery task against
// a scripted terminal, directly or through a scripted modem, with or without a password.
// No crash, nothing written past the callers' 255-character buffers (each is a heap block
// of exactly that size, so AddressSanitizer sees the first byte beyond), results in their
// documented sets, every wait ended within its time limits, nothing on the line but the
// dialogue's own bytes, and the password nowhere on the console.
//
// The first byte chooses the step (its value modulo 7); the next four are its settings (for
// the logon and a page, the fourth makes the sends fail after some characters; its bit 7
// turns the debug lines on). For the readers and the dialogue steps the rest is the
// terminal's input, timed on the fake clock: FF n lets n ticks pass before the next byte
// (FF 00: the byte FF), FE 01 is an interrupted wait, FE 02 a wake-up, FE n b (n from 03)
// the byte b with the error flags n (FE 00: the byte FE); every other byte arrives as it
// is. For the delivery task the rest holds the terminal's script, its pieces split at the
// byte FC: the prompt, the answer to the logon request, the greeting after it, and the
// answers to the blocks in turn; bit 6 of the fourth setting puts a modem in front of the
// terminal (its dial's result chosen by the first), bit 5 a password the terminal wants.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "tap/ixo.h"
#include "tap/modem.h"
#include "tap/tap.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_serial.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

enum step { S_MDRECV, S_MDRECVX, S_IXORESP, S_IDIXO, S_IXOSEND, S_TASK3, S_DIAL, STEPS };
constexpr int SETTINGS = 5;               // the step byte and four settings
// Fake ticks a run of the delivery task may take: three transactions, each a dial (5 s and
// MODEM_TIMEOUT), a logon (60 s), eight pages (20 s to queue, 20 s for the answer), the
// logoff, the hang-up and the line's recovery, and room
constexpr int64_t RUNLIMIT = 37 * 3 * (5 + 60 + 60 + 8 * 40 + 30);
constexpr int64_t LOGONLIMIT = 37 * (60 + 20 + 2);   // a logon, its request and its sends
const char CANARY[] = "left as it was";
const char PASSWORD[] = "Pw1234";

// BUFFER - a caller's receive buffer of exactly LINEBUF characters, filled with the canary
struct BUFFER {
    std::unique_ptr<char[]> p{new char[LINEBUF]};
    BUFFER() { memcpy(p.get(), CANARY, sizeof CANARY); }
    char *get() { return p.get(); }
};

// SCHEDULE - the terminal's input from data, timed as the header of this file says
void SCHEDULE(const uint8_t *data, size_t size)
{
    int64_t at = 0;                        // ticks from now
    for (size_t i = 0; i < size; i++) {
        uint8_t c = data[i];
        if ((c == 0xff || c == 0xfe) && i + 1 < size) {
            uint8_t n = data[++i];
            if (c == 0xff && n != 0) {
                at += n;
                continue;
            }
            if (c == 0xfe && (n == 1 || n == 2)) {
                FAKE_ENTRY(n == 1 ? -3 : -2, at);
                continue;
            }
            if (c == 0xfe && n >= 3 && i + 1 < size) {
                FAKE_ENTRY(n << 8 | data[++i], at);
                continue;
            }
        }
        FAKE_ENTRY(c, at);
    }
}

// TEXTRULES - a text a reader stored: terminated within the buffer, 7-bit on a 7-bit line,
// never NUL or LF
void TEXTRULES(const char *str)
{
    size_t n = strnlen(str, LINEBUF);
    FUZZCHECK(n < size_t(LINEBUF), "a text past the caller's buffer");
    const bool eight = V24_DATABITS(LINES[0].siop) == 8;
    for (size_t i = 0; i < n; i++)
        FUZZCHECK((eight || uint8_t(str[i]) < 0x80) && str[i] != '\n', "a byte a reader never stores");
}

// SENTRULES - what went to the terminal is the dialogue's own bytes: the CRs, the logon
// request (with its password), the logoff halves, page blocks of printable text with their
// checksum, and with modem the modem's commands and its escape. With cut, the last of them
// may stop short: a send failed, and what was queued before still went.
void SENTRULES(const std::string &sent, bool cut = false, bool modem = false)
{
    size_t i = 0;
    while (i < sent.size()) {
        const char c = sent[i];
        if (c == '\r' || c == '\x04') {
            i++;
        } else if (modem && (c == '+' || sent.compare(i, 2, "AT") == 0)) {
            size_t end = c == '+' ? i + 1 : sent.find('\r', i);
            FUZZCHECK(end != std::string::npos || cut, "a modem command without its CR");
            i = end == std::string::npos ? sent.size() : end;
        } else if (sent.compare(i, 4, "\x1bPG1") == 0) {
            i += 4;
            while (i < sent.size() && sent[i] != '\r') {   // the password, printable
                FUZZCHECK(uint8_t(sent[i]) >= 0x20 && uint8_t(sent[i]) <= 0x7e, "a logon request byte outside printable ASCII");
                i++;
            }
        } else if (cut && c == '\x1b' && std::string("\x1bPG1").compare(0, sent.size() - i, sent, i) == 0) {
            i = sent.size();
        } else if (c == '\x02') {
            size_t cr1 = sent.find('\r', i + 1);
            size_t cr2 = cr1 == std::string::npos ? cr1 : sent.find('\r', cr1 + 1);
            if (cut && (cr2 == std::string::npos || cr2 + 5 >= sent.size()))
                return;                    // the block that stopped short
            FUZZCHECK(cr2 != std::string::npos && cr2 + 5 < sent.size(), "a block cut short");
            FUZZCHECK(sent[cr2 + 1] == '\x03' && sent[cr2 + 5] == '\r', "a block without its end");
            unsigned sum = 0;
            for (size_t k = i; k <= cr2 + 1; k++) {
                const uint8_t b = uint8_t(sent[k]);
                FUZZCHECK(k == i || k == cr1 || k >= cr2 || (b >= 0x20 && b <= 0x7e),
                          "a block byte outside printable ASCII");
                sum += b;
            }
            for (int d = 0; d < 3; d++)
                FUZZCHECK(sent[cr2 + 2 + d] == char('0' + ((sum >> (8 - 4 * d)) & 0xf)), "a wrong checksum");
            i = cr2 + 6;
        } else {
            FUZZCHECK(false, "a byte on the line outside the dialogue");
        }
    }
}

// SENDFAILS - from settings byte b: 0 every send goes; else, after (b & 0x3f) - 1 more
// characters, every send fails, as a line that went away (-1) or the stop's wake-up (-2).
// Result: whether sends fail.
bool SENDFAILS(uint8_t b)
{
    if ((b & 0x3f) == 0)
        return false;
    FAKE_SENDFAIL((b & 0x3f) - 1, (b & 0x40) ? -2 : -1);
    return true;
}

// READERS - MDRECV or MDRECVX on the scheduled input: -1 or the characters stored, the text
// terminated either way and never holding its end character
void READERS(bool x, const uint8_t *set, const uint8_t *data, size_t size)
{
    const uint32_t tout = 1 + set[0] % 3;
    const int16_t maxwatch = int16_t(set[1] % 30);
    const char terminator = char(set[2]);
    SCHEDULE(data, size);
    BUFFER str;
    const int16_t n = x ? MDRECVX(str.get(), tout, terminator, maxwatch) : MDRECV(str.get(), tout, maxwatch);
    TEXTRULES(str.get());
    FUZZCHECK(n == -1 || (n >= 0 && size_t(n) == strlen(str.get())), "a count that is not the text's");
    const char end = x ? terminator : '\r';
    if (n >= 0 && end != '\0')
        FUZZCHECK(strchr(str.get(), end) == nullptr, "a text holding its end character");
}

// ANSWER - IXORESP on the scheduled input: 0 with the caller's text left alone, or the
// control character with the text before it
void ANSWER(const uint8_t *data, size_t size)
{
    SCHEDULE(data, size);
    BUFFER str;
    const int r = IXORESP(str.get());
    if (r == 0) {
        FUZZCHECK(memcmp(str.get(), CANARY, sizeof CANARY) == 0, "no answer, yet the text changed");
        return;
    }
    FUZZCHECK(r == ACK || r == NAK || r == RS || r == EOT, "an answer outside ACK, NAK, RS and EOT");
    TEXTRULES(str.get());
    FUZZCHECK(strpbrk(str.get(), "\r\x06\x15\x1e\x04") == nullptr, "an answer text holding a line end or control");
}

// LOGON - IDIXO on the scheduled input, sends failing as the settings say: 1 or 0, and only
// the logon's bytes on the line
void LOGON(const uint8_t *set, const uint8_t *data, size_t size)
{
    const bool fails = SENDFAILS(set[3]);
    SCHEDULE(data, size);
    const int64_t start = FAKE_TICKS();
    const int16_t r = IDIXO();
    FUZZCHECK(r == 0 || r == 1, "a logon result outside 0 and 1");
    FUZZCHECK(FAKE_TICKS() - start <= LOGONLIMIT, "a logon past its time limit");
    FUZZCHECK(r == 1 || IXOFAULT[0] != '\0', "a failed logon that does not say why");
    const std::string sent = FAKE_SENT();
    SENTRULES(sent, fails);
    FUZZCHECK(sent.find('\x02') == std::string::npos, "a block during the logon");
    if (r == 1)
        FUZZCHECK(sent.size() >= 5 && sent.compare(sent.size() - 5, 5, "\x1bPG1\r") == 0,
                  "a logon that holds without its request");
}

// BLOCKOF - the block for pager and message as the terminal must receive it, and its CR
std::string BLOCKOF(const char *pager, const char *message)
{
    std::string b = "\x02";
    for (const char *p = pager; *p != '\0'; p++)
        b += uint8_t(*p) >= 0x20 && uint8_t(*p) <= 0x7e ? *p : ' ';
    b += '\r';
    for (const char *p = message; *p != '\0'; p++)
        b += uint8_t(*p) >= 0x20 && uint8_t(*p) <= 0x7e ? *p : ' ';
    b += "\r\x03";
    unsigned sum = 0;
    for (unsigned char c : b)
        sum += c;
    b += char('0' + ((sum >> 8) & 0xf));
    b += char('0' + ((sum >> 4) & 0xf));
    b += char('0' + (sum & 0xf));
    return b + '\r';
}

// PAGE - IXOSEND of a pager id and a text taken from data, on the scheduled rest, sends
// failing as the settings say, the third setting giving TAP_RETRIES (its value modulo 10)
// and the line's data bits (bit 7: 8): a result of the three, the response one of its
// texts, and on the line exactly the block, once for each try (up to where the sends failed)
void PAGE(const uint8_t *set, const uint8_t *data, size_t size)
{
    char pager[PAGERLEN], message[MESSAGELEN];
    size_t np = set[0] % PAGERLEN, nm = set[1] % PAGETEXT;
    np = np < size ? np : size;
    memcpy(pager, data, np);
    pager[np] = '\0';
    data += np, size -= np;
    nm = nm < size ? nm : size;
    memcpy(message, data, nm);
    message[nm] = '\0';
    data += nm, size -= nm;
    const std::string block = BLOCKOF(pager, message);
    CONFIG.lines[0].tapretries = uint8_t(set[2] % 10);
    FAKE_DATABITS((set[2] & 0x80) != 0 ? 8 : 7);
    std::string tries;                  // the block, once for each try there may be
    for (int i = 0; i <= CONFIG.lines[0].tapretries; i++)
        tries += block;
    const size_t fails = SENDFAILS(set[3]) ? size_t((set[3] & 0x3f) - 1) : tries.size();
    SCHEDULE(data, size);
    BUFFER response;
    const int16_t r = IXOSEND(pager, message, response.get());
    TEXTRULES(response.get());
    const char *text = response.get();
    const std::string sent = FAKE_SENT();
    FUZZCHECK(sent.size() <= fails && tries.compare(0, sent.size(), sent) == 0, "not the block on the line");
    FUZZCHECK(sent.size() >= block.size() || sent.size() == fails, "a block not sent whole");
    if (sent.size() % block.size() != 0) {
        FUZZCHECK(r == IXO_FAILED && strcmp(text, LINEPROBLEM) == 0, "a block cut short, not a line problem");
        return;
    }
    // the sends failing right at the start of a try: that try could not go
    const bool unsent = sent.size() == fails && fails < tries.size();
    switch (r) {
    case IXO_ACCEPTED:
        FUZZCHECK(text[0] == '\0', "an accepted page with a response");
        break;
    case IXO_FAILED:
        FUZZCHECK(strcmp(text, REJECTED) == 0 || strcmp(text, RETRY) == 0 || (unsent && strcmp(text, LINEPROBLEM) == 0),
                  "a failure response outside its texts");
        break;
    case IXO_REFUSED:
        FUZZCHECK(strcmp(text, ILLEGAL) == 0 || strlen(text) >= 3, "a refusal without its reason");
        break;
    default:
        FUZZCHECK(false, "a page result outside the three");
    }
}

// PIECES - data split at each byte FC
std::vector<std::string> PIECES(const uint8_t *data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0xfc)
            out.emplace_back();
        else
            out.back() += char(data[i]);
    }
    return out;
}

// DELIVERY - the delivery task against a terminal scripted from data, with transactions
// posted as the settings say, until every one is answered (or the time is up); each
// answer one of the three with its text, the counters within the recipients tried
void DELIVERY(const uint8_t *set, const uint8_t *data, size_t size)
{
    static const char *const PAGERS[MAXRCPTS] = {"1234567", "7", "", "42", "99\x1b", "0000000", "5", "6"};
    const int transactions = 1 + set[2] % 3;
    const int rcpts = 1 + (set[2] >> 2) % MAXRCPTS;
    FAKE_DSR((set[2] & 0x80) == 0);
    const bool modem = (set[3] & 0x40) != 0;
    if (modem) {
        static const char *const DIALS[] = {"\r\nCONNECT 9600\r\n", "\r\nBUSY\r\n", "\r\nNO CARRIER\r\n",
                                            "\r\nNO ANSWER\r\n", "\r\nERROR\r\n", "", "\r\nCONNECT\r\n"};
        modemscript m;
        m.dials = {DIALS[set[0] % 7], "\r\nCONNECT 9600\r\n"};
        m.dropafter = int(set[1] % 4) - 1;
        m.lines = (set[1] & 0x10) != 0;
        m.dtrhangs = (set[1] & 0x20) != 0;
        COPYTEXT(CONFIG.lines[0].modemdial, "5551234");
        CONFIG.lines[0].modemtimeout = uint16_t(1 + set[1] % 60);
        FAKE_MODEM(m);
    }
    tapscript s;
    if (set[3] & 0x20) {
        COPYTEXT(CONFIG.lines[0].tappassword, PASSWORD);
        s.password = (set[3] & 0x10) ? PASSWORD : "other";
    }
    s.silentcrs = int(set[0] % 8) - 1;
    s.delay = int64_t(set[1]) * 2;         // past the 370 ticks an answer may take
    s.greetafter = set[3] % 40;
    std::vector<std::string> pieces = PIECES(data, size);
    s.prompts = {pieces[0]};
    if (pieces.size() > 1)
        s.logon = pieces[1];
    if (pieces.size() > 2)
        s.greeting = pieces[2];
    s.answers.assign(pieces.begin() + (pieces.size() > 3 ? 3 : pieces.size()), pieces.end());
    FAKE_TERMINAL(s);
    for (int k = 0; k < transactions; k++) {
        transmsg &t = TRANSACT[k];
        t.session = uint16_t(k);
        t.totrcpts = uint16_t(rcpts);
        for (int i = 0; i < rcpts; i++)
            COPYTEXT(t.pagers[i].id, PAGERS[i]);
        COPYTEXT(t.message, k == 0 ? "[ops/x] \x04\x02 text\xe9\r" : "[a] b");
        POSTTRANSACTION(k);
    }
    auto answered = [&] {
        for (int k = 0; k < transactions; k++)
            if (REPLYSTATUS(IXOREPLY[k]) == NOANSWER)
                return false;
        return true;
    };
    static transmsg sentinel;
    const int64_t limit = FAKE_TICKS() + RUNLIMIT;
    bool stopped = false, overran = false;
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (stopped)
            return;
        const bool late = FAKE_TICKS() > limit;
        if ((e.kind == fakeev::FLUSHRX && answered()) || late) {
            // the stop comes with a transaction posted after it, which the task may take
            // and answer as not sent. Every wait has its limit, so the time up is a fault: the
            // stop's wake-up then ends every send, so the run still ends.
            stopped = true;
            overran = late;
            if (late)
                FAKE_SENDFAIL(0, -2);
            SYSSTATUS = STOPPING;
            sentinel = transmsg{};
            sentinel.used = 1;
            sentinel.session = MAXSESSIONS - 1;     // its answer falls on no transaction of the run
            SEND_MAIL(LINES[0].mail, &sentinel);
        }
    });
    TASK3();
    FAKE_ONEVENT(nullptr);
    FUZZCHECK(!overran, "the delivery task ran past the limits of its waits");
    FUZZCHECK(answered(), "a transaction left unanswered");
    int64_t counted = 0;
    for (auto *c : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR})
        counted += c->load();
    FUZZCHECK(counted <= int64_t(transactions) * rcpts, "more pages counted than tried");
    for (int k = 0; k < transactions; k++) {
        replymsg &r = IXOREPLY[k];
        FUZZCHECK(FUZZTERMINATED(r.msg), "a reply text past its field");
        const uint8_t st = REPLYSTATUS(r);
        if (st == ALLGOOD)
            FUZZCHECK(r.msg[0] == '\0', "an accepted page with a reason");
        else if (st == FAILED)
            FUZZCHECK(strcmp(r.msg, REJECTED) == 0 || strcmp(r.msg, RETRY) == 0 ||
                          strcmp(r.msg, LINEPROBLEM) == 0 || strcmp(r.msg, NOLOGON) == 0,
                      "a failure reason outside its texts");
        else
            FUZZCHECK(st == REFUSED && r.msg[0] != '\0', "a verdict outside the three");
    }
    SENTRULES(FAKE_SENT(), false, modem);
    FUZZCHECK(!modem || !MODEMINCALL(), "a call left up after its batch");
}

// DIAL - MODEMDIAL on the scheduled answers of the modem: 1 or 0 with its cause, within
// its time limits, and only the modem's commands on the line
void DIAL(const uint8_t *set, const uint8_t *data, size_t size)
{
    COPYTEXT(CONFIG.lines[0].modemdial, "5551234");
    CONFIG.lines[0].modemtimeout = uint16_t(1 + set[0] % 90);
    SCHEDULE(data, size);
    const int64_t start = FAKE_TICKS();
    const int16_t r = MODEMDIAL();
    FUZZCHECK(r == 0 || r == 1, "a dial result outside 0 and 1");
    // two inits of 5 s with the escape between them (a second of quiet, three characters, its
    // OK, ATH), then MODEM_TIMEOUT
    FUZZCHECK(FAKE_TICKS() - start <= 37 * (5 + 1 + 3 + 3 + 4 + 5 + 5 + CONFIG.lines[0].modemtimeout + 2),
              "a dial past its time limits");
    FUZZCHECK(r == 1 || IXOFAULT[0] != '\0', "a failed dial that does not say why");
    FUZZCHECK(r == 0 || MODEMINCALL(), "a call that is not up after its CONNECT");
    // MODEM_INIT; when it had no answer, the escape, ATH and MODEM_INIT again (the escape's
    // characters may fail one by one); then the dial, and a CR that ends a dial unanswered
    std::string sent = FAKE_SENT();
    FUZZCHECK(sent.compare(0, 4, "ATZ\r") == 0, "a dial that does not begin with MODEM_INIT");
    sent.erase(0, 4);
    if (sent.compare(0, 1, "+") == 0) {
        const size_t init = sent.find("ATZ\r");
        FUZZCHECK(sent.compare(0, 3, "+++") != 0 || sent.compare(3, 4, "ATH\r") == 0 || sent.size() == 3,
                  "an escape without its ATH");
        sent.erase(0, init == std::string::npos ? sent.size() : init + 4);
    }
    FUZZCHECK(sent.empty() || sent.compare(0, 12, "ATDT5551234\r") == 0, "a dial without its number");
    FUZZCHECK(sent.size() <= 13, "more than the modem's commands on the line");
    MODEMHANGUP();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < SETTINGS)
        return 0;
    FUZZREWIND();
    CONFIGINIT("TONEWIRE.CFG");
    FAKE_SERIAL_RESET();
    LINES[0].siop = V24_INSTALL("fake", nullptr, 0, nullptr, 0);
    MODEMHANGUP();                         // no call left from the input before
    FAKE_SERIAL_RESET();
    CREATE_MAILBOX(LINES[0].mail, "Transactions");
    for (int k = 0; k < MAXSESSIONS; k++) {
        TRANSACT[k] = transmsg{};
        IXOREPLY[k] = replymsg{};
    }
    for (auto *c : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR, &LINES[0].failedlogons})
        c->store(0);
    SMTPSESSIONS = MAXSMTP;
    SNPPSESSIONS = MAXSNPP;
    LINES[0].procout = 0;
    SYSSTATUS = RUNNING;
    DEBUG = (data[4] & 0x80) != 0;
    const uint8_t *set = data + 1;
    const uint8_t *rest = data + SETTINGS;
    const size_t n = size - SETTINGS;
    switch (data[0] % STEPS) {
    case S_MDRECV: READERS(false, set, rest, n); break;
    case S_MDRECVX: READERS(true, set, rest, n); break;
    case S_IXORESP: ANSWER(rest, n); break;
    case S_IDIXO: LOGON(set, rest, n); break;
    case S_IXOSEND: PAGE(set, rest, n); break;
    case S_TASK3: DELIVERY(set, rest, n); break;
    case S_DIAL: DIAL(set, rest, n); break;
    }
    const std::string console = FAKE_CONSOLE_TAKE();
    FUZZCONSOLE(console);
    FUZZCHECK(console.find(PASSWORD) == std::string::npos, "the password on the console");
    DEBUG = 0;
    SYSSTATUS = STARTING;
    return 0;
}
