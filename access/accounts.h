// access/accounts.h - the accounts of ACCOUNTS_FILE (one "user:hash" line each, the hash
// made by crypt(3): yescrypt or SHA-512, as mkpasswd writes them, and "user:hash:operator"
// for an account that may act on the operator's web page) and the checker that tries
// a password against them. A check costs tens of milliseconds on purpose, so it runs on a
// thread of its own: a session asks, parks, and takes the answer on a later turn, and the
// network task never waits for it. Hashes and passwords are never printed.
#pragma once
#include <cstdint>

constexpr int ACCT_MAX = 256;          // accounts in one file
constexpr int ACCT_USERMAX = 64;       // characters of a user name
constexpr int ACCT_HASHMAX = 160;      // characters of a hash (SHA-512 with rounds= is ~123)
constexpr int ACCT_PASSMAX = 255;      // characters of a password that can match; a longer
                                       // one is refused, never cut
constexpr int ACCT_LINEMAX = ACCT_USERMAX + 1 + ACCT_HASHMAX;   // a line, comments included
constexpr int ACCT_ERRTEXT = 512;      // the reason, with the file and line it names
constexpr int ACCT_ASKS = 32;          // checks asked and not yet taken: one per session and room

// An account's role: a sender pages (and sees the operator's page); an operator also acts
// there (a test page, a cancel, a retry)
enum : uint8_t { ACCT_SENDER = 0, ACCT_OPERATOR = 1 };

// acct_entry, acct_table - the accounts of one file. Each hash is zero-filled past its end,
// so the comparison reads the same bytes whatever the lengths.
struct acct_entry {
    char user[ACCT_USERMAX + 1];
    char hash[ACCT_HASHMAX + 1];
    uint8_t role;                      // ACCT_SENDER or ACCT_OPERATOR
    int line;
};
struct acct_table {
    int count;
    acct_entry entries[ACCT_MAX];
};

// ACCT_LOAD - read the accounts of path into t: blank lines and lines that begin with "#" are
// skipped; each other line is "user:hash", or "user:hash:ROLE" with ROLE "operator" or
// "sender" (the role of a line without one). Result: 0, or -1 with why naming the file, the
// line and what is wrong (never the hash); t is then empty. A hash of a method libxcrypt
// calls legacy (DES, MD5) or does not know is refused, and so is a file that is not a
// regular one or that others than its owner may write (group or world writable).
[[nodiscard]] int ACCT_LOAD(const char *path, acct_table &t, char (&why)[ACCT_ERRTEXT]);
// ACCT_VERIFY - whether password is user's in t, by crypt_rn into scratch (a struct
// crypt_data of the caller's thread, sizeof given) and a comparison in constant time. An
// unknown user costs a hash too, so the time does not tell whether the user exists. Slow.
[[nodiscard]] bool ACCT_VERIFY(const acct_table &t, const char *user, const char *password, void *scratch,
                               int size);

// The gateway's accounts and their checker. ACCT_RELOAD reads path into the table not in use
// and makes it the one in use when it loaded; otherwise the accounts in use stay (none at
// start). A file with no accounts does not replace accounts in use. Result: 0, or -1 with
// why. Checks already asked finish with the table they began with or the new one, never a mix.
[[nodiscard]] int ACCT_RELOAD(const char *path, char (&why)[ACCT_ERRTEXT]);
[[nodiscard]] int ACCT_COUNT();        // accounts in use: 0, none (AUTH is not offered)
// ACCT_ROLE - user's role in the accounts in use (ACCT_SENDER, ACCT_OPERATOR), -1 when
// there is no such account
[[nodiscard]] int ACCT_ROLE(const char *user);
// ACCT_GENERATION - changes each time the accounts in use are replaced or dropped, so what
// was granted by the accounts before can be told from what the accounts in use grant
[[nodiscard]] uint64_t ACCT_GENERATION();
void ACCT_FORGET();                    // drop the accounts in use (none from now on)

// Results of ACCT_ANSWER
enum : int {
    ACCT_PENDING = 0,                  // not checked yet: ask again on a later turn
    ACCT_GRANTED = 1,
    ACCT_REFUSED = 2,                  // wrong password, unknown user, or too long
    ACCT_UNAVAILABLE = 3,              // the checker stopped before it checked
};

// ACCT_START - start the checker; answered is called on its thread when it begins a check and
// after each answer (the network task's wake-up) and must not wait. 0, or the errno that
// prevented the thread.
[[nodiscard]] int ACCT_START(void (*answered)());
// ACCT_STOP - end the checker after the check in progress; checks still asked are answered
// ACCT_UNAVAILABLE
void ACCT_STOP();
// ACCT_ASK - ask whether password is user's: a ticket (>= 0) for ACCT_ANSWER, or -1 when the
// checker is not running or ACCT_ASKS checks are waiting (try again later). The texts are
// copied: the caller wipes its own copy of the password.
[[nodiscard]] int ACCT_ASK(const char *user, const char *password);
// ACCT_ANSWER - the answer to ticket; any but ACCT_PENDING gives the ticket back
[[nodiscard]] int ACCT_ANSWER(int ticket);
// ACCT_CANCEL - the asker is gone: the ticket is given back, its answer dropped (a check in
// progress gives it back when it ends)
void ACCT_CANCEL(int ticket);
// ACCT_CHECKING - the ticket being checked now, -1 when none; ACCT_TAKEN - tickets not free
// (asked, being checked, or answered and not taken): what the status of the checker shows
[[nodiscard]] int ACCT_CHECKING();
[[nodiscard]] int ACCT_TAKEN();
