// Any sequence of SMTP lines, twice: straight through PROCSMTP (on a port other than 25, where
// LHLO starts LMTP), and as the bytes of a client through whole passes of SMTPD on port 25
// over an in-memory connection, with this target in the place of the delivery task. No crash, and after every line and every pass the session records,
// the transactions and the replies keep their rules.
//
// The first byte chooses the run: bits 0-2 the session number of the straight run and the
// count of sessions of the service run (one more), bit 3 the debug lines, bits 4-5 how the
// client ends (0 it goes quiet until the time limit, 1 it hangs up, 2 its connection is
// reset, 3 it hangs up right after sending), bits 6-7 the first of the verdicts, which take
// turns (accepted, refused, failed). The second byte: bits 0-6 the size of the segments the
// client sends in (0: all at once); bit 7 holds every verdict back until the client has
// ended and a second client has come. The rest is the client's bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <strings.h>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "smtp/smtp.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

constexpr uint16_t PORT = 25;
constexpr uint16_t LMTPPORT = 2525;       // a port where the mail service takes LHLO
constexpr int PASSLIMIT = 20000;          // passes after one segment; far more than its lines

smtpmsg RECORDS[MAXSMTP];
int VERDICTSGIVEN = 0;
bool HOLD = false;                        // the delivery task gives no verdict for now

// RESET - the gateway as start-up leaves it, with count SMTP sessions
void RESET(int count)
{
    CONFIGINIT("TONEWIRE.CFG");
    CONFIG.smtpport = PORT;
    FAKE_TCP_CLEAR();
    FUZZREWIND();
    SMTPSESSIONS = int16_t(count);
    for (int i = 0; i < MAXSMTP; i++) {
        RECORDS[i] = smtpmsg{};
        SMTP[i] = i < count ? &RECORDS[i] : nullptr;
    }
    memset(TRANSACT, 0, sizeof TRANSACT);
    memset(IXOREPLY, 0, sizeof IXOREPLY);
    for (ticker &t : IDLETIMER)
        SET_TICKER(t, 0);
    CREATE_MAILBOX(LINES[0].mail, "LINES[0].mail");
    SYSSTATUS = RUNNING;
    (void)FAKE_CONSOLE_TAKE();
}

// RECORDRULES - the rules of SMTP session k at any moment
void RECORDRULES(smtpmsg &s, int k)
{
    FUZZCHECK(s.status >= IN && s.status <= CL, "a session state out of range");
    FUZZCHECK(s.data_stat >= 0 && s.data_stat <= 2, "a dialogue stage out of range");
    FUZZCHECK(FUZZTERMINATED(s.mail.from), "a sender past its field");
    FUZZCHECK(FUZZTERMINATED(s.mail.subject), "a subject past its field");
    FUZZCHECK(FUZZTERMINATED(s.peername), "a peer address past its field");
    FUZZCHECK(s.errors >= 0 && s.errors <= 12, "an error count past the allowance");
    FUZZTRANSACTION(TRANSACT[k]);
    FUZZCHECK(TRANSACT[k].session == k || TRANSACT[k].session == 0, "a transaction of another session");
}

// HANDEDOVER - the rules of a transaction as it reaches the delivery task
void HANDEDOVER(const transmsg &tp, const smtpmsg &s)
{
    FUZZTRANSACTION(tp);
    FUZZCHECK(tp.totrcpts >= 1, "a message handed over without a recipient");
    FUZZCHECK(s.mail.from[0] != '\0', "a message handed over without a sender");
    FUZZCHECK(tp.message[0] == '[', "a page text that does not start with its sender");
}

// STRAIGHT - every line of data through PROCSMTP for session k, the service's part after an
// ending (a verdict, a close) played by hand
void STRAIGHT(const uint8_t *data, size_t size, int k)
{
    RESET(MAXSMTP);
    smtpmsg &s = RECORDS[k];
    int c = FAKE_CONNECT(PORT);
    TCP_LISTEN(s.socket, PORT);
    FUZZCHECK(SOCK_ESTABLISHED(s.socket) == 1, "the connection was not taken");
    SOCK_MODE(s.socket, 1);
    s.status = CO;
    CONFIG.smtpport = LMTPPORT;
    TRANSACT[k].session = uint16_t(k);
    char buf[BBUFLEN];
    size_t at = 0;
    while (FUZZLINES(data, size, at, buf)) {
        const int16_t stage = s.data_stat;
        const bool quit = stage == 0 && strncasecmp(buf, "QUIT", 4) == 0;
        const bool lhlo = stage == 0 && strncasecmp(buf, "LHLO", 4) == 0;
        // a greeting that is taken lists the extensions: a reply of several lines
        const bool hello = lhlo || (stage == 0 && strncasecmp(buf, "EHLO", 4) == 0);
        int16_t next = PROCSMTP(s.socket, s, k, buf);
        FUZZCHECK(next == CO || next == SN || next == CL, "a next state out of the documented set");
        int lines = FUZZREPLYLINES(FAKE_REPLIES(c));
        if (stage == 0)
            FUZZCHECK((hello ? lines >= 1 : lines == 1) || (lines == 2 && next == CL && !quit),
                      "a command not answered once");
        else
            FUZZCHECK(lines == 0, "a message line answered");
        FUZZCHECK(!lhlo || s.lmtp, "LHLO taken without LMTP");
        FUZZCHECK(next != SN || stage != 0, "a message ended by a command");
        FUZZCHECK(next != CL || stage == 0, "a session closed by a message line");
        RECORDRULES(s, k);
        if (next == SN) {
            FUZZCHECK(s.data_stat != 0, "a message ended outside its text");
            if (s.mail.from[0] != '\0')
                HANDEDOVER(TRANSACT[k], s);
        }
        if (next != CO) {
            // the service's reset after a verdict, a refusal or a new greeting
            TRANSACT[k].totrcpts = 0;
            TRANSACT[k].message[0] = '\0';
            s.data_stat = 0;
            s.mail.from[0] = s.mail.subject[0] = '\0';
            s.errors = 0;
        }
    }
}

