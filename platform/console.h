// platform/console.h - the operator's console: text to standard output, each call written
// whole; keys from standard input (a terminal is put into no-echo, no-wait mode and given
// back as it was at exit, also after a crash; a terminal whose foreground the gateway is not
// in is left alone, and no key is read from it); the stop signals.
#pragma once
#include <cstdint>

void INIT_CONOUT();                  // take the keyboard: no echo, no waiting for Enter
void END_CONOUT();                   // give the keyboard back as it was
void TSK_PRINTF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void TPUTS(const char *text);        // the text as it stands
void LINEPRINT(const char *text);    // the text and a line end of its own
// JOURNAL - one line of what an operator must know (a verdict, a failed logon, a stop):
// the formatted text and a line end, written whole; a time stamp in front only when
// JOURNAL_STAMPS asked for one
void JOURNAL(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void JOURNAL_STAMPS(bool on);
// STDOUT_JOURNAL - standard output is systemd's journal, which stamps each line itself
[[nodiscard]] bool STDOUT_JOURNAL();
// KEY_WAIT - the next key (its character code, 0 to 255), waiting at most ticks;
// -1 when none came in time (or the task was nudged: something else wants a look),
// -2 when the task was woken
[[nodiscard]] int KEY_WAIT(int64_t ticks);
// ON_STOPSIGNAL - hold SIGINT, SIGTERM, SIGHUP and the reload signal SIGUSR1 back from now
// on, for fn. Called by the
// main line before any task starts, so that every task inherits the mask.
void ON_STOPSIGNAL(void (*fn)(int sig));
// STOPSIGNALS_START - from now on call fn with each of them (from a thread of its own),
// a signal that came before included. Called once the tasks exist, so that fn finds them.
void STOPSIGNALS_START();
// STOPSIGNALS_END - end and join the thread of the stop signals (nothing is called for a
// signal after it), so what it could wake may be taken down
void STOPSIGNALS_END();
