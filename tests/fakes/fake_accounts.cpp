// tests/fakes/fake_accounts.cpp - the fake of access/accounts.cpp's checker
#include "tests/fakes/fake_accounts.h"

#include <map>

#include "access/accounts.h"

namespace {

struct fakeask {
    bool used = false;
    int verdict = ACCT_PENDING;
};

std::map<std::string, std::string> ACCOUNTS;
std::map<std::string, int> ROLES;
uint64_t GENERATION = 0;
fakeask ASKS[ACCT_ASKS];
bool HELD = false, DOWN = false;
int ASKED = 0;

} // namespace

void FAKE_ACCOUNT(const std::string &user, const std::string &password, int role)
{
    ACCOUNTS[user] = password;
    ROLES[user] = role;
    GENERATION++;
}

void FAKE_ACCT_CLEAR()
{
    ACCOUNTS.clear();
    ROLES.clear();
    GENERATION++;
    for (fakeask &a : ASKS)
        a = fakeask{};
    HELD = DOWN = false;
    ASKED = 0;
}

void FAKE_ACCT_HOLD(bool held)
{
    HELD = held;
}

void FAKE_ACCT_DOWN(bool down)
{
    DOWN = down;
}

int FAKE_ACCT_ASKED()
{
    return ASKED;
}

int FAKE_ACCT_WAITING()
{
    int n = 0;
    for (const fakeask &a : ASKS)
        n += a.used;
    return n;
}

int ACCT_COUNT()
{
    return int(ACCOUNTS.size());
}

int ACCT_ROLE(const char *user)
{
    auto it = ROLES.find(user);
    return it != ROLES.end() ? it->second : -1;
}

uint64_t ACCT_GENERATION()
{
    return GENERATION;
}

int ACCT_ASK(const char *user, const char *password)
{
    if (DOWN)
        return -1;
    for (int k = 0; k < ACCT_ASKS; k++) {
        if (ASKS[k].used)
            continue;
        auto it = ACCOUNTS.find(user);
        ASKS[k].used = true;
        ASKS[k].verdict = it != ACCOUNTS.end() && it->second == password ? ACCT_GRANTED : ACCT_REFUSED;
        ASKED++;
        return k;
    }
    return -1;
}

int ACCT_ANSWER(int ticket)
{
    fakeask &a = ASKS[ticket];
    if (HELD)
        return ACCT_PENDING;
    int verdict = a.verdict;
    a = fakeask{};
    return verdict;
}

void ACCT_CANCEL(int ticket)
{
    ASKS[ticket] = fakeask{};
}
