// Whole passes of SNPPD over in-memory clients: the greeting, the hand-over to the delivery
// task and the three answers, the time limit around a DATA input and an answer, a busy
// session, stress, the stop. The rules every door keeps (one line per turn, the time limit,
// lost clients, every session taken, the debug lines) are in session_rules_test.cpp.
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

using Session = Snpp;

const char *const PAGE = "PAGE 1234567\r\nMESS Meet at noon\r\nSEND\r\n";
const char *const PAGEREPLIES = "250 OK\r\n250 OK\r\n";

TEST_F(Session, APageOnItsWholeRoad)
{
    int c = OPEN();
    EXPECT_EQ(snpp[0].status, CO);
    EXPECT_STREQ(snpp[0].peername, "192.0.2.33");
    EXPECT_EQ(TRANSACT[FIRST].session, FIRST);
    IXOREPLY[FIRST].status = ALLGOOD;    // the answer to an earlier page
    EXPECT_EQ(SEND(c, PAGE), PAGEREPLIES);
    // handed over: the reply's status cleared, the transaction in use and in the mailbox
    EXPECT_EQ(snpp[0].status, RC);
    EXPECT_EQ(IXOREPLY[FIRST].status, NOANSWER);
    EXPECT_EQ(TRANSACT[FIRST].used, 1);
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[FIRST]);
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_EQ(tp->session, FIRST);
    EXPECT_EQ(tp->totrcpts, 1);
    EXPECT_STREQ(tp->pagers[0].id, "1234567");
    EXPECT_STREQ(tp->message, "Meet at noon");
    // while it is delivered, nothing is read and the time limit does not apply
    FAKE_ADVANCE(3 * TIMEOUT_TICKS);
    EXPECT_EQ(SEND(c, "RESEt\r\n"), "");
    EXPECT_EQ(snpp[0].status, RC);
    VERDICT(FIRST, ALLGOOD, "");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 Page Sent\r\n");
    EXPECT_EQ(snpp[0].status, CO);
    EXPECT_EQ(TRANSACT[FIRST].totrcpts, 0);
    EXPECT_STREQ(TRANSACT[FIRST].message, "");
    EXPECT_EQ(IXOREPLY[FIRST].status, ALLGOOD);   // the next hand-over clears it
    // the line that waited is handled now, and a second page follows in the same connection
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 Reset OK\r\n");
    EXPECT_EQ(SEND(c, "PAGE 9999991\r\nDATA\r\nCall\r\nhome\r\n.\r\nSEND\r\n"),
              "250 OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n250 OK\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_STREQ(TRANSACT[FIRST].message, "Call home");
    VERDICT(FIRST, REFUSED, "9999991 ");
    EXPECT_EQ(SEND(c, "QUIT\r\n"), "550 Failed, 9999991 \r\n221 OK, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

// A DATA input ends at a line holding only ".", whatever line ends stand around it and
// whichever segments they come in: the lines after it are commands
TEST_F(Session, ADotBetweenAnyLineEndsEndsTheDataInput)
{
    for (const dotrow &r : DOTROWS("SEND\r\n")) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        EXPECT_EQ(SEND(c, "PAGE 1234567\r\nDATA\r\nhello"), "250 OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
        std::string replies;
        for (const std::string &seg : r.segments)
            replies += SEND(c, seg, 4);
        EXPECT_EQ(replies, "250 OK\r\n");
        transmsg *tp = TAKEN();
        ASSERT_EQ(tp, &TRANSACT[FIRST]);
        EXPECT_EQ(tp->totrcpts, 1);
        EXPECT_STREQ(tp->message, "hello");
        EXPECT_EQ(TAKEN(), nullptr);
    }
    // text lines ended by bare LFs, then "." CR LF: the input ends, and SEND and QUIT are
    // commands
    SetUp();
    int c = OPEN();
    EXPECT_EQ(SEND(c, "PAGE 1234567\r\nDATA\r\n"), "250 OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    EXPECT_EQ(SEND(c, "Meet at noon\nRoom 5\n.\r\nSEND\r\n"), "250 OK\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_STREQ(TRANSACT[FIRST].message, "Meet at noon Room 5");
    VERDICT(FIRST, ALLGOOD, "");
    EXPECT_EQ(SEND(c, "QUIT\r\n"), "250 Page Sent\r\n221 OK, Goodbye\r\n");
}

TEST_F(Session, Answers)
{
    struct row {
        const char *label;
        uint8_t status;
        const char *msg;
        const char *reply;
    };
    const row rows[] = {
        {"all pages delivered", ALLGOOD, "", "250 Page Sent\r\n"},
        {"rejected by the terminal", FAILED, "Rejected by Paging Terminal",
         "554 Failed, Rejected by Paging Terminal\r\n"},
        {"no logon", FAILED, "no response from terminal, try again",
         "554 Failed, no response from terminal, try again\r\n"},
        {"pager id refused", REFUSED, "9999991 ", "550 Failed, 9999991 \r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        EXPECT_EQ(SEND(c, PAGE), PAGEREPLIES);
        ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
        VERDICT(FIRST, r.status, r.msg);
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), r.reply);
        EXPECT_EQ(snpp[0].status, CO);
    }
}

// A page to several pagers is one transaction and one answer: "250 Page Sent" only when
// every pager was paged, else the ids not paged, each with whether it may be sent again.
// The journal has a line for each id, with the page text as the terminal got it.
TEST_F(Session, APageToSeveralPagers)
{
    struct row {
        const char *label;
        uint8_t status;
        const char *msg;
        std::vector<uint8_t> pagestat;
        std::vector<const char *> why;
        const char *reply;
    };
    const row rows[] = {
        {"all paged", ALLGOOD, "", {ALLGOOD, ALLGOOD, ALLGOOD}, {}, "250 Page Sent\r\n"},
        {"the second refused", REFUSED, "2222222 ", {ALLGOOD, REFUSED, ALLGOOD}, {}, "550 Failed, 2222222 \r\n"},
        {"the second rejected", FAILED, "Rejected by Paging Terminal", {ALLGOOD, FAILED, NOANSWER},
         {"", "Rejected by Paging Terminal"},
         "554 Failed, 2222222 3333333; 2222222: Rejected by Paging Terminal; not tried, may be sent again: "
         "3333333\r\n"},
        {"a refused id, then the line", FAILED, "Line Problem", {REFUSED, FAILED, NOANSWER}, {"", "Line Problem"},
         "554 Failed, 1111111 2222222 3333333; 2222222: Line Problem, may be sent again; not tried, may be sent "
         "again: 3333333; refused: 1111111\r\n"},
    };
    const std::string text(50, 'x');
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        CONFIG.logpagetext = true;
        int c = OPEN();
        EXPECT_EQ(SEND(c, "PAGE 1111111\r\nPAGE 2222222\r\nPAGE 3333333\r\nMESS " + text + "\r\nSEND\r\n", 6),
                  "250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n");
        ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
        EXPECT_EQ(TRANSACT[FIRST].totrcpts, 3);
        COPYTEXT(IXOREPLY[FIRST].msg, r.msg);
        memset(IXOREPLY[FIRST].pagestat, NOANSWER, sizeof IXOREPLY[FIRST].pagestat);
        for (size_t i = 0; i < r.pagestat.size(); i++)
            IXOREPLY[FIRST].pagestat[i] = r.pagestat[i];
        for (size_t i = 0; i < r.why.size(); i++)
            COPYTEXT(IXOREPLY[FIRST].pagewhy[i], r.why[i]);
        SETREPLY(IXOREPLY[FIRST], r.status);
        FAKE_CONSOLE_TAKE();
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), r.reply);
        EXPECT_EQ(snpp[0].status, CO);
        std::string journal = FAKE_CONSOLE_TAKE();
        const std::string sent = "\"" + std::string(42, 'x') + "...\"\n";
        EXPECT_NE(journal.find("SNPP 8 [192.0.2.33]: page 1111111 "), std::string::npos) << journal;
        EXPECT_NE(journal.find("SNPP 8 [192.0.2.33]: page 3333333 "), std::string::npos) << journal;
        size_t lines = 0;
        for (size_t at = journal.find(sent); at != std::string::npos; at = journal.find(sent, at + 1))
            lines++;
        EXPECT_EQ(lines, 3u) << journal;
        CONFIG.logpagetext = false;
    }
}

