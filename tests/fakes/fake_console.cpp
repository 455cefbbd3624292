// tests/fakes/fake_console.cpp - the fake of platform/console.cpp
#include "tests/fakes/fake_console.h"

#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"

namespace {
std::mutex LOCK;
std::string OUT;
std::deque<unsigned char> KEYQ;
} // namespace

std::string FAKE_CONSOLE_TAKE()
{
    std::lock_guard<std::mutex> g(LOCK);
    std::string text;
    text.swap(OUT);
    return text;
}

void FAKE_KEYS(const std::string &keys)
{
    std::lock_guard<std::mutex> g(LOCK);
    for (char c : keys)
        KEYQ.push_back(static_cast<unsigned char>(c));
}

void INIT_CONOUT()
{
}

void END_CONOUT()
{
}

void JOURNAL_END()
{
}

void TSK_PRINTF(const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(LOCK);
    OUT += text;
}

void TPUTS(const char *text)
{
    std::lock_guard<std::mutex> g(LOCK);
    OUT += text;
}

void LINEPRINT(const char *text)
{
    std::lock_guard<std::mutex> g(LOCK);
    OUT += text;
    OUT += '\n';
}

void JOURNAL(const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    LINEPRINT(text);
}

void JOURNAL_STAMPS(bool)
{
}

bool STDOUT_JOURNAL()
{
    return false;
}

int KEY_WAIT(int64_t ticks)
{
    {
        std::lock_guard<std::mutex> g(LOCK);
        if (!KEYQ.empty()) {
            int key = KEYQ.front();
            KEYQ.pop_front();
            return key;
        }
    }
    int r = TASK_WAIT(nullptr, 0, CLOCKNS() + TICKNS(ticks));
    return r == WAIT_WOKEN ? -2 : -1;
}

void ON_STOPSIGNAL(void (*)(int))
{
}

void STOPSIGNALS_START()
{
}

void STOPSIGNALS_END()
{
}
