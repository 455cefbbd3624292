// SNPP's HOLDuntil with a spool (tests/unit/fake_spool.h stands in for it): RFC 1861's time
// forms read into the transaction's hold, with and without the difference from GMT, the
// refusals of what is no time, and a held page's sender told at once that it is queued.
// Without a spool HOLDuntil is refused (procsnpp_test.cpp).
#include <string>

#include "tests/unit/fake_spool.h"
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

class Hold : public Snpp {
protected:
    void SetUp() override
    {
        Snpp::SetUp();                   // TZ=UTC: the machine's local time is GMT
        FAKESPOOLON();
        FAKE_SETTIME(1798797600);       // 2027-01-01T10:00:00Z
    }
    void TearDown() override { FAKESPOOLOFF(); }
};

TEST_F(Hold, TheTimeFormsOfHoldUntil)
{
    constexpr int64_t NOON = 1798804800;  // 2027-01-01T12:00:00Z
    struct holdcase {
        const char *line;
        const char *reply;
        int64_t hold;                   // the transaction's holduntil after it
    } cases[] = {
        {"HOLDuntil 270101120000", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 20270101120000", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 270101060000 -0600", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 270101130000+1", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 270101173000 +530", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 270101000000 -12", "250 Delayed Messaging Selected\r\n", NOON},
        {"HOLD 270101095959", "250 Delayed Messaging Selected\r\n", 0},    // past: sent at once
        {"HOLD 991231235959", "250 Delayed Messaging Selected\r\n", 0},    // 1999
        {"HOLD 690101000000", "250 Delayed Messaging Selected\r\n", 3124224000},   // 2069
        {"HOLD 280229120000", "250 Delayed Messaging Selected\r\n", 1835438400},   // a leap year
        {"HOLD 270229120000", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 271301120000", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 270101240000", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 2701011200", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 270101120000 +1500", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 270101120000 0600", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD 270101120000 -06:00", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD tomorrow", "550 Error, Invalid Delivery Date/Time\r\n", 0},
        {"HOLD", "550 Error, Invalid Delivery Date/Time\r\n", 0},
    };
    for (const holdcase &hc : cases) {
        SCOPED_TRACE(hc.line);
        SetUp();
        int c = OPEN();
        std::string replies;
        LINE(c, hc.line, &replies);
        EXPECT_EQ(replies, hc.reply);
        EXPECT_EQ(TRANSACT[FIRST].holduntil, hc.hold);
    }
}

// A held page is stored and its sender hears at once that it is queued, with its tracking
// id, rather than waiting SNPP_WAIT_SECONDS for a verdict that comes later; RESEt drops it
TEST_F(Hold, AHeldPagesSenderHearsAtOnceThatItIsQueued)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, "PAGE 1234567\r\nHOLD 270101120000\r\nMESS at noon\r\nSEND\r\n"),
              "250 OK\r\n250 Delayed Messaging Selected\r\n250 OK\r\n");
    ASSERT_EQ(FAKEASKS[FIRST].kind, "store");
    EXPECT_EQ(TRANSACT[FIRST].holduntil, 1798804800);
    FAKESTOREANSWER(FIRST, STORE_DONE, "T0123456789abcdef0123");
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(c), "250 Message Queued as T0123456789abcdef0123\r\n");
    EXPECT_EQ(TRANSACT[FIRST].holduntil, 0) << "the next page is not held";

    std::string replies;
    LINE(c, "HOLD 270101120000", &replies);
    EXPECT_EQ(TRANSACT[FIRST].holduntil, 1798804800);
    LINE(c, "RESEt", &replies);
    EXPECT_EQ(TRANSACT[FIRST].holduntil, 0);
}

} // namespace
