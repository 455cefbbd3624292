// platform/console.cpp - console output, keys and signals on Linux. A terminal on standard
// input is used as the keyboard only while the gateway is in its foreground: a gateway
// started in the background of a shell (or put there) neither changes the terminal's
// settings nor reads from it, which would stop it (SIGTTOU, SIGTTIN) and take the shell's
// input. It takes the keyboard when it comes to the foreground.
//
// Console output never waits for the console: every text goes whole into the journal's
// buffer (platform/journalbuf.h), and a writer thread of its own hands it to standard output
// as fast as that takes it, without blocking: a socket (systemd's journal stream) by
// non-blocking sends, a pipe or a terminal through a description of its own opened in
// non-blocking mode (standard output's own flags are shared with the shell and stay as they
// are). A console stopped by ^S, or a pipe that nobody reads, thus costs lines, counted and
// said once it takes output again, never a task's time. At the end of the program, and
// before a crash signal ends it, what waits is written out within FLUSHNS.
#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/journalbuf.h"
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
std::atomic<bool> STAMPS{false};  // journal lines carry a time stamp of their own
constexpr int STAMPLEN = JBUF_STAMPLEN;   // "2026-12-24 03:26:34 " and room

// The journal's buffer and its writer
constexpr size_t JOURNALBYTES = 256 * 1024;     // console output that may wait: some 3,000
                                                // verdict lines, a minute of a busy gateway
constexpr int64_t FLUSHNS = 2 * NS_PER_SECOND;  // at the end, or at a crash, what waits is
                                                // written within this and the rest given up
constexpr int64_t CRASHWAITNS = NS_PER_SECOND / 10;   // a crash waits this long at most for
                                                // the writer to let go of the console
char JOURNALRING[JOURNALBYTES];
journalbuf JBUF;                 // under JLOCK
std::mutex JLOCK;
std::atomic<bool> JSTARTED{false};   // JBUF in use, its end registered to run at exit

// How the writer hands bytes to standard output without waiting for it
enum outkind : uint8_t {
    OUTFILE,      // a regular file: a write takes the disk's time only
    OUTSOCKET,    // a socket (systemd's journal stream): non-blocking sends
    OUTOWN,       // a pipe or a terminal, through a non-blocking description of its own
    OUTSHARED,    // standard output itself (no description of its own could be had): a
                  // write (of at most PIPE_BUF) once poll says there is room
};
int OUTFD = STDOUT_FILENO;
outkind OUTKIND = OUTFILE;
std::once_flag OUTCHOSEN;
int WAKEFD = -1;                 // the writer has something to write, or is to end
std::thread WRITER;
enum : int {
    WRITERNONE,      // not started: texts wait in the buffer
    WRITERRUNS,      // the writer thread writes them
    WRITERDIRECT,    // no writer could start: each text is written as it comes
    WRITEREND,       // the end has been: a text is written as it comes, until ENDBY
};
std::atomic<int> WRITERSTATE{WRITERNONE};
std::atomic<bool> ENDING{false};     // the writer writes what waits until ENDBY, then ends
std::atomic<int64_t> ENDBY{0};
std::once_flag ENDED;
std::mutex LATELOCK;             // one writer at a time for a text that comes after the end
std::atomic<bool> CRASHING{false};   // a crash signal's handler writes what waits
std::atomic<bool> INWRITE{false};    // the writer is between looking at the buffer and
                                     // taking what it wrote out of it
thread_local bool ISWRITER = false;

// STAMPTEXT - the time stamp of a journal line into out, when the journal wants them.
// Result: its length (0: none).
int STAMPTEXT(char *out)
{
    out[0] = '\0';
    if (!STAMPS.load())
        return 0;
    time_t now = time(nullptr);
    tm lt{};
    localtime_r(&now, &lt);
    return int(strftime(out, STAMPLEN, "%Y-%m-%d %H:%M:%S ", &lt));
}

// RESUMED - under JLOCK: the line of what was dropped, once the console has taken output
void RESUMED()
{
    if (!JBUF.full)
        return;
    char stamp[STAMPLEN];
    (void)STAMPTEXT(stamp);
    (void)JBUF_RESUME(JBUF, stamp);
}

