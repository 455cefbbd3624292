// snpp/snpp.h - the SNPP front end: the session record, the session service (SNPPD, SNPPHI)
// and the command handling with help and statistics (PROCSNPP, SNPPHELP)
#pragma once
#include <cstdint>

#include "core/shared_state.h"
#include "platform/tcp.h"

constexpr int SNPPPEERLEN = 20;   // a dotted address: 15 characters

// snppmsg - one SNPP session
struct snppmsg {
    int16_t status;               // session state code
    int16_t data_stat;            // 1 during a DATA input
    char peername[SNPPPEERLEN];
    int16_t errors;               // unrecognised commands since the last reset
    tcp_Socket socket;
};

// SNPPD - one turn for every SNPP session: 0, or -1 when the gateway is stopping
int16_t SNPPD();
// SNPPSTOP - one turn for every SNPP session while the gateway stops: 1 while a session
// still has a client to answer or close, 0 once all are done
int16_t SNPPSTOP();
// SNPPHI - the greeting
int SNPPHI(tcp_Socket &t);
// PROCSNPP - handle one line of session csess; result: the session's next state
int16_t PROCSNPP(tcp_Socket &t, snppmsg &s, int csess, char *buf);
// SNPPHELP - the help lines (the caller then writes "250 OK")
void SNPPHELP(tcp_Socket &t, int csess);
