// access/accounts.cpp - the accounts file read into a fixed table, the password check by
// libxcrypt's crypt_rn with a comparison in constant time, and the checker thread: a table of
// asks that sessions fill and the thread answers one at a time, oldest first
#include "access/accounts.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <crypt.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>

namespace {

// LINEERROR - why names the file, the line and what is wrong with it
void LINEERROR(char (&why)[ACCT_ERRTEXT], const char *path, int line, const char *what)
{
    snprintf(why, sizeof why, "ACCOUNTS_FILE %s, line %d: %s", path, line, what);
}

// READLINE - the next line of f into buf without its line end (a CR before the LF is dropped
// too); the characters kept, -1 at the end of the file, -2 when it is longer than len, -3
// when it holds a NUL. The rest of a bad line is read past.
int READLINE(FILE *f, char *buf, int len)
{
    int n = 0, c = 0, bad = 0;
    while ((c = getc(f)) != EOF && c != '\n') {
        if (c == '\0')
            bad = -3;
        else if (n == len)
            bad = bad != 0 ? bad : -2;
        else
            buf[n++] = char(c);
    }
    if (c == EOF && n == 0 && bad == 0)
        return -1;
    if (n > 0 && buf[n - 1] == '\r')
        n--;
    buf[n] = '\0';
    return bad != 0 ? bad : n;
}

// TRUSTED - whether the opened accounts file f may be believed: a regular file that no one
// but its owner may write (anyone who may write it may give themselves an account); why
// names the file and what is wrong when not
bool TRUSTED(FILE *f, const char *path, char (&why)[ACCT_ERRTEXT])
{
    struct stat st{};
    if (fstat(fileno(f), &st) != 0) {
        snprintf(why, sizeof why, "ACCOUNTS_FILE %s: %s", path, strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        snprintf(why, sizeof why, "ACCOUNTS_FILE %s: not a regular file", path);
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        snprintf(why, sizeof why,
                 "ACCOUNTS_FILE %s: writable by %s (mode %04o), so anyone who may write it may give "
                 "themselves an account: make it writable by its owner alone (chmod go-w)",
                 path, (st.st_mode & S_IWOTH) != 0 ? "everyone" : "its group", unsigned(st.st_mode & 07777));
        return false;
    }
    return true;
}

// USERCHAR - a character a user name may hold: printable, no blank, no colon
bool USERCHAR(char c)
{
    return c > ' ' && c <= '~' && c != ':';
}

// ENTRY - read the account on line (its text in buf) into e; 0, or -1 with why
int ENTRY(char *buf, const char *path, int line, acct_entry &e, char (&why)[ACCT_ERRTEXT])
{
    char *colon = strchr(buf, ':');
    if (colon == nullptr) {
        LINEERROR(why, path, line, "no ':' between the user and the hash");
        return -1;
    }
    *colon = '\0';
    const char *user = buf, *hash = colon + 1;
    // a hash of crypt(3) holds no colon: one after it begins the account's role
    uint8_t role = ACCT_SENDER;
    if (char *rolecolon = strchr(colon + 1, ':')) {
        *rolecolon = '\0';
        const char *word = rolecolon + 1;
        if (strcmp(word, "operator") == 0) {
            role = ACCT_OPERATOR;
        } else if (strcmp(word, "sender") != 0) {
            LINEERROR(why, path, line, "the role after the hash is neither \"operator\" nor \"sender\"");
            return -1;
        }
    }
    size_t userlen = strlen(user), hashlen = strlen(hash);
    if (userlen == 0) {
        LINEERROR(why, path, line, "no user name before the ':'");
        return -1;
    }
    if (userlen > size_t(ACCT_USERMAX)) {
        char what[80];
        snprintf(what, sizeof what, "the user name is longer than %d characters", ACCT_USERMAX);
        LINEERROR(why, path, line, what);
        return -1;
    }
    for (const char *p = user; *p != '\0'; p++)
        if (!USERCHAR(*p)) {
            LINEERROR(why, path, line, "the user name holds a blank or a character that is not printable");
            return -1;
        }
    char what[ACCT_USERMAX + 160];
    if (hashlen > size_t(ACCT_HASHMAX)) {
        snprintf(what, sizeof what, "user %s: the hash is longer than %d characters", user, ACCT_HASHMAX);
        LINEERROR(why, path, line, what);
        return -1;
    }
    // every current method's hash begins with "$"; libxcrypt takes any other text of 13
    // characters for a DES hash, a password written into the file among them
    switch (hash[0] != '$' ? CRYPT_SALT_INVALID : crypt_checksalt(hash)) {
    case CRYPT_SALT_OK:
        break;
    case CRYPT_SALT_METHOD_LEGACY:
        snprintf(what, sizeof what, "user %s: the hash is of a legacy method (make it with mkpasswd -m yescrypt)",
                 user);
        LINEERROR(why, path, line, what);
        return -1;
    default:
        snprintf(what, sizeof what, "user %s: not a crypt(3) hash (make it with mkpasswd -m yescrypt)", user);
        LINEERROR(why, path, line, what);
        return -1;
    }
    e = acct_entry{};
    memcpy(e.user, user, userlen);
    memcpy(e.hash, hash, hashlen);
    e.role = role;
    e.line = line;
    return 0;
}

// FIND - user's entry in t, nullptr when there is none
const acct_entry *FIND(const acct_table &t, const char *user)
{
    for (int i = 0; i < t.count; i++)
        if (strcmp(t.entries[i].user, user) == 0)
            return &t.entries[i];
    return nullptr;
}

// SAMEHASH - whether the hash crypt made (a text) equals want (zero-filled past its end), in
// time that depends on neither
bool SAMEHASH(const char *made, const char (&want)[ACCT_HASHMAX + 1])
{
    unsigned diff = 0;
    bool ended = false;
    for (int i = 0; i <= ACCT_HASHMAX; i++) {
        char c = ended ? '\0' : made[i];
        ended = ended || c == '\0';
        diff |= unsigned(uint8_t(c) ^ uint8_t(want[i]));
    }
    // a made hash longer than any stored one cannot match
    diff |= ended ? 0u : 1u;
    return diff == 0;
}

// The gateway's accounts: two tables, one in use, the other filled by the next reload
std::mutex TABLELOCK;                  // which table is in use, and reading an entry of it
std::mutex RELOADLOCK;                 // one reload at a time
acct_table TABLES[2];
int INUSE = -1;                        // index of the table in use; -1 none
uint64_t GENERATION = 0;               // raised each time INUSE's accounts change

// The checker's asks
enum : uint8_t { FREE, ASKED, CHECKING, ANSWERED, CANCELLED };
struct ask {
    uint8_t state;
    bool toolong;                      // the password passed ACCT_PASSMAX: refused unchecked
    uint64_t order;                    // when it was asked: the oldest goes first
    int verdict;
    char user[ACCT_USERMAX + 2];       // one more than a name holds, so a longer one fails
    char password[ACCT_PASSMAX + 1];
};
std::mutex ASKLOCK;
std::condition_variable ASKED_CV;
ask ASKS[ACCT_ASKS];
uint64_t ASKCOUNT = 0;
bool RUNNING = false, STOPPING = false;
void (*ONANSWER)() = nullptr;         // the asker's wake-up
pthread_t CHECKER;
crypt_data SCRATCH;                    // the checker thread's alone

// COPYTEXT - copy text into a buffer of n bytes; whether it fitted (it is cut when not)
bool COPYTEXT(char *out, size_t n, const char *text)
{
    size_t len = strnlen(text, n);
    bool fits = len < n;
    if (!fits)
        len = n - 1;
    memcpy(out, text, len);
    out[len] = '\0';
    return fits;
}

// CHECKONE - the verdict on a's user and password against the accounts in use. The entry is
// copied out under the lock, so a reload may swap the tables while crypt runs.
int CHECKONE(ask &a)
{
    static acct_table one;             // the checker thread's alone
    {
        std::lock_guard<std::mutex> hold(TABLELOCK);
        one.count = 0;
        if (INUSE >= 0 && TABLES[INUSE].count > 0) {
            const acct_table &t = TABLES[INUSE];
            const acct_entry *e = FIND(t, a.user);
            // for an unknown user the first account's entry: ACCT_VERIFY hashes against it
            // and refuses, so the time is that of a known one
            one.entries[0] = e != nullptr ? *e : t.entries[0];
            one.count = 1;
        }
    }
    if (one.count == 0 || a.toolong)
        return ACCT_REFUSED;
    return ACCT_VERIFY(one, a.user, a.password, &SCRATCH, sizeof SCRATCH) ? ACCT_GRANTED : ACCT_REFUSED;
}

// OLDEST - the ask waiting longest, nullptr when none waits (ASKLOCK held)
ask *OLDEST()
{
    ask *found = nullptr;
    for (ask &a : ASKS)
        if (a.state == ASKED && (found == nullptr || a.order < found->order))
            found = &a;
    return found;
}

// CHECKERBODY - answer the asks one at a time until ACCT_STOP
void CHECKERBODY()
{
    std::unique_lock<std::mutex> hold(ASKLOCK);
    for (;;) {
        ASKED_CV.wait(hold, [] { return STOPPING || OLDEST() != nullptr; });
        if (STOPPING)
            return;
        ask &a = *OLDEST();
        a.state = CHECKING;
        // the texts are the checker's while it checks: ACCT_CANCEL only marks the ask
        void (*begun)() = ONANSWER;
        hold.unlock();
        if (begun != nullptr)
            begun();
        int verdict = CHECKONE(a);
        explicit_bzero(a.password, sizeof a.password);
        hold.lock();
        if (a.state == CANCELLED) {
            a = ask{};
            continue;
        }
        a.verdict = verdict;
        a.state = ANSWERED;
        void (*answered)() = ONANSWER;
        hold.unlock();
        if (answered != nullptr)
            answered();
        hold.lock();
    }
}

void *CHECKERMAIN(void *)
{
    CHECKERBODY();
    return nullptr;
}

} // namespace

int ACCT_LOAD(const char *path, acct_table &t, char (&why)[ACCT_ERRTEXT])
{
    t.count = 0;
    why[0] = '\0';
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        snprintf(why, sizeof why, "ACCOUNTS_FILE %s: %s", path, strerror(errno));
        return -1;
    }
    if (!TRUSTED(f, path, why)) {
        fclose(f);
        return -1;
    }
    char buf[ACCT_LINEMAX + 1];
    int line = 0, n = 0;
    while ((n = READLINE(f, buf, ACCT_LINEMAX)) != -1) {
        line++;
        if (n == -2) {
            char what[64];
            snprintf(what, sizeof what, "longer than %d characters", ACCT_LINEMAX);
            LINEERROR(why, path, line, what);
            break;
        }
        if (n == -3) {
            LINEERROR(why, path, line, "a NUL byte");
            break;
        }
        const char *p = buf;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        if (t.count == ACCT_MAX) {
            char what[64];
            snprintf(what, sizeof what, "more than %d accounts", ACCT_MAX);
            LINEERROR(why, path, line, what);
            break;
        }
        acct_entry &e = t.entries[t.count];
        if (ENTRY(buf, path, line, e, why) < 0)
            break;
        const acct_entry *first = FIND(t, e.user);
        if (first != nullptr) {
            char what[ACCT_USERMAX + 64];
            snprintf(what, sizeof what, "user %s again (first on line %d)", e.user, first->line);
            LINEERROR(why, path, line, what);
            break;
        }
        t.count++;
    }
    if (why[0] == '\0' && ferror(f))
        snprintf(why, sizeof why, "ACCOUNTS_FILE %s: %s", path, strerror(errno));
    fclose(f);
    explicit_bzero(buf, sizeof buf);
    if (why[0] != '\0') {
        explicit_bzero(&t, sizeof t);
        return -1;
    }
    return 0;
}

