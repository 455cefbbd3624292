// tap/tap.h - the paging-terminal link: the serial line primitives (MD*), the TAP dialogue
// (IDIXO, IXOSEND, IXOCKSUM, IXORESP, IXOBYE) and the delivery task (TASK3)
#pragma once
#include <cstdint>

constexpr int LINEBUF = 255;          // the callers' receive buffers: 254 characters and the NUL

// TESTMODE - true in the program whose terminal is simulated (tonewire-sim)
extern const bool TESTMODE;

int16_t MDSENDCR(const char *str);
int16_t MDRECV(char *str, uint32_t tout, int16_t maxwatch);
int16_t MDRECVX(char *str, uint32_t tout, char terminator, int16_t maxwatch);
void MDDOWN();
int16_t MDPREP();

int16_t IDIXO();
int16_t IXOSEND(const char *pager, const char *message, char *response);
char *IXOCKSUM(const char *packet, char *schk);
int IXORESP(char *str);
int16_t IXOBYE();

// TASK3 - the delivery task
void TASK3();
