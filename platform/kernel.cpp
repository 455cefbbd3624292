// platform/kernel.cpp - tasks on std::thread, each with an eventfd that ends its waits; the
// mailbox, the lock and the tickers. The clock (real or a test's fake) does the waiting.
#include "platform/kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/clock.h"

namespace {

tcb MAINTCB;                          // the main line
thread_local tcb *CURRENT = nullptr;
std::atomic<void (*)(const char *)> ONFAILURE{nullptr};
constexpr int WHYLEN = 160;           // the line that names a failed wait

constexpr int MAXWAITFDS = 40;        // the network wait: 2 listeners, 15 sessions and room
constexpr int MMAPFROM = 32 * 1024;   // start-up blocks this large get pages of their own
constexpr int MAXTICKERS = 32;        // one per session number (15) and room
ticker *TICKERS[MAXTICKERS];
std::mutex TICKERLOCK;

void DRAIN(int fd)
{
    uint64_t n;
    while (read(fd, &n, sizeof n) > 0) {
    }
}

void POKE(int fd)
{
    uint64_t one = 1;
    if (fd >= 0) {
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;   // a full counter still leaves the descriptor readable
    }
}

void TASKMAIN(tcb *t)
{
    CURRENT = t;
    t->body();
    t->ended = true;
    WAKE_TASK(nullptr);             // the main line may be waiting for this task to end
}

// WAITFAILED - a wait of task self (nullptr: a thread that is no task) failed for a reason
// other than a signal (errno err): the failure is named on the console, the task ends, so
// that nothing loops on a wait that returns at once, and the gateway is stopped. Result:
// WAIT_WOKEN, what every later wait of the task gives too.
int WAITFAILED(tcb *self, int err)
{
    char why[WHYLEN];
    snprintf(why, sizeof why, "Wait failed in %s: ppoll: %s; the gateway stops",
             self != nullptr && self->name != nullptr ? self->name : "a thread", strerror(err));
    dprintf(STDOUT_FILENO, "%s\n", why);
    if (self != nullptr)
        self->ending = true;
    void (*stop)(const char *) = ONFAILURE.load();
    if (stop == nullptr)
        abort();
    stop(why);
    return WAIT_WOKEN;
}

} // namespace

int INSTALL_TASKER()
{
    MAINTCB.name = "MAIN";
    MAINTCB.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (MAINTCB.wakefd < 0)
        return -errno;
    CURRENT = &MAINTCB;
    return 0;
}

void REMOVE_TASKER()
{
    if (MAINTCB.wakefd >= 0)
        close(MAINTCB.wakefd);
    MAINTCB.wakefd = -1;
    CURRENT = nullptr;
}

void PREEMPT_ON()
{
    // threads are preemptive from the start
}

void SCHEDULE()
{
    std::this_thread::yield();
}

bool CREATE_TASK(tcb &t, void (*body)(), const char *name)
{
    t.name = name;
    t.body = body;
    t.wakeup = false;
    t.ending = false;
    t.ended = false;
    t.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return t.wakefd >= 0;
}

void START_TASK(tcb &t)
{
    t.thread = std::thread(TASKMAIN, &t);
    // the task's name on its thread: ps -L, top -H and a debugger show which task is which
    (void)pthread_setname_np(t.thread.native_handle(), t.name);
}

void KILL_TASK(tcb &t)
{
    t.ending = true;
    POKE(t.wakefd);
    if (t.thread.joinable())
        t.thread.join();
}

void DELETE_TASK(tcb &t)
{
    if (t.wakefd >= 0)
        close(t.wakefd);
    t.wakefd = -1;
}

bool TASK_ENDED(tcb &t, int64_t ticks)
{
    int64_t deadline = CLOCKNS() + TICKNS(ticks);
    while (!t.ended && CLOCKNS() < deadline)
        (void)TASK_WAIT(nullptr, 0, deadline);
    return t.ended;
}

void WAKE_TASK(tcb *t)
{
    if (t == nullptr)
        t = &MAINTCB;
    t->wakeup = true;
    POKE(t->wakefd);
}

void TASK_NUDGE(tcb &t)
{
    POKE(t.wakefd);
}

