// console/task2.cpp - the console task: the operator's keys and the watchdog that stops the
// gateway when the paging-terminal link hangs. The watchdog measures the age of the
// transaction in progress on the tick clock (a calendar clock set forward or back neither
// trips it nor holds it off) against WATCHDOG_SECONDS. Between two watchdog checks the task
// waits for a key; the wait lasts until shortly before a trip could be due (at most a
// minute), and a tick at a time near it, so keys are acted on at once, a trip within a tick
// of coming due, and an idle gateway does not wake for nothing. The same task times the
// reports to systemd and the metrics file (reports.cpp): a wait also ends when one is due.
#include <cinttypes>

#include "console/console.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"

namespace {

constexpr int64_t KEYTICKS = 1;     // the wait for a key while a trip may come due
constexpr int64_t WATCHREST = 60;   // seconds waited for a key while no trip can come sooner
constexpr int64_t WATCHNEAR = 2;    // seconds before a trip from which the check runs each tick
constexpr int64_t STARTTICKS = 2;   // the pause between the network start and "Gateway started!"
constexpr int ESC = 0x1b;           // the first byte of a terminal's function or cursor key
constexpr int KEYSEQMAX = 16;       // bytes of one such key taken at most, so that a stream of
                                    // odd bytes cannot hold the watchdog off

// CONSKIPSEQ - take the rest of a key sequence that began with ESC: "ESC [ ... final" (cursor
// and function keys), "ESC O x" (keypad and function keys) or "ESC x" (a key with Alt). The
// bytes of one key arrive together, so a tick without a byte ends the sequence.
void CONSKIPSEQ()
{
    int ch = KEY_WAIT(KEYTICKS);
    if (ch == 'O') {
        (void)KEY_WAIT(KEYTICKS);
    } else if (ch == '[') {
        for (int n = 0; n < KEYSEQMAX; n++) {
            ch = KEY_WAIT(KEYTICKS);
            if (ch < 0 || (ch >= 0x40 && ch <= 0x7e))   // none came, or the final byte
                break;
        }
    }
}

// CONAGE - the whole seconds since start, a moment on the tick clock
int64_t CONAGE(int64_t start)
{
    return (CLOCKNS() - start) / NS_PER_SECOND;
}

// CONPATIENCE - how long the console may wait for a key before the next watchdog check: a
// trip is not due before a line's transaction in progress is its WATCHDOG_SECONDS + 1
// seconds old, and never for an idle line. Each line's procstart is read without the lock:
// it only sets the length of a wait, the check itself takes the lock.
int64_t CONPATIENCE()
{
    int64_t wait = WATCHREST;
    for (int i = 0; i < NLINES; i++) {
        int64_t start = LINES[i].procstart.load();
        if (start == 0)
            continue;
        int64_t left = int64_t(LINES[i].cfg->watchdogsecs) + 1 - CONAGE(start);   // until a trip is due
        if (left <= WATCHNEAR)
            return KEYTICKS;
        if (left - WATCHNEAR < wait)
            wait = left - WATCHNEAR;
    }
    return wait * TICKS_PER_SECOND;
}

// CONKEY - the next key within ticks: its character code; 0 for a key that gives no
// character (function, cursor and Alt keys arrive as sequences that begin with ESC); -1 none
int CONKEY(int64_t ticks)
{
    int ch = KEY_WAIT(ticks);
    if (ch < 0)
        return -1;
    if (ch == ESC) {
        CONSKIPSEQ();
        return 0;
    }
    return ch;
}

// CONDEBUG - switch the debug lines of all tasks on or off
void CONDEBUG()
{
    if (DEBUG != 0) {
        TSK_PRINTF("Debug OFF\n");
        DEBUG = 0;
    } else {
        TSK_PRINTF("Debug ON\n");
        DEBUG = 1;
    }
}

// CONACT - act on key ch by the table of console keys; true when the key stops the gateway.
// Keys are told apart by their exact code: upper case and 8-bit codes do nothing.
bool CONACT(int ch)
{
    switch (ch) {
    case '?':
        HELPINFO();
        return false;
    case 'd':
        CONDEBUG();
        return false;
    case 's':
        STATUSSCRN();
        return false;
    case 'q':
    case 'e':
        STOPGATEWAY(ch == 'q' ? "key q" : "key e", EXIT_STOPPED);
        return true;
    default:
        return false;
    }
}

// CONWATCHDOG - the hung-link check: true when the transaction in progress has lasted more
// than WATCHDOG_SECONDS, after the gateway was told to stop with the watchdog's own exit
// status, so that a service manager starts it again. The lock is given back before anything
// is printed, so it is never left held.
bool CONWATCHDOG()
{
    for (int i = 0; i < NLINES; i++) {
        linerec &l = LINES[i];
        REQUEST_RESOURCE(WATCHDOG);
        int64_t start = l.procstart.load();
        int64_t procout = l.procout.load();
        int64_t tmptime = CONAGE(start);
        RELEASE_RESOURCE(WATCHDOG);
        const int64_t limit = int64_t(l.cfg->watchdogsecs);
        if (start == 0 || tmptime <= limit)   // an idle link is never hung
            continue;
        TSK_PRINTF("%s%" PRId64 " - %" PRId64 " > %" PRId64 "\n", LINEPREFIX(l), tmptime, procout, limit);
        LINEPRINT("Gateway/IXO Comm Appears Hung!\n");
        char cause[CFG_LINENAME + 48];
        snprintf(cause, sizeof cause, LINESNAMED() ? "watchdog: the terminal link of line %s hung"
                                                   : "watchdog: the terminal link hung%.0s", l.cfg->name);
        STOPGATEWAY(cause, EXIT_HUNG);
        return true;
    }
    return false;
}

} // namespace

void TASK2()
{
    // Keys pressed while the network starts stay queued until the gateway runs
    while (GATEWAYSTATE() == STARTING && !TASK_ENDING())
        (void)T_DELAY(1);
    if (GATEWAYSTATE() == STOPPING || TASK_ENDING())
        return;   // stopped before it ever ran: nothing to announce
    (void)T_DELAY(STARTTICKS);
    LINEPRINT("Gateway started!\n");
    CONREPORTSTART();
    while (GATEWAYSTATE() != STOPPING && !TASK_ENDING()) {
        int64_t patience = CONPATIENCE(), due = CONREPORTWAIT();
        int ch = CONKEY(due < patience ? due : patience);
        if (ch > 0) {
            if (GATEWAYSTATE() == STOPPING)
                return;   // another task stopped the gateway meanwhile: the key goes unheard
            if (CONACT(ch))
                return;
        }
        if (CONWATCHDOG())
            return;
        CONREPORTS();
    }
}
