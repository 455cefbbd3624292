// The delivery task against the scripted terminal: the verdicts of a transaction, the
// counters, the failed logon and its line recovery, further transactions in one logon, the
// message cut, LINES[0].procout, the idle line, and the stop.
#include <atomic>
#include <future>

#include "platform/kernel.h"
#include "tests/unit/tap/tap_fixture.h"

namespace {

class Delivery : public TapTest {
protected:
    // TERMINAL - a terminal that takes the logon and answers the blocks in turn
    void TERMINAL(std::vector<std::string> answers)
    {
        tapscript s;
        s.answers = std::move(answers);
        FAKE_TERMINAL(s);
    }

    std::vector<std::string> PAGED()
    {
        std::vector<std::string> ids;
        for (const fakeblock &b : FAKE_BLOCKS()) {
            EXPECT_TRUE(b.ok) << "a block whose checksum does not hold";
            ids.push_back(b.pager);
        }
        return ids;
    }

    static std::vector<int64_t> COUNTERS()
    {
        return {GOODSMTP, BADSMTP, SMTPADMR, GOODSNPP, BADSNPP, SNPPADMR, GOODHTTP, BADHTTP, HTTPADMR};
    }
};

const std::string ACKED = "\x06\r", NAKED = "\x15\r", REFUSEDRS = "\x1e\r", EOTED = "\x04\r";

struct verdictcase {
    const char *label;
    std::vector<std::string> answers;   // the terminal's answer to each block in turn
    std::vector<std::string> paged;     // the blocks that reach the terminal
    uint8_t status;
    const char *msg;
    std::vector<int64_t> counters;      // GOOD, BAD, ADMR of the SMTP sessions
    std::vector<uint8_t> rcpts;         // each recipient's outcome (0: not tried)
};

TEST_F(Delivery, VerdictTable)
{
    const verdictcase cases[] = {
        {"all accepted", {ACKED, ACKED, ACKED}, {"111", "222", "333"}, ALLGOOD, "", {3, 0, 0}, {1, 1, 1}},
        {"second of three refused", {ACKED, REFUSEDRS, ACKED}, {"111", "222", "333"}, REFUSED, "222 ", {2, 0, 1}, {1, 4, 1}},
        // a NAK asks for the block again, three more times unless TAP_RETRIES says otherwise
        {"second of three NAKed once", {ACKED, NAKED, ACKED, ACKED}, {"111", "222", "222", "333"}, ALLGOOD, "", {3, 0, 0}, {1, 1, 1}},
        {"second of three NAKed four times", {ACKED, NAKED, NAKED, NAKED, NAKED, ACKED}, {"111", "222", "222", "222", "222"},
         FAILED, "Rejected by Paging Terminal", {1, 1, 0}, {1, 2, 0}},
        {"first refused, second failing", {"nope\x1e\r", EOTED}, {"111", "222"}, FAILED, "Message Failed, Please Retry", {0, 1, 1}, {4, 2, 0}},
        {"all refused", {REFUSEDRS, REFUSEDRS, REFUSEDRS}, {"111", "222", "333"}, REFUSED, "111 222 333 ", {0, 0, 3}, {4, 4, 4}},
        {"first silent", {""}, {"111"}, FAILED, "Message Failed, Please Retry", {0, 1, 0}, {2, 0, 0}},
    };
    for (const verdictcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        TERMINAL(c.answers);
        POST(3, {"111", "222", "333"}, "hello");
        RUNTASK3();
        EXPECT_EQ(PAGED(), c.paged);
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), c.status);
        EXPECT_STREQ(IXOREPLY[3].msg, c.msg);
        EXPECT_EQ(ISUSED(TRANSACT[3]), 1) << "the front end takes the transaction back, not TASK3";
        EXPECT_EQ(std::vector<uint8_t>(IXOREPLY[3].pagestat, IXOREPLY[3].pagestat + 3), c.rcpts);
        std::vector<int64_t> want = c.counters;
        want.insert(want.end(), {0, 0, 0, 0, 0, 0});
        EXPECT_EQ(COUNTERS(), want);
        EXPECT_EQ(FAKE_LOGONS(), 1);
        EXPECT_EQ(FAKE_LOGOFFS(), 1) << "the logon goes on after a failed page, then logs off";
        TearDown();
    }
}

