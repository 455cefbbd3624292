// tests/unit/serial/fake_device.h - the device behind the real serial driver
// (platform/serial.cpp) for its tests: a socket pair in place of the termios device, whose far
// end the test holds, and a transmit queue of the device's own that empties at the line's
// speed on the fake clock, as a serial port's does (or not at all while the terminal holds
// it with XOFF). The driver's buffers, waits and hold logic are the real ones.
#pragma once
#include <cstdint>
#include <string>

// FAKE_DEVICE_RESET - the next opening gets a fresh device that takes what is written
// at once and sends it at bytespersecond, for heldafter seconds of the fake clock (-1: for
// good), then holds it
void FAKE_DEVICE_RESET(int64_t bytespersecond, int64_t heldafter = -1);
// FAKE_DEVICE_REFUSE - the device takes no more writes (its buffer is full) until the next
// FAKE_DEVICE_SENT
void FAKE_DEVICE_REFUSE();
// FAKE_DEVICE_SENT - every byte the device has taken since it opened, in order (what it
// refused while full excluded); the device takes writes again from here on
std::string FAKE_DEVICE_SENT();
// FAKE_DEVICE_QUEUED - bytes taken and not yet sent on the line
int FAKE_DEVICE_QUEUED();
