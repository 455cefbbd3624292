// console/console.h - the operator's console: keys and the hung-link watchdog (TASK2), the
// status screen (STATUSSCRN) and the help text (HELPINFO)
#pragma once
#include <cstdint>

// TASK2 - the console task: keys and the watchdog until the gateway stops
void TASK2();
// STATUSSCRN - print the status screen of this build
void STATUSSCRN();
// CONSTATUS - print the status screen, with the test-mode line when testmode is set
void CONSTATUS(bool testmode);
// HELPINFO - print the help text of the console keys
void HELPINFO();

// Reports to systemd and to the metrics file, timed by the console task (reports.cpp)
// CONLIVELY - whether both working tasks show progress at now (tick clock): the network
// task's proof of life is fresh, and so is the delivery task's while the link is idle, or
// its transaction in progress is younger than WATCHDOG_SECONDS
bool CONLIVELY(int64_t now);
// CONREPORTSTART - the first reports once the gateway runs
void CONREPORTSTART();
// CONREPORTWAIT - the ticks the console may wait before a report is due
int64_t CONREPORTWAIT();
// CONREPORTS - every report that is due: a proof of life, the status line, the metrics
void CONREPORTS();
