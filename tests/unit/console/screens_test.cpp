// The status screen and the help text as the operator sees them, line for line
#include "tests/unit/console/console_fixture.h"

#include <functional>
#include <sstream>
#include <vector>

namespace {

using StatusScreen = Console;

// LINES - the text cut at its line ends
std::vector<std::string> LINES(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST_F(StatusScreen, EveryLineInOrderWithTheDefaultCounts)
{
    smtp[0].status = CO;
    smtp[3].status = SN;
    smtp[7].status = RC;
    snpp[0].status = IN;
    snpp[6].status = CL;
    GOODSMTP = 40000;   // past what 16 bits hold
    BADSMTP = 2;
    SMTPADMR = 3;
    GOODSNPP = 4;
    BADSNPP = 5;
    SNPPADMR = 6;
    STATUSSCRN();
    EXPECT_EQ(TAKE(),
              "\n"
              "SMTP/SNPP Internet Paging Gateway [V2.12]\n" +
                  std::string(NOTICE) + "\n"
                  "GATEWAY STATUS at Sat Jun 12 21:49:08 1993  UP since Fri Jun 11 07:05:00 1993\n"
                  "Session Status (E=SMTP, P=SNPP):\n"
                  "  E  E  E  E  E  E  E  E  P  P  P  P  P  P  P\n"
                  "  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14\n"
                  " CO WT WT SN WT WT WT RC IN WT WT WT WT WT CL\n"
                  "SMTP (E) Pages:  40000 Good, 2 Bad, 3 Admin Reject\n"
                  "SNPP (P) Pages:  4 Good, 5 Bad, 6 Admin Reject\n"
                  "IXO Interface Idle\n"
                  "Memory left = N\n"
                  "Ready!\n"
                  "\n");
}

TEST_F(StatusScreen, OnlySessionsInServiceAreShown)
{
    struct row {
        const char *label;
        int nsmtp, nsnpp;
        const char *kinds, *numbers, *states;
    };
    const row rows[] = {
        {"five SMTP records", 5, 7,
         "  E  E  E  E  E  P  P  P  P  P  P  P",
         "  0  1  2  3  4  5  6  7  8  9 10 11",
         " WT WT WT WT RC CO WT WT WT WT WT CL"},
        {"no SMTP record", 0, 7,
         "  P  P  P  P  P  P  P",
         "  0  1  2  3  4  5  6",
         " CO WT WT WT WT WT CL"},
        {"no SNPP record", 8, 0,
         "  E  E  E  E  E  E  E  E",
         "  0  1  2  3  4  5  6  7",
         " WT WT WT WT RC WT WT WT"},
        {"three and two", 3, 2,
         "  E  E  E  P  P",
         "  0  1  2  3  4",
         " WT WT WT CO WT"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SESSIONS(r.nsmtp, r.nsnpp);
        for (auto &s : smtp)
            s.status = WT;
        for (auto &s : snpp)
            s.status = WT;
        smtp[4].status = RC;   // the last SMTP column when there are five
        snpp[0].status = CO;   // the first SNPP column, wherever it falls
        snpp[6].status = CL;
        STATUSSCRN();
        std::vector<std::string> lines = LINES(TAKE());
        ASSERT_GE(lines.size(), 8u);
        EXPECT_EQ(lines[4], "Session Status (E=SMTP, P=SNPP):");
        EXPECT_EQ(lines[5], r.kinds);
        EXPECT_EQ(lines[6], r.numbers);
        EXPECT_EQ(lines[7], r.states);
        EXPECT_EQ(lines[8], "SMTP (E) Pages:  0 Good, 0 Bad, 0 Admin Reject");
    }
}

TEST_F(StatusScreen, TheWebDoorsSessionsAndPagesWhileItIsInService)
{
    SESSIONS(3, 2, 4);
    for (int i = 0; i < 4; i++)
        WEBRECORDS()[i].status = WT;
    WEBRECORDS()[1].status = SN;
    GOODHTTP = 7;
    BADHTTP = 8;
    HTTPADMR = 9;
    STATUSSCRN();
    std::vector<std::string> lines = LINES(TAKE());
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines[4], "Session Status (E=SMTP, P=SNPP, W=HTTP):");
    EXPECT_EQ(lines[5], "  E  E  E  P  P  W  W  W  W");
    EXPECT_EQ(lines[6], "  0  1  2  3  4  5  6  7  8");
    EXPECT_EQ(lines[7], " WT WT WT WT WT WT SN WT WT");
    EXPECT_EQ(lines[8], "SMTP (E) Pages:  0 Good, 0 Bad, 0 Admin Reject");
    EXPECT_EQ(lines[9], "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject");
    EXPECT_EQ(lines[10], "HTTP (W) Pages:  7 Good, 8 Bad, 9 Admin Reject");
}

TEST_F(StatusScreen, TheLinesAfterTheCounters)
{
    struct row {
        const char *label;
        std::function<void()> setup;
        bool testmode;
        const char *tail;   // from the SNPP counters to the end
    };
    const row rows[] = {
        {"idle link", [] {}, false,
         "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
         "IXO Interface Idle\n"
         "Memory left = N\n"
         "Ready!\n\n"},
        {"link active for 90 seconds", [] { ::LINES[0].procout = T0 - 90; }, false,
         "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
         "IXO Interface active for 90 seconds\n"
         "Memory left = N\n"
         "Ready!\n\n"},
        {"debug on", [] { DEBUG = 1; }, false,
         "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
         "IXO Interface Idle\n"
         "Memory left = N\n"
         "Debug mode ON\n"
         "Ready!\n\n"},
        {"test-mode build", [] {}, true,
         "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
         "TESTMODE active - All Transactions Simulated\n"
         "IXO Interface Idle\n"
         "Memory left = N\n"
         "Ready!\n\n"},
        {"all of them", [] { ::LINES[0].procout = T0 - 90; DEBUG = 1; }, true,
         "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
         "TESTMODE active - All Transactions Simulated\n"
         "IXO Interface active for 90 seconds\n"
         "Memory left = N\n"
         "Debug mode ON\n"
         "Ready!\n\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        ::LINES[0].procout = 0;
        DEBUG = 0;
        r.setup();
        CONSTATUS(r.testmode);
        std::string text = TAKE();
        size_t at = text.find("SNPP (P) Pages:");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at), r.tail);
    }
}

TEST_F(StatusScreen, TheGatewayProperHasNoTestModeLine)
{
    STATUSSCRN();
    EXPECT_EQ(TAKE(), IDLESCREEN);
}

TEST_F(StatusScreen, ATimePast2038)
{
    FAKE_SETTIME(4103654400);   // Fri Jan 15 00:00:00 2100
    UPSINCE = 4103654400 - 86400;
    ::LINES[0].procout = 4103654400 - 90;
    STATUSSCRN();
    std::string text = TAKE();
    EXPECT_NE(text.find("GATEWAY STATUS at Fri Jan 15 00:00:00 2100  UP since Thu Jan 14 00:00:00 2100\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("IXO Interface active for 90 seconds\n"), std::string::npos) << text;
}

TEST_F(StatusScreen, HelpText)
{
    HELPINFO();
    EXPECT_EQ(TAKE(), HELPTEXT);
}

} // namespace