// Where each recipient has a verdict of its own (LMTP), the terminal's reject of one page
// stops no other: the rest are still paged, each failed one with its own reason; a failure
// of the line (no answer, EOT) still stops them all. A refused id after a failure leaves
// the reply text the failure's.
TEST_F(Delivery, EachRecipientItsOwnVerdict)
{
    const std::string REJ = "Rejected by Paging Terminal", RETRYTEXT = "Message Failed, Please Retry";
    struct eachcase {
        const char *label;
        std::vector<std::string> answers;
        std::vector<std::string> paged;
        const char *msg;
        std::vector<uint8_t> rcpts;
        std::vector<std::string> why;   // each recipient's reason ("" for none)
    } cases[] = {
        {"a reject in the middle", {ACKED, NAKED, ACKED}, {"111", "222", "333"}, "Rejected by Paging Terminal",
         {1, 2, 1}, {"", REJ, ""}},
        {"rejects around a refused id", {NAKED, REFUSEDRS, NAKED}, {"111", "222", "333"},
         "Rejected by Paging Terminal", {2, 4, 2}, {REJ, "", REJ}},
        {"no answer stops the rest", {ACKED, EOTED}, {"111", "222"}, "Message Failed, Please Retry", {1, 2, 0},
         {"", RETRYTEXT, ""}},
        {"a reject, then the terminal falls silent", {NAKED, ""}, {"111", "222"}, "Message Failed, Please Retry",
         {2, 2, 0}, {REJ, RETRYTEXT, ""}},
    };
    for (const eachcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        CONFIG.lines[0].tapretries = 0;          // one NAK is the terminal's reject
        TERMINAL(c.answers);
        FILL(3, {"111", "222", "333"}, "hello");
        TRANSACT[3].eachrcpt = 1;
        POSTTRANSACTION(3);
        posted.push_back(3);
        RUNTASK3();
        EXPECT_EQ(PAGED(), c.paged);
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), FAILED);
        EXPECT_STREQ(IXOREPLY[3].msg, c.msg);
        EXPECT_EQ(std::vector<uint8_t>(IXOREPLY[3].pagestat, IXOREPLY[3].pagestat + 3), c.rcpts);
        for (int i = 0; i < 3; i++) {
            if (c.rcpts[size_t(i)] == FAILED) {
                EXPECT_EQ(IXOREPLY[3].pagewhy[i], c.why[size_t(i)]) << i;
            }
        }
        TearDown();
    }
}

TEST_F(Delivery, CountersFollowTheSessionNumber)
{
    struct sessioncase {
        const char *label;
        int16_t smtpsessions, snppsessions;
        int session;
        int service;                    // whose counters move: 0 SMTP, 1 SNPP, 2 HTTP
    } cases[] = {
        {"session 7 is SMTP", 8, 7, 7, 0},
        {"session 8 is SNPP", 8, 7, 8, 1},
        {"with 5 SMTP sessions, session 5 is SNPP", 5, 7, 5, 1},
        {"with 5 SMTP sessions, session 4 is SMTP", 5, 7, 4, 0},
        {"session 15 is the web door's", 8, 7, 15, 2},
        {"with 5 SMTP and 2 SNPP sessions, session 7 is the web door's", 5, 2, 7, 2},
        {"with 5 SMTP and 2 SNPP sessions, session 6 is SNPP", 5, 2, 6, 1},
    };
    for (const sessioncase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        SMTPSESSIONS = c.smtpsessions;
        SNPPSESSIONS = c.snppsessions;
        CONFIG.lines[0].tapretries = 0;          // the NAK is the verdict
        TERMINAL({ACKED, REFUSEDRS, NAKED});
        POST(c.session, {"111", "222", "333"}, "hello");
        RUNTASK3();
        std::vector<int64_t> want(9, 0);
        for (int i = 0; i < 3; i++)
            want[size_t(c.service * 3 + i)] = 1;
        EXPECT_EQ(COUNTERS(), want);
        TearDown();
    }
}