bool ACCT_VERIFY(const acct_table &t, const char *user, const char *password, void *scratch, int size)
{
    if (t.count == 0 || strlen(password) > size_t(ACCT_PASSMAX))
        return false;
    const acct_entry *e = FIND(t, user);
    const acct_entry &tried = e != nullptr ? *e : t.entries[0];
    memset(scratch, 0, size_t(size));
    const char *made = crypt_rn(password, tried.hash, scratch, size);
    bool ok = made != nullptr && SAMEHASH(made, tried.hash) && e != nullptr;
    explicit_bzero(scratch, size_t(size));
    return ok;
}

int ACCT_RELOAD(const char *path, char (&why)[ACCT_ERRTEXT])
{
    std::lock_guard<std::mutex> reloading(RELOADLOCK);
    int idle;
    {
        std::lock_guard<std::mutex> hold(TABLELOCK);
        idle = INUSE == 0 ? 1 : 0;
    }
    // only a reload writes the idle table, and the checker reads only the one in use
    if (ACCT_LOAD(path, TABLES[idle], why) < 0)
        return -1;
    // a file emptied while accounts are in use is more likely a mistake (a failed copy, a
    // truncating editor) than a wish to lock every client out: the accounts in use stay
    int inuse = ACCT_COUNT();
    if (TABLES[idle].count == 0 && inuse > 0) {
        snprintf(why, sizeof why, "ACCOUNTS_FILE %s: no accounts in it (%d in use)", path, inuse);
        return -1;
    }
    std::lock_guard<std::mutex> hold(TABLELOCK);
    int old = INUSE;
    INUSE = idle;
    GENERATION++;
    if (old >= 0)
        explicit_bzero(&TABLES[old], sizeof TABLES[old]);
    return 0;
}

