// The delivery task through a dial-up modem on the fake serial port: the call dialled for a
// transaction and hung up after its batch, the modem's refusals as failed logons, and a
// call whose carrier goes in the middle of a batch.
#include "tests/unit/tap/tap_fixture.h"

namespace {

class Modem : public TapTest {
protected:
    void SetUp() override
    {
        TapTest::SetUp();
        COPYTEXT(CONFIG.lines[0].modemdial, "5551234");
    }

    // AFTERSTART - the port's record from the first raising of the line on
    static std::string AFTERSTART()
    {
        const std::string log = FAKE_LOG();
        return log.substr(log.find("{RTS1}"));
    }
};

const std::string LOGON = "{FR}<CR><ESC>PG1<CR>{FR}";
const std::string PAGE111 = "{FR}<STX>111<CR>hello<CR><ETX>2<6<CR>{FR}";
const std::string BYE = "<CR><EOT><CR><CR><EOT><CR>{FR}";

TEST_F(Modem, PageThroughADialledCall)
{
    struct callcase {
        const char *label;
        std::string initanswer;
        bool lines, dtrhangs;
        std::string hangup;             // after the logoff: how the call ends
    } cases[] = {
        {"no modem lines: the escape and ATH", "\r\nOK\r\n", false, true, "{RTS0}{DTR0}{FT}{FR}+++{FR}ATH<CR>{FR}"},
        {"an echoing modem", "ATZ\r\r\nOK\r\n", false, true, "{RTS0}{DTR0}{FT}{FR}+++{FR}ATH<CR>{FR}"},
        {"DTR ends the call", "\r\nOK\r\n", true, true, "{RTS0}{DTR0}{FT}{FR}{FR}"},
        {"a modem that ignores DTR", "\r\nOK\r\n", true, false, "{RTS0}{DTR0}{FT}{FR}+++{FR}ATH<CR>{FR}"},
    };
    for (const callcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        modemscript m;
        m.initanswer = c.initanswer;
        m.lines = c.lines;
        m.dtrhangs = c.dtrhangs;
        FAKE_MODEM(m);
        FAKE_TERMINAL(tapscript{});
        POST(0, {"111"}, "hello");
        bool upwhilepaging = false;
        RUNTASK3([&](const fakeevent &e) {
            if (e.kind == fakeev::SEND && e.value == STX)
                upwhilepaging = LINES[0].up;
        });
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
        // the line is raised only for the call: dialled, logged on, paged, logged off, hung up
        EXPECT_EQ(FAKE_LOG().substr(0, 20), "{RTS0}{DTR0}{FT}{FR}");
        EXPECT_EQ(AFTERSTART(), "{RTS1}{DTR1}{FT}{FR}{FR}ATZ<CR>{FR}ATDT5551234<CR>" + LOGON + PAGE111 + BYE + c.hangup);
        EXPECT_EQ(FAKE_DIALLED(), std::vector<std::string>{"5551234"});
        EXPECT_EQ(FAKE_CALLS(), 1);
        EXPECT_EQ(FAKE_HANGUPS(), 1);
        EXPECT_TRUE(upwhilepaging);
        EXPECT_FALSE(LINES[0].up) << "no call, no line";
        TearDown();
    }
}

TEST_F(Modem, ModemLeftInAnOldCallIsEscapedBeforeTheDial)
{
    // the gateway stopped during a call on a line where DTR does not end it: its MODEM_INIT
    // goes down the old call unanswered, so the modem is escaped, hung up, and set up again
    modemscript m;
    m.incall = true;
    FAKE_MODEM(m);
    FAKE_TERMINAL(tapscript{});
    POST(0, {"111"}, "hello");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
    const std::string log = AFTERSTART();
    EXPECT_EQ(log.substr(0, log.find("ATDT")), "{RTS1}{DTR1}{FT}{FR}{FR}ATZ<CR>+++{FR}ATH<CR>{FR}ATZ<CR>{FR}");
    EXPECT_EQ(FAKE_HANGUPS(), 2) << "the old call, then this one";
    EXPECT_EQ(FAKE_CALLS(), 1);
}

TEST_F(Modem, RefusalsAreFailedLogonsNamingTheModemsWord)
{
    struct refusal {
        const char *label;
        std::string initanswer;
        std::string dial;               // the answer to ATDT
        const char *fault;
        bool dialled;
    } cases[] = {
        {"BUSY", "\r\nOK\r\n", "\r\nBUSY\r\n", "the modem answered BUSY", true},
        {"NO CARRIER", "\r\nOK\r\n", "\r\nNO CARRIER\r\n", "the modem answered NO CARRIER", true},
        {"NO DIALTONE", "\r\nOK\r\n", "\r\nNO DIALTONE\r\n", "the modem answered NO DIALTONE", true},
        {"NO ANSWER", "\r\nOK\r\n", "\r\nNO ANSWER\r\n", "the modem answered NO ANSWER", true},
        {"ERROR to the dial", "\r\nOK\r\n", "\r\nERROR\r\n", "the modem answered ERROR", true},
        {"silence to the dial", "\r\nOK\r\n", "", "no CONNECT from the modem within 60 s", true},
        {"ERROR to MODEM_INIT", "\r\nERROR\r\n", "", "the modem answered MODEM_INIT with ERROR", false},
        {"silence to MODEM_INIT", "", "", "no OK from the modem to MODEM_INIT within 5 s", false},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        modemscript m;
        m.initanswer = c.initanswer;
        m.dials = {c.dial};
        FAKE_MODEM(m);
        FAKE_TERMINAL(tapscript{});
        POST(9, {"111"}, "hello");
        RUNTASK3();
        // the client hears the retryable failure, the operator the modem's word
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[9]), FAILED);
        EXPECT_STREQ(IXOREPLY[9].msg, "no response from terminal, try again");
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), std::string("Logon failed: ") + c.fault + "\n");
        EXPECT_EQ(LINES[0].failedlogons, 1);
        EXPECT_EQ(FAKE_DIALLED().size(), c.dialled ? 1u : 0u);
        const std::string log = AFTERSTART();
        EXPECT_EQ(log.find("<ESC>"), std::string::npos) << "no logon without a call";
        EXPECT_EQ(log.find("<EOT>"), std::string::npos) << "no logoff without a call";
        EXPECT_EQ(FAKE_CALLS(), 0);
        EXPECT_FALSE(LINES[0].up);
        // the line is dropped; nothing is raised again until the next transaction
        EXPECT_EQ(COUNTOF(log, "{RTS1}"), 1);
        EXPECT_NE(log.rfind("{RTS0}{DTR0}"), std::string::npos);
        TearDown();
    }
}

