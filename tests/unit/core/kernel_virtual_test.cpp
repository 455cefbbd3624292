// Tickers, the mailbox and the lock on the fake clock
#include <gtest/gtest.h>

#include "core/shared_state.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "tests/fakes/fake_clock.h"

namespace {

TEST(Ticker, CountsDownAndStaysAtZero)
{
    ticker t;
    CREATE_TICKER(t, 0);
    EXPECT_EQ(GET_TICKER(t), 0u);
    SET_TICKER(t, TIMEOUT_TICKS);
    EXPECT_EQ(GET_TICKER(t), 11100u);
    FAKE_ADVANCE(100);
    EXPECT_EQ(GET_TICKER(t), 11000u);
    FAKE_ADVANCE(10999);
    EXPECT_EQ(GET_TICKER(t), 1u);
    FAKE_ADVANCE(1);
    EXPECT_EQ(GET_TICKER(t), 0u);
    FAKE_ADVANCE(50);
    EXPECT_EQ(GET_TICKER(t), 0u);
    DELETE_TICKER(t);
}

TEST(Ticker, NextDeadlineIsTheSoonestRunningOne)
{
    ticker a, b, c;
    CREATE_TICKER(a, 0);
    CREATE_TICKER(b, 0);
    CREATE_TICKER(c, 0);
    EXPECT_EQ(TICKER_NEXT(), NO_DEADLINE);
    SET_TICKER(a, 500);
    int64_t whena = CLOCKNS() + TICKNS(500);
    SET_TICKER(b, 20);
    EXPECT_EQ(TICKER_NEXT(), CLOCKNS() + TICKNS(20));
    FAKE_ADVANCE(21);
    EXPECT_EQ(TICKER_NEXT(), whena);
    DELETE_TICKER(a);
    DELETE_TICKER(b);
    DELETE_TICKER(c);
    EXPECT_EQ(TICKER_NEXT(), NO_DEADLINE);
}

TEST(Mailbox, DeliversTheRecordsThemselvesInOrderOfPosting)
{
    mailbox box;
    CREATE_MAILBOX(box, "Transactions");
    EXPECT_EQ(CHECK_MAILBOX(box), 0);
    transmsg a{}, b{}, c{};
    SEND_MAIL(box, &a);
    SEND_MAIL(box, &b);
    SEND_MAIL(box, &c);
    EXPECT_NE(CHECK_MAILBOX(box), 0);
    EXPECT_EQ(WAIT_MAIL(box, 2), &a);
    EXPECT_EQ(WAIT_MAIL(box, 2), &b);
    SEND_MAIL(box, &a);
    EXPECT_EQ(WAIT_MAIL(box, 2), &c);
    EXPECT_EQ(WAIT_MAIL(box, 2), &a);
    EXPECT_EQ(CHECK_MAILBOX(box), 0);
    DELETE_MAILBOX(box);
}

TEST(Mailbox, EmptyWaitEndsAtItsTimeLimit)
{
    mailbox box;
    CREATE_MAILBOX(box, "Transactions");
    int64_t before = FAKE_TICKS();
    EXPECT_EQ(WAIT_MAIL(box, 2), nullptr);
    EXPECT_EQ(FAKE_TICKS() - before, 2);
    DELETE_MAILBOX(box);
}

TEST(Mailbox, DeleteDropsWhatIsQueued)
{
    mailbox box;
    CREATE_MAILBOX(box, "Transactions");
    transmsg a{};
    SEND_MAIL(box, &a);
    DELETE_MAILBOX(box);
    CREATE_MAILBOX(box, "Transactions");
    EXPECT_EQ(CHECK_MAILBOX(box), 0);
}

TEST(Delay, SleepsItsTicks)
{
    int64_t before = FAKE_TICKS();
    EXPECT_EQ(T_DELAY(40), WAIT_TIMEOUT);
    EXPECT_EQ(FAKE_TICKS() - before, 40);
}

TEST(Handover, PostingOrderAndReply)
{
    CREATE_MAILBOX(LINES[0].mail, "Transactions");
    IXOREPLY[3].status = FAILED;
    POSTTRANSACTION(3);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), NOANSWER);
    EXPECT_EQ(ISUSED(TRANSACT[3]), 1);
    EXPECT_EQ(WAIT_MAIL(LINES[0].mail, 1), &TRANSACT[3]);
    SETREPLY(IXOREPLY[3], ALLGOOD);
    EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), ALLGOOD);
    DELETE_MAILBOX(LINES[0].mail);
}

TEST(GatewayState, OnlyMovesForward)
{
    SYSSTATUS = STARTING;
    RUNGATEWAY();
    EXPECT_EQ(GATEWAYSTATE(), RUNNING);
    STOPGATEWAY();
    RUNGATEWAY();
    EXPECT_EQ(GATEWAYSTATE(), STOPPING);
    SYSSTATUS = STARTING;
}

} // namespace