TEST_F(Delivery, LinkFiguresTable)
{
    // what the metrics see of the link: the pages that did not reach the terminal by the
    // fault (the ids not tried after it count with it), whether the terminal answered its
    // last logon or block, and when it last accepted a page
    const std::string SILENT = "";
    struct figurecase {
        const char *label;
        int session;                    // 3 is SMTP, 9 SNPP, 16 the web door's
        bool silentlogon;
        bool xoff;                      // XOFF, and no XON, once logged on
        std::vector<std::string> answers;
        std::vector<int64_t> unsent;    // no answer, line problem, failed logon
        bool answering;
        bool accepted;                  // LINES[0].lastaccepted is set
    } cases[] = {
        {"all accepted", 3, false, false, {ACKED, ACKED, ACKED}, {0, 0, 0}, true, true},
        {"a failed logon: every id", 9, true, false, {}, {0, 0, 3}, false, false},
        {"the first block unanswered", 3, false, false, {SILENT}, {3, 0, 0}, false, false},
        {"EOT to the second block", 9, false, false, {ACKED, EOTED}, {2, 0, 0}, true, true},
        {"rejected: the terminal's verdict", 3, false, false, {NAKED, NAKED, NAKED, NAKED}, {0, 0, 0}, true, false},
        {"refused ids are paged", 3, false, false, {REFUSEDRS, ACKED, REFUSEDRS}, {0, 0, 0}, true, true},
        {"output held past its bound", 9, false, true, {}, {0, 3, 0}, false, false},
        {"a failed logon from the web door", 16, true, false, {}, {0, 0, 3}, false, false},
        {"EOT to the web door's second block", 16, false, false, {ACKED, EOTED}, {2, 0, 0}, true, true},
    };
    for (const figurecase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        FAKE_SETTIME(1700000000);
        tapscript s;
        s.answers = c.answers;
        if (c.silentlogon)
            s.silentcrs = -1;
        FAKE_TERMINAL(s);
        POST(c.session, {"111", "222", "333"}, "hello");
        RUNTASK3([&](const fakeevent &e) {
            if (c.xoff && e.kind == fakeev::RECEIVE && e.value == ESC)   // the go-ahead
                FAKE_XOFF();
        });
        const std::atomic<int64_t>(*services[])[UNSENTKINDS] = {&UNSENTSMTP, &UNSENTSNPP, &UNSENTHTTP};
        const int mine = SESSSERVICE(c.session);
        for (int sv = 0; sv < 3; sv++) {
            const auto &u = *services[sv];
            EXPECT_EQ((std::vector<int64_t>{u[0], u[1], u[2]}), sv == mine ? c.unsent : std::vector<int64_t>(3, 0))
                << "service " << sv;
        }
        EXPECT_EQ(LINES[0].answering, c.answering);
        EXPECT_EQ(LINES[0].lastaccepted >= 1700000000, c.accepted);
        EXPECT_EQ(LINES[0].lastaccepted == 0, !c.accepted);
        TearDown();
    }
}

TEST_F(Delivery, FailedLogon)
{
    tapscript s;
    s.silentcrs = -1;
    FAKE_TERMINAL(s);
    POST(9, {"111"}, "hello");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[9]), FAILED);
    EXPECT_STREQ(IXOREPLY[9].msg, "no response from terminal, try again");
    EXPECT_EQ(std::vector<uint8_t>(IXOREPLY[9].pagestat, IXOREPLY[9].pagestat + MAXRCPTS),
              std::vector<uint8_t>(MAXRCPTS, NOANSWER)) << "no page was tried";
    EXPECT_EQ(COUNTERS(), std::vector<int64_t>(9, 0)) << "no counter for a failed logon";
    EXPECT_TRUE(FAKE_BLOCKS().empty());
    EXPECT_EQ(LINES[0].failedlogons, 1);
    // the operator reads why, in one line
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Logon failed: no ID= prompt: the terminal did not answer 7 CRs\n");
    // the logoff sequence all the same (once in the fifth cycle, once after the failure),
    // then the line is dropped for 40 ticks and raised again
    const std::string log = FAKE_LOG();
    const std::string recovery = "<CR><EOT><CR><CR><EOT><CR>{FR}{RTS0}{DTR0}{FT}{FR}{RTS1}{DTR1}{FT}{FR}";
    ASSERT_GE(log.size(), recovery.size());
    EXPECT_EQ(log.substr(log.size() - recovery.size()), recovery);
    EXPECT_EQ(TICKOF(fakeev::RTS, 1, 2) - TICKOF(fakeev::DTR, 0, 2), 40);
}

