// platform/notify.h - what the gateway tells the service manager (systemd) that started it:
// that it serves, that it stops, a line of status, and the proofs of life its watchdog asks
// for. Outside systemd (no NOTIFY_SOCKET) every call does nothing. The programs link
// notify.cpp (libsystemd's sd_notify); unit tests link a fake that keeps what was sent.
#pragma once
#include <cstdint>

constexpr int NOTIFYLEN = 512;        // one message: "STATUS=" and a line of counters

// NOTIFY_INIT - at start-up, before any task: under systemd, take libsystemd in; a library
// that cannot be loaded is named, and every later call does nothing
void NOTIFY_INIT();
void NOTIFY_READY();                  // READY=1: both services listen
void NOTIFY_STOPPING();               // STOPPING=1: the shutdown has begun
// NOTIFY_EXTEND - EXTEND_TIMEOUT_USEC: the stop may take ns nanoseconds more than the
// service manager's own time limit allows (the page in flight is finished first)
void NOTIFY_EXTEND(int64_t ns);
void NOTIFY_STATUS(const char *text); // STATUS=text, shown by systemctl status
void NOTIFY_WATCHDOG();               // WATCHDOG=1: the gateway's tasks make progress
// NOTIFY_WATCHDOGNS - the interval within which systemd's watchdog wants a proof of life,
// in nanoseconds; 0 when it wants none (no watchdog, or not under systemd)
[[nodiscard]] int64_t NOTIFY_WATCHDOGNS();
