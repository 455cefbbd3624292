// access/secrets.cpp - the lockout of password guessers, on the same machinery and with the
// same figures as the access code's (access/lockout.h): an address with LOCKFAILURES (10)
// wrong passwords within its hour is refused as wrong, unchecked, until that hour is over;
// past LOCKBUDGET (100) wrong ones (and those being checked) within an hour from all
// addresses together, every other address is put off for the rest of it. With the pause of
// SECRETPAUSE that is at most 10 tries an hour per address, and 100 an hour however many
// addresses guess, while a guesser cannot make the right password of another address read
// as wrong.
#include "access/secrets.h"

#include "access/lockout.h"

namespace {

lockout PASSWORDLOCK()
{
    lockout l;
    LOCKINIT(l, "a password", "logins", LOCKFAILURES, LOCKBUDGET, LOCKWINDOW);
    return l;
}

lockout LOCK = PASSWORDLOCK();

} // namespace

secretstate SECRETCHECK(uint32_t ip, bool *first)
{
    switch (LOCKCHECK(LOCK, ip, first)) {
    case LOCKOPEN: return SECRETOPEN;
    case LOCKADDRESS: return SECRETLOCKED;
    case LOCKEVERYONE:
    case LOCKFULL:
    case LOCKBUSY: break;
    }
    return SECRETLATER;
}

bool SECRETASKED(uint32_t ip)
{
    return LOCKASKED(LOCK, ip);
}

void SECRETANSWERED(uint32_t ip, bool wrong)
{
    LOCKANSWERED(LOCK, ip, wrong);
}

void SECRETCLEAR()
{
    LOCK = PASSWORDLOCK();
}