TEST_F(Delivery, FailedLogonThenRecoveryForTheNextTransaction)
{
    tapscript s;
    s.silentcrs = 7;                    // silent through the first logon, then it answers
    FAKE_TERMINAL(s);
    POST(9, {"111"}, "first");
    bool second = false;
    RUNTASK3([&](const fakeevent &e) {
        if (!second && e.kind == fakeev::DTR && e.value == 0 && REPLYSTATUS(IXOREPLY[9]) != NOANSWER) {
            second = true;              // the next page, posted during the line recovery
            POST(10, {"222"}, "second");
        }
    });
    EXPECT_STREQ(IXOREPLY[9].msg, "no response from terminal, try again");
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[10]), ALLGOOD);
    EXPECT_EQ(PAGED(), std::vector<std::string>{"222"});
}

TEST_F(Delivery, TwoTransactionsWithDsrOnShareOneLogon)
{
    TERMINAL({});
    POST(0, {"111"}, "first");
    POST(8, {"222", "333"}, "second");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[8]), ALLGOOD);
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "222", "333"}));
    EXPECT_EQ(FAKE_LOGONS(), 1);
    EXPECT_EQ(FAKE_LOGOFFS(), 1);
    for (const fakeblock &b : FAKE_BLOCKS())
        EXPECT_TRUE(b.loggedon);
    // the second block follows without a logon or a logoff of its own
    const std::string log = FAKE_LOG();
    EXPECT_EQ(COUNTOF(log, "<ESC>PG1<CR>"), 1);
    EXPECT_GT(log.find("<EOT>"), log.find("second"));
}

TEST_F(Delivery, TwoTransactionsWithDsrOffLogOnTwice)
{
    TERMINAL({});
    FAKE_DSR(false);
    POST(0, {"111"}, "first");
    POST(8, {"222"}, "second");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[8]), ALLGOOD);
    EXPECT_EQ(FAKE_LOGONS(), 2);
    EXPECT_EQ(FAKE_LOGOFFS(), 2);
    // the logoff comes between the two blocks
    const std::string log = FAKE_LOG();
    size_t first = log.find("first"), bye = log.find("<EOT>"), second = log.find("second");
    EXPECT_LT(first, bye);
    EXPECT_LT(bye, second);
}

TEST_F(Delivery, LineFoundDownIsRaisedBeforeTheLogon)
{
    // the line goes away while the link is idle; the next transaction raises it first
    struct downcase {
        const char *label;
        bool back;                      // raising it opens it again
        uint8_t status;
        const char *journal;
    } cases[] = {
        {"it comes back: the page goes", true, ALLGOOD, ""},
        {"it stays away: a failed logon", false, FAILED, "Logon failed: the line to the terminal is down\n"},
    };
    for (const downcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        TERMINAL({});
        bool lost = false, upwhilelost = true;
        size_t mark = 0;
        RUNTASK3([&](const fakeevent &e) {
            if (!lost && e.kind == fakeev::FLUSHRX && FAKE_EVENTS().size() > 9) {
                lost = true;            // idle, past the line's drop and raise
                FAKE_LOSE(c.back);
                mark = FAKE_LOG().size();
                POST(4, {"111"}, "after");
            } else if (lost && e.kind == fakeev::RTS && e.value == 1 && mark > 0) {
                upwhilelost = LINES[0].up;   // as the line is raised, it was down
                mark = 0;
            }
        });
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[4]), c.status);
        EXPECT_FALSE(upwhilelost);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), c.journal);
        EXPECT_EQ(LINES[0].up, c.back);
        const std::string log = FAKE_LOG();
        EXPECT_EQ(log.find("{RTS1}{DTR1}{FT}{FR}{FR}<CR>", 30) != std::string::npos, c.back)
            << "raised, then the logon's first CR";
        TearDown();
    }
}

