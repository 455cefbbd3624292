// tests/fakes/fake_notify.cpp - the fake of platform/notify.cpp
#include "tests/fakes/fake_notify.h"

#include <mutex>

#include "platform/notify.h"

namespace {
std::mutex LOCK;
std::vector<std::string> SENT;
int64_t INTERVAL = 0;

void SEND(const std::string &message)
{
    std::lock_guard<std::mutex> g(LOCK);
    SENT.push_back(message);
}
} // namespace

std::vector<std::string> FAKE_NOTIFY_TAKE()
{
    std::lock_guard<std::mutex> g(LOCK);
    std::vector<std::string> taken;
    taken.swap(SENT);
    return taken;
}

void FAKE_NOTIFY_WATCHDOG(int64_t ns)
{
    std::lock_guard<std::mutex> g(LOCK);
    INTERVAL = ns;
}

void NOTIFY_INIT()
{
}

void NOTIFY_READY()
{
    SEND("READY=1");
}

void NOTIFY_STOPPING()
{
    SEND("STOPPING=1");
}

void NOTIFY_EXTEND(int64_t ns)
{
    SEND("EXTEND_TIMEOUT_USEC=" + std::to_string(ns / 1000));
}

void NOTIFY_STATUS(const char *text)
{
    SEND(std::string("STATUS=") + text);
}

void NOTIFY_WATCHDOG()
{
    SEND("WATCHDOG=1");
}

int64_t NOTIFY_WATCHDOGNS()
{
    std::lock_guard<std::mutex> g(LOCK);
    return INTERVAL;
}
