// The simulated terminal of tonewire-sim and its delivery task: the verdict by the first six
// characters of the pager id, the console lines, batching whenever mail waits, no line
// raising and no logon, and the logoff sequence that still goes out.
#include "tests/unit/tap/tap_fixture.h"

namespace {

using Simulated = TapTest;

TEST_F(Simulated, PageFunctionTable)
{
    struct simcase {
        const char *label;
        const char *pager;
        int16_t result;
        const char *response;           // "untouched": the caller's text stays
        const char *console;
    } cases[] = {
        {"999999 refused", "999999", IXO_REFUSED, "Illegal Pager or Message", "IXO BADPIN 999999:hi\n"},
        {"seven characters beginning 999999", "9999991", IXO_REFUSED, "Illegal Pager or Message", "IXO BADPIN 9999991:hi\n"},
        {"five nines accepted", "99999", IXO_ACCEPTED, "untouched", "IXO GOOD 99999:hi\n"},
        {"888888 rejected", "888888", IXO_FAILED, "Rejected by Paging Terminal", "IXO BAD (REJECT) 888888:hi\n"},
        {"8888881 rejected", "8888881", IXO_FAILED, "Rejected by Paging Terminal", "IXO BAD (REJECT) 8888881:hi\n"},
        {"ordinary id", "1234567", IXO_ACCEPTED, "untouched", "IXO GOOD 1234567:hi\n"},
        {"empty id", "", IXO_ACCEPTED, "untouched", "IXO GOOD :hi\n"},
    };
    for (const simcase &c : cases) {
        SCOPED_TRACE(c.label);
        char response[LINEBUF] = "untouched";
        EXPECT_EQ(IXOSEND(c.pager, "hi", response), c.result);
        EXPECT_STREQ(response, c.response);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), c.console) << "printed with DEBUG off";
    }
    EXPECT_EQ(FAKE_SENT(), "") << "nothing of a page goes on the line";
}

TEST_F(Simulated, ConsoleShowsClientBytesOutsidePrintableAsciiAsBlanks)
{
    char response[LINEBUF];
    EXPECT_EQ(IXOSEND("12\x1b", "a\x07" "b\xff", response), IXO_ACCEPTED);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO GOOD 12 :a b \n");
}

TEST_F(Simulated, RefusedIdThenOrdinaryId)
{
    POST(8, {"999999", "1234"}, "hello");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[8]), REFUSED);
    EXPECT_STREQ(IXOREPLY[8].msg, "999999 ");
    EXPECT_EQ(IXOREPLY[8].pagestat[0], REFUSED);
    EXPECT_EQ(IXOREPLY[8].pagestat[1], ALLGOOD);
    EXPECT_EQ(SNPPADMR, 1);
    EXPECT_EQ(GOODSNPP, 1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO BADPIN 999999:hello\nIXO GOOD 1234:hello\n");
}

TEST_F(Simulated, RejectedIdEndsTheTransaction)
{
    POST(0, {"888888", "1234", "999999"}, "hello");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), FAILED);
    EXPECT_STREQ(IXOREPLY[0].msg, "Rejected by Paging Terminal");
    EXPECT_EQ(BADSMTP, 1);
    EXPECT_EQ(GOODSMTP + SMTPADMR, 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO BAD (REJECT) 888888:hello\n") << "later recipients not paged";
}

TEST_F(Simulated, DebugAddsTheDeliveryLines)
{
    POST(0, {"1234", "999999"}, "a message of more than forty-five characters!!");
    DEBUG = 1;
    RUNTASK3();
    const std::string cut = "a message of more than forty-five characte...";   // 42 and ...
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "[1234] >" + cut + "<\nIXO GOOD 1234:" + cut + "\nSent OK to 1234\n"
                                   "[999999] >" + cut + "<\nIXO BADPIN 999999:" + cut + "\nBad PIN: 999999\n"
                                   "PINs Failed: 999999 \n");
}

TEST_F(Simulated, NoLineRaisingNoLogonAndOneLogoffPerBatch)
{
    // Two transactions posted at once go one after the other, without a logoff between
    // them, and DSR is not looked at
    FAKE_DSR(false);
    POST(0, {"1111"}, "one");
    POST(9, {"2222"}, "two");
    RUNTASK3();
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[0]), ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[9]), ALLGOOD);
    EXPECT_EQ(FAKE_SENT(), "\r\x04\r\r\x04\r") << "the logoff sequence, once, after the second";
    for (const fakeevent &e : FAKE_EVENTS()) {
        EXPECT_NE(e.kind, fakeev::RTS);
        EXPECT_NE(e.kind, fakeev::DTR);
        EXPECT_NE(e.kind, fakeev::STATUS);
    }
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO GOOD 1111:one\nIXO GOOD 2222:two\n");
}

TEST_F(Simulated, EachIdleGapEndsWithALogoff)
{
    POST(0, {"1111"}, "one");
    bool second = false;
    RUNTASK3([&](const fakeevent &e) {
        if (!second && e.kind == fakeev::FLUSHRX && REPLYSTATUS(IXOREPLY[0]) != NOANSWER && FAKE_SENT().size() == 6) {
            second = true;              // posted once the first batch is over
            POST(1, {"2222"}, "two");
        }
    });
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[1]), ALLGOOD);
    EXPECT_EQ(FAKE_SENT(), "\r\x04\r\r\x04\r\r\x04\r\r\x04\r");
}

} // namespace