TEST_F(Delivery, FailedPageDoesNotEndTheLogon)
{
    CONFIG.lines[0].tapretries = 0;              // the NAK is the verdict
    TERMINAL({NAKED, ACKED});
    POST(0, {"111", "999"}, "first");
    POST(1, {"222"}, "second");
    RUNTASK3();
    EXPECT_STREQ(IXOREPLY[0].msg, "Rejected by Paging Terminal");
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[1]), ALLGOOD);
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(FAKE_LOGONS(), 1);
}

TEST_F(Delivery, HeldLineEndsTheBatchAndTheNextTransactionLogsOnAnew)
{
    // XOFF after the first logon's go-ahead, and no XON: that block is a line problem, the
    // batch ends there, and the transaction that waits gets a logon of its own, which
    // restarts the output first
    TERMINAL({ACKED});
    POST(0, {"111"}, "first");
    POST(1, {"222"}, "second");
    bool held = false;
    RUNTASK3([&](const fakeevent &e) {
        if (!held && e.kind == fakeev::RECEIVE && e.value == ESC) {
            held = true;
            FAKE_XOFF();
        }
    });
    EXPECT_STREQ(IXOREPLY[0].msg, "Line Problem");
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[1]), ALLGOOD);
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"222"}));
    EXPECT_EQ(FAKE_LOGONS(), 2);
    EXPECT_EQ(UNSENTSMTP[UNSENT_LINE], 1);
}

TEST_F(Delivery, MessageCutTable)
{
    const std::string m45(45, 'a'), m46 = std::string(42, 'b') + "cccc", m54 = std::string(42, 'd') + "efghijklmnop";
    std::string m240;
    for (int i = 0; i < 240; i++)
        m240 += char(0x21 + (i * 7) % 94);
    struct cutcase {
        const char *label;
        uint16_t pagelength;
        std::string message, sent;
    } cases[] = {
        {"45 characters: whole", 46, m45, m45},
        {"46 characters: 42 and ...", 46, m46, std::string(42, 'b') + "..."},
        {"54 characters: 42 and ...", 46, m54, std::string(42, 'd') + "..."},
        {"empty", 46, "", ""},
        {"PAGE_LENGTH 240, 239 characters: whole", 240, m240.substr(0, 239), m240.substr(0, 239)},
        {"PAGE_LENGTH 240, 240 characters: 236 and ...", 240, m240, m240.substr(0, 236) + "..."},
        {"PAGE_LENGTH 10, 10 characters: 6 and ...", 10, m240.substr(0, 10), m240.substr(0, 6) + "..."},
    };
    for (const cutcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        CONFIG.pagelength = c.pagelength;
        TERMINAL({});
        POST(2, {"111", "1234567"}, c.message.c_str());
        RUNTASK3();
        std::vector<fakeblock> blocks = FAKE_BLOCKS();
        ASSERT_EQ(blocks.size(), 2u);
        EXPECT_EQ(blocks[0].message, c.sent);
        EXPECT_EQ(blocks[1].message, c.sent) << "the same text to every recipient";
        EXPECT_TRUE(blocks[0].ok && blocks[1].ok) << "framed, and summed right";
        TearDown();
    }
}

TEST_F(Delivery, ClientBytesOutsidePrintableAsciiGoAsBlanks)
{
    TERMINAL({});
    POST(2, {"111"}, "a\x04" "b\x1b" "c\xe9" "d");
    DEBUG = 1;
    RUNTASK3();
    std::vector<fakeblock> blocks = FAKE_BLOCKS();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].message, "a b c d");
    EXPECT_TRUE(blocks[0].ok);
    for (unsigned char c : FAKE_SENT())
        EXPECT_LT(c, 0x80);
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("[111] >a b c d<\n"), std::string::npos);
}

TEST_F(Delivery, DebugLines)
{
    CONFIG.lines[0].tapretries = 1;
    TERMINAL({ACKED, REFUSEDRS, ACKED, NAKED, NAKED});
    POST(0, {"111", "222"}, "one");
    POST(1, {"333", "444"}, "two");
    DEBUG = 1;
    RUNTASK3();
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "[111] >one<\nIXO Responds with 6 (6H)\nSent OK to 111\n"
              "[222] >one<\nIXO Responds with 30 (1eH)\nBad PIN: 222\n"
              "PINs Failed: 222 \n"
              "[333] >two<\nIXO Responds with 6 (6H)\nSent OK to 333\n"
              "[444] >two<\nIXO Responds with 21 (15H)\n"
              "IXO NAK, sending the block again (try 2 of 2)\n"
              "Page to 444: the terminal asked for the block again (NAK), try 2 of 2\n"
              "IXO Responds with 21 (15H)\nSend FAIL: Rejected by Paging Terminal\n");
}

