// platform/clock.cpp - the clocks of the running gateway: CLOCK_MONOTONIC for ticks,
// CLOCK_REALTIME for the calendar, ppoll for every wait.
#include "platform/clock.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>

int64_t CLOCKNS()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * NS_PER_SECOND + ts.tv_nsec;
}

int CLOCK_WAIT(pollfd *fds, int nfds, int64_t deadline)
{
    timespec rel{};
    timespec *limit = nullptr;
    if (deadline != NO_DEADLINE) {
        int64_t left = deadline - CLOCKNS();
        if (left < 0)
            left = 0;
        rel.tv_sec = time_t(left / NS_PER_SECOND);
        rel.tv_nsec = long(left % NS_PER_SECOND);
        limit = &rel;
    }
    int n = ppoll(fds, nfds_t(nfds), limit, nullptr);
    if (n < 0)
        return errno == EINTR ? -1 : CLOCK_FAILED;
    return n;
}

int64_t TIMENOW()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec);
}
