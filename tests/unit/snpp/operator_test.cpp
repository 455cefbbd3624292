// The operator's commands: the access code check of STAT and EXIT, the statistics lines,
// and EXIT stopping the gateway after its answer, with no further turn for later sessions.
#include "platform/kernel.h"
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

using Operator = Snpp;

const std::string TOOMANY = "421 Too Many Errors, Goodbye\r\n";
const std::string ENDSTAT = "250 OK - End Statistics\r\n";

// ENDSWITH - whether text ends with tail
bool ENDSWITH(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// MAINLINE - the test thread as the kernel's main line, for the time of one test
struct MAINLINE {
    MAINLINE()
    {
        EXPECT_EQ(INSTALL_TASKER(), 0);
        (void)T_DELAY(1);               // a wake-up an earlier test left is taken here
    }
    ~MAINLINE() { REMOVE_TASKER(); }
};

TEST_F(Operator, AccessCode)
{
    struct row {
        const char *label;
        const char *code;
        std::string line;
        bool reports;
    };
    const std::string long79(79, 'k');
    const row rows[] = {
        {"the code in lower case", "AbC", "STAT abc", true},
        {"the code in upper case", "AbC", "STAT ABC", true},
        {"the command word in lower case", "AbC", "stat aBc", true},
        {"further characters after the code", "AbC", "STAT ABCdef", true},
        {"further words after the code", "AbC", "STAT abc and more", true},
        {"a longer command word", "AbC", "STATISTICS abc", true},
        {"a tab and blanks before the code", "AbC", "STAT \t abc", true},
        {"a wrong code", "AbC", "STAT xyz", false},
        {"a wrong last character", "AbC", "STAT abd", false},
        {"a code cut short", "AbC", "STAT ab", false},
        {"no argument", "AbC", "STAT", false},
        {"blanks only", "AbC", "STAT   ", false},
        {"the code run into the command word", "AbC", "STATabc", false},
        {"no code set, no argument", "", "STAT", false},
        {"no code set, any argument", "", "STAT abc", false},
        {"a code of one character", "7", "STAT 7", true},
        {"a code of one character, wrong", "7", "STAT 8", false},
        {"a code of 79 characters", long79.c_str(), "STAT " + long79, true},
        {"a code of 79 characters, one short", long79.c_str(), "STAT " + long79.substr(1), false},
        {"a code of 79 characters, the last wrong", long79.c_str(), "STAT " + long79.substr(1) + "x", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.accesscode, r.code);
        int c = OPEN();
        snpp[0].errors = 3;
        std::string replies;
        int16_t next = LINE(c, r.line, &replies);
        if (r.reports) {
            EXPECT_EQ(next, CO);
            EXPECT_EQ(replies.rfind("214 Time: ", 0), 0u) << replies;
            EXPECT_TRUE(ENDSWITH(replies, ENDSTAT)) << replies;
        } else {
            EXPECT_EQ(next, CL);
            EXPECT_EQ(replies, TOOMANY);
        }
        EXPECT_EQ(snpp[0].errors, 3);   // a refused code is not an unrecognised line
    }
}

TEST_F(Operator, Statistics)
{
    COPYTEXT(CONFIG.accesscode, "AbC");
    UPSINCE = 739057748;                // Wed Jun 02 21:49:08 1993 UTC
    FAKE_SETTIME(1767225605);           // Thu Jan 01 00:00:05 2026 UTC
    GOODSMTP = 3;
    BADSMTP = 1;
    SMTPADMR = 0;
    GOODSNPP = 4294967301;              // past 32 bits
    BADSNPP = 2;
    SNPPADMR = 5;
    int c = OPEN();
    const std::string head =
        "214 Time: Thu Jan 01 00:00:05 2026, Up Since Wed Jun 02 21:49:08 1993\r\n"
        "214 SMTP Good:3, Bad:1, Rej:0\r\n"
        "214 SNPP Good:4294967301, Bad:2, Rej:5\r\n";
    std::string replies;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    EXPECT_EQ(replies, head + "214 IXO Idle\r\n" + ENDSTAT);
    // a terminal transaction that began 42 seconds ago
    PROCOUT = 1767225605 - 42;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    EXPECT_EQ(replies, head + "214 IXO Active 42 Seconds\r\n" + ENDSTAT);
}

TEST_F(Operator, ExitStopsTheGatewayAfterItsAnswer)
{
    MAINLINE mainline;
    COPYTEXT(CONFIG.accesscode, "AbC");
    int first = OPEN();                 // session 8
    int operatr = OPEN();               // session 9
    int later = FAKE_CONNECT(PORT, CLIENTIP);
    FAKE_SEND(first, "HELP\r\n");
    FAKE_SEND(operatr, "EXIT abc\r\n");
    EXPECT_EQ(SNPPD(), -1);
    EXPECT_TRUE(ENDSWITH(FAKE_REPLIES(first), "250 OK\r\n"));   // session 8 had its turn
    EXPECT_EQ(FAKE_REPLIES(operatr), "221 OK, Goodbye\r\n");
    EXPECT_EQ(SYSSTATUS.load(), STOPPING);
    EXPECT_EQ(T_DELAY(1), WAIT_WOKEN);  // the main line is woken to shut the gateway down
    // session 9 ends its turn in CL; session 10 gets no turn, so the waiting client is not taken
    EXPECT_EQ(snpp[1].status, CL);
    EXPECT_FALSE(FAKE_TAKEN(later));
    EXPECT_EQ(snpp[2].status, WT);
}

TEST_F(Operator, ExitRefused)
{
    struct row {
        const char *label;
        const char *code;
        const char *line;
    };
    const row rows[] = {
        {"a wrong code", "AbC", "EXIT abd"},
        {"no argument", "AbC", "EXIT"},
        {"no code set", "", "EXIT abc"},
    };
    MAINLINE mainline;
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.accesscode, r.code);
        int c = OPEN();
        FAKE_SEND(c, std::string(r.line) + "\r\n");
        EXPECT_EQ(SNPPD(), 0);
        EXPECT_EQ(FAKE_REPLIES(c), TOOMANY);
        EXPECT_EQ(snpp[0].status, CL);
        EXPECT_EQ(SYSSTATUS.load(), RUNNING);
        EXPECT_EQ(T_DELAY(1), WAIT_TIMEOUT);
        PASSES(1);
        EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    }
}

} // namespace
