// Any sequence of SNPP lines, twice: straight through PROCSNPP, and as the bytes of a client
// through whole passes of SNPPD over an in-memory connection, with this target in the place
// of the delivery task. No crash; after every line and every pass the session records, the
// transactions and the replies keep their rules; the gateway stops only on an EXIT with
// the access code, and then the pass ends at once.
//
// The first byte chooses the run: bits 0-2 the session of the straight run (numbered after
// the eight SMTP sessions) and the count of sessions of the service run (one more, at most
// seven), bit 3 the debug lines, bits 4-5 how the client ends (0 it goes quiet until the
// time limit, 1 it hangs up, 2 its connection is reset, 3 it hangs up right after sending),
// bits 6-7 the access code (none, "abc", one of 79 characters, "7"). The second byte: bits
// 0-6 the size of the segments the client sends in (0: all at once); bit 7 holds every
// verdict back until the client has ended and a second client has come. The rest is the
// client's bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "snpp/snpp.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

constexpr uint16_t PORT = 444;
constexpr int FIRST = MAXSMTP;            // the first SNPP session's number
constexpr int PASSLIMIT = 20000;          // passes after one segment; far more than its lines
const std::string LONGCODE(79, 'k');
const char *const CODES[4] = {"", "abc", LONGCODE.c_str(), "7"};

snppmsg RECORDS[MAXSNPP];
int VERDICTSGIVEN = 0;
bool HOLD = false;                        // the delivery task gives no verdict for now

// RESET - the gateway as start-up leaves it, with count SNPP sessions and the access code
void RESET(int count, const char *code)
{
    CONFIGINIT("TONEWIRE.CFG");
    CONFIG.snppport = PORT;
    COPYTEXT(CONFIG.accesscode, code);
    FAKE_TCP_CLEAR();
    FUZZREWIND();
    SMTPSESSIONS = MAXSMTP;
    SNPPSESSIONS = int16_t(count);
    for (int i = 0; i < MAXSNPP; i++) {
        RECORDS[i] = snppmsg{};
        SNPP[i] = i < count ? &RECORDS[i] : nullptr;
    }
    memset(TRANSACT, 0, sizeof TRANSACT);
    memset(IXOREPLY, 0, sizeof IXOREPLY);
    for (ticker &t : IDLETIMER)
        SET_TICKER(t, 0);
    CREATE_MAILBOX(LINES[0].mail, "LINES[0].mail");
    SYSSTATUS = RUNNING;
    VERDICTSGIVEN = 0;
    SNPPCODECLEAR();                      // each input starts with no wrong codes remembered
    (void)FAKE_CONSOLE_TAKE();
}

// RECORDRULES - the rules of SNPP session k (its number among all sessions) at any moment
void RECORDRULES(snppmsg &s, int k)
{
    FUZZCHECK(s.status >= IN && s.status <= CL, "a session state out of range");
    FUZZCHECK(s.data_stat == 0 || s.data_stat == 1, "a dialogue stage out of range");
    FUZZCHECK(FUZZTERMINATED(s.peername), "a peer address past its field");
    FUZZCHECK(s.errors >= 0 && s.errors <= 12, "an error count past the allowance");
    FUZZTRANSACTION(TRANSACT[k]);
    FUZZCHECK(TRANSACT[k].totrcpts <= MAXRCPTS, "more pager ids than a page holds");
    FUZZCHECK(TRANSACT[k].session == k || TRANSACT[k].session == 0, "a transaction of another session");
}

// HANDEDOVER - the rules of a transaction as it reaches the delivery task
void HANDEDOVER(const transmsg &tp)
{
    FUZZTRANSACTION(tp);
    FUZZCHECK(tp.totrcpts >= 1 && tp.totrcpts <= MAXRCPTS, "a page handed over without its pager ids");
    FUZZCHECK(tp.message[0] != '\0', "a page handed over without its text");
}

