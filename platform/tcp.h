// platform/tcp.h - the gateway's line-mode TCP stack on Linux sockets. One listening socket
// per service; each session's tcp_Socket takes one connection from it at a time. Reads never
// wait; writes never block the network task (a client that leaves more than TCP_TXMAX bytes
// of replies unread is dropped). The network task sleeps in TCP_WAIT between idle passes.
#pragma once
#include <cstdint>

#include "platform/linebuf.h"

constexpr int TCP_TXMAX = 64 * 1024;   // unread replies a client may leave before it is dropped
constexpr int64_t TCP_CLOSENS = int64_t(5) * 1000000000;   // a closing connection's time to
                                       // take its last replies and hang up itself

struct tls_conn;                       // platform/tls.h: an encrypted connection, opaque here

// Where a connection stands with TLS (tcp_Socket's tlsstate)
enum : uint8_t {
    SOCK_TLS_NONE = 0,                 // in the clear
    SOCK_TLS_START = 1,                // STARTTLS answered: the reply goes out in the clear,
                                       // then the handshake begins; nothing is read meanwhile
    SOCK_TLS_HANDSHAKE = 2,            // the handshake runs in steps; replies wait for its end
    SOCK_TLS_ON = 3,                   // encrypted both ways
    SOCK_TLS_SHUT = 4,                 // our close_notify is sent (or the handshake was cut)
};

// tcp_Socket - one session's socket. A zero-filled record is a socket with no connection.
struct tcp_Socket {
    bool open;          // a connection is attached (fd is valid)
    bool listening;     // waiting for the next connection on port
    bool ascii;         // line mode
    bool raw;           // byte mode (the web door): input is kept as it came, NULs and all
    bool eof;           // the client has closed its side
    bool gone;          // reset by the client, a write failed, or dropped for unread replies
    bool closing;       // an orderly close has begun: the replies still queued go first
    bool shut;          // ... they have all gone and our side is shut (FIN sent)
    bool registered;    // known to the stack's wait
    int64_t closeby;    // the close ends by this moment of the tick clock, done or not
    uint32_t lines;     // lines taken from this socket, ever (a client's progress)
    bool heard;         // the client has sent a byte (TLS: a handshake that came to its end)
    int64_t connected;  // when the connection was made (it may have waited in the queue
                        // before a session took it), on the tick clock
    int fd;
    uint16_t port;
    uint32_t peerip;    // host byte order
    uint16_t peerport;
    int64_t parked;     // nothing is read until the tick clock (CLOCKNS) reaches this; 0 none
    tls_conn *tls;      // the connection's TLS, nullptr in the clear
    uint8_t tlsstate;   // SOCK_TLS_NONE ...
    bool tlsfailed;     // the handshake failed (SOCK_TLSFAILED says why)
    bool readwantswrite;   // TLS: a read waits for room to send first
    bool writewantsread;   // TLS: a write waits for input first
    short tlswants;     // TLS: the poll events the handshake's last step waits for
    linebuf rx;
    int txhead, txtail;
    char tx[TCP_TXMAX];
};

namespace tcp {
// sockaddr - the remote address of a connection
struct sockaddr {
    uint16_t s_type;
    uint16_t s_port;
    uint32_t s_ip;       // host byte order
    uint8_t s_spares[6];
};
} // namespace tcp

[[nodiscard]] int SOCK_INIT();                       // 0, or a negative errno
// TCP_SERVE - open the listening port of a service on address ip (0: every address);
// 0, or the errno that prevented it
[[nodiscard]] int TCP_SERVE(uint32_t ip, uint16_t port);
// TCP_SERVETLS - open a port whose connections are encrypted from the first byte (implicit
// TLS) and are taken by the sessions that listen on sessionport: each begins with its
// handshake, and what the session writes waits for its end. 0, or the errno.
[[nodiscard]] int TCP_SERVETLS(uint32_t ip, uint16_t port, uint16_t sessionport);
void TCP_UNSERVE();                                  // close every listening port

