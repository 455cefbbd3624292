// platform/clock.h - the gateway's two clocks: the monotonic tick clock behind every delay,
// time limit and countdown, and the calendar clock behind the status texts and the watchdog.
// The programs link clock.cpp; unit tests link a fake whose time moves only when told.
#pragma once
#include <cstdint>

struct pollfd;

constexpr int64_t TICKS_PER_SECOND = 37;        // the gateway's second: one tick is exactly 1/37 s
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t NO_DEADLINE = -1;             // a wait without time limit

// TICKNS - the length of n ticks in nanoseconds, rounded up so that a wait of n ticks
// never ends before n ticks have passed
constexpr int64_t TICKNS(int64_t n) { return (n * NS_PER_SECOND + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND; }

// CLOCKNS - monotonic nanoseconds since an arbitrary start
int64_t CLOCKNS();

// CLOCK_WAIT - wait until one of fds is ready or the monotonic clock reaches deadline
// (NO_DEADLINE: no limit). Result: number of ready fds, 0 at the deadline, -1 interrupted,
// CLOCK_FAILED when the wait itself failed (errno says why): a failed wait returns at once,
// so a caller that took it for a time limit would spin.
constexpr int CLOCK_FAILED = -2;
int CLOCK_WAIT(pollfd *fds, int nfds, int64_t deadline);

// TIMENOW - calendar time in whole seconds since the epoch (64 bits: no 2038 wrap)
int64_t TIMENOW();

// CALTEXT - the 24-character calendar text of t in local time, "Wed Jun 02 21:49:08 1993"
// (English names, day of the month with a leading zero), terminated
void CALTEXT(int64_t t, char (&out)[80]);
