// platform/console.h - the operator's console: text to standard output, each call written
// whole and in order, never waiting for the console (a full buffer drops texts, and says how
// many lines once the console takes output again); keys from standard input (a terminal is put into no-echo, no-wait mode and given
// back as it was at exit, also after a crash; a terminal whose foreground the gateway is not
// in is left alone, and no key is read from it); the stop signals.
#pragma once
#include <cstdint>

// INIT_CONOUT - start the console's writer; take the keyboard: no echo, no waiting for Enter
void INIT_CONOUT();
void END_CONOUT();                   // give the keyboard back as it was
// JOURNAL_END - write out what waits for the console, within 2 s, and end the writer; a
// text that comes later is written at once within the same 2 s. Runs at exit by itself;
// called before an exit that runs no exit handlers (_exit).
void JOURNAL_END();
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