// A page to a group: the answer and the journal name its pagers by name (a bare id of the
// group by its id), the journal with the id beside the name
TEST_F(Session, APageToAGroupNamesItsPagers)
{
    struct row {
        const char *label;
        uint8_t status;
        const char *msg;                 // as the delivery task writes it
        std::vector<uint8_t> pagestat;   // dr.smith, 7654321, nurse-desk
        const char *reply;
        const char *journal;             // one of the journal's lines
    };
    const row rows[] = {
        {"all paged", ALLGOOD, "", {ALLGOOD, ALLGOOD, ALLGOOD}, "250 Page Sent\r\n",
         "SNPP 8 [192.0.2.33]: page dr.smith (1234567) accepted\n"},
        {"a member refused", REFUSED, "nurse-desk ", {ALLGOOD, ALLGOOD, REFUSED}, "550 Failed, nurse-desk \r\n",
         "SNPP 8 [192.0.2.33]: page nurse-desk (2345678) refused by the terminal\n"},
        {"a member rejected", FAILED, "Rejected by Paging Terminal", {ALLGOOD, FAILED, NOANSWER},
         "554 Failed, 7654321 nurse-desk; 7654321: Rejected by Paging Terminal; not tried, may be sent again: "
         "nurse-desk\r\n",
         "SNPP 8 [192.0.2.33]: page nurse-desk (2345678) not sent: not tried after the failure before it\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        DIRECTORYIN();
        int c = OPEN();
        EXPECT_EQ(SEND(c, "PAGE icu-oncall\r\nMESS Disk full\r\nSEND\r\n", 4), PAGEREPLIES);
        ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
        COPYTEXT(IXOREPLY[FIRST].msg, r.msg);
        memset(IXOREPLY[FIRST].pagestat, NOANSWER, sizeof IXOREPLY[FIRST].pagestat);
        for (size_t i = 0; i < r.pagestat.size(); i++) {
            IXOREPLY[FIRST].pagestat[i] = r.pagestat[i];
            COPYTEXT(IXOREPLY[FIRST].pagewhy[i], r.pagestat[i] == FAILED ? r.msg : "");
        }
        SETREPLY(IXOREPLY[FIRST], r.status);
        FAKE_CONSOLE_TAKE();
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), r.reply);
        const std::string journal = FAKE_CONSOLE_TAKE();
        EXPECT_NE(journal.find(r.journal), std::string::npos) << journal;
    }
}