TEST_F(Delivery, AllGoodDebugLineAndNothingWithoutDebug)
{
    TERMINAL({});
    POST(0, {"111"}, "one");
    DEBUG = 1;
    RUNTASK3();
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "[111] >one<\nIXO Responds with 6 (6H)\nSent OK to 111\nAll GOOD!\n");
    SetUp();
    TERMINAL({});
    POST(0, {"111"}, "one");
    RUNTASK3();
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

TEST_F(Delivery, ProcoutHoldsTheStartOfTheTransactionInProgress)
{
    tapscript s;
    s.greeting = "";                    // each logon waits 6 seconds for the lines after ACK
    FAKE_TERMINAL(s);
    FAKE_ADVANCE_NS(NS_PER_SECOND - CLOCKNS() % NS_PER_SECOND);   // at the start of a second
    FAKE_SETTIME(1766400000);
    POST(0, {"111"}, "first");
    POST(1, {"222"}, "second");
    const int64_t start = CLOCKNS();
    std::vector<int64_t> atblocks, ages;
    int idlelooks = 0;
    int64_t idle = -1, idlestart = -1;
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind == fakeev::SEND && e.value == STX) {
            atblocks.push_back(LINES[0].procout);
            ages.push_back((LINES[0].procstart - start) / NS_PER_SECOND);
        }
        if (e.kind == fakeev::FLUSHRX && ANSWERED() && FAKE_LOGOFFS() == 1 && ++idlelooks == 3) {
            idle = LINES[0].procout;
            idlestart = LINES[0].procstart;
            STOPNOW();
        }
    });
    TASK3();
    // each transaction of the logon has its own start, on the calendar and the tick clock:
    // the second was taken after the 6 seconds of the first's logon
    EXPECT_EQ(atblocks, (std::vector<int64_t>{1766400000, 1766400006}));
    EXPECT_EQ(ages, (std::vector<int64_t>{0, 6}));
    // idle again after the logoff
    EXPECT_EQ(idle, 0);
    EXPECT_EQ(idlestart, 0);
}

TEST_F(Delivery, IdleDiscardsWhatTheTerminalSendsAsItComes)
{
    std::vector<int64_t> ticks;
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind != fakeev::FLUSHRX)
            return;
        ticks.push_back(e.tick);
        if (ticks.size() == 3) {            // idle, past the line's drop and raise
            FAKE_INPUT("ID=\x06\r", 100);   // the terminal chatters between transactions
            FAKE_INPUT("\x15", 250);
        }
        if (ticks.size() == 5)
            STOPNOW();
    });
    TASK3();
    // no look in between: the input is thrown away when it arrives, and only then
    ASSERT_EQ(ticks.size(), 5u);
    EXPECT_EQ(ticks[3] - ticks[2], 100);
    EXPECT_EQ(ticks[4] - ticks[2], 250);
    EXPECT_EQ(FAKE_PENDING(), 0) << "the chatter was discarded, not left for a logon";
    for (const fakeevent &e : FAKE_EVENTS())
        EXPECT_NE(e.kind, fakeev::RECEIVE);
}

TEST_F(Delivery, StartsByDroppingAndRaisingTheLine)
{
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind == fakeev::FLUSHRX && FAKE_EVENTS().size() > 9)
            STOPNOW();
    });
    TASK3();
    EXPECT_EQ(FAKE_LOG().substr(0, 40), "{RTS0}{DTR0}{FT}{FR}{RTS1}{DTR1}{FT}{FR}");
}

