// tests/fakes/fake_accounts.h - the accounts' checker behind access/accounts.h, in memory:
// a test names the accounts and their passwords; a check is answered at once, or held until
// the test lets the answers go
#pragma once
#include <string>

// FAKE_ACCOUNT - an account with its password and role (ACCT_SENDER, ACCT_OPERATOR); the
// accounts' generation changes, as a reload changes it
void FAKE_ACCOUNT(const std::string &user, const std::string &password, int role = 0);
void FAKE_ACCT_CLEAR();                 // no accounts, no checks, answers at once
void FAKE_ACCT_HOLD(bool held);         // checks wait for FAKE_ACCT_HOLD(false)
void FAKE_ACCT_DOWN(bool down);         // the checker takes no check (ACCT_ASK fails)
int FAKE_ACCT_ASKED();                  // checks asked so far
int FAKE_ACCT_WAITING();                // checks asked and neither answered nor cancelled
