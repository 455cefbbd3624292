// The lockout of clients that guess a secret: an address locked for its hour, a budget over
// all addresses, and a full table that fails closed instead of giving up a locked address
#include <gtest/gtest.h>

#include <string>

#include "access/lockout.h"
#include "platform/clock.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"

namespace {

constexpr int64_t MINUTE = 60 * 37;     // ticks
constexpr int64_t HOURNS = 3600 * NS_PER_SECOND;
constexpr uint32_t A = 0xC0000201, B = 0xC0000202;

class Lockout : public ::testing::Test {
protected:
    lockout l;
    void SetUp() override { FAKE_CONSOLE_TAKE(); }
    void TRIES(uint32_t ip, int n)
    {
        for (int i = 0; i < n; i++)
            LOCKFAILED(l, ip);
    }
};

TEST_F(Lockout, AnAddressIsLockedForItsHour)
{
    LOCKINIT(l, "the code", "STAT", 3, 1000, HOURNS);
    TRIES(A, 2);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    FAKE_ADVANCE(30 * MINUTE);
    TRIES(A, 1);                        // the third within the hour of the first
    bool first = false;
    EXPECT_EQ(LOCKCHECK(l, A, &first), LOCKADDRESS);
    EXPECT_TRUE(first) << "the lock's first refusal";
    EXPECT_EQ(LOCKCHECK(l, A, &first), LOCKADDRESS);
    EXPECT_FALSE(first);
    EXPECT_EQ(LOCKCHECK(l, B, &first), LOCKOPEN);
    EXPECT_FALSE(first);
    FAKE_ADVANCE(30 * MINUTE - 1);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKADDRESS) << "a tick before the hour is over";
    FAKE_ADVANCE(1);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    TRIES(A, 2);                        // a fresh hour counts afresh
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    TRIES(A, 1);
    EXPECT_EQ(LOCKCHECK(l, A, &first), LOCKADDRESS);
    EXPECT_TRUE(first) << "a new lock's first refusal";
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

// However many addresses come after it, a locked address stays locked its hour: while the
// table is full, a new address counts as locked (said once), and an entry frees only when
// its own hour is over
TEST_F(Lockout, AFullTableFailsClosed)
{
    LOCKINIT(l, "the code", "STAT", 3, 1000, HOURNS, 4);
    TRIES(A, 3);
    for (uint32_t ip = 1; ip <= 3; ip++) {
        FAKE_ADVANCE(MINUTE);
        EXPECT_EQ(LOCKCHECK(l, ip), LOCKOPEN);
        TRIES(ip, 1);
    }
    FAKE_ADVANCE(MINUTE);
    for (uint32_t ip = 100; ip < 200; ip++) {   // eviction pressure: each one tries
        EXPECT_EQ(LOCKCHECK(l, ip), LOCKFULL) << ip;
        TRIES(ip, 1);
    }
    EXPECT_EQ(LOCKCHECK(l, A), LOCKADDRESS);
    EXPECT_EQ(LOCKCHECK(l, 2), LOCKOPEN) << "an address in the table tries on";
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Lockout: 4 addresses have tries of the code within their hour: STAT are put "
                                   "off for every other address (try again later) until one of those hours is "
                                   "over\n");
    // the hour of A's first try is over: A is free, and its entry takes a new address
    FAKE_ADVANCE(60 * MINUTE - 4 * MINUTE);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    EXPECT_EQ(LOCKCHECK(l, 100), LOCKOPEN);
    TRIES(100, 1);
    EXPECT_EQ(LOCKCHECK(l, 101), LOCKFULL);
    EXPECT_NE(FAKE_CONSOLE_TAKE(), "") << "full again: said again";
}

// Past the budget of wrong tries from all addresses together, every address is put off for
// the rest of the budget's hour, journalled once
TEST_F(Lockout, ABudgetOverAllAddresses)
{
    LOCKINIT(l, "the code", "STAT", 3, 5, HOURNS);
    for (uint32_t ip = 1; ip <= 4; ip++) {
        TRIES(ip, 1);
        FAKE_ADVANCE(MINUTE);
    }
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    TRIES(5, 1);                        // the fifth, 4 minutes after the first
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Lockout: 5 wrong tries of the code within the hour from all addresses "
                                   "together: STAT are put off for every address not locked (try again later) for "
                                   "the next 56 minutes\n");
    for (uint32_t ip : {A, B, 1u, 5u})
        EXPECT_EQ(LOCKCHECK(l, ip), LOCKEVERYONE) << ip;
    FAKE_ADVANCE(56 * MINUTE - 1);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKEVERYONE);
    FAKE_ADVANCE(1);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    TRIES(A, 4);                        // the next hour has a budget of its own
    EXPECT_EQ(LOCKCHECK(l, B), LOCKOPEN);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

// A try counts from its asking: tries checked at the same time cannot pass the budget or an
// address's allowance, a right one is given back and leaves no entry, and an address that
// locked itself is refused as wrong while the others are put off
TEST_F(Lockout, TriesCountFromTheirAsking)
{
    LOCKINIT(l, "a password", "logins", 3, 5, HOURNS);
    for (uint32_t ip = 1; ip <= 5; ip++) {
        ASSERT_EQ(LOCKCHECK(l, ip), LOCKOPEN) << ip;
        ASSERT_TRUE(LOCKASKED(l, ip));
    }
    EXPECT_EQ(LOCKCHECK(l, 6), LOCKEVERYONE) << "five asked, none answered: the budget of 5 is held";
    LOCKANSWERED(l, 1, false);          // right: given back
    LOCKANSWERED(l, 2, false);
    EXPECT_EQ(LOCKCHECK(l, 6), LOCKOPEN);
    for (uint32_t ip = 3; ip <= 5; ip++)
        LOCKANSWERED(l, ip, true);
    EXPECT_EQ(LOCKCHECK(l, 6), LOCKOPEN) << "3 wrong of 5";
    TRIES(A, 2);
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("5 wrong tries"), std::string::npos);
    EXPECT_EQ(LOCKCHECK(l, 6), LOCKEVERYONE);
    // an address's tries in flight: the one past its allowance waits for their answers
    LOCKINIT(l, "a password", "logins", 3, 100, HOURNS, 4);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(LOCKCHECK(l, A), LOCKOPEN);
        ASSERT_TRUE(LOCKASKED(l, A));
    }
    EXPECT_EQ(LOCKCHECK(l, A), LOCKBUSY);
    LOCKANSWERED(l, A, false);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    LOCKANSWERED(l, A, true);
    LOCKANSWERED(l, A, true);
    TRIES(A, 1);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKADDRESS);
    // right tries from many addresses keep no entry: the table stays free for them
    for (uint32_t ip = 10; ip < 30; ip++) {
        ASSERT_EQ(LOCKCHECK(l, ip), LOCKOPEN) << ip;
        ASSERT_TRUE(LOCKASKED(l, ip));
        LOCKANSWERED(l, ip, false);
    }
    // the budget spent by others: a locked address is still refused as wrong
    LOCKINIT(l, "a password", "logins", 3, 5, HOURNS);
    TRIES(A, 3);
    TRIES(B, 2);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKADDRESS);
    EXPECT_EQ(LOCKCHECK(l, B), LOCKEVERYONE);
}

} // namespace
