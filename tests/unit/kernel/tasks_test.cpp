// Tasks on real threads and the real clock: wake-ups, nudges and the cooperative end of a
// task. Every wait here ends by an event the test causes; no test depends on how long
// anything takes.
#include <gtest/gtest.h>

#include <atomic>

#include "core/shared_state.h"
#include "platform/kernel.h"

namespace {

std::atomic<int> RESULT{0};
mailbox BOX;
transmsg REC;

void SLEEPER()
{
    RESULT = T_DELAY(0) == WAIT_WOKEN ? 1 : -1;
}

void MAILWAITER()
{
    RESULT = WAIT_MAIL(BOX, 0) == &REC ? 1 : -1;
}

void ENDLESS()
{
    // waits without limit until the task is ended; then every wait returns at once
    while (!TASK_ENDING())
        (void)T_DELAY(0);
    RESULT = T_DELAY(1000) == WAIT_WOKEN ? 1 : -1;
}

class Tasks : public ::testing::Test {
protected:
    tcb t;
    void SetUp() override
    {
        ASSERT_EQ(INSTALL_TASKER(), 0);
        RESULT = 0;
        CREATE_MAILBOX(BOX, "test");
    }
    void TearDown() override
    {
        KILL_TASK(t);
        DELETE_TASK(t);
        REMOVE_TASKER();
    }
};

TEST_F(Tasks, WakeEndsASleepWithoutLimit)
{
    ASSERT_TRUE(CREATE_TASK(t, SLEEPER, "T"));
    START_TASK(t);
    WAKE_TASK(&t);
    KILL_TASK(t);
    EXPECT_EQ(RESULT, 1);
}

TEST_F(Tasks, MailReachesAWaitingTask)
{
    ASSERT_TRUE(CREATE_TASK(t, MAILWAITER, "T"));
    START_TASK(t);
    SEND_MAIL(BOX, &REC);
    t.thread.join();
    EXPECT_EQ(RESULT, 1);
}

TEST_F(Tasks, KillEndsEveryWaitOfTheTask)
{
    ASSERT_TRUE(CREATE_TASK(t, ENDLESS, "T"));
    START_TASK(t);
    KILL_TASK(t);
    EXPECT_EQ(RESULT, 1);
}

TEST_F(Tasks, WakeOfTheMainLineIsKeptUntilItWaits)
{
    WAKE_TASK(nullptr);
    EXPECT_EQ(T_DELAY(0), WAIT_WOKEN);
}

TEST_F(Tasks, NudgeDoesNotEndADelay)
{
    // a nudge asks a task to look again; a sleep goes on to its end
    TASK_NUDGE(*TASK_SELF());
    EXPECT_EQ(T_DELAY(1), WAIT_TIMEOUT);
}

} // namespace
