// access/secrets.cpp - the lockout of password guessers, on the same machinery and with the
// same figures as the access code's (access/lockout.h): an address with LOCKFAILURES (10)
// wrong passwords within its hour is refused, unchecked, until that hour is over, and
// LOCKBUDGET (100) wrong ones within an hour from all addresses together lock every
// address for the rest of it. With the pause of SECRETPAUSE that is at most 10 tries an
// hour per address, and 100 an hour however many addresses guess.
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

bool SECRETLOCKED(uint32_t ip)
{
    return LOCKCHECK(LOCK, ip) != LOCKOPEN;
}

void SECRETWRONG(uint32_t ip)
{
    LOCKFAILED(LOCK, ip);
}

void SECRETCLEAR()
{
    LOCK = PASSWORDLOCK();
}
