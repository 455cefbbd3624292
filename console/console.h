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