// CODEGIVEN - whether line is an EXIT whose whole argument is the access code
bool CODEGIVEN(const char *line)
{
    if (CONFIG.accesscode[0] == '\0' || strncasecmp(line, "EXIT", 4) != 0)
        return false;
    const char *p = line;
    while (*p != '\0' && strchr(" \t\v\f", *p) == nullptr)
        p++;
    while (*p != '\0' && strchr(" \t\v\f", *p) != nullptr)
        p++;
    return strcasecmp(p, CONFIG.accesscode) == 0;
}

// STRAIGHT - every line of data through PROCSNPP for session k, the service's part after an
// ending (a verdict, a close) played by hand; an accepted EXIT ends the run
void STRAIGHT(const uint8_t *data, size_t size, int k, const char *code)
{
    RESET(MAXSNPP, code);
    snppmsg &s = RECORDS[k - FIRST];
    int c = FAKE_CONNECT(PORT);
    TCP_LISTEN(s.socket, PORT);
    FUZZCHECK(SOCK_ESTABLISHED(s.socket) == 1, "the connection was not taken");
    SOCK_MODE(s.socket, 1);
    s.status = CO;
    TRANSACT[k].session = uint16_t(k);
    char buf[BBUFLEN];
    size_t at = 0;
    while (FUZZLINES(data, size, at, buf)) {
        const bool input = s.data_stat != 0;
        const bool end = input && strcmp(buf, ".") == 0;
        int16_t next = PROCSNPP(s.socket, s, k, buf);
        FUZZCHECK(next == CO || next == SN || next == CL, "a next state out of the documented set");
        int lines = FUZZREPLYLINES(FAKE_REPLIES(c));
        if (input)
            FUZZCHECK(lines == (end ? 1 : 0) && next == CO, "a line of a DATA input answered");
        else
            FUZZCHECK(lines >= 1 || next == SN || s.held, "a command not answered");
        FUZZCHECK(!s.held || lines == 0, "a refused code answered before its pause");
        RECORDRULES(s, k);
        if (GATEWAYSTATE() == STOPPING) {
            FUZZCHECK(!input && next == CL && CODEGIVEN(buf), "a stop without the access code");
            return;
        }
        if (next == SN)
            HANDEDOVER(TRANSACT[k]);
        if (s.held) {
            // the refusal comes when the pause is over, and the session closes
            s.held = false;
            next = CL;
        }
        if (next != CO) {
            // the service's reset after a verdict or a new greeting
            TRANSACT[k].totrcpts = 0;
            TRANSACT[k].message[0] = '\0';
            s.data_stat = 0;
            s.errors = 0;
        }
    }
}

// VERDICT - the delivery task's part, unless it holds its verdicts for now. Result: answers given.
int VERDICT()
{
    if (HOLD)
        return 0;
    return FUZZVERDICTS(FIRST, SNPPSESSIONS, &VERDICTSGIVEN, [](int k) { return SNPP[k - FIRST]->status; },
                        [](const transmsg &tp, int) { HANDEDOVER(tp); });
}

// PASSES - passes of the service until one changes nothing and nothing waits for a verdict.
// Result: false once the gateway is stopping (the pass ended early, as it must then).
bool PASSES()
{
    for (int i = 0; i < PASSLIMIT; i++) {
        const uint64_t before = TCP_ACTIVITY();
        const int16_t r = SNPPD();
        for (int k = 0; k < SNPPSESSIONS; k++)
            RECORDRULES(*SNPP[k], FIRST + k);
        FUZZCONSOLE(FAKE_CONSOLE_TAKE());
        if (GATEWAYSTATE() == STOPPING) {
            FUZZCHECK(r == -1, "a pass went on after the stop");
            FUZZCHECK(CONFIG.accesscode[0] != '\0', "a stop without an access code");
            return false;
        }
        FUZZCHECK(r == 0, "a pass ended early");
        if (VERDICT() == 0 && TCP_ACTIVITY() == before)
            return true;
    }
    FUZZCHECK(false, "the sessions never came to rest");
    return false;
}