bool TASK_ENDING()
{
    return CURRENT != nullptr && CURRENT->ending.load();
}

void TASK_ONWAIT(void (*fn)())
{
    if (CURRENT != nullptr)
        CURRENT->prewait = fn;
}

tcb *TASK_SELF()
{
    return CURRENT;
}

int TASK_WAIT(pollfd *fds, int nfds, int64_t deadline)
{
    tcb *self = CURRENT;
    if (self == nullptr || self->wakefd < 0) {   // a thread of its own, such as a unit test
        int n = CLOCK_WAIT(fds, nfds, deadline);
        if (n == CLOCK_FAILED)
            return WAITFAILED(self, errno);
        return n < 0 ? WAIT_INTR : n;
    }
    if (self->ending)
        return WAIT_WOKEN;
    if (self->prewait != nullptr)
        self->prewait();
    if (self->wakeup.exchange(false)) {
        DRAIN(self->wakefd);
        return WAIT_WOKEN;
    }
    if (nfds >= MAXWAITFDS) {
        fprintf(stderr, "%s:%d: %d descriptors in one wait\n", __FILE__, __LINE__, nfds);
        abort();
    }
    pollfd set[MAXWAITFDS];
    for (int i = 0; i < nfds; i++) {
        set[i] = fds[i];
        set[i].revents = 0;
    }
    set[nfds] = {self->wakefd, POLLIN, 0};
    int n = CLOCK_WAIT(set, nfds + 1, deadline);
    if (n == CLOCK_FAILED)
        return WAITFAILED(self, errno);
    for (int i = 0; i < nfds; i++)
        fds[i].revents = set[i].revents;
    if (n < 0)
        return WAIT_INTR;
    if (n == 0)
        return WAIT_TIMEOUT;
    bool poked = set[nfds].revents != 0;
    if (poked)
        DRAIN(self->wakefd);
    if (self->ending || self->wakeup.exchange(false))
        return WAIT_WOKEN;
    int ready = n - (poked ? 1 : 0);
    return ready > 0 ? ready : WAIT_NUDGED;
}

void TASK_ONFAILURE(void (*fn)(const char *why))
{
    ONFAILURE.store(fn);
}

int T_DELAY(int64_t ticks)
{
    int64_t deadline = ticks > 0 ? CLOCKNS() + TICKNS(ticks) : NO_DEADLINE;
    for (;;) {
        int r = TASK_WAIT(nullptr, 0, deadline);
        if (r == WAIT_TIMEOUT || r == WAIT_WOKEN)
            return r;
        if (deadline != NO_DEADLINE && CLOCKNS() >= deadline)
            return WAIT_TIMEOUT;
    }
}

// The mailbox chains records through their first field, a void * that nothing else touches.
static void *&LINK(void *rec)
{
    return *static_cast<void **>(rec);
}

void CREATE_MAILBOX(mailbox &b, const char *name)
{
    std::lock_guard<std::mutex> g(b.lock);
    b.head = b.tail = nullptr;
    b.waiter = nullptr;
    b.name = name;
    b.count = 0;
}

void DELETE_MAILBOX(mailbox &b)
{
    std::lock_guard<std::mutex> g(b.lock);
    b.head = b.tail = nullptr;
    b.waiter = nullptr;
    b.count = 0;
}

void SEND_MAIL(mailbox &b, void *rec)
{
    tcb *waiter;
    {
        std::lock_guard<std::mutex> g(b.lock);
        LINK(rec) = nullptr;
        if (b.tail != nullptr)
            LINK(b.tail) = rec;
        else
            b.head = rec;
        b.tail = rec;
        b.count++;
        waiter = b.waiter;
    }
    if (waiter != nullptr)
        TASK_NUDGE(*waiter);
}

int CHECK_MAILBOX(mailbox &b)
{
    std::lock_guard<std::mutex> g(b.lock);
    return b.head != nullptr;
}

static void *TAKEMAIL(mailbox &b)
{
    void *rec = b.head;
    if (rec != nullptr) {
        b.head = LINK(rec);
        if (b.head == nullptr)
            b.tail = nullptr;
        LINK(rec) = nullptr;
        b.count--;
    }
    return rec;
}

