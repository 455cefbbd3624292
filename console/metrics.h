// console/metrics.h - the gateway's figures for the world around it: the metrics file a
// monitoring system reads (the Prometheus text format, METRICS_FILE) and the status line
// systemd shows. Both are composed in fixed buffers from the shared counters, whole values
// read without locks.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int METRICSLEN = 32768;     // the metrics text: under 3 KiB for one line, room for 16
constexpr int STATUSLEN = 384;        // the status line: the counters of every service

// METRICSTEXT - the figures in the Prometheus text format into out; its length
size_t METRICSTEXT(char (&out)[METRICSLEN]);
// STATUSTEXT - one line of the page counters and the line's state into out
void STATUSTEXT(char (&out)[STATUSLEN]);
// METRICSWRITE - the figures into METRICS_FILE, when one is set. A file that cannot be
// written is named once in the journal, and again once it can be written again; the
// gateway runs on either way.
void METRICSWRITE();