int ACCT_COUNT()
{
    std::lock_guard<std::mutex> hold(TABLELOCK);
    return INUSE >= 0 ? TABLES[INUSE].count : 0;
}

void ACCT_FORGET()
{
    std::lock_guard<std::mutex> reloading(RELOADLOCK);
    std::lock_guard<std::mutex> hold(TABLELOCK);
    if (INUSE >= 0)
        explicit_bzero(&TABLES[INUSE], sizeof TABLES[INUSE]);
    INUSE = -1;
    GENERATION++;
}

int ACCT_ROLE(const char *user)
{
    std::lock_guard<std::mutex> hold(TABLELOCK);
    if (INUSE < 0)
        return -1;
    const acct_entry *e = FIND(TABLES[INUSE], user);
    return e != nullptr ? e->role : -1;
}

uint64_t ACCT_GENERATION()
{
    std::lock_guard<std::mutex> hold(TABLELOCK);
    return GENERATION;
}

int ACCT_START(void (*answered)())
{
    std::lock_guard<std::mutex> hold(ASKLOCK);
    if (RUNNING)
        return 0;
    ONANSWER = answered;
    STOPPING = false;
    int err = pthread_create(&CHECKER, nullptr, CHECKERMAIN, nullptr);
    if (err != 0)
        return err;
    (void)pthread_setname_np(CHECKER, "accounts");
    RUNNING = true;
    return 0;
}