void *WAIT_MAIL(mailbox &b, int64_t ticks)
{
    return WAIT_MAILFD(b, nullptr, 0, ticks > 0 ? CLOCKNS() + TICKNS(ticks) : NO_DEADLINE);
}

void *WAIT_MAILFD(mailbox &b, pollfd *fds, int nfds, int64_t deadline)
{
    for (;;) {
        {
            std::lock_guard<std::mutex> g(b.lock);
            if (void *rec = TAKEMAIL(b)) {
                b.waiter = nullptr;
                return rec;
            }
            b.waiter = CURRENT;
        }
        int r = TASK_WAIT(fds, nfds, deadline);
        if (r == WAIT_INTR)
            continue;
        std::lock_guard<std::mutex> g(b.lock);
        b.waiter = nullptr;
        // a record posted as the wait ended is taken now rather than a look later
        return r == WAIT_WOKEN ? nullptr : TAKEMAIL(b);
    }
}

void CREATE_RESOURCE(resource &)
{
}

void DELETE_RESOURCE(resource &)
{
}

void REQUEST_RESOURCE(resource &r)
{
    r.lock.lock();
}

void RELEASE_RESOURCE(resource &r)
{
    r.lock.unlock();
}

void CREATE_TICKER(ticker &t, uint32_t count)
{
    SET_TICKER(t, count);
    std::lock_guard<std::mutex> g(TICKERLOCK);
    for (ticker *&slot : TICKERS)
        if (slot == nullptr) {
            slot = &t;
            t.live = true;
            return;
        }
    fprintf(stderr, "%s:%d: more than %d tickers\n", __FILE__, __LINE__, MAXTICKERS);
    abort();
}

void DELETE_TICKER(ticker &t)
{
    std::lock_guard<std::mutex> g(TICKERLOCK);
    for (ticker *&slot : TICKERS)
        if (slot == &t)
            slot = nullptr;
    t.live = false;
}

void SET_TICKER(ticker &t, uint32_t count)
{
    t.deadline.store(count == 0 ? 0 : CLOCKNS() + TICKNS(count));
}

uint32_t GET_TICKER(ticker &t)
{
    int64_t deadline = t.deadline.load();
    if (deadline == 0)
        return 0;
    int64_t left = deadline - CLOCKNS();
    if (left <= 0) {
        t.deadline.store(0);   // a countdown that has reached 0 stays at 0
        return 0;
    }
    return uint32_t((left * TICKS_PER_SECOND + NS_PER_SECOND - 1) / NS_PER_SECOND);
}

int64_t TICKER_NEXT()
{
    std::lock_guard<std::mutex> g(TICKERLOCK);
    int64_t now = CLOCKNS();
    int64_t next = NO_DEADLINE;
    for (ticker *t : TICKERS) {
        if (t == nullptr)
            continue;
        int64_t d = t->deadline.load();
        if (d > now && (next == NO_DEADLINE || d < next))
            next = d;
    }
    return next;
}

// FAILING - whether allocation number n (from 1) is one that TONEWIRE_FAILALLOC names
static bool FAILING(long n)
{
    const char *list = getenv("TONEWIRE_FAILALLOC");
    if (list == nullptr)
        return false;
    while (*list != '\0') {
        char *end;
        long v = strtol(list, &end, 10);
        if (end == list)
            return false;
        if (v == n)
            return true;
        list = *end == ',' ? end + 1 : end;
    }
    return false;
}

void *TSK_FARCALLOC(size_t size)
{
    static long count = 0;
    if (count == 0) {
        // Session records (mostly a reply queue that is rarely used) come from pages of their
        // own, which the kernel gives zero-filled: untouched, they take no memory.
        mallopt(M_MMAP_THRESHOLD, MMAPFROM);
    }
    if (FAILING(++count))
        return nullptr;
    return calloc(1, size);
}

void TSK_FREE(void *p)
{
    free(p);
}

int64_t MEMLEFT()
{
    struct mallinfo2 mi = mallinfo2();
    return int64_t(mi.fordblks);
}
