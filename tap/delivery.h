// tap/delivery.h - what the delivery task's two ways of taking work share (the mailbox of
// the sessions' transactions, tap/task3.cpp; the spool's pages, tap/task3spool.cpp): the
// line's state and its logon, one pager's pages, the counters, the logoff at a batch's end
#pragma once
#include <cstdint>

#include "core/shared_state.h"
#include "tap/tap.h"

constexpr int64_t AFTERTICKS = 1;       // after each transaction and after each logoff
constexpr int64_t RECOVERTICKS = 40;    // the line stays dropped after a failed logon, ~1.1 s
constexpr int64_t FIRSTRETRY = 30;      // seconds a line is down after its first failure ...
constexpr int64_t LASTRETRY = 600;      // ... doubling to this: also a queued page's back-off

// SETPROCOUT - the start of the transaction in progress, or idle (the watchdog's measure)
void SETPROCOUT(bool busy);
// TASK3LINE - CURLINE->up as the line stands
void TASK3LINE();
// TASK3LOGON - logged on for a batch (the line raised, a modem dialled first): 1, or 0 with
// IXOFAULT saying why
int16_t TASK3LOGON();
// TASK3LOGONFAILED - a failed logon: the logoff, counted and journalled; TASK3RECOVER - then
// the line dropped a while (a modem's call ended), before the next logon
void TASK3LOGONFAILED();
void TASK3RECOVER();
// TASK3BACKOFF - the seconds of the pause after failures in a row: 30, 60, ... up to 600
int64_t TASK3BACKOFF(int failures);
// TASK3DOWN - the line failed in a way a retry may cure: it is down for its back-off, and
// pages routed past it go to their next line meanwhile; TASK3UP - it took a page again
void TASK3DOWN();
void TASK3UP();
// TASK3UNSENT / TASK3COUNT - the counters of pages of service sv by their outcome
void TASK3UNSENT(int sv, const char *reason, int pages);
void TASK3COUNT(int sv, int16_t ixostat, const char *treply);
// TASK3SEND - pager p's pages of text, part by part (IXO_ACCEPTED, IXO_REFUSED, IXO_FAILED
// with treply; *parts made, *failed the part that did not go)
int16_t TASK3SEND(const pagerref &p, const char *text, int *parts, int *failed, char (&treply)[LINEBUF]);
// TASK3STOPPING - the gateway stops, or the task is to end
bool TASK3STOPPING();
// TASK3BATCHGOES - whether the batch may go on within this logon (stalls: the line's holds
// when it began)
bool TASK3BATCHGOES(int stalls);
// TASK3LOGOFF - the end of a batch: the logoff, a modem's call ended
void TASK3LOGOFF();
// TASK3SPOOL - the delivery task's loop while a spool holds the pages
void TASK3SPOOL();