// STOPPED - whether the passes just made ended with the stop; then the client that gave the
// accepted EXIT heard its farewell last
bool STOPPED(bool running, const std::string &replies)
{
    if (running)
        return false;
    FUZZCHECK(replies.size() >= 17 && replies.compare(replies.size() - 17, 17, "221 OK, Goodbye\r\n") == 0,
              "a stop without its farewell");
    return true;
}

// SERVICE - data as a client's bytes through passes of SNPPD with count sessions, sent in
// segments of segment bytes (0: all at once), the client leaving as ending says; with hold,
// the verdicts wait until a second client has come. An accepted EXIT ends the run: the
// gateway stops.
void SERVICE(const uint8_t *data, size_t size, int count, size_t segment, int ending, bool hold,
             const char *code)
{
    RESET(count, code);
    HOLD = hold;
    (void)PASSES();
    int c = FAKE_CONNECT(PORT);
    (void)PASSES();
    FUZZCHECK(FAKE_TAKEN(c), "the client was never taken");
    std::string replies = FAKE_REPLIES(c);
    FUZZCHECK(FUZZREPLYLINES(replies) == 1 && replies.compare(0, 4, "220 ") == 0, "no greeting");
    // passes, and the first client's replies checked; false once the gateway has stopped
    auto passesfor = [&] {
        bool running = PASSES();
        replies = FAKE_REPLIES(c);
        (void)FUZZREPLYLINES(replies);
        return !STOPPED(running, replies);
    };
    if (segment == 0)
        segment = size;
    for (size_t at = 0; at < size; at += segment) {
        size_t n = size - at < segment ? size - at : segment;
        FAKE_SEND(c, std::string(reinterpret_cast<const char *>(data + at), n));
        if (ending == 3 && at + n == size)
            FAKE_HANGUP(c);
        if (!passesfor())
            return;
    }
    if (ending == 1)
        FAKE_HANGUP(c);
    else if (ending == 2)
        FAKE_RESETCONN(c);
    if (!passesfor())
        return;
    int second = -1;
    if (hold) {
        // a client comes while a transaction may still be with the delivery task; the
        // first client's lines behind its SEND are read once the verdict is out
        second = FAKE_CONNECT(PORT);
        if (!passesfor())
            return;
        HOLD = false;
        if (!passesfor())
            return;
        (void)FUZZREPLYLINES(FAKE_REPLIES(second));
    }
    // whatever the clients did, the time limit ends their sessions: the second one's
    // begins when a session takes it
    for (int round = 0; round < 2; round++) {
        FAKE_ADVANCE(TIMEOUT_TICKS);
        if (!passesfor())
            return;
        if (second >= 0)
            (void)FUZZREPLYLINES(FAKE_REPLIES(second));
    }
    FUZZCHECK(FAKE_SERVERCLOSED(c), "a session outlived its time limit");
    FUZZCHECK(second < 0 || FAKE_SERVERCLOSED(second), "a second session outlived its time limit");
    for (int k = 0; k < count; k++) {
        FUZZCHECK(SNPP[k]->status == WT, "a session not listening again");
        FUZZCHECK(ISUSED(TRANSACT[FIRST + k]) == 0, "a transaction left with the delivery task");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    const int k = flags & 7;
    const char *code = CODES[flags >> 6];
    DEBUG = (flags & 0x08) != 0;
    STRAIGHT(data + 2, size - 2, FIRST + (k < MAXSNPP ? k : MAXSNPP - 1), code);
    SERVICE(data + 2, size - 2, k < MAXSNPP ? k + 1 : MAXSNPP, data[1] & 0x7f, (flags >> 4) & 3,
            (data[1] & 0x80) != 0, code);
    DEBUG = 0;
    SYSSTATUS = RUNNING;
    return 0;
}
