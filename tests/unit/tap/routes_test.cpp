// Routes and failover without a spool, on two lines (north, then south) and the scripted
// terminal: a pager whose line fails it in a way a retry may cure goes on to the next line of
// its route, in that line's mailbox and not yet answered; one with no further line is
// answered as a single line answers it; the terminal's own verdicts stay where they fell;
// and a line that is down is passed over when a transaction is posted.
#include "tests/unit/tap/tap_fixture.h"

namespace {

const std::string ACKED = "\x06\r", NAKED = "\x15\r", REFUSEDRS = "\x1e\r", EOTED = "\x04\r";
constexpr int NORTH = 0, SOUTH = 1;
constexpr int64_t NOW = 1700000000;

class Routes : public TapTest {
protected:
    transmsg stop{};                    // what a stop request posts to the line's mailbox

    void SetUp() override
    {
        TapTest::SetUp();
        FAKE_SETTIME(NOW);
        COPYTEXT(CONFIG.lines[NORTH].name, "north");
        LINEDEFAULTS(CONFIG.lines[SOUTH], "south");
        CONFIG.nlines = 2;
        CONFIG.sections = true;         // the journal names the lines
        LINESINIT();
        LINES[SOUTH].siop = LINES[NORTH].siop;   // one scripted terminal behind both
        CREATE_MAILBOX(LINES[SOUTH].mail, "south");
        (void)FAKE_CONSOLE_TAKE();
    }

    void TearDown() override
    {
        CURLINE = &LINES[NORTH];
        DELETE_MAILBOX(LINES[SOUTH].mail);
        TapTest::TearDown();
        CONFIGINIT("TONEWIRE.CFG");     // one line again, for the tests after these
    }

    // ROUTE - pager i of session k's transaction routed over lines, in order
    static void ROUTE(int k, int i, std::initializer_list<int> lines)
    {
        pageprofile &p = TRANSACT[k].pagers[i].profile;
        p.nroute = 0;
        for (int l : lines)
            p.route[p.nroute++] = uint8_t(l);
    }

    // RUNLINE - line's delivery task until done() holds while it is idle (or its time runs
    // out); then the gateway stops, and runs again for the next line's run
    void RUNLINE(int line, std::function<bool()> done)
    {
        CURLINE = &LINES[line];
        SYSSTATUS = RUNNING;
        const int64_t limit = FAKE_TICKS() + RUNLIMIT;
        bool stopped = false;
        FAKE_ONEVENT([&](const fakeevent &e) {
            if (stopped || GATEWAYSTATE() != RUNNING)
                return;
            if ((e.kind == fakeev::FLUSHRX && done()) || FAKE_TICKS() > limit) {
                stopped = true;
                SYSSTATUS = STOPPING;
                stop = transmsg{};
                stop.session = MAXSESSIONS - 1;   // answered as not sent; no test uses it
                SEND_MAIL(CURLINE->mail, &stop);
            }
        });
        TASK3();
        FAKE_ONEVENT(nullptr);
        CURLINE = &LINES[NORTH];
        ASSERT_LE(FAKE_TICKS(), limit) << "the task ran past its limit";
    }

    // WAITING - the transaction waiting in line's mailbox (nullptr: none), left there
    static transmsg *WAITING(int line)
    {
        mailbox &b = LINES[line].mail;
        std::lock_guard<std::mutex> g(b.lock);
        return static_cast<transmsg *>(b.head);
    }

    static std::vector<std::string> PAGED()
    {
        std::vector<std::string> ids;
        for (const fakeblock &b : FAKE_BLOCKS())
            ids.push_back(b.pager);
        return ids;
    }

