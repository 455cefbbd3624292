// tests/fakes/fake_outfile.cpp - the fake of platform/outfile.cpp
#include "tests/fakes/fake_outfile.h"

#include <map>
#include <mutex>

#include "platform/outfile.h"

namespace {
std::mutex LOCK;
std::map<std::string, std::string> FILES;
int WRITES = 0;
int FAILWITH = 0;
void (*DURING)() = nullptr;
} // namespace

std::string FAKE_FILE(const std::string &path)
{
    std::lock_guard<std::mutex> g(LOCK);
    auto it = FILES.find(path);
    return it == FILES.end() ? std::string() : it->second;
}

int FAKE_FILE_WRITES()
{
    std::lock_guard<std::mutex> g(LOCK);
    return WRITES;
}

void FAKE_FILE_FAIL(int err)
{
    std::lock_guard<std::mutex> g(LOCK);
    FAILWITH = err;
}

void FAKE_FILE_DURING(void (*move)())
{
    std::lock_guard<std::mutex> g(LOCK);
    DURING = move;
}

void FAKE_FILE_RESET()
{
    std::lock_guard<std::mutex> g(LOCK);
    FILES.clear();
    WRITES = 0;
    FAILWITH = 0;
    DURING = nullptr;
}

int FILE_REPLACE(const char *path, const char *text, size_t n)
{
    void (*move)() = nullptr;
    {
        std::lock_guard<std::mutex> g(LOCK);
        move = DURING;
        DURING = nullptr;
    }
    if (move != nullptr)
        move();
    std::lock_guard<std::mutex> g(LOCK);
    if (FAILWITH != 0)
        return FAILWITH;
    FILES[path] = std::string(text, n);
    WRITES++;
    return 0;
}
