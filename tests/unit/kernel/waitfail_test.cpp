// A wait that fails for a reason other than a signal: a task's failed wait is named, ends
// the task without a spin and stops the gateway; with no stop registered the program ends.
// The failure is made real: ppoll refuses more descriptors than the process may hold
// (EINVAL), so the soft limit is lowered around the wait. The waits have no time limit, so
// a failure taken for one would show as WAIT_TIMEOUT. (The test names no clock function, so
// the program links the real clock.)
#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <string>
#include <sys/resource.h>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace {

constexpr int FDS = 8;                  // more than the lowered limit allows

// LOWLIMIT - the soft limit on open descriptors at 4 while it lives
struct LOWLIMIT {
    rlimit before{};
    LOWLIMIT()
    {
        getrlimit(RLIMIT_NOFILE, &before);
        rlimit low = before;
        low.rlim_cur = 4;
        setrlimit(RLIMIT_NOFILE, &low);
    }
    ~LOWLIMIT() { setrlimit(RLIMIT_NOFILE, &before); }
};

std::string WHY;
std::atomic<int> STOPS{0};
std::atomic<int> FIRST{0}, LATER{0};
std::atomic<bool> ENDED{false};

void STOP(const char *why)
{
    WHY = why;
    STOPS++;
}

// FAILER - a task whose wait fails; then it tries to sleep as a task loop would
void FAILER()
{
    pollfd fds[FDS];
    for (pollfd &f : fds)
        f = {-1, POLLIN, 0};
    {
        LOWLIMIT low;
        FIRST = TASK_WAIT(fds, FDS, NO_DEADLINE);
    }
    ENDED = TASK_ENDING();
    LATER = T_DELAY(1000);              // returns at once: the task is ending
}

TEST(WaitFailure, TaskIsNamedEndedAndTheGatewayStopped)
{
    ASSERT_EQ(INSTALL_TASKER(), 0);
    TASK_ONFAILURE(STOP);
    tcb t;
    ASSERT_TRUE(CREATE_TASK(t, FAILER, "TASK3"));
    testing::internal::CaptureStdout();
    START_TASK(t);
    t.thread.join();
    std::string out = testing::internal::GetCapturedStdout();
    KILL_TASK(t);
    DELETE_TASK(t);
    TASK_ONFAILURE(nullptr);
    REMOVE_TASKER();
    EXPECT_EQ(FIRST, WAIT_WOKEN);
    EXPECT_TRUE(ENDED);
    EXPECT_EQ(LATER, WAIT_WOKEN);
    EXPECT_EQ(STOPS, 1);
    EXPECT_EQ(WHY, "Wait failed in TASK3: ppoll: Invalid argument; the gateway stops");
    EXPECT_EQ(out, WHY + "\n");
}

// FAILALONE - a failed wait with no stop registered
void FAILALONE()
{
    pollfd fds[FDS];
    for (pollfd &f : fds)
        f = {-1, POLLIN, 0};
    LOWLIMIT low;
    (void)TASK_WAIT(fds, FDS, NO_DEADLINE);
}

TEST(WaitFailureDeathTest, WithoutAStopTheProgramEnds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(FAILALONE(), "");
}

} // namespace