TEST_F(Delivery, TransactionTakenAsTheStopComesIsAnsweredAsNotSent)
{
    TERMINAL({});
    size_t sentatstop = 0;
    FAKE_ONEVENT([&](const fakeevent &e) {
        // idle: past the line's drop (4 events) and raise (5, with the output's restart)
        if (e.kind == fakeev::FLUSHRX && FAKE_EVENTS().size() > 9 && GATEWAYSTATE() == RUNNING) {
            SYSSTATUS = STOPPING;       // the stop request while idle is not noticed ...
            POST(5, {"111"}, "late");   // ... until a transaction is taken
            sentatstop = FAKE_SENT().size();
        }
    });
    TASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[5]), FAILED);
    EXPECT_STREQ(IXOREPLY[5].msg, "gateway shutting down, try again");
    EXPECT_EQ(IXOREPLY[5].pagestat[0], NOANSWER);
    EXPECT_EQ(FAKE_SENT().size(), sentatstop) << "nothing more goes to the terminal";
    EXPECT_EQ(CHECK_MAILBOX(LINES[0].mail), 0) << "the transaction was taken";
}

TEST_F(Delivery, StopDuringABatchLeavesTheNextTransactionAndLogsOffWhole)
{
    TERMINAL({});
    POST(0, {"111"}, "first");
    POST(1, {"222"}, "second");
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind == fakeev::RECEIVE && e.value == ACK && FAKE_BLOCKS().size() == 1)
            SYSSTATUS = STOPPING;       // while the first block's answer comes in
    });
    TASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD) << "the transaction in hand is finished";
    EXPECT_EQ(ISUSED(TRANSACT[1]), 1);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[1]), NOANSWER);
    EXPECT_EQ(PAGED(), std::vector<std::string>{"111"});
    const std::string log = FAKE_LOG();
    const std::string bye = "<CR><EOT><CR><CR><EOT><CR>{FR}";
    ASSERT_GE(log.size(), bye.size());
    EXPECT_EQ(log.substr(log.size() - bye.size()), bye) << "the batch ends with the logoff";
}

// TASK3 in a task of its own, for the end of a task: every wait returns at once from then on
void TASK3BODY()
{
    TASK3();
}

TEST_F(Delivery, EndedTaskStopsAtOnceWhenIdle)
{
    std::promise<void> seen;
    bool once = false;
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind == fakeev::FLUSHRX && FAKE_EVENTS().size() > 8 && !once) {
            once = true;                // idle: past the line's drop and raise
            seen.set_value();
        }
    });
    ASSERT_EQ(INSTALL_TASKER(), 0);
    tcb t;
    ASSERT_TRUE(CREATE_TASK(t, TASK3BODY, "TASK3"));
    START_TASK(t);
    seen.get_future().wait();
    KILL_TASK(t);                       // joins: it returns only once TASK3 has ended
    REMOVE_TASKER();
    SUCCEED();
}

TEST_F(Delivery, EndedTaskStopsAtOnceInTheMiddleOfALogon)
{
    // A terminal that never prompts keeps a logon going without end; ended, the task's
    // sends and receives fail at once, the client hears of it, and nothing half goes out
    tapscript s;
    s.prompts = {"Busy="};
    FAKE_TERMINAL(s);
    POST(6, {"111"}, "hello");
    std::promise<void> seen;
    bool once = false;
    FAKE_ONEVENT([&](const fakeevent &e) {
        if (e.kind == fakeev::SEND && COUNTOF(FAKE_SENT(), "\r") >= 20 && !once) {
            once = true;
            seen.set_value();
        }
    });
    ASSERT_EQ(INSTALL_TASKER(), 0);
    tcb t;
    ASSERT_TRUE(CREATE_TASK(t, TASK3BODY, "TASK3"));
    START_TASK(t);
    seen.get_future().wait();
    KILL_TASK(t);
    REMOVE_TASKER();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[6]), FAILED);
    EXPECT_STREQ(IXOREPLY[6].msg, "no response from terminal, try again");
    EXPECT_TRUE(FAKE_BLOCKS().empty());
}

} // namespace