    static std::vector<uint8_t> OUTCOMES(int k, int n)
    {
        return std::vector<uint8_t>(IXOREPLY[k].pagestat, IXOREPLY[k].pagestat + n);
    }
};

// A failed logon on north: each pager with a further line goes on to it, the transaction in
// south's mailbox and no answer yet; south pages it, and the one answer says what became of
// every pager (the one that had nowhere else to go was not sent)
TEST_F(Routes, AFailedLogonSendsThePagersOnToTheirNextLine)
{
    tapscript s;
    s.silentcrs = 7;                    // north's logon goes unanswered; then it answers
    FAKE_TERMINAL(s);
    FILL(3, {"111", "222", "333"}, "hello");
    ROUTE(3, 0, {NORTH, SOUTH});
    ROUTE(3, 1, {NORTH});               // nowhere else to go
    ROUTE(3, 2, {NORTH, SOUTH});
    POSTTRANSACTION(3);
    RUNLINE(NORTH, [] { return WAITING(SOUTH) != nullptr; });
    ASSERT_EQ(WAITING(SOUTH), &TRANSACT[3]) << "forwarded to south, not answered";
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), NOANSWER);
    EXPECT_TRUE(PAGED().empty());
    const pagerref *p = TRANSACT[3].pagers;
    EXPECT_EQ((std::vector<int>{p[0].line, p[0].hop, p[0].done}), (std::vector<int>{SOUTH, 1, 0}));
    EXPECT_EQ((std::vector<int>{p[1].line, p[1].hop, p[1].done}), (std::vector<int>{NORTH, 0, 1}));
    EXPECT_GT(LINES[NORTH].downuntil, TIMENOW() + 20) << "north is down for its first back-off, 30 s";
    EXPECT_LE(LINES[NORTH].downuntil, TIMENOW() + 30);
    EXPECT_EQ(LINES[NORTH].failedlogons, 1);
    EXPECT_EQ(UNSENTSMTP[UNSENT_NOLOGON], 1) << "only the pager that went nowhere else";
    const std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_EQ(COUNTOF(journal, "line north: page 111 goes on to line south: no response from terminal, try again"),
              1) << journal;
    EXPECT_EQ(COUNTOF(journal, "line north: page 333 goes on to line south"), 1) << journal;
    EXPECT_EQ(COUNTOF(journal, "line north: Logon failed: "), 1) << journal;

    RUNLINE(SOUTH, [this] { return REPLYSTATUS(IXOREPLY[3]) != NOANSWER; });
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "333"}));
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), FAILED);
    EXPECT_STREQ(IXOREPLY[3].msg, "no response from terminal, try again");
    EXPECT_EQ(OUTCOMES(3, 3), (std::vector<uint8_t>{ALLGOOD, NOANSWER, ALLGOOD}));
    EXPECT_EQ(LINES[SOUTH].sent, 2);
    EXPECT_EQ(LINES[NORTH].sent, 0);
    EXPECT_EQ(GOODSMTP, 2);
}

// Where the pagers of a failed logon have no further line, the client hears at once, as with
// one line: no route, or a route that ends at north
TEST_F(Routes, AFailedLogonWithNoFurtherLineIsAnsweredAtOnce)
{
    struct row {
        const char *label;
        std::vector<int> route;
        bool southdown;
    } rows[] = {{"no route: the first line", {}, false},
                {"a route of north alone", {NORTH}, false},
                {"a route that ends at north (south is down)", {SOUTH, NORTH}, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        tapscript s;
        s.silentcrs = -1;
        FAKE_TERMINAL(s);
        FILL(9, {"111"}, "hello");
        pageprofile &p = TRANSACT[9].pagers[0].profile;
        for (int l : r.route)
            p.route[p.nroute++] = uint8_t(l);
        LINES[SOUTH].downuntil = r.southdown ? NOW + 30 : 0;
        POSTTRANSACTION(9);
        ASSERT_EQ(WAITING(NORTH), &TRANSACT[9]);
        RUNLINE(NORTH, [] { return REPLYSTATUS(IXOREPLY[9]) != NOANSWER; });
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[9]), FAILED);
        EXPECT_STREQ(IXOREPLY[9].msg, "no response from terminal, try again");
        EXPECT_EQ(WAITING(SOUTH), nullptr);
        EXPECT_EQ(UNSENTSNPP[UNSENT_NOLOGON], 1);
        TearDown();
    }
}

