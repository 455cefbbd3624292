// platform/console.cpp - console output, keys and signals on Linux. A terminal on standard
// input is used as the keyboard only while the gateway is in its foreground: a gateway
// started in the background of a shell (or put there) neither changes the terminal's
// settings nor reads from it, which would stop it (SIGTTOU, SIGTTIN) and take the shell's
// input. It takes the keyboard when it comes to the foreground.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/kernel.h"

namespace {

bool ISTTY = false;              // standard input is a terminal
bool SAVED = false;              // BEFORE holds its settings from before the gateway ran
termios BEFORE{};
bool TAKEN = false;              // the terminal is in the gateway's no-echo, no-wait mode
bool FRONT = false;              // the gateway was in the terminal's foreground at the last look
bool KEYSENDED = false;          // end of input: no more keys
unsigned char KEYS[64];          // keys read but not yet taken
int KEYHEAD = 0, KEYLEN = 0;
std::atomic<tcb *> KEYTASK{nullptr};   // the task that waits for keys, woken on SIGCONT
std::atomic<bool> CONTINUED{false};    // SIGCONT came: the shell may have reset the terminal
constexpr int64_t FRONTLOOKNS = NS_PER_SECOND;   // in the background, the look at the
                                       // foreground each second: a shell's fg of a running
                                       // job sends no signal
bool STAMPS = false;             // journal lines carry a time stamp of their own
constexpr int STAMPLEN = 32;     // "2026-12-24 03:26:34 " and room

void WRITEALL(const char *text, size_t n)
{
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, text, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        text += w;
        n -= size_t(w);
    }
}

// FOREGROUND - whether the gateway may use the terminal on standard input: it is in the
// terminal's foreground process group, or the terminal is not its controlling terminal
// (tcgetpgrp says ENOTTY), where no job control stops it. Async-signal-safe.
bool FOREGROUND()
{
    pid_t front = tcgetpgrp(STDIN_FILENO);
    if (front < 0)
        return errno == ENOTTY;
    return front == getpgrp();
}

// RESTORE - the terminal's own settings back, unless the gateway is in the background by
// now: the shell in front has set the terminal as it wants it
void RESTORE()
{
    if (TAKEN && FOREGROUND())
        tcsetattr(STDIN_FILENO, TCSANOW, &BEFORE);
}

void ONCRASH(int sig)
{
    RESTORE();                   // async-signal-safe; the handler is reset, so the signal kills
    raise(sig);
}

// TAKEKEYBOARD - no echo and no waiting for Enter; the terminal's settings are kept the first
// time, for RESTORE at exit, also after a crash
void TAKEKEYBOARD()
{
    if (!SAVED) {
        if (tcgetattr(STDIN_FILENO, &BEFORE) != 0)
            return;
        SAVED = true;
        atexit(RESTORE);
        struct sigaction sa{};
        sa.sa_handler = ONCRASH;
        sa.sa_flags = SA_RESETHAND;
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
            sigaction(sig, &sa, nullptr);
    }
    termios t = BEFORE;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0)
        TAKEN = true;
}

// KEYFRONT - whether keys may be read now; a gateway that has just come to the foreground,
// or that was stopped and continued there, takes the keyboard (the shell gave the terminal
// its own settings while the gateway was away)
bool KEYFRONT()
{
    if (!ISTTY)
        return true;
    bool front = FOREGROUND();
    bool continued = CONTINUED.exchange(false);
    if (front && (!FRONT || continued))
        TAKEKEYBOARD();
    FRONT = front;
    return front;
}

} // namespace

void INIT_CONOUT()
{
    ISTTY = isatty(STDIN_FILENO);
    // a read from the background that slips past the look at the foreground fails with
    // EIO instead of stopping the gateway
    signal(SIGTTIN, SIG_IGN);
    if (ISTTY)
        (void)KEYFRONT();
}

void END_CONOUT()
{
    RESTORE();
    TAKEN = false;
}

