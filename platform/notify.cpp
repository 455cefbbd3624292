// platform/notify.cpp - the service manager's notifications through libsystemd's sd_notify.
// A message that cannot be sent changes nothing for the gateway: systemd then sees a
// gateway that is not ready or not alive, which is what it is meant to judge.
#include "platform/notify.h"

#include <cstdio>
#include <systemd/sd-daemon.h>

namespace {

// NOTIFYSEND - one message; the environment stays, so every later message finds the socket
void NOTIFYSEND(const char *message)
{
    (void)sd_notify(0, message);
}

} // namespace

void NOTIFY_READY()
{
    NOTIFYSEND("READY=1");
}

void NOTIFY_STOPPING()
{
    NOTIFYSEND("STOPPING=1");
}

void NOTIFY_STATUS(const char *text)
{
    char message[NOTIFYLEN];
    snprintf(message, sizeof message, "STATUS=%s", text);
    NOTIFYSEND(message);
}

void NOTIFY_WATCHDOG()
{
    NOTIFYSEND("WATCHDOG=1");
}

int64_t NOTIFY_WATCHDOGNS()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0)
        return 0;
    return int64_t(usec) * 1000;
}