// A page that fails on north: a failure a retry may cure sends it, and the pagers not yet
// tried after it, on to south; the terminal's own verdicts (a refusal, a reject) are the
// pagers' and go nowhere else
TEST_F(Routes, WhatFailsOverAndWhatDoesNot)
{
    struct row {
        const char *label;
        std::vector<std::string> north;     // north's answers to the blocks in turn
        bool forwarded;
        std::vector<std::string> paged;     // the blocks, on north and then on south
        uint8_t status;
        const char *msg;
        std::vector<uint8_t> outcomes;
    } rows[] = {
        {"no answer: both go on", {""}, true, {"111", "111", "222"}, ALLGOOD, "", {ALLGOOD, ALLGOOD}},
        {"EOT to the second: it goes on", {ACKED, EOTED}, true, {"111", "222", "222"}, ALLGOOD, "",
         {ALLGOOD, ALLGOOD}},
        {"a refusal is the pager's verdict", {REFUSEDRS, ACKED}, false, {"111", "222"}, REFUSED, "111 ",
         {REFUSED, ALLGOOD}},
        {"a reject is the pager's verdict", {NAKED, NAKED, NAKED, NAKED}, false, {"111", "111", "111", "111"}, FAILED,
         "Rejected by Paging Terminal", {FAILED, NOANSWER}},
        {"all accepted on north", {ACKED, ACKED}, false, {"111", "222"}, ALLGOOD, "", {ALLGOOD, ALLGOOD}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        tapscript s;
        s.answers = r.north;
        s.answers.insert(s.answers.end(), 8, ACKED);
        FAKE_TERMINAL(s);
        FILL(3, {"111", "222"}, "hello");
        ROUTE(3, 0, {NORTH, SOUTH});
        ROUTE(3, 1, {NORTH, SOUTH});
        POSTTRANSACTION(3);
        RUNLINE(NORTH, [] { return WAITING(SOUTH) != nullptr || REPLYSTATUS(IXOREPLY[3]) != NOANSWER; });
        ASSERT_EQ(WAITING(SOUTH) != nullptr, r.forwarded);
        EXPECT_EQ(LINES[NORTH].downuntil != 0, r.forwarded) << "north is down only for a failure of the line";
        if (r.forwarded) {
            EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), NOANSWER) << "not north's to answer";
            RUNLINE(SOUTH, [] { return REPLYSTATUS(IXOREPLY[3]) != NOANSWER; });
        }
        EXPECT_EQ(PAGED(), r.paged);
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), r.status);
        EXPECT_STREQ(IXOREPLY[3].msg, r.msg);
        EXPECT_EQ(OUTCOMES(3, 2), r.outcomes);
        TearDown();
    }
}

// A transaction posted to north before north went down is not tried on it: its pagers with
// a further line go on at once, those without are still tried here (with one line it is so)
TEST_F(Routes, WhatWaitsOnALineThatGoesDownIsPassedOnWithoutATry)
{
    tapscript s;
    s.answers = {""};                   // the first block unanswered: north goes down
    FAKE_TERMINAL(s);
    FILL(3, {"111"}, "first");
    ROUTE(3, 0, {NORTH, SOUTH});
    POSTTRANSACTION(3);
    FILL(9, {"222", "333"}, "second");
    ROUTE(9, 0, {NORTH, SOUTH});
    ROUTE(9, 1, {NORTH});               // nowhere else to go
    POSTTRANSACTION(9);
    RUNLINE(NORTH, [] { return WAITING(SOUTH) != nullptr && REPLYSTATUS(IXOREPLY[9]) == NOANSWER &&
                               TRANSACT[9].pagers[1].done; });
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "333"})) << "222 is not tried on north once it is down";
    EXPECT_EQ(COUNTOF(FAKE_CONSOLE_TAKE(), "line north: page 222 goes on to line south: the line is down"), 1);
    RUNLINE(SOUTH, [] { return REPLYSTATUS(IXOREPLY[3]) != NOANSWER && REPLYSTATUS(IXOREPLY[9]) != NOANSWER; });
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "333", "111", "222"}));
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[9]), ALLGOOD);
}