TEST_F(Session, AnAnswerRestartsTheErrorAllowance)
{
    int c = OPEN();
    std::string unknown, refusals;
    for (int i = 0; i < 11; i++) {
        unknown += "PAG\r\n";
        refusals += "500 Command Unrecognized\r\n";
    }
    EXPECT_EQ(SEND(c, unknown + PAGE, 40), refusals + PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    VERDICT(FIRST, ALLGOOD, "");
    EXPECT_EQ(SEND(c, unknown, 40), "250 Page Sent\r\n" + refusals);
    EXPECT_EQ(snpp[0].status, CO);
    EXPECT_EQ(SAY(c, "PAG"), "421 Too Many Errors, Goodbye\r\n");
}

TEST_F(Session, ALongMessageIsNeverRunAndALongDataLineIsCut)
{
    // a MESS of 1500 characters is one line, too long to be run: no message, and its tail
    // (here a SEND) is dropped
    int c = OPEN();
    std::string tail = "SEND";
    std::string text = "MESS " + std::string(1500 - 5 - tail.size(), 'a') + tail;
    EXPECT_EQ(SEND(c, "PAGE 1234567\r\n" + text + "\r\nQUIT\r\n"), "250 OK\r\n500 Line too long\r\n221 OK, Goodbye\r\n");
    EXPECT_STREQ(TRANSACT[FIRST].message, "");
    EXPECT_EQ(TAKEN(), nullptr);
    // in a DATA input it is text, cut
    c = OPEN();
    EXPECT_EQ(SEND(c, "PAGE 1234567\r\nDATA\r\n" + std::string(1100, 'b') + "\r\n.\r\nSEND\r\n"),
              "250 OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n250 OK\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_EQ(TRANSACT[FIRST].message, std::string(46, 'b'));
}

TEST_F(Session, TheTimeLimitRunsOnDuringADataInput)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, "DATA\r\n", 1), "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    FAKE_ADVANCE(TIMEOUT_TICKS - 1);
    EXPECT_EQ(SEND(c, "still typing\r\n", 1), "");
    EXPECT_EQ(snpp[0].status, CO);
    FAKE_ADVANCE(1);
    EXPECT_EQ(SEND(c, "more\r\n", 1), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(snpp[0].status, IN);
}

TEST_F(Session, EachAnswerGivesAFreshTimeLimit)
{
    int c = OPEN();
    FAKE_ADVANCE(TIMEOUT_TICKS - 10);
    EXPECT_EQ(SEND(c, PAGE), PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    FAKE_ADVANCE(TIMEOUT_TICKS);          // a long delivery is not cut off
    VERDICT(FIRST, ALLGOOD, "");
    EXPECT_EQ(SEND(c, "", 1), "250 Page Sent\r\n");
    FAKE_ADVANCE(TIMEOUT_TICKS - 1);
    EXPECT_EQ(SEND(c, "HELP\r\n", 1).substr(0, 25), "214 SNPP Help, Session 8\r");
    FAKE_ADVANCE(1);
    EXPECT_EQ(SEND(c, "HELP\r\n", 1), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

TEST_F(Session, LinesSentDuringDeliveryWaitForTheAnswer)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, PAGE), PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_EQ(SEND(c, "PAGE 7654321\r\nQUIT\r\n", 5), "");
    VERDICT(FIRST, ALLGOOD, "");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 Page Sent\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 OK\r\n");
    EXPECT_STREQ(TRANSACT[FIRST].pagers[0].id, "7654321");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "221 OK, Goodbye\r\n");
}

TEST_F(Session, ServerDownWhileTheLastPageIsDelivered)
{
    SESSIONS(1);
    int first = OPEN();
    // the client is gone just after SEND: the page goes all the same, nobody waits for it
    EXPECT_EQ(SEND(first, "PAGE 1234567\r\nMESS hi\r\n", 3), PAGEREPLIES);
    EXPECT_EQ(SAY(first, "SEND"), "");
    ASSERT_EQ(snpp[0].status, SN);
    FAKE_RESETCONN(first);
    PASSES(1);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_EQ(snpp[0].status, CL);
    PASSES(2);
    EXPECT_EQ(snpp[0].status, WT);
    // a client that comes meanwhile is sent away, without its line being looked at
    int second = FAKE_CONNECT(PORT, CLIENTIP);
    FAKE_SEND(second, "HELP\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(second), "421 SERVER DOWN, Goodbye\r\n");
    EXPECT_EQ(snpp[0].status, CL);
    PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(second));
    // once the verdict has come, the session takes its transaction back and serves the next
    VERDICT(FIRST, ALLGOOD, "");
    int third = OPEN();
    EXPECT_EQ(SAY(third, "PAGE 7654321"), "250 OK\r\n");
}

TEST_F(Session, ClientLeavingDuringDeliveryIsNoticedAfterTheAnswer)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, PAGE), PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    FAKE_HANGUP(c);
    PASSES(3);
    EXPECT_EQ(snpp[0].status, RC);
    // the session takes the verdict and its transaction back in one step, so the next
    // client is served at once
    VERDICT(FIRST, FAILED, "Rejected by Paging Terminal");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "554 Failed, Rejected by Paging Terminal\r\n");
    EXPECT_EQ(ISUSED(TRANSACT[FIRST]), 0);
    EXPECT_EQ(snpp[0].status, CL);
    PASSES(2);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(snpp[0].status, WT);
    OPEN();
}

