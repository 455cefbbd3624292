// tests/fakes/fake_clock.h - a clock that moves only when a test (or a wait) moves it.
// A wait with a deadline moves the clock to the deadline and returns at once.
#pragma once
#include <cstdint>

void FAKE_ADVANCE(int64_t ticks);       // move the tick clock (and the calendar with it)
void FAKE_ADVANCE_NS(int64_t ns);
void FAKE_SETTIME(int64_t t);           // set the calendar clock to t seconds since the epoch
int64_t FAKE_TICKS();                   // ticks since the fake clock began
