// tests/fakes/fake_clock.cpp - the fake of platform/clock.cpp
#include "tests/fakes/fake_clock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <poll.h>

#include "platform/clock.h"

namespace {
constexpr int64_t START = int64_t(1000) * NS_PER_SECOND;
std::atomic<int64_t> NOW{START};
std::atomic<int64_t> EPOCH{1766400000};   // the calendar time at START
} // namespace

int64_t CLOCKNS()
{
    return NOW.load();
}

int CLOCK_WAIT(pollfd *fds, int nfds, int64_t deadline)
{
    int ready = nfds > 0 ? poll(fds, nfds_t(nfds), 0) : 0;
    if (ready > 0)
        return ready;
    if (deadline == NO_DEADLINE) {
        fprintf(stderr, "fake clock: a wait without a time limit would never end\n");
        abort();
    }
    if (deadline > NOW.load())
        NOW.store(deadline);
    return 0;
}

int64_t TIMENOW()
{
    return EPOCH.load() + (NOW.load() - START) / NS_PER_SECOND;
}

void FAKE_ADVANCE(int64_t ticks)
{
    NOW += TICKNS(ticks);
}

void FAKE_ADVANCE_NS(int64_t ns)
{
    NOW += ns;
}

void FAKE_SETTIME(int64_t t)
{
    EPOCH.store(t - (NOW.load() - START) / NS_PER_SECOND);
}

int64_t FAKE_TICKS()
{
    return (NOW.load() - START) * TICKS_PER_SECOND / NS_PER_SECOND;
}
