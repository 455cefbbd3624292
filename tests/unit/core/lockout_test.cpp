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
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Lockout: 4 addresses have wrong tries of the code within their hour: STAT "
                                   "are refused to every other address until one of those hours is over\n");
    // the hour of A's first try is over: A is free, and its entry takes a new address
    FAKE_ADVANCE(60 * MINUTE - 4 * MINUTE);
    EXPECT_EQ(LOCKCHECK(l, A), LOCKOPEN);
    EXPECT_EQ(LOCKCHECK(l, 100), LOCKOPEN);
    TRIES(100, 1);
    EXPECT_EQ(LOCKCHECK(l, 101), LOCKFULL);
    EXPECT_NE(FAKE_CONSOLE_TAKE(), "") << "full again: said again";
}

// Past the budget of wrong tries from all addresses together, every address is refused for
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
                                   "together: STAT are refused to every address for the next 56 minutes\n");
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

} // namespace