// POSTTRANSACTION puts each pager on the first line of its route that is not down; the
// transaction goes to its first pager's line. A line whose pause is over takes its pagers
// again; a route whose every line is down ends on its last.
TEST_F(Routes, ADownLineIsPassedOverWhenATransactionIsPosted)
{
    struct row {
        const char *label;
        int64_t northdown, southdown;       // downuntil, from NOW
        std::vector<int> route;
        int mailbox, line, hop;
    } rows[] = {
        {"north up", 0, 0, {NORTH, SOUTH}, NORTH, NORTH, 0},
        {"north down", 30, 0, {NORTH, SOUTH}, SOUTH, SOUTH, 1},
        {"north's pause over", -1, 0, {NORTH, SOUTH}, NORTH, NORTH, 0},
        {"north down, no further line: tried anyway", 30, 0, {NORTH}, NORTH, NORTH, 0},
        {"north down, no route: the first line anyway", 30, 0, {}, NORTH, NORTH, 0},
        {"both down: the last of the route", 30, 60, {NORTH, SOUTH}, SOUTH, SOUTH, 1},
        {"south down, south first", 0, 30, {SOUTH, NORTH}, NORTH, NORTH, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        LINES[NORTH].downuntil = r.northdown != 0 ? NOW + r.northdown : 0;
        LINES[SOUTH].downuntil = r.southdown != 0 ? NOW + r.southdown : 0;
        FILL(3, {"111"}, "hello");
        pageprofile &p = TRANSACT[3].pagers[0].profile;
        for (int l : r.route)
            p.route[p.nroute++] = uint8_t(l);
        POSTTRANSACTION(3);
        EXPECT_EQ(WAITING(r.mailbox), &TRANSACT[3]);
        EXPECT_EQ(WAITING(1 - r.mailbox), nullptr);
        EXPECT_EQ(TRANSACT[3].pagers[0].line, r.line);
        EXPECT_EQ(TRANSACT[3].pagers[0].hop, r.hop);
        TearDown();
    }
}

// A transaction whose pagers stand on two lines (north is down for the first): each line
// pages its own, in turn, and the client has one answer once both are done
TEST_F(Routes, PagersOnTwoLinesArePagedOnEachAndAnsweredOnce)
{
    FAKE_TERMINAL(tapscript{});
    LINES[NORTH].downuntil = NOW + 30;
    FILL(3, {"111", "222"}, "hello");
    ROUTE(3, 0, {NORTH, SOUTH});        // north down: south
    ROUTE(3, 1, {NORTH});               // north anyway
    POSTTRANSACTION(3);
    ASSERT_EQ(WAITING(SOUTH), &TRANSACT[3]);
    RUNLINE(SOUTH, [] { return WAITING(NORTH) != nullptr; });
    EXPECT_EQ(PAGED(), std::vector<std::string>{"111"});
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), NOANSWER) << "222 is still to come";
    RUNLINE(NORTH, [] { return REPLYSTATUS(IXOREPLY[3]) != NOANSWER; });
    EXPECT_EQ(PAGED(), (std::vector<std::string>{"111", "222"}));
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), ALLGOOD);
    EXPECT_EQ(LINES[NORTH].downuntil, 0) << "a page north took brings it up again";
    EXPECT_EQ(COUNTOF(FAKE_CONSOLE_TAKE(), "line north: up again"), 1);
}

// The gateway stops as north takes a transaction south has paged part of: the client hears
// it was not all sent, and the page south had accepted keeps its verdict (told "not sent",
// its sender would page it twice)
TEST_F(Routes, AStopAsALineTakesAPassedOnTransactionKeepsTheVerdictsBeforeIt)
{
    FAKE_TERMINAL(tapscript{});
    LINES[NORTH].downuntil = NOW + 30;
    FILL(3, {"111", "222"}, "hello");
    ROUTE(3, 0, {NORTH, SOUTH});
    ROUTE(3, 1, {NORTH});
    POSTTRANSACTION(3);
    RUNLINE(SOUTH, [] { return WAITING(NORTH) != nullptr; });
    ASSERT_EQ(PAGED(), std::vector<std::string>{"111"});
    // north's line is lowered and raised, then its idle line flushes as the mail comes: the
    // stop falls there, with the transaction already in the mailbox
    int flushes = 0;
    RUNLINE(NORTH, [&flushes] { return ++flushes == 3; });
    EXPECT_EQ(PAGED(), std::vector<std::string>{"111"}) << "nothing goes to north after the stop";
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), FAILED);
    EXPECT_STREQ(IXOREPLY[3].msg, "gateway shutting down, try again");
    EXPECT_EQ(OUTCOMES(3, 2), (std::vector<uint8_t>{ALLGOOD, NOANSWER}));
}

} // namespace
