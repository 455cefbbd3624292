// console/console.h - the operator's console: keys and the watchdog (TASK2), the status
// screen and the help text
#pragma once

// TASK2 - the console task
void TASK2();
void STATUSSCRN();
void HELPINFO();