// A client takes its verdict, sends its next page at once and hangs up; the session posts
// that page and listens again. If the delivery task still cleared used after its verdict
// (one flag, two writers), the next client of the session would be greeted and its reset
// would wipe the page waiting in the mailbox. The front end owns used at that step: the
// next client is refused until the page has its verdict, and the page goes as sent.
TEST_F(Session, ThePageAfterAVerdictIsNotWipedByTheNextClient)
{
    struct row {
        const char *label;
        bool latewrite;         // the delivery task writes used = 0 after its verdict
        bool intact;            // the second page reaches the delivery task as sent
        const char *nextclient; // what the session's next client hears
    } rows[] = {
        {"one writer: the front end takes it back", false, true, "421 SERVER DOWN, Goodbye\r\n"},
        {"two writers: the delivery task clears it too", true, false,
         "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0] SNPP Server Ready\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        SESSIONS(1);
        int c = OPEN();
        EXPECT_EQ(SEND(c, "PAGE 1111111\r\nMESS one\r\nSEND\r\n", 4), PAGEREPLIES);
        ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
        VERDICT(FIRST, ALLGOOD, "");
        FAKE_SEND(c, "PAGE 2222222\r\nMESS two\r\nSEND\r\n");
        FAKE_HANGUP(c);
        PASSES(8);
        EXPECT_EQ(FAKE_REPLIES(c), "250 Page Sent\r\n250 OK\r\n250 OK\r\n");
        ASSERT_EQ(ISUSED(TRANSACT[FIRST]), 1) << "the second page is posted";
        ASSERT_EQ(snpp[0].status, WT);
        if (r.latewrite)
            SETUSED(TRANSACT[FIRST], 0);
        int next = FAKE_CONNECT(PORT, CLIENTIP);
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(next), r.nextclient);
        transmsg *tp = TAKEN();
        ASSERT_EQ(tp, &TRANSACT[FIRST]);
        EXPECT_EQ(tp->totrcpts == 1 && strcmp(tp->pagers[0].id, "2222222") == 0 && strcmp(tp->message, "two") == 0,
                  r.intact) << "pager " << tp->pagers[0].id << ", message " << tp->message;
        TearDown();
    }
}