namespace {

// Pagers of the directory: each gets the pages its profile makes of the message, each page
// a transaction of its own within the logon
class Profiles : public Delivery {
protected:
    void SetUp() override
    {
        Delivery::SetUp();
        COPYTEXT(CONFIG.directoryfile, "directory.toml");
    }
    void TearDown() override
    {
        CONFIG.directoryfile[0] = '\0';
        Delivery::TearDown();
    }
    static pageprofile PROFILE(uint16_t length, uint8_t kind, uint8_t longmode, uint8_t parts)
    {
        pageprofile p{};
        p.length = length;
        p.kind = kind;
        p.longmode = longmode;
        p.parts = parts;
        return p;
    }
    std::vector<std::string> TEXTS()
    {
        std::vector<std::string> texts;
        for (const fakeblock &b : FAKE_BLOCKS())
            texts.push_back(b.pager + ":" + b.message);
        return texts;
    }
};

TEST_F(Profiles, EachPagerGetsItsOwnPagesInOrder)
{
    TERMINAL({});
    FILL(3, {"111", "222", "333"}, "aaaa bbbb cccc dddd eeee ffff");
    TRANSACT[3].pagers[0].profile = PROFILE(20, PROF_ALPHA, PROF_SPLIT, 3);
    TRANSACT[3].pagers[1].profile = PROFILE(12, PROF_NUMERIC, PROF_CUT, 1);   // no digits
    COPYTEXT(TRANSACT[3].pagers[1].name, "nurse-desk");
    TRANSACT[3].pagers[2].profile = PROFILE(10, PROF_TONE, PROF_CUT, 1);
    POSTTRANSACTION(3);
    posted.push_back(3);
    RUNTASK3();
    EXPECT_EQ(TEXTS(), (std::vector<std::string>{"111:1/2 aaaa bbbb cccc", "111:2/2 dddd eeee ffff", "333:"}));
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), REFUSED);
    EXPECT_STREQ(IXOREPLY[3].msg, "nurse-desk ") << "the verdict names a pager by its name";
    EXPECT_EQ(IXOREPLY[3].pagestat[1], REFUSED);
    EXPECT_STREQ(IXOREPLY[3].pagewhy[1], NODIGITS) << "refused for that pager, without a try";
    EXPECT_EQ(IXOREPLY[3].pageparts[0], 2);
}

TEST_F(Profiles, APartThatFailsStopsTheLaterPartsAndIsNamed)
{
    TERMINAL({ACKED, NAKED, NAKED, NAKED, NAKED});
    FILL(3, {"111", "222"}, "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii");
    TRANSACT[3].eachrcpt = 1;
    TRANSACT[3].pagers[0].profile = PROFILE(20, PROF_ALPHA, PROF_SPLIT, 3);
    POSTTRANSACTION(3);
    posted.push_back(3);
    RUNTASK3();
    const std::vector<std::string> sent = TEXTS();
    ASSERT_EQ(sent.size(), 6u) << "part 1, part 2 four times, then the next pager";
    EXPECT_EQ(sent[1], "111:2/3 dddd eeee ffff");
    EXPECT_EQ(sent[5].substr(0, 4), "222:");
    EXPECT_EQ(IXOREPLY[3].pagestat[0], FAILED);
    EXPECT_EQ(IXOREPLY[3].pagepart[0], 2);
    char why[PAGEWHYLEN];
    PAGEWHY(why, IXOREPLY[3], 0);
    EXPECT_STREQ(why, "part 2 of 3: Rejected by Paging Terminal");
    EXPECT_EQ(IXOREPLY[3].pagestat[1], ALLGOOD) << "a reject stops no other recipient over LMTP";
}

TEST_F(Profiles, TheTerminalsOwnLimitIsJournalledWithTheLengthToSet)
{
    TERMINAL({"214 Message truncated to 80 characters\x06\r", "517 exceeds 60 character maximum\x1e\r"});
    FILL(3, {"111", "222"}, "Disk full on web-1");
    COPYTEXT(TRANSACT[3].pagers[0].name, "dr.smith");
    POSTTRANSACTION(3);
    posted.push_back(3);
    FAKE_CONSOLE_TAKE();
    RUNTASK3();
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_NE(journal.find("The terminal cut the page to dr.smith (111) as longer than its 80 characters"),
              std::string::npos) << journal;
    EXPECT_NE(journal.find("set length = 80 in the pager's profile"), std::string::npos) << journal;
    EXPECT_NE(journal.find("The terminal refused the page to 222 as longer than its 60 characters"), std::string::npos)
        << journal;
}

} // namespace