void ACCT_STOP()
{
    {
        std::lock_guard<std::mutex> hold(ASKLOCK);
        if (!RUNNING)
            return;
        STOPPING = true;
    }
    ASKED_CV.notify_all();
    pthread_join(CHECKER, nullptr);
    std::lock_guard<std::mutex> hold(ASKLOCK);
    for (ask &a : ASKS) {
        if (a.state == ASKED) {
            explicit_bzero(a.password, sizeof a.password);
            a.verdict = ACCT_UNAVAILABLE;
            a.state = ANSWERED;
        } else if (a.state == CANCELLED) {
            a = ask{};
        }
    }
    RUNNING = STOPPING = false;
    ONANSWER = nullptr;
}

int ACCT_ASK(const char *user, const char *password)
{
    std::unique_lock<std::mutex> hold(ASKLOCK);
    if (!RUNNING || STOPPING)
        return -1;
    for (int k = 0; k < ACCT_ASKS; k++) {
        ask &a = ASKS[k];
        if (a.state != FREE)
            continue;
        a = ask{};
        a.state = ASKED;
        a.order = ++ASKCOUNT;
        (void)COPYTEXT(a.user, sizeof a.user, user);
        a.toolong = !COPYTEXT(a.password, sizeof a.password, password);
        hold.unlock();
        ASKED_CV.notify_one();
        return k;
    }
    return -1;
}

// BADTICKET - a ticket that was never handed out: our own mistake
[[noreturn]] static void BADTICKET(int ticket)
{
    fprintf(stderr, "%s:%d: no such ticket %d\n", __FILE__, __LINE__, ticket);
    abort();
}

int ACCT_ANSWER(int ticket)
{
    if (ticket < 0 || ticket >= ACCT_ASKS)
        BADTICKET(ticket);
    std::lock_guard<std::mutex> hold(ASKLOCK);
    ask &a = ASKS[ticket];
    if (a.state != ANSWERED)
        return ACCT_PENDING;
    int verdict = a.verdict;
    a = ask{};
    return verdict;
}

int ACCT_CHECKING()
{
    std::lock_guard<std::mutex> hold(ASKLOCK);
    for (int k = 0; k < ACCT_ASKS; k++)
        if (ASKS[k].state == CHECKING)
            return k;
    return -1;
}

int ACCT_TAKEN()
{
    std::lock_guard<std::mutex> hold(ASKLOCK);
    int n = 0;
    for (const ask &a : ASKS)
        n += a.state != FREE;
    return n;
}

void ACCT_CANCEL(int ticket)
{
    if (ticket < 0 || ticket >= ACCT_ASKS)
        BADTICKET(ticket);
    std::lock_guard<std::mutex> hold(ASKLOCK);
    ask &a = ASKS[ticket];
    if (a.state == CHECKING) {
        a.state = CANCELLED;           // the checker gives it back when it is done
    } else {
        a = ask{};
    }
}