// With every session taken and a client waiting, the sessions whose clients have finished
// no line for 10 seconds are cut; the others, and every session while nobody waits, keep
// the whole time limit
TEST_F(Session, UnderStressIdleClientsAreCutForAWaitingOne)
{
    int clients[MAXSNPP];
    for (int &c : clients)
        c = OPEN();
    FAKE_ADVANCE(200 * 37);
    PASSES(2);
    for (int k = 0; k < MAXSNPP; k++)
        EXPECT_EQ(FAKE_REPLIES(clients[k]), "") << "nobody waits: no cut before the time limit";
    // a client comes; one session's client is busy, the others have been silent 200 s
    int waiting = FAKE_CONNECT(PORT, 0xC0000222);
    EXPECT_EQ(SAY(clients[2], "PAGE 1234567"), "250 OK\r\n");
    PASSES(1);
    for (int k = 0; k < MAXSNPP; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(FAKE_REPLIES(clients[k]), k == 2 ? "" : "421 Timeout, Goodbye\r\n");
        EXPECT_EQ(FAKE_SERVERCLOSED(clients[k]), k != 2);
    }
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(waiting), GREETING);
    // the busy client is cut 10 s after its last line only while somebody waits again
    int more[MAXSNPP - 2];              // the five sessions the cut clients left
    for (int &c : more)
        c = OPEN(0xC0000223);
    for (int c : more)                  // heard from, but no progress: the 10 s cut is theirs
        EXPECT_EQ(SAY(c, "RESE"), "250 Reset OK\r\n");
    EXPECT_EQ(SAY(waiting, "RESE"), "250 Reset OK\r\n");
    int another = FAKE_CONNECT(PORT, 0xC0000224);
    FAKE_ADVANCE(9 * 37);
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(clients[2]), "") << "9 s after its last line";
    EXPECT_FALSE(FAKE_TAKEN(another));
    FAKE_ADVANCE(37);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(clients[2]), "421 Timeout, Goodbye\r\n");
    EXPECT_EQ(FAKE_REPLIES(waiting), "421 Timeout, Goodbye\r\n") << "no progress since its greeting";
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(another), GREETING);
}

