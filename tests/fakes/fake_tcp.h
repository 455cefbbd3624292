// tests/fakes/fake_tcp.h - in-memory connections behind platform/tcp.h. A test plays the
// clients: it connects, sends bytes, takes the replies and hangs up. The line rules are
// the real ones (platform/linebuf).
#pragma once
#include <cstdint>
#include <string>

// FAKE_CONNECT - a client connects to port; it waits until a session takes it. addressknown
// false: the stack cannot give the remote address. Result: the connection's number.
int FAKE_CONNECT(uint16_t port, uint32_t ip = 0xC0000221, bool addressknown = true);
void FAKE_SEND(int c, const std::string &bytes);
std::string FAKE_REPLIES(int c);        // what the gateway wrote since the last call
bool FAKE_TAKEN(int c);                 // a session has taken the connection
bool FAKE_SERVERCLOSED(int c);          // the gateway closed or aborted it
void FAKE_HANGUP(int c);                // the client closes its side
void FAKE_RESETCONN(int c);             // the connection is reset
void FAKE_TCP_CLEAR();                  // forget every connection
void FAKE_TCP_FAILSERVE(int err);       // TCP_SERVE answers err (0: success)

// TLS in the fake: no bytes are encrypted; a connection's handshake is begun by STARTTLS or
// by FAKE_CONNECTTLS (implicit TLS) and ended by FAKE_HANDSHAKE. Replies written meanwhile
// reach the client only once it has succeeded; input sent in the clear before it is lost.
void FAKE_TLS_AVAILABLE(bool ready);    // a certificate has loaded (TCP_TLSREADY, STARTTLS)
void FAKE_TLS_NORECORD(bool none);     // a certificate, but no record free: STARTTLS fails
int FAKE_CONNECTTLS(uint16_t port, uint32_t ip = 0xC0000221);
// FAKE_HANDSHAKE - the client's handshake ends: TLS on, or failed for why (the connection
// is then gone)
void FAKE_HANDSHAKE(int c, const char *why = nullptr);
uint8_t FAKE_TLSSTATE(int c);           // SOCK_TLS_NONE, SOCK_TLS_HANDSHAKE or SOCK_TLS_ON
