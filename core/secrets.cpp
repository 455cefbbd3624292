// core/secrets.cpp - the lockout of password guessers. An address with LOCKFAILURES (10)
// wrong passwords within LOCKWINDOW (1 hour) is refused, unchecked, until its oldest one
// of the hour ages out; with the pause of SECRETPAUSE that is at most 10 tries an hour per
// address, however many sessions it holds.
#include "core/secrets.h"

namespace {

constexpr int LOCKFAILURES = 10;                       // wrong passwords that lock an address ...
constexpr int64_t LOCKWINDOW = 3600 * NS_PER_SECOND;   // ... within this time
constexpr int FAILTABLE = 128;   // wrong passwords remembered, oldest replaced

struct failure {
    bool used;
    uint32_t ip;                 // 0 when the stack could not give the address
    int64_t when;
};
failure FAILURES[FAILTABLE];

} // namespace

bool SECRETLOCKED(uint32_t ip)
{
    int64_t now = CLOCKNS();
    int n = 0;
    for (const failure &f : FAILURES)
        if (f.used && f.ip == ip && now - f.when < LOCKWINDOW)
            n++;
    return n >= LOCKFAILURES;
}

void SECRETWRONG(uint32_t ip)
{
    failure *slot = &FAILURES[0];
    for (failure &f : FAILURES) {
        if (!f.used) {
            slot = &f;
            break;
        }
        if (f.when < slot->when)
            slot = &f;
    }
    *slot = failure{true, ip, CLOCKNS()};
}

void SECRETCLEAR()
{
    for (failure &f : FAILURES)
        f = failure{};
}
