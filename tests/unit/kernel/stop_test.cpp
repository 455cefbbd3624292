// The orderly stop's hand-over on real threads and the real clock: a transaction the network
// task posts after the delivery task has ended is still answered, and no task's wake-up
// descriptor is closed while another task runs. The tasks here stand in for the gateway's:
// each waits for an event of the stop, as the real ones do.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/stop.h"
#include "platform/clock.h"
#include "platform/kernel.h"

namespace {

constexpr int FIRST = 3, SECOND = 9;            // an SMTP and an SNPP session number
constexpr int64_t DRAIN = 5 * 37;               // the network task's drain, 5 s
std::atomic<bool> ANSWERED{false};              // the network task heard both verdicts
std::atomic<bool> WAKEFDSOPEN{false};           // the other tasks' descriptors, as TASK1 ended
int OTHERFDS[2];

void UNTILSTOPPING()
{
    while (GATEWAYSTATE() != STOPPING && !TASK_ENDING())
        (void)T_DELAY(37);
}

// an idle delivery task: it ends as soon as the gateway stops
void IDLELINK()
{
    UNTILSTOPPING();
}

void CONSOLE()
{
    while (!TASK_ENDING())
        (void)T_DELAY(0);
}

// ANSWEROF - wait until session k's reply has come or until the deadline (or the task is
// ended); whether it has
bool ANSWEROF(int k, int64_t deadline)
{
    while (REPLYSTATUS(IXOREPLY[k]) == NOANSWER && !TASK_ENDING() && CLOCKNS() < deadline)
        (void)TASK_WAIT(nullptr, 0, deadline);
    return REPLYSTATUS(IXOREPLY[k]) != NOANSWER;
}

// A network task whose pass that met the stop posts twice: once at once, and once after the
// delivery task has ended and the first post was answered (or 100 ms went by): the window
// the main line once left open, when it answered the mailbox as soon as the delivery ended
void LATEPOSTER()
{
    UNTILSTOPPING();
    POSTTRANSACTION(FIRST);
    while (!LINES[0].task.ended && !TASK_ENDING())
        (void)T_DELAY(1);
    (void)ANSWEROF(FIRST, CLOCKNS() + 100 * 1000000);
    POSTTRANSACTION(SECOND);
    NETPOSTSDONE();
    const int64_t deadline = CLOCKNS() + TICKNS(DRAIN);
    ANSWERED = ANSWEROF(FIRST, deadline) && ANSWEROF(SECOND, deadline);
}

// A network task that outlives its drain (a client's close that takes its time): when it
// is ended, the other tasks' descriptors must still be open
void STUBBORN()
{
    UNTILSTOPPING();
    NETPOSTSDONE();
    while (!TASK_ENDING())
        (void)T_DELAY(0);
    WAKEFDSOPEN = fcntl(OTHERFDS[0], F_GETFD) != -1 && fcntl(OTHERFDS[1], F_GETFD) != -1;
}

class Stop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(INSTALL_TASKER(), 0);
        CONFIGINIT("TONEWIRE.CFG");
        CREATE_MAILBOX(LINES[0].mail, "Transactions");
        SYSSTATUS = RUNNING;
        NETPOSTSOVER = false;
        ANSWERED = WAKEFDSOPEN = false;
        for (int k : {FIRST, SECOND}) {
            memset(&TRANSACT[k], 0, sizeof TRANSACT[k]);
            memset(&IXOREPLY[k], 0, sizeof IXOREPLY[k]);
            TRANSACT[k].session = uint16_t(k);
            TRANSACT[k].totrcpts = 1;
            TRANSACT[k].npagers = 1;
        }
    }

    void Run(void (*net)(), int64_t drain)
    {
        ASSERT_TRUE(CREATE_TASK(TCB1, net, "TASK1"));
        ASSERT_TRUE(CREATE_TASK(TCB2, CONSOLE, "TASK2"));
        ASSERT_TRUE(CREATE_TASK(LINES[0].task, IDLELINK, "TASK3"));
        OTHERFDS[0] = TCB2.wakefd;
        OTHERFDS[1] = LINES[0].task.wakefd;
        START_TASK(TCB1);
        START_TASK(TCB2);
        START_TASK(LINES[0].task);
        STOPGATEWAY("test", EXIT_STOPPED);
        STOPTASKS(drain);
    }

    void TearDown() override
    {
        for (tcb *t : {&TCB1, &TCB2, &LINES[0].task})
            DELETE_TASK(*t);
        DELETE_MAILBOX(LINES[0].mail);
        REMOVE_TASKER();
        SYSSTATUS = STARTING;
    }
};

TEST_F(Stop, APostAfterTheDeliveryEndedIsAnswered)
{
    Run(LATEPOSTER, DRAIN);
    EXPECT_TRUE(ANSWERED) << "a client left without its answer";
    for (int k : {FIRST, SECOND}) {
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[k]), FAILED) << k;
        EXPECT_STREQ(IXOREPLY[k].msg, SHUTTINGDOWN) << k;
        EXPECT_EQ(IXOREPLY[k].pagestat[0], NOANSWER) << k;
    }
    EXPECT_EQ(CHECK_MAILBOX(LINES[0].mail), 0);
}

TEST_F(Stop, NoDescriptorIsClosedWhileATaskRuns)
{
    Run(STUBBORN, 10);
    EXPECT_TRUE(WAKEFDSOPEN) << "a task's wake-up descriptor closed while the network task ran";
    EXPECT_FALSE(TCB1.thread.joinable());
    EXPECT_NE(fcntl(OTHERFDS[0], F_GETFD), -1) << "open until DELETE_TASK";
    DELETE_TASK(TCB2);
    DELETE_TASK(LINES[0].task);
    EXPECT_EQ(fcntl(OTHERFDS[0], F_GETFD), -1);
    EXPECT_EQ(fcntl(OTHERFDS[1], F_GETFD), -1);
}

} // namespace
