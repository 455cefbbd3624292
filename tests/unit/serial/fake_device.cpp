// tests/unit/serial/fake_device.cpp - the device part of the driver (platform/v24port.h:
// serialtty.cpp and serialtcp.cpp) for the driver's tests
#include "tests/unit/serial/fake_device.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/v24port.h"

namespace {

int FAR = -1;                   // the far end of the device's socket pair
int NEAR = -1;                  // ... the driver's
int64_t RATE = 0;               // bytes a second the device sends on the line
int64_t HELDAT = NO_DEADLINE;   // from then on it sends nothing (the terminal's XOFF)
int64_t SINCE = 0;              // the fake time its queue was last looked at
int64_t QUEUED = 0;             // bytes taken, not yet sent
int64_t CREDIT = 0;             // nanoseconds of sending not yet a whole byte
std::string TAKEN;              // every byte taken
size_t FILLED = 0;              // bytes written to fill the socket (a refusal), not yet read
bool REFUSING = false;          // the socket is kept full: nothing is read from it

// TAKE - what the driver wrote into the socket so far becomes the device's
void TAKE()
{
    char buf[4096];
    for (ssize_t n; FAR >= 0 && !REFUSING && (n = read(FAR, buf, sizeof buf)) > 0;) {
        const size_t skip = FILLED < size_t(n) ? FILLED : size_t(n);   // the filler comes first
        FILLED -= skip;
        TAKEN.append(buf + skip, size_t(n) - skip);
        QUEUED += int64_t(size_t(n) - skip);
    }
}

// SEND - the device's queue after the fake time that passed: RATE bytes a second go, until HELDAT
void SEND()
{
    const int64_t now = CLOCKNS();
    const int64_t until = HELDAT != NO_DEADLINE && HELDAT < now ? HELDAT : now;
    if (until > SINCE && QUEUED > 0) {
        CREDIT += (until - SINCE) * RATE;
        const int64_t gone = CREDIT / NS_PER_SECOND;
        CREDIT %= NS_PER_SECOND;
        QUEUED = gone < QUEUED ? QUEUED - gone : 0;
    }
    if (QUEUED == 0)
        CREDIT = 0;
    SINCE = now;
}

} // namespace

void FAKE_DEVICE_RESET(int64_t bytespersecond, int64_t heldafter)
{
    RATE = bytespersecond;
    HELDAT = heldafter < 0 ? NO_DEADLINE : CLOCKNS() + heldafter * NS_PER_SECOND;
    SINCE = CLOCKNS();
    QUEUED = CREDIT = 0;
    TAKEN.clear();
    FILLED = 0;
    REFUSING = false;
}

void FAKE_DEVICE_REFUSE()
{
    // the smallest buffers the kernel allows, filled to the brim
    int small = 1;
    setsockopt(NEAR, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string chunk(256, '#');
    for (ssize_t n; (n = write(NEAR, chunk.data(), chunk.size())) > 0;)
        FILLED += size_t(n);
    REFUSING = true;
}

std::string FAKE_DEVICE_SENT()
{
    REFUSING = false;
    TAKE();
    return TAKEN;
}

int FAKE_DEVICE_QUEUED()
{
    TAKE();
    SEND();
    return int(QUEUED);
}

v24opening TTYOPEN(v24port &p)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    NEAR = p.fd = sv[0];
    FAR = sv[1];
    p.lines = false;
    return OPENED;
}

void TTYAPPLY(v24port &)
{
}

void TTYCHECK(v24port &)
{
}

void TTYSETLINES(v24port &)
{
}

void TTYREMOVE(v24port &)
{
    if (FAR >= 0)
        close(FAR);
    FAR = NEAR = -1;
}

int TTYQUEUED(const v24port &)
{
    return FAKE_DEVICE_QUEUED();
}

void TTYRESTART(v24port &)
{
    HELDAT = NO_DEADLINE;
}

bool TCPCONNECT(v24port &)
{
    return false;
}

int TCPFLOW(v24port &, uint8_t *, int n)
{
    return n;
}

void TCPDISCARD(v24port &)
{
}