// VERDICT - the delivery task's part, unless it holds its verdicts for now. Result: answers given.
int VERDICT()
{
    if (HOLD)
        return 0;
    return FUZZVERDICTS(0, SMTPSESSIONS, &VERDICTSGIVEN, [](int k) { return SMTP[k]->status; },
                        [](const transmsg &tp, int k) { HANDEDOVER(tp, *SMTP[k]); });
}

// PASSES - passes of the service until one changes nothing and nothing waits for a verdict
void PASSES()
{
    for (int i = 0; i < PASSLIMIT; i++) {
        const uint64_t before = TCP_ACTIVITY();
        FUZZCHECK(SMTPD() == 0, "a pass ended early");
        for (int k = 0; k < SMTPSESSIONS; k++)
            RECORDRULES(*SMTP[k], k);
        FUZZCONSOLE(FAKE_CONSOLE_TAKE());
        if (VERDICT() == 0 && TCP_ACTIVITY() == before)
            return;
    }
    FUZZCHECK(false, "the sessions never came to rest");
}

// SERVICE - data as a client's bytes through passes of SMTPD with count sessions, sent in
// segments of segment bytes (0: all at once), the client leaving as ending says; with hold,
// the verdicts wait until a second client has come
void SERVICE(const uint8_t *data, size_t size, int count, size_t segment, int ending, bool hold)
{
    RESET(count);
    HOLD = hold;
    PASSES();
    int c = FAKE_CONNECT(PORT);
    PASSES();
    FUZZCHECK(FAKE_TAKEN(c), "the client was never taken");
    std::string replies = FAKE_REPLIES(c);
    FUZZCHECK(FUZZREPLYLINES(replies) == 1 && replies.compare(0, 4, "220 ") == 0, "no greeting");
    if (segment == 0)
        segment = size;
    for (size_t at = 0; at < size; at += segment) {
        size_t n = size - at < segment ? size - at : segment;
        FAKE_SEND(c, std::string(reinterpret_cast<const char *>(data + at), n));
        if (ending == 3 && at + n == size)
            FAKE_HANGUP(c);
        PASSES();
        (void)FUZZREPLYLINES(FAKE_REPLIES(c));
    }
    if (ending == 1)
        FAKE_HANGUP(c);
    else if (ending == 2)
        FAKE_RESETCONN(c);
    PASSES();
    int second = -1;
    if (hold) {
        // a client comes while a transaction may still be with the delivery task
        second = FAKE_CONNECT(PORT);
        PASSES();
        HOLD = false;
        PASSES();
    }
    // whatever the clients did, the time limit ends their sessions: the second one's
    // begins when a session takes it
    for (int round = 0; round < 2; round++) {
        FAKE_ADVANCE(TIMEOUT_TICKS);
        PASSES();
        (void)FUZZREPLYLINES(FAKE_REPLIES(c));
        if (second >= 0)
            (void)FUZZREPLYLINES(FAKE_REPLIES(second));
    }
    FUZZCHECK(FAKE_SERVERCLOSED(c), "a session outlived its time limit");
    FUZZCHECK(second < 0 || FAKE_SERVERCLOSED(second), "a second session outlived its time limit");
    for (int k = 0; k < count; k++) {
        FUZZCHECK(SMTP[k]->status == WT, "a session not listening again");
        FUZZCHECK(ISUSED(TRANSACT[k]) == 0, "a transaction left with the delivery task");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t flags = data[0];
    DEBUG = (flags & 0x08) != 0;
    VERDICTSGIVEN = flags >> 6;
    STRAIGHT(data + 2, size - 2, flags & 7);
    SERVICE(data + 2, size - 2, 1 + (flags & 7), data[1] & 0x7f, (flags >> 4) & 3, (data[1] & 0x80) != 0);
    DEBUG = 0;
    return 0;
}