void TCP_LISTEN(tcp_Socket &s, uint16_t port);       // reset s and wait for a connection
[[nodiscard]] int SOCK_ESTABLISHED(tcp_Socket &s);   // a connection is attached (taking one)
// SOCK_MODE - 1 line mode (replies end with CR LF), 0 binary, SOCK_BYTES bytes both ways: the
// input is kept byte for byte for SOCK_PEEK and SOCK_TAKE, no line rules, replies as given
constexpr int SOCK_BYTES = 2;
void SOCK_MODE(tcp_Socket &s, int ascii);
// SOCK_PEEK - in byte mode, the input waiting (read from the client first when none is
// held): its length, with *data pointing at it, 0 when none. SOCK_TAKE - the first n of
// those bytes are used up. At most LINE_RXSIZE bytes are held: until they are taken, TCP
// holds the client back.
[[nodiscard]] int SOCK_PEEK(tcp_Socket &s, const char **data);
void SOCK_TAKE(tcp_Socket &s, int n);
[[nodiscard]] int SOCK_DATAREADY(tcp_Socket &s);     // a whole line is waiting
int SOCK_GETS(tcp_Socket &s, char *buf, int len);    // take it; result: characters stored
// SOCK_SKIPLINES - read and drop whole lines at once, at most about budget bytes, up to
// the first line that is a single "." (left to SOCK_GETS); result: lines dropped
int SOCK_SKIPLINES(tcp_Socket &s, int budget);
// SOCK_LINEKIND - how the line SOCK_GETS took last ended: LINE_CRLF, LINE_LF or LINE_CR,
// with LINE_LONG added when it passed the line limit (platform/linebuf.h)
[[nodiscard]] uint8_t SOCK_LINEKIND(const tcp_Socket &s);
// SOCK_HEARD - whether the client of the connection has sent any byte yet (over TLS: ended
// its handshake). SOCK_CONNECTED - when the client connected, on the tick clock: before a
// session took it, when it waited in the queue.
[[nodiscard]] bool SOCK_HEARD(const tcp_Socket &s);
[[nodiscard]] int64_t SOCK_CONNECTED(const tcp_Socket &s);
// SOCK_PARK - read nothing from the connection until the tick clock reaches until (a
// pause after a wrong secret); the network task's sleep ends by then. SOCK_PARKED tells
// whether the pause is still on.
void SOCK_PARK(tcp_Socket &s, int64_t until);
[[nodiscard]] bool SOCK_PARKED(tcp_Socket &s);
void SOCK_UNPARK(tcp_Socket &s);                     // the pause is over now
void RIP(char *s);                                   // cut s at its first LF and its first CR
// SOCK_WIPE - clear what the receive buffer holds past the input still waiting: the bytes
// of the lines already taken (a secret among them), where the compiler cannot drop it
void SOCK_WIPE(tcp_Socket &s);
int SOCK_PUTS(tcp_Socket &s, const char *text);      // text and CR LF; 0 when the connection is gone
int SOCK_PRINTF(tcp_Socket &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// TCP_TICK - one processing pass; for a socket, 0 once its connection is gone
int TCP_TICK(tcp_Socket *s);
[[nodiscard]] int GETPEERNAME(tcp_Socket &s, tcp::sockaddr *peer);   // 0 when known
char *INET_NTOA(char *out, uint32_t ip);             // out holds at least 16 characters
void SOCK_FLUSH(tcp_Socket &s);
// SOCK_CLOSE - begin an orderly close: the replies still queued go out first, then our side
// is shut; input that comes meanwhile is read and dropped
void SOCK_CLOSE(tcp_Socket &s);
[[nodiscard]] int SOCK_CLOSING(tcp_Socket &s);   // SOCK_CLOSE has begun on this connection
// SOCK_CLOSED - the close is over: every reply has gone and the client has taken it all in
// or hung up, or the connection is gone, or TCP_CLOSENS has passed. Until then it goes on
// with each call.
[[nodiscard]] int SOCK_CLOSED(tcp_Socket &s);
int SOCK_FASTREAD(tcp_Socket &s, char *buf, int len);

// TLS on a session's connection (platform/tls.h does the work). TCP_TLSREADY - a
// certificate has loaded, so STARTTLS may be offered. SOCK_STARTTLS - queue reply (the
// answer to STARTTLS), which goes out in the clear; then the handshake begins. Input the
// client sent after its command and before the handshake is dropped unread. 0, and nothing
// queued, when TLS cannot start (no certificate, no record free, already encrypted).
[[nodiscard]] bool TCP_TLSREADY();
[[nodiscard]] int SOCK_STARTTLS(tcp_Socket &s, const char *reply);
[[nodiscard]] uint8_t SOCK_TLSSTATE(const tcp_Socket &s);
// SOCK_TLSFAILED - why the connection's handshake failed; nullptr when it has not
[[nodiscard]] const char *SOCK_TLSFAILED(const tcp_Socket &s);
// SOCK_TLSINFO - the version and cipher in use, "" in the clear or before the handshake's end
[[nodiscard]] const char *SOCK_TLSINFO(const tcp_Socket &s);
void SOCK_ABORT(tcp_Socket &s);

// The network task's sleep: TCP_ACTIVITY counts what the sessions did with their sockets, so
// the task knows a pass changed nothing; TCP_WAIT then sleeps until a connection arrives for a
// waiting session, input or room for output comes, the task is nudged or woken, or deadline.
[[nodiscard]] uint64_t TCP_ACTIVITY();
int TCP_WAIT(int64_t deadline);
// TCP_QUEUED - a client waits on the service's port for a session to take it (on the port
// itself or on one whose clients its sessions take, as SMTPS_PORT's). Of several such
// ports, a session takes its next client from the one whose client has waited longest, as
// far as the stack has seen: a port's wait counts from the moment the stack first finds a
// client in its queue, and starts again at each client taken from it, so a crowd on one
// port cannot keep another's clients out.
[[nodiscard]] bool TCP_QUEUED(uint16_t port);
