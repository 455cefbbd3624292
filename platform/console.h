// platform/console.h - the operator's console: text to standard output, each call written
// whole; keys from standard input (a terminal is put into no-echo, no-wait mode and given
// back as it was at exit, also after a crash); the stop signals.
#pragma once
#include <cstdint>

void INIT_CONOUT();                  // take the keyboard: no echo, no waiting for Enter
void END_CONOUT();                   // give the keyboard back as it was
void TSK_PRINTF(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void TPUTS(const char *text);        // the text as it stands
void LINEPRINT(const char *text);    // the text and a line end of its own
// KEY_WAIT - the next key (its character code, 0 to 255), waiting at most ticks;
// -1 when none came in time (or the task was nudged: something else wants a look),
// -2 when the task was woken
[[nodiscard]] int KEY_WAIT(int64_t ticks);
// ON_STOPSIGNAL - call fn (from a thread of its own) for each SIGINT, SIGTERM or SIGHUP.
// Called by the main line before any task starts, so that every task inherits the mask.
void ON_STOPSIGNAL(void (*fn)());
