// platform/notify.cpp - the service manager's notifications through libsystemd's sd_notify.
// A message that cannot be sent changes nothing for the gateway: systemd then sees a
// gateway that is not ready or not alive, which is what it is meant to judge. The library
// is loaded only under systemd (NOTIFY_SOCKET set): outside it, its pages and those of the
// libraries it needs would be the largest part of the gateway's resident memory.
#include "platform/notify.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include "platform/console.h"

namespace {

constexpr const char *LIBSYSTEMD = "libsystemd.so.0";   // Debian's libsystemd0

decltype(&sd_notify) SDNOTIFY = nullptr;
decltype(&sd_watchdog_enabled) SDWATCHDOG = nullptr;

// NOTIFYSEND - one message; the environment stays, so every later message finds the socket
void NOTIFYSEND(const char *message)
{
    if (SDNOTIFY != nullptr)
        (void)SDNOTIFY(0, message);
}

} // namespace

void NOTIFY_INIT()
{
    if (getenv("NOTIFY_SOCKET") == nullptr)
        return;                         // not started by systemd: nothing to tell
    void *lib = dlopen(LIBSYSTEMD, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        JOURNAL("Cannot tell the service manager anything: %s", dlerror());
        return;
    }
    SDNOTIFY = reinterpret_cast<decltype(SDNOTIFY)>(dlsym(lib, "sd_notify"));
    SDWATCHDOG = reinterpret_cast<decltype(SDWATCHDOG)>(dlsym(lib, "sd_watchdog_enabled"));
    if (SDNOTIFY == nullptr || SDWATCHDOG == nullptr) {
        JOURNAL("Cannot tell the service manager anything: %s lacks sd_notify", LIBSYSTEMD);
        SDNOTIFY = nullptr;
        SDWATCHDOG = nullptr;
    }
}
void NOTIFY_READY()
{
    NOTIFYSEND("READY=1");
}

void NOTIFY_STOPPING()
{
    NOTIFYSEND("STOPPING=1");
}

void NOTIFY_EXTEND(int64_t ns)
{
    char message[NOTIFYLEN];
    snprintf(message, sizeof message, "EXTEND_TIMEOUT_USEC=%lld", static_cast<long long>(ns / 1000));
    NOTIFYSEND(message);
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
    if (SDWATCHDOG == nullptr || SDWATCHDOG(0, &usec) <= 0)
        return 0;
    return int64_t(usec) * 1000;
}