// Under stress a client that has sent nothing at all since it connected is cut after 2 s,
// before those that said something, whose 10 s stand
TEST_F(Session, UnderStressSilentClientsAreCutFirst)
{
    int clients[MAXSNPP];
    for (int k = 0; k < MAXSNPP; k++) {
        clients[k] = OPEN(0xC0000230 + uint32_t(k));
        if (k % 2 == 0) {
            EXPECT_EQ(SAY(clients[k], "HELP").substr(0, 4), "214 ");
        }
    }
    for (int c : clients)
        FAKE_REPLIES(c);
    int waiting = FAKE_CONNECT(PORT, 0xC0000222);
    FAKE_ADVANCE(2 * 37 - 1);
    PASSES(2);
    for (int c : clients)
        EXPECT_EQ(FAKE_REPLIES(c), "") << "under 2 s";
    FAKE_ADVANCE(1);
    PASSES(1);
    for (int k = 0; k < MAXSNPP; k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(FAKE_REPLIES(clients[k]), k % 2 == 0 ? "" : "421 Timeout, Goodbye\r\n");
        EXPECT_EQ(FAKE_SERVERCLOSED(clients[k]), k % 2 != 0);
    }
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(waiting), GREETING);
    // nobody waits any more: the silent newcomer keeps its session
    FAKE_ADVANCE(60 * 37);
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(waiting), "");
}

TEST_F(Session, SessionsPerAddressAreCappedWhenSet)
{
    CONFIG.perpeer = 2;
    int a = OPEN(), b = OPEN();
    int third = FAKE_CONNECT(PORT, CLIENTIP);
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(third), "421 Too many connections from your address, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(third));
    OPEN(0xC0000299);                   // another address is served
    EXPECT_EQ(SAY(a, "QUIT"), "221 OK, Goodbye\r\n");
    PASSES(2);
    OPEN();                             // the first address has room again
    EXPECT_EQ(SAY(b, "HELP").substr(0, 4), "214 ");
    // without a cap, one address takes every session
    SetUp();
    for (int k = 0; k < MAXSNPP; k++)
        OPEN();
}

// While the gateway stops, no client is taken and no line read: a page in delivery is
// awaited and answered, a finished page not yet handed over is answered as not sent, every
// client hears that the gateway goes down, and the pass reports work until all are closed
TEST_F(Session, AStopAnswersEveryClientBeforeTheSessionsAreDone)
{
    int delivering = OPEN(), finished = OPEN(), talking = OPEN();
    EXPECT_EQ(SEND(delivering, PAGE, 4), PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    // the finished session paged before: that verdict's states are not the unsent page's
    EXPECT_EQ(SEND(finished, "PAGE 7654321\r\nMESS earlier\r\nSEND\r\n", 4), PAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST + 1]);
    VERDICT(FIRST + 1, ALLGOOD, "");
    EXPECT_EQ(SEND(finished, "", 2), "250 Page Sent\r\n");
    FAKE_CONSOLE_TAKE();
    EXPECT_EQ(SEND(finished, "PAGE 7654321\r\nMESS later\r\nSEND\r\n", 3), PAGEREPLIES);
    ASSERT_EQ(snpp[1].status, SN);
    FAKE_SEND(talking, "HELP\r\n");
    int waiting = FAKE_CONNECT(PORT, CLIENTIP);
    SYSSTATUS = STOPPING;
    EXPECT_EQ(SNPPSTOP(), 1) << "a verdict is still to come";
    EXPECT_EQ(FAKE_REPLIES(delivering), "");
    EXPECT_EQ(FAKE_REPLIES(finished), "554 Failed, gateway shutting down, try again\r\n"
                                      "421 SERVER DOWN, Goodbye\r\n");
    EXPECT_EQ(ISUSED(TRANSACT[FIRST + 1]), 0) << "never handed over";
    EXPECT_EQ(FAKE_REPLIES(talking), "421 SERVER DOWN, Goodbye\r\n") << "its HELP is not read";
    EXPECT_EQ(SNPPSTOP(), 1);
    VERDICT(FIRST, ALLGOOD, "");
    EXPECT_EQ(SNPPSTOP(), 0);
    EXPECT_EQ(FAKE_REPLIES(delivering), "250 Page Sent\r\n421 SERVER DOWN, Goodbye\r\n");
    for (int c : {delivering, finished, talking})
        EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_FALSE(FAKE_TAKEN(waiting));
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SNPP 9 [192.0.2.33]: page 7654321 not sent: gateway shutting down, try again\n"
                                   "SNPP 8 [192.0.2.33]: page 1234567 accepted\n");
}

} // namespace
