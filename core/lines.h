// core/lines.h - the lines to terminals and carriers: a record per line (LINE = NAME, or
// the line main) holding what was one global of the link: its settings, its port, its
// delivery task and mailbox, its state and its figures. Each line's delivery task drives its
// own record (CURLINE, set as the task starts), and the console, the reports and the web
// door read every record. Without LINE sections there is one line, main, and the journal and
// the metrics say nothing of lines, as before.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "core/config.h"
#include "platform/kernel.h"
#include "platform/serial.h"

constexpr int LINEANSWERLEN = 80;       // the terminal's last answer, as the operator sees it

// linerec - one line
struct linerec {
    int index;                          // its place in LINES and CONFIG.lines
    linecfg *cfg;                       // its settings
    sioptr siop;                        // its port (a serial device, a TCP terminal, none)
    void *rxbuf, *txbuf;                // the port's buffers
    tcb task;                           // its delivery task
    mailbox mail;                       // the transactions waiting for it (no spool)
    std::atomic<bool> up;               // the line is open and up
    std::atomic<bool> answering;        // the terminal answered its last logon or block
    std::atomic<bool> inbatch;          // logged on, between its logon and its logoff
    std::atomic<int64_t> lastaccepted;  // when the terminal last accepted a page, 0 never
    std::atomic<int64_t> failedlogons;  // logons the terminal did not take
    std::atomic<int64_t> sent;          // pages it paged
    std::atomic<int64_t> failed;        // pages that failed on it (refusals not counted)
    std::atomic<int64_t> procout;       // the transaction in progress began (calendar), 0 idle
    std::atomic<int64_t> procstart;     // ... on the tick clock (the watchdog measures it)
    std::atomic<int64_t> beat;          // its task's proof of life (CLOCKNS)
    std::atomic<int64_t> downuntil;     // down after a failure a retry may cure, until this
                                        // (seconds since the epoch); 0 up
    int failures;                       // such failures in a row (its back-off), its task's
    std::atomic<bool> held;             // a shared queue: this gateway holds its lease
    std::mutex answerlock;              // guards lastanswer
    char lastanswer[LINEANSWERLEN];     // the terminal's last answer, cleaned, and when
    int64_t lastanswerat;
};

extern linerec LINES[MAXLINES];
extern int NLINES;
// CURLINE - the line the calling delivery task drives (the first line for every other task)
extern thread_local constinit linerec *CURLINE;

// LINESNAMED - the settings have LINE sections: the journal, metrics and screens name lines
bool LINESNAMED();
// LINESINIT - a record for each line of the settings (NLINES of them), idle and up
void LINESINIT();
// LINEANSWER - the terminal's last answer on line l (text, cleaned) and when
void LINEANSWER(linerec &l, const char *text);
// LINEPREFIX - "line NAME: " for the journal while lines are named, else ""
const char *LINEPREFIX(const linerec &l);
// LINEFIND - the line called name (any case), or nullptr
linerec *LINEFIND(const char *name);