TEST_F(Modem, SilenceToTheDialEndsAtTheTimeLimitAndStopsTheDialling)
{
    CONFIG.lines[0].modemtimeout = 30;
    modemscript m;
    m.dials = {""};
    FAKE_MODEM(m);
    POST(9, {"111"}, "hello");
    int64_t dialled = -1, ended = -1;
    RUNTASK3([&](const fakeevent &e) {
        const std::string dial = "ATDT5551234\r", sent = FAKE_SENT();
        if (e.kind == fakeev::SEND && dialled < 0 && sent.size() >= dial.size() &&
            sent.compare(sent.size() - dial.size(), dial.size(), dial) == 0)
            dialled = e.tick;
        if (e.kind == fakeev::DTR && e.value == 0 && dialled >= 0 && ended < 0)
            ended = e.tick;
    });
    EXPECT_NEAR(ended - dialled, 30 * 37, 1);
    EXPECT_NE(AFTERSTART().find("ATDT5551234<CR><CR>"), std::string::npos) << "a CR ends the dialling";
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Logon failed: no CONNECT from the modem within 30 s\n");
}

TEST_F(Modem, BusyThenAGoodCall)
{
    modemscript m;
    m.dials = {"\r\nBUSY\r\n", "\r\nCONNECT 2400\r\n"};
    FAKE_MODEM(m);
    FAKE_TERMINAL(tapscript{});
    POST(9, {"111"}, "first");
    bool second = false;
    RUNTASK3([&](const fakeevent &e) {
        if (!second && e.kind == fakeev::DTR && e.value == 0 && REPLYSTATUS(IXOREPLY[9]) != NOANSWER) {
            second = true;              // the next page, while the line is down again
            POST(10, {"222"}, "second");
        }
    });
    EXPECT_STREQ(IXOREPLY[9].msg, "no response from terminal, try again");
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[10]), ALLGOOD);
    EXPECT_EQ(FAKE_DIALLED(), (std::vector<std::string>{"5551234", "5551234"}));
    EXPECT_EQ(FAKE_CALLS(), 1);
    std::vector<fakeblock> blocks = FAKE_BLOCKS();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].pager, "222");
    EXPECT_TRUE(blocks[0].ok && blocks[0].loggedon);
}

TEST_F(Modem, CarrierLostInABatch)
{
    // three transactions queued; the carrier goes as the second block starts: the first is
    // delivered, the second fails at once (no 20 s wait for an answer that cannot come), and
    // the third goes in the next call. No block is sent twice, none is lost unanswered.
    modemscript m;
    m.dropafter = 1;
    FAKE_MODEM(m);
    FAKE_TERMINAL(tapscript{});
    POST(0, {"111"}, "one");
    POST(1, {"222"}, "two");
    POST(2, {"333"}, "three");
    int64_t sentsecond = -1, failedsecond = -1;
    RUNTASK3([&](const fakeevent &e) {
        if (e.kind == fakeev::SEND && e.value == STX && FAKE_BLOCKS().size() == 1 && sentsecond < 0)
            sentsecond = e.tick;
        if (failedsecond < 0 && REPLYSTATUS(IXOREPLY[1]) != NOANSWER)
            failedsecond = e.tick;
    });
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[1]), FAILED);
    EXPECT_STREQ(IXOREPLY[1].msg, "Message Failed, Please Retry");
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[2]), ALLGOOD);
    EXPECT_LT(failedsecond - sentsecond, 37);
    std::vector<std::string> heard;
    for (const fakeblock &b : FAKE_BLOCKS())
        heard.push_back(b.pager);
    EXPECT_EQ(heard, (std::vector<std::string>{"111", "333"}));
    EXPECT_EQ(FAKE_CALLS(), 2);
    EXPECT_EQ(FAKE_HANGUPS(), 1) << "the lost call needs no hang-up of its own";
    EXPECT_EQ(GOODSMTP, 2);
    EXPECT_EQ(BADSMTP, 1);
    // the lost call gets no logoff and no escape: the next thing on the line is the dial
    const std::string log = FAKE_LOG();
    const size_t lost = log.find("two<CR>");
    const size_t next = log.find("ATZ", lost);
    ASSERT_NE(next, std::string::npos);
    EXPECT_EQ(log.substr(lost, next - lost).find("<EOT>"), std::string::npos);
    EXPECT_EQ(log.substr(lost, next - lost).find("+++"), std::string::npos);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Call to the terminal lost: the modem says NO CARRIER\n"
                                   "Call to the terminal up again: CONNECT 9600\n");
}

} // namespace
