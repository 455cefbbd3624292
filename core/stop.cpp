// core/stop.cpp - the orderly stop's hand-over: the order in which the main line waits for
// the delivery task and the network task, answers what they left in the mailbox, and ends
// them.
#include "core/stop.h"

#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/kernel.h"

std::atomic<bool> NETPOSTSOVER{false};

namespace {

constexpr int64_t ENDTICKS = 2 * 37;     // a task told to end takes no longer than this

// ANSWERQUEUED - every transaction still waiting in the mailbox is answered as not sent;
// the delivery task has ended, so the main line is the only writer of these replies
void ANSWERQUEUED()
{
    for (int i = 0; i < NLINES; i++)
        while (CHECK_MAILBOX(LINES[i].mail)) {
            auto *tp = static_cast<transmsg *>(WAIT_MAIL(LINES[i].mail, 1));
            if (tp == nullptr || tp->session >= MAXSESSIONS)
                continue;
            replymsg &r = IXOREPLY[tp->session];
            COPYTEXT(r.msg, SHUTTINGDOWN);
            if (tp->visits == 0) {
                memset(r.pagestat, NOANSWER, sizeof r.pagestat);
                memset(r.pagepart, 0, sizeof r.pagepart);
            }                           // else a line paged some: their verdicts stand
            SETREPLY(r, FAILED);
        }
}

// POSTSOVER - wait (the main line) until the network task posts no more or has ended, at
// most ticks; whether it does
bool POSTSOVER(int64_t ticks)
{
    const int64_t deadline = CLOCKNS() + TICKNS(ticks);
    while (!NETPOSTSOVER.load(std::memory_order_acquire) && !TCB1.ended && CLOCKNS() < deadline)
        (void)TASK_WAIT(nullptr, 0, deadline);
    return NETPOSTSOVER.load(std::memory_order_acquire) || TCB1.ended;
}

} // namespace

void NETPOSTSDONE()
{
    // every posting of the task comes before this store, so the main line that sees it
    // finds every posted transaction in the mailbox
    NETPOSTSOVER.store(true, std::memory_order_release);
    WAKE_TASK(nullptr);
}

int64_t LINKALLOWANCE()
{
    int64_t most = ENDTICKS;
    for (int i = 0; i < NLINES; i++) {
        int64_t start = LINES[i].procstart.load();
        if (start == 0)
            continue;
        int64_t left = start + int64_t(LINES[i].cfg->watchdogsecs) * NS_PER_SECOND - CLOCKNS();
        int64_t ticks = left > 0 ? left * TICKS_PER_SECOND / NS_PER_SECOND + ENDTICKS : ENDTICKS;
        most = ticks > most ? ticks : most;
    }
    return most;
}

void STOPTASKS(int64_t drainticks)
{
    // each line's task ends within the allowance of the longest transaction in progress
    const int64_t allowance = LINKALLOWANCE();
    const int64_t until = CLOCKNS() + TICKNS(allowance);
    for (int i = 0; i < NLINES; i++) {
        int64_t left = (until - CLOCKNS()) * TICKS_PER_SECOND / NS_PER_SECOND;
        if (!TASK_ENDED(LINES[i].task, left > 0 ? left : 0))
            KILL_TASK(LINES[i].task);         // ends its waits: the transaction fails, answered
    }
    // The network task may still be in the pass that met the stop, and post; what waits is
    // answered once it can post no more, so no client is left without its answer.
    (void)POSTSOVER(drainticks);
    ANSWERQUEUED();
    (void)TASK_ENDED(TCB1, drainticks);
    for (int i = 0; i < NLINES; i++)
        KILL_TASK(LINES[i].task);
    KILL_TASK(TCB2);
    KILL_TASK(TCB1);
}
