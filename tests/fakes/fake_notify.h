// tests/fakes/fake_notify.h - the service manager's side of platform/notify.h: the messages
// the gateway sent, and the watchdog interval the test says systemd asks for
#pragma once
#include <cstdint>
#include <string>
#include <vector>

std::vector<std::string> FAKE_NOTIFY_TAKE();   // the messages since the last take, in order
void FAKE_NOTIFY_WATCHDOG(int64_t ns);         // 0: no watchdog (the start)