void TSK_PRINTF(const char *fmt, ...)
{
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    WRITEALL(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

void TPUTS(const char *text)
{
    WRITEALL(text, strlen(text));
}

void LINEPRINT(const char *text)
{
    char line[2048];
    int n = snprintf(line, sizeof line, "%s\n", text);
    WRITEALL(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

void JOURNAL_STAMPS(bool on)
{
    STAMPS = on;
}

bool STDOUT_JOURNAL()
{
    // systemd names the journal's stream as "device:inode" in JOURNAL_STREAM; standard
    // output is the journal when it is that very file
    const char *stream = getenv("JOURNAL_STREAM");
    struct stat st{};
    if (stream == nullptr || fstat(STDOUT_FILENO, &st) != 0)
        return false;
    unsigned long long dev = 0, ino = 0;
    char *end = nullptr;
    dev = strtoull(stream, &end, 10);
    if (end == stream || *end != ':')
        return false;
    ino = strtoull(end + 1, nullptr, 10);
    return dev == static_cast<unsigned long long>(st.st_dev) &&
           ino == static_cast<unsigned long long>(st.st_ino);
}

void JOURNAL(const char *fmt, ...)
{
    char line[2048];
    int at = 0;
    if (STAMPS) {
        time_t now = time(nullptr);
        tm lt{};
        localtime_r(&now, &lt);
        at = int(strftime(line, STAMPLEN, "%Y-%m-%d %H:%M:%S ", &lt));
    }
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + at, sizeof line - size_t(at) - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    at += n < int(sizeof line) - at - 1 ? n : int(sizeof line) - at - 2;
    line[at++] = '\n';
    WRITEALL(line, size_t(at));
}

int KEY_WAIT(int64_t ticks)
{
    KEYTASK.store(TASK_SELF());
    int64_t deadline = CLOCKNS() + TICKNS(ticks);
    for (;;) {
        if (KEYLEN > 0) {
            int key = KEYS[KEYHEAD];
            KEYHEAD = (KEYHEAD + 1) % int(sizeof KEYS);
            KEYLEN--;
            return key;
        }
        if (KEYSENDED || !KEYFRONT()) {
            // no keys to wait for; in the background, until the next look at the foreground
            int64_t until = deadline;
            if (!KEYSENDED && deadline - CLOCKNS() > FRONTLOOKNS)
                until = CLOCKNS() + FRONTLOOKNS;
            int r = TASK_WAIT(nullptr, 0, until);
            if (r == WAIT_INTR || (r == WAIT_TIMEOUT && until != deadline))
                continue;
            return r == WAIT_WOKEN ? -2 : -1;
        }
        pollfd pf{STDIN_FILENO, POLLIN, 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_INTR)
            continue;
        if (r == WAIT_WOKEN)
            return -2;
        if (r == WAIT_TIMEOUT || r == WAIT_NUDGED)
            return -1;            // nudged: the caller has something to look at
        if (!KEYFRONT())
            continue;             // put in the background meanwhile: the input is the shell's
        unsigned char chunk[sizeof KEYS];
        ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0 && errno == EIO && ISTTY && !KEYFRONT())
            continue;             // the same, between the look and the read
        if (n <= 0) {
            KEYSENDED = true;     // end of input (or no input at all): the gateway runs on
            continue;
        }
        for (ssize_t i = 0; i < n; i++) {
            KEYS[(KEYHEAD + KEYLEN) % int(sizeof KEYS)] = chunk[i];
            KEYLEN++;
        }
    }
}

namespace {
sigset_t STOPSET;
void (*ONSTOP)(int) = nullptr;
std::thread STOPTHREAD;                // waits for the stop signals
std::atomic<bool> STOPSOVER{false};    // STOPSIGNALS_END: the thread returns at its next signal
} // namespace

void ON_STOPSIGNAL(void (*fn)(int sig))
{
    sigemptyset(&STOPSET);
    sigaddset(&STOPSET, SIGINT);
    sigaddset(&STOPSET, SIGTERM);
    sigaddset(&STOPSET, SIGHUP);
    sigaddset(&STOPSET, SIGUSR1);      // the reload, handed to fn like the others
    sigaddset(&STOPSET, SIGCONT);      // held only from its handler: it still continues
    pthread_sigmask(SIG_BLOCK, &STOPSET, nullptr);
    ONSTOP = fn;
}

void STOPSIGNALS_START()
{
    if (ONSTOP == nullptr)
        return;
    STOPTHREAD = std::thread([set = STOPSET, fn = ONSTOP]() {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0)
                continue;
            if (STOPSOVER.load())
                return;
            if (sig != SIGCONT) {
                fn(sig);
            } else {
                CONTINUED = true;      // continued by fg or bg after a stop
                if (tcb *keys = KEYTASK.load())
                    TASK_NUDGE(*keys);
            }
        }
    });
}

void STOPSIGNALS_END()
{
    if (!STOPTHREAD.joinable())
        return;
    STOPSOVER.store(true);
    // a SIGCONT of its own ends its wait: it is one of the signals the thread takes, and
    // continuing a process that runs changes nothing
    pthread_kill(STOPTHREAD.native_handle(), SIGCONT);
    STOPTHREAD.join();
}
