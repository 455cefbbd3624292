// snpp/snpp.h - the SNPP front end: the session record, the session service (SNPPD, SNPPHI),
// the command handling with help (PROCSNPP, SNPPHELP) and the operator's commands behind
// the access code (SNPPOPERATOR, SNPPHELD)
#pragma once
#include <cstdint>

#include "core/shared_state.h"
#include "access/accounts.h"
#include "platform/tcp.h"

constexpr int SNPPPEERLEN = 20;   // a dotted address: 15 characters
constexpr int CALLERLEN = 46;     // CALLerid: 45 characters, like a mail's sender
constexpr int SNPPSUBJECTLEN = 81;   // SUBJect: 80 characters, like a mail's subject

// snppmsg - one SNPP session
struct snppmsg {
    int16_t status;               // session state code
    int16_t data_stat;            // 1 during a DATA input
    char peername[SNPPPEERLEN];
    int16_t errors;               // unrecognised commands since the last reset
    uint8_t linekind;             // how the line handed to PROCSNPP ended (platform/linebuf.h)
    uint8_t effect;               // what PROCSNPP found the line did (LINESTEP, LINEJUNK)
    bool secret;                  // the line held a secret (LOGIn, STAT, EXIT): wiped once
                                  // it is served
    bool held;                    // a refused STAT or EXIT waits out its pause, then closes
    bool heldlater;               // ... saying "try again later": the code was not checked
    bool holdasked;               // the page was asked to be held (HOLDuntil, refused): it
                                  // is not sent until RESEt begins another
    char caller[CALLERLEN];       // the page's caller and subject, "[caller/subject] message"
    char subject[SNPPSUBJECTLEN];
    bool mustlogin;               // the client is outside SNPP_ALLOW: LOGIn before a page
    bool authed;                  // LOGIn has succeeded in this connection
    bool authwrong;               // a refused login waits out its pause, then 550 ...
    bool authlater;               // ... or 421 when logins are put off
    int16_t asked;                // the checker's ticket + 1 while a password is checked
    char authuser[ACCT_USERMAX + 1];   // the user of the LOGIn in progress or done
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
// SNPPOPERATOR - STAT or EXIT (exitcmd) on line buf of session csess; result: the next state
int16_t SNPPOPERATOR(tcp_Socket &t, snppmsg &s, int csess, bool exitcmd, const char *buf);
// SNPPHELD - the turn of a session whose refused STAT or EXIT waits out its pause: true
// while it waits, and at its end, when it answers and closes; false when nothing is held
bool SNPPHELD(tcp_Socket &t, snppmsg &s);
// Who may page (snpp/snpplogin.cpp). SNPPADMIT - at connect: whether the client may stay
// (else its 421 is said); one outside SNPP_ALLOW stays only when accounts are set, and must
// log in first. SNPPDOORS - LOGIn with accounts set, and the page commands of a client
// that must log in first: handled, with the next state in next. SNPPLOGINHELD - the turn of
// a session whose password is being checked or whose refusal waits out its pause.
[[nodiscard]] bool SNPPADMIT(tcp_Socket &t, snppmsg &s, int k);
[[nodiscard]] bool SNPPDOORS(tcp_Socket &t, snppmsg &s, int k, char *buf, int16_t *next);
bool SNPPLOGINHELD(tcp_Socket &t, snppmsg &s, int k);
// SNPPCODECLEAR - forget every wrong access code (start-up state)
void SNPPCODECLEAR();