// OUTCHOOSE - how standard output is written: a pipe or a terminal is opened once more
// (O_NOCTTY: never as the controlling terminal) for a description whose non-blocking mode
// is the gateway's alone
void OUTCHOOSE()
{
    struct stat st{};
    if (fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode))
        return;                  // OUTFILE; a closed standard output fails each write
    if (S_ISSOCK(st.st_mode)) {
        OUTKIND = OUTSOCKET;
        return;
    }
    int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        OUTFD = fd;
        OUTKIND = OUTOWN;
        return;
    }
    OUTKIND = OUTSHARED;
}

// WRITEOUT - hand at most n bytes to the console, without waiting when it takes none.
// Result: as write.
ssize_t WRITEOUT(const char *at, size_t n)
{
    if (OUTKIND == OUTSOCKET)
        return send(OUTFD, at, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (OUTKIND == OUTSHARED) {
        pollfd pf{OUTFD, POLLOUT, 0};
        if (poll(&pf, 1, 0) == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
    return write(OUTFD, at, n);
}

// WAITOUT - wait until the console takes output (room), the writer is poked, or deadline
void WAITOUT(bool room, int64_t deadline)
{
    pollfd fds[2] = {{OUTFD, POLLOUT, 0}, {WAKEFD, POLLIN, 0}};
    pollfd *from = room ? fds : fds + 1;
    int n = (room ? 1 : 0) + (WAKEFD >= 0 ? 1 : 0);
    if (CLOCK_WAIT(from, n, deadline) == CLOCK_FAILED) {
        char why[96];
        int len = snprintf(why, sizeof why, "%s:%d: the console's writer: ppoll: %s\n", __FILE__, __LINE__,
                           strerror(errno));
        (void)!write(STDERR_FILENO, why, size_t(len));
        abort();
    }
    if (WAKEFD >= 0 && (fds[1].revents & POLLIN)) {
        uint64_t count;
        (void)!read(WAKEFD, &count, sizeof count);
    }
}

// DRAINOUT - write what waits to the console as it takes it, whole lines at a time where
// it can (a pipe takes a write of PIPE_BUF or less whole or not at all, so its lines never
// tear, not even with the writes of others between them). The writer (forever) waits for
// more until the end is asked for, and then stops at ENDBY; every other caller stops at by.
// Either stops once nothing waits. A console that fails a write (its reader gone, a
// terminal hung up) takes what waits with it.
void DRAINOUT(bool forever, int64_t stopby = NO_DEADLINE)
{
    char chunk[PIPE_BUF];
    for (;;) {
        size_t n;
        {
            std::lock_guard<std::mutex> g(JLOCK);
            n = JBUF_COPY(JBUF, chunk, sizeof chunk);
        }
        const bool ending = !forever || ENDING.load();
        const int64_t by = !forever ? stopby : ending ? ENDBY.load() : NO_DEADLINE;
        if (ending && (n == 0 || CLOCKNS() >= by))
            return;
        if (n == 0) {
            WAITOUT(false, NO_DEADLINE);
            continue;
        }
        INWRITE.store(true);
        if (CRASHING.load()) {               // the crash's handler writes the rest
            INWRITE.store(false);
            return;
        }
        ssize_t w = WRITEOUT(chunk, n);
        const int err = errno;
        const bool wait = w == 0 || (w < 0 && (err == EAGAIN || err == EWOULDBLOCK));
        if (!wait && !(w < 0 && err == EINTR)) {
            std::lock_guard<std::mutex> g(JLOCK);
            JBUF_TAKE(JBUF, w > 0 ? size_t(w) : JBUF_WAITING(JBUF));
            RESUMED();
        }
        INWRITE.store(false);
        if (wait)
            WAITOUT(true, by);
    }
}

// WRITERMAIN - the writer thread
void WRITERMAIN()
{
    ISWRITER = true;
    DRAINOUT(true);
}

// JOURNALSTART - the buffer into use, its end registered to run at exit
void JOURNALSTART()
{
    if (JSTARTED.load())
        return;
    std::lock_guard<std::mutex> g(JLOCK);
    if (JSTARTED.load())
        return;
    JBUF_INIT(JBUF, JOURNALRING, sizeof JOURNALRING);
    atexit(JOURNAL_END);
    JSTARTED.store(true);
}

// WRITERSTART - the writer thread, with every signal held back from it (the stop signals
// go to their own thread, a crash signal to the thread that caused it). Without one, each
// text is written as it comes, within FLUSHNS.
void WRITERSTART()
{
    std::call_once(OUTCHOSEN, OUTCHOOSE);
    WAKEFD = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (WAKEFD < 0) {
        WRITERSTATE.store(WRITERDIRECT);
        JOURNAL("Console: no writer of its own (eventfd: %s); output waits for the console", strerror(errno));
        return;
    }
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    WRITER = std::thread(WRITERMAIN);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    (void)pthread_setname_np(WRITER.native_handle(), "console");
    WRITERSTATE.store(WRITERRUNS);
}

// OUTPUT - a text into the journal's buffer, whole or not at all; the writer is told when
// it may be waiting for one. A text after the end is written at once, within the end's time.
void OUTPUT(const char *text, size_t n)
{
    JOURNALSTART();
    bool poke;
    {
        std::lock_guard<std::mutex> g(JLOCK);
        poke = JBUF_WAITING(JBUF) == 0;
        RESUMED();
        (void)JBUF_PUT(JBUF, text, n);
    }
    const int state = WRITERSTATE.load();
    if (state == WRITERRUNS && poke) {
        const uint64_t one = 1;
        (void)!write(WAKEFD, &one, sizeof one);
    } else if (state == WRITEREND || state == WRITERDIRECT) {
        std::lock_guard<std::mutex> g(LATELOCK);
        DRAINOUT(false, state == WRITEREND ? ENDBY.load() : CLOCKNS() + FLUSHNS);
    }
}

// CRASHFLUSH - a crash signal came: what waits is written out within FLUSHNS, unless the
// writer itself crashed or cannot let go of the console in time (the buffer may then be
// what is broken). Async-signal-safe: atomics, poll and write only.
void CRASHFLUSH()
{
    if (ISWRITER || !JSTARTED.load())
        return;
    CRASHING.store(true);
    const int64_t by = CLOCKNS() + FLUSHNS;
    for (const int64_t until = CLOCKNS() + CRASHWAITNS; INWRITE.load();) {
        if (CLOCKNS() >= until)
            return;
        (void)poll(nullptr, 0, 1);
    }
    char chunk[PIPE_BUF];
    for (size_t done = 0;;) {
        const size_t n = JBUF_COPY(JBUF, chunk, sizeof chunk, done);
        if (n == 0)
            return;
        ssize_t w = WRITEOUT(chunk, n);
        if (w > 0) {
            done += size_t(w);
            continue;
        }
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return;
        const int64_t left = by - CLOCKNS();
        if (left <= 0)
            return;
        pollfd pf{OUTFD, POLLOUT, 0};
        (void)poll(&pf, 1, int(left / 1000000) + 1);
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

// ONCRASH - a crash signal: the journal written out and the terminal given back, both
// async-signal-safe; the handler is reset, so the signal raised again ends the program
void ONCRASH(int sig)
{
    const int err = errno;       // the interrupted code's, as it was
    CRASHFLUSH();
    RESTORE();
    errno = err;
    raise(sig);
}

// CRASHHANDLERS - ONCRASH for the signals that end a program with a fault, once
void CRASHHANDLERS()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    struct sigaction sa{};
    sa.sa_handler = ONCRASH;
    sa.sa_flags = SA_RESETHAND;
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT})
        sigaction(sig, &sa, nullptr);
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
    JOURNALSTART();
    if (WRITERSTATE.load() == WRITERNONE)
        WRITERSTART();
    CRASHHANDLERS();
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

void JOURNAL_END()
{
    std::call_once(ENDED, [] {
        ENDBY.store(CLOCKNS() + FLUSHNS);
        ENDING.store(true);
        if (WRITERSTATE.load() == WRITERRUNS) {
            const uint64_t one = 1;
            (void)!write(WAKEFD, &one, sizeof one);
            WRITER.join();
        } else {
            std::call_once(OUTCHOSEN, OUTCHOOSE);
            std::lock_guard<std::mutex> g(LATELOCK);
            DRAINOUT(false, ENDBY.load());
        }
        WRITERSTATE.store(WRITEREND);
    });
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
    OUTPUT(text, size_t(n) < sizeof text ? size_t(n) : sizeof text - 1);
}

void TPUTS(const char *text)
{
    OUTPUT(text, strlen(text));
}

void LINEPRINT(const char *text)
{
    char line[2048];
    int n = snprintf(line, sizeof line, "%s\n", text);
    OUTPUT(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

void JOURNAL_STAMPS(bool on)
{
    STAMPS.store(on);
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
    int at = STAMPTEXT(line);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line + at, sizeof line - size_t(at) - 1, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    at += n < int(sizeof line) - at - 1 ? n : int(sizeof line) - at - 2;
    line[at++] = '\n';
    OUTPUT(line, size_t(at));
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
