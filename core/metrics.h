// core/metrics.h - the gateway's figures for the world around it: the metrics file a
// monitoring system reads (the Prometheus text format, METRICS_FILE) and the status line
// systemd shows. Both are composed in fixed buffers from the shared counters, whole values
// read without locks.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr int METRICSLEN = 8192;      // the metrics text: under 3 KiB, room for more figures
constexpr int STATUSLEN = 384;        // the status line: the counters of every service

// METRICSTEXT - the figures in the Prometheus text format into out; its length
size_t METRICSTEXT(char (&out)[METRICSLEN]);
// STATUSTEXT - one line of the page counters and the line's state into out
void STATUSTEXT(char (&out)[STATUSLEN]);
// METRICSWRITE - the figures into METRICS_FILE, when one is set. A file that cannot be
// written is named once in the journal, and again once it can be written again; the
// gateway runs on either way.
void METRICSWRITE();

// The terminal link's figures beside the page counters (core/shared_state.h), written by the
// delivery task alone and read by the reports without a lock.
// Pager ids whose page did not reach the terminal for a fault of the link, by the fault: its
// block had no answer (or EOT), the line was held or could not take it, the logon failed.
// Ids of a transaction that were not tried after such a fault count with it.
enum : int { UNSENT_NOANSWER = 0, UNSENT_LINE = 1, UNSENT_NOLOGON = 2, UNSENTKINDS = 3 };
extern std::atomic<int64_t> UNSENTSMTP[UNSENTKINDS];
extern std::atomic<int64_t> UNSENTSNPP[UNSENTKINDS];
extern std::atomic<int64_t> UNSENTHTTP[UNSENTKINDS];
// TERMANSWERED - the terminal answered its last logon or block (true until one goes
// unanswered: there is no last one before the first)
extern std::atomic<bool> TERMANSWERED;
// LASTACCEPTED - when the terminal last accepted a page (seconds since the epoch); 0 never
extern std::atomic<int64_t> LASTACCEPTED;
