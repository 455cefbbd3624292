// platform/kernel.h - the multitasking layer of the gateway on Linux threads: tasks and their
// waits and wake-ups, the mailbox, the lock, the countdown tickers and start-up allocation.
// Every wait of a task goes through TASK_WAIT, so a wake-up or the end of the task ends it.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

struct pollfd;

// tcb - a task record: the thread, its wake-up descriptor and its two flags
struct tcb {
    const char *name = nullptr;
    void (*body)() = nullptr;
    std::thread thread;
    int wakefd = -1;                     // eventfd: a write ends the task's current wait
    std::atomic<bool> wakeup{false};     // WAKE_TASK was called and no wait has taken it yet
    std::atomic<bool> ending{false};     // KILL_TASK: every wait returns at once from now on
    std::atomic<bool> ended{false};      // the body has returned (the main line is woken)
    void (*prewait)() = nullptr;         // run before each wait (the serial driver drains here)
};

// Results of TASK_WAIT
constexpr int WAIT_TIMEOUT = 0;     // the deadline passed
constexpr int WAIT_WOKEN = -2;      // WAKE_TASK, or the task is to end
constexpr int WAIT_INTR = -3;       // interrupted by a signal
constexpr int WAIT_NUDGED = -4;     // TASK_NUDGE: nothing of the caller's is ready, look again

[[nodiscard]] int INSTALL_TASKER();  // 0, or a negative errno when the kernel cannot start
void REMOVE_TASKER();
void PREEMPT_ON();
void SCHEDULE();

[[nodiscard]] bool CREATE_TASK(tcb &t, void (*body)(), const char *name);
void START_TASK(tcb &t);
void KILL_TASK(tcb &t);              // cooperative: marks the task ending, wakes it, joins it
// DELETE_TASK - close the task's wake-up descriptor; only once no thread is left that could
// wake or nudge it (every task joined), since a write to a closed descriptor number may
// reach whatever the system gives that number next
void DELETE_TASK(tcb &t);
// TASK_ENDED - wait (the main line) until task t's body has returned or ticks have passed;
// whether it has
bool TASK_ENDED(tcb &t, int64_t ticks);
void WAKE_TASK(tcb *t);              // nullptr: the main line
void TASK_NUDGE(tcb &t);             // end the task's wait without a wake-up: it looks again
bool TASK_ENDING();                  // the calling task is to end
void TASK_ONWAIT(void (*fn)());      // set the calling task's prewait hook
tcb *TASK_SELF();                    // the calling task, nullptr outside the kernel's tasks

// TASK_WAIT - wait for fds (events as the caller set them), a wake-up, a nudge or deadline
// (CLOCKNS nanoseconds, NO_DEADLINE for none). Result: ready fds (>0) or a WAIT_ code.
// A wait that fails for any reason but a signal is named on the console and ends the task:
// it returns WAIT_WOKEN, and so does every later wait of that task.
[[nodiscard]] int TASK_WAIT(pollfd *fds, int nfds, int64_t deadline);
// TASK_ONFAILURE - fn stops the gateway after a failed wait, given the line that named it.
// Without it a failed wait ends the program at once (abort), since no task could be
// trusted to wait again.
void TASK_ONFAILURE(void (*fn)(const char *why));

// T_DELAY - sleep n ticks; 0 sleeps until woken. Result: WAIT_TIMEOUT or WAIT_WOKEN.
int T_DELAY(int64_t ticks);

// mailbox - a FIFO of records chained through their first field (a void * link)
struct mailbox {
    std::mutex lock;
    void *head = nullptr;
    void *tail = nullptr;
    tcb *waiter = nullptr;
    const char *name = nullptr;
    int count = 0;
};
void CREATE_MAILBOX(mailbox &b, const char *name);
void DELETE_MAILBOX(mailbox &b);     // queued records are dropped
void SEND_MAIL(mailbox &b, void *rec);  // never waits, never fails
[[nodiscard]] int CHECK_MAILBOX(mailbox &b);
// WAIT_MAIL - the oldest record, waiting at most ticks (0: no limit); nullptr when the
// time limit passed or the task was woken
[[nodiscard]] void *WAIT_MAIL(mailbox &b, int64_t ticks);
// WAIT_MAILFD - the same, also ending when one of fds is ready (see their revents), when the
// task is nudged (it has something else to look at) or at deadline (CLOCKNS nanoseconds,
// NO_DEADLINE for none); nullptr when no record came
[[nodiscard]] void *WAIT_MAILFD(mailbox &b, pollfd *fds, int nfds, int64_t deadline);

// resource - a lock with one owner at a time
struct resource {
    std::mutex lock;
};
void CREATE_RESOURCE(resource &r);
void DELETE_RESOURCE(resource &r);
void REQUEST_RESOURCE(resource &r);
void RELEASE_RESOURCE(resource &r);

// ticker - a countdown: a deadline on the tick clock, so no timer thread lowers it
struct ticker {
    std::atomic<int64_t> deadline{0};
    bool live = false;
};
void CREATE_TICKER(ticker &t, uint32_t count);
void DELETE_TICKER(ticker &t);
void SET_TICKER(ticker &t, uint32_t count);
[[nodiscard]] uint32_t GET_TICKER(ticker &t);   // ticks left, 0 once run out (it stays 0)
[[nodiscard]] int64_t TICKER_NEXT();            // soonest deadline of a running ticker, or NO_DEADLINE

// Start-up allocation. TONEWIRE_FAILALLOC (a list of numbers, "6" or "6,14") makes those
// allocations fail, so the gateway's answers to a short memory can be tried.
[[nodiscard]] void *TSK_FARCALLOC(size_t size);
void TSK_FREE(void *p);
[[nodiscard]] int64_t MEMLEFT();                // bytes free in the heap, the allocator's figure
