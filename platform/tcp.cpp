// platform/tcp.cpp - the line-mode stack on non-blocking Linux sockets
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/tcpline.h"
#include "platform/tls.h"

namespace {

constexpr int MAXSERVICES = 6;        // SMTP, SNPP, HTTP, and SMTP and HTTP with implicit TLS
constexpr int MAXSOCKETS = 32;        // every session socket (23) and room
static_assert(TLS_MAXCONNS >= MAXSOCKETS, "a TLS record for every socket");
constexpr int BACKLOG = 16;           // clients queued while every session is busy
constexpr int SNDBUF = 16 * 1024;     // kept small so unread replies show in our own queue
constexpr int NODELAY = 1;         // TCP_NODELAY: <netinet/tcp.h> names its states like our calls
constexpr int64_t STALL_NS = NS_PER_SECOND;   // a listener that cannot accept rests this long
constexpr int PULLREADS = 4;          // reads of one client's input in one pull

struct service {
    int fd = -1;
    uint16_t port = 0;
    uint16_t serves = 0;              // the port the sessions that take its clients listen on
    bool tls = false;                 // its connections begin with a TLS handshake
    int64_t stalled = 0;              // accept failed for want of descriptors: rest until then
    int64_t waitsince = 0;            // when the stack first found a client in its queue, since
                                      // it last took one (0: none found)
};

service SERVICES[MAXSERVICES];
tcp_Socket *SOCKETS[MAXSOCKETS];
uint64_t ACTIVITY = 0;

// LISTENER - whether a connection waits in the listening socket fd's queue
bool LISTENER(int fd)
{
    pollfd queued{fd, POLLIN, 0};
    return poll(&queued, 1, 0) > 0 && (queued.revents & POLLIN) != 0;
}

// WAITING - whether a client waits in the queue of sv, noting since when the stack knows it
bool WAITING(service &sv)
{
    if (!LISTENER(sv.fd)) {
        sv.waitsince = 0;
        return false;
    }
    if (sv.waitsince == 0)
        sv.waitsince = CLOCKNS();
    return true;
}

// QUEUEDFOR - of the listening ports whose clients go to sessions on port, the one whose
// waiting client has waited longest (the first in the table of two found at once), or
// nullptr when none waits
service *QUEUEDFOR(uint16_t port)
{
    service *longest = nullptr;
    int64_t now = CLOCKNS();
    for (service &sv : SERVICES)
        if (sv.fd >= 0 && sv.serves == port && now >= sv.stalled && WAITING(sv) &&
            (longest == nullptr || sv.waitsince < longest->waitsince))
            longest = &sv;
    return longest;
}

void REGISTER(tcp_Socket &s)
{
    if (s.registered)
        return;
    for (tcp_Socket *&slot : SOCKETS)
        if (slot == nullptr) {
            slot = &s;
            s.registered = true;
            return;
        }
    fprintf(stderr, "%s:%d: more than %d sockets\n", __FILE__, __LINE__, MAXSOCKETS);
    abort();
}

int TXPENDING(const tcp_Socket &s)
{
    return s.txtail - s.txhead;
}

// HANDSHAKE - one step of the connection's handshake, as far as the socket allows: TLS on,
// a wait for input or room noted, or the connection gone
void HANDSHAKE(tcp_Socket &s)
{
    int r = TLS_HANDSHAKE(s.tls);
    s.tlswants = 0;
    if (r == TLS_DONE) {
        s.tlsstate = SOCK_TLS_ON;
        s.heard = true;                // the client has spoken: its handshake
        ACTIVITY++;                    // the replies held back may go, input may be waiting
    } else if (r == TLS_WANTREAD) {
        s.tlswants = POLLIN;
    } else if (r == TLS_WANTWRITE) {
        s.tlswants = POLLOUT;
    } else {
        s.tlsfailed = true;
        s.gone = true;
        ACTIVITY++;
    }
}

// RECEIVE - at most len bytes of the client's into buf, decrypted when TLS is on: the count,
// 0 at the client's end, -1 with errno (EAGAIN: nothing now)
ssize_t RECEIVE(tcp_Socket &s, char *buf, int len)
{
    if (s.tls == nullptr || s.tlsstate == SOCK_TLS_SHUT)
        return recv(s.fd, buf, size_t(len), MSG_DONTWAIT);
    s.readwantswrite = false;
    int r = TLS_READ(s.tls, buf, len);
    if (r > 0)
        return r;
    if (r == TLS_CLOSED)
        return 0;
    s.readwantswrite = r == TLS_WANTWRITE;
    errno = r == TLS_WANTREAD || r == TLS_WANTWRITE ? EAGAIN : EPROTO;
    return -1;
}

// TRANSMIT - hand up to len bytes of buf to the kernel, encrypted when TLS is on: how many
// were taken, or -1 with errno (EAGAIN: no room now)
ssize_t TRANSMIT(tcp_Socket &s, const char *buf, int len)
{
    if (s.tls == nullptr || s.tlsstate == SOCK_TLS_START)
        return send(s.fd, buf, size_t(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    s.writewantsread = false;
    int r = TLS_WRITE(s.tls, buf, len);
    if (r > 0)
        return r;
    s.writewantsread = r == TLS_WANTREAD;
    errno = r == TLS_WANTREAD || r == TLS_WANTWRITE ? EAGAIN : EPIPE;
    return -1;
}

// PULL - move what the client has sent into the receive buffer, as far as it has room and
// for at most PULLREADS reads: the tail of a line past the limit is dropped as it comes
// without filling the buffer, so a client that sends one endless line is read a bounded
// piece at a time and never holds the network task
void PULL(tcp_Socket &s)
{
    if (SOCK_PARKED(s) || !s.open || s.gone)
        return;
    // what comes after STARTTLS before its reply has gone is the handshake's, not ours
    if (s.tlsstate == SOCK_TLS_START)
        return;
    if (s.tlsstate == SOCK_TLS_HANDSHAKE) {
        HANDSHAKE(s);
        if (s.tlsstate != SOCK_TLS_ON)
            return;
    }
    // the client's bytes pass through chunk: it is cleared once they are in the buffer, so a
    // secret among them stays in one place the session can wipe
    char chunk[LINE_RXSIZE];
    ssize_t used = 0;
    for (int reads = 0; reads < PULLREADS && s.open && !s.eof && !s.gone; reads++) {
        int room = LINE_ROOM(s.rx);
        if (room == 0)
            break;                      // whole lines wait; TCP holds the client back
        ssize_t n = RECEIVE(s, chunk, room);
        if (n > used)
            used = n;
        // Whatever is taken from the kernel counts as activity: a line pulled in here during
        // a pass no longer wakes the poll of TCP_WAIT, so the pass must not be followed by a sleep
        if (n > 0 && s.raw) {
            memcpy(s.rx.data + s.rx.len, chunk, size_t(n));
            s.rx.len += int(n);
            s.heard = true;
            ACTIVITY++;
        } else if (n > 0) {
            LINE_PUT(s.rx, chunk, int(n));
            s.heard = true;
            ACTIVITY++;
        } else if (n == 0) {
            s.eof = true;
            ACTIVITY++;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            break;
        } else if (errno != EINTR) {
            s.gone = true;
            ACTIVITY++;
        }
    }
    explicit_bzero(chunk, size_t(used));
}

// PUSH - hand queued output to the kernel, as much as it takes now
void PUSH(tcp_Socket &s)
{
    if (s.tlsstate == SOCK_TLS_SHUT)
        s.txhead = s.txtail = 0;        // a handshake cut short: nobody could read them
    while (s.open && !s.gone && TXPENDING(s) > 0) {
        if (s.tlsstate == SOCK_TLS_HANDSHAKE) {
            HANDSHAKE(s);               // the replies wait for its end
            if (s.tlsstate != SOCK_TLS_ON)
                return;
        }
        ssize_t n = TRANSMIT(s, s.tx + s.txhead, TXPENDING(s));
        if (n > 0) {
            s.txhead += int(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            s.gone = true;
        }
    }
    if (TXPENDING(s) == 0 || s.gone)
        s.txhead = s.txtail = 0;
    // the STARTTLS reply has gone in the clear: the handshake begins
    if (s.open && !s.gone && !s.closing && s.tlsstate == SOCK_TLS_START && TXPENDING(s) == 0) {
        s.tlsstate = SOCK_TLS_HANDSHAKE;
        ACTIVITY++;
        HANDSHAKE(s);
    }
    // a closing connection shuts its side once its last reply has gone, after its TLS
    // close_notify when encrypted
    if (s.open && s.closing && !s.shut && !s.gone && TXPENDING(s) == 0) {
        if (s.tlsstate == SOCK_TLS_ON) {
            int r = TLS_SHUTDOWN(s.tls);
            if (r == TLS_WANTWRITE) {
                s.writewantsread = false;
                return;                 // POLLOUT: TXPENDING is 0, so TCP_WAIT asks for it
            }
            s.tlsstate = SOCK_TLS_SHUT;
        }
        shutdown(s.fd, SHUT_WR);
        s.shut = true;
    }
}

// SHUTPENDING - a closing TLS connection whose close_notify waits for room to go
bool SHUTPENDING(const tcp_Socket &s)
{
    return s.closing && !s.shut && s.tlsstate == SOCK_TLS_ON;
}

// ACKED - the client's side has acknowledged every byte sent, our FIN included: all the
// replies are with the client, and a session need not wait for its hang-up
bool ACKED(const tcp_Socket &s)
{
    int unacked = 0;
    return ioctl(s.fd, SIOCOUTQ, &unacked) == 0 && unacked == 0;
}

void DETACH(tcp_Socket &s)
{
    TLS_FREE(s.tls);
    s.tls = nullptr;
    s.tlsstate = SOCK_TLS_NONE;
    s.tlsfailed = s.readwantswrite = s.writewantsread = false;
    s.tlswants = 0;
    TCP_DETACH(s);
}

// SERVEON - open a listening port whose clients go to the sessions on serves
int SERVEON(uint32_t ip, uint16_t port, uint16_t serves, bool tls)
{
    service *slot = nullptr;
    for (service &sv : SERVICES)
        if (sv.fd < 0) {
            slot = &sv;
            break;
        }
    if (slot == nullptr)
        return EMFILE;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(fd, BACKLOG) < 0) {
        int err = errno;
        close(fd);
        return err;
    }
    slot->fd = fd;
    slot->port = port;
    slot->serves = serves;
    slot->tls = tls;
    return 0;
}

} // namespace

void TCP_PULL(tcp_Socket &s)
{
    PULL(s);
}

void TCP_NOTE()
{
    ACTIVITY++;
}

int SOCK_INIT()
{
    for (service &sv : SERVICES)
        sv = service{};
    return 0;
}

int TCP_SERVE(uint32_t ip, uint16_t port)
{
    return SERVEON(ip, port, port, false);
}

int TCP_SERVETLS(uint32_t ip, uint16_t port, uint16_t sessionport)
{
    return SERVEON(ip, port, sessionport, true);
}

void TCP_UNSERVE()
{
    for (service &sv : SERVICES) {
        if (sv.fd >= 0)
            close(sv.fd);
        sv = service{};
    }
}

void TCP_LISTEN(tcp_Socket &s, uint16_t port)
{
    REGISTER(s);
    if (s.open)
        SOCK_ABORT(s);
    DETACH(s);
    s.ascii = false;
    s.listening = true;
    s.port = port;
    s.peerip = 0;
    s.peerport = 0;
    ACTIVITY++;
}

int SOCK_ESTABLISHED(tcp_Socket &s)
{
    if (s.open)
        return 1;
    if (!s.listening)
        return 0;
    // Every waiting session asks in every pass, and an accept that finds no connection is
    // dear: the kernel makes a socket and a file for it first and then throws both away.
    // A look at the listener's queue costs next to nothing.
    service *sv = QUEUEDFOR(s.port);
    if (sv == nullptr)
        return 0;
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int fd = accept4(sv->fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    sv->waitsince = 0;                  // the next client's wait counts from the next look
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            sv->stalled = CLOCKNS() + STALL_NS;
        return 0;
    }
    int on = 1;
    int sndbuf = SNDBUF;
    setsockopt(fd, IPPROTO_TCP, NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    tls_conn *tls = nullptr;
    if (sv->tls && (tls = TLS_ACCEPT(fd)) == nullptr) {
        close(fd);                      // no certificate, or no record: no service
        return 0;
    }
    DETACH(s);
    s.open = true;
    s.listening = false;
    s.fd = fd;
    s.peerip = ntohl(sa.sin_addr.s_addr);
    s.peerport = ntohs(sa.sin_port);
    // how long it waited in the queue: nothing came from it since it connected, or its
    // bytes are waiting already (a request, a TLS client's hello)
    tcp_info info{};
    socklen_t infolen = sizeof info;
    int64_t waited = getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infolen) == 0
                         ? int64_t(info.tcpi_last_data_recv) * 1000000
                         : 0;
    s.connected = CLOCKNS() - waited;
    char first;
    s.heard = recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    if (tls != nullptr) {
        s.tls = tls;
        s.tlsstate = SOCK_TLS_HANDSHAKE;
        HANDSHAKE(s);
    }
    ACTIVITY++;
    return 1;
}

int SOCK_PUTS(tcp_Socket &s, const char *text)
{
    ACTIVITY++;
    if (!s.open || s.gone)
        return 0;
    int n = int(strlen(text));
    int need = n + (s.ascii ? 2 : 0);
    if (TXPENDING(s) + need > TCP_TXMAX) {
        s.gone = true;              // the client does not read its replies: let it go
        s.txhead = s.txtail = 0;
        return 0;
    }
    if (s.txtail + need > TCP_TXMAX) {
        memmove(s.tx, s.tx + s.txhead, size_t(TXPENDING(s)));
        s.txtail -= s.txhead;
        s.txhead = 0;
    }
    memcpy(s.tx + s.txtail, text, size_t(n));
    s.txtail += n;
    if (s.ascii) {
        s.tx[s.txtail++] = '\r';
        s.tx[s.txtail++] = '\n';
    }
    PUSH(s);
    return 1;
}

int TCP_TICK(tcp_Socket *s)
{
    if (s == nullptr) {
        for (tcp_Socket *each : SOCKETS)
            if (each != nullptr && TXPENDING(*each) > 0)
                PUSH(*each);
        return 1;
    }
    if (!s->open)
        return s->listening ? 1 : 0;
    PUSH(*s);
    PULL(*s);
    if (s->gone)
        return 0;
    // A closed connection lives on while whole lines wait; a fragment without a line end
    // can never be taken, so it does not keep the session.
    return s->eof && !(s->raw ? s->rx.len > 0 : LINE_READY(s->rx)) ? 0 : 1;
}

int GETPEERNAME(tcp_Socket &s, tcp::sockaddr *peer)
{
    if (!s.open)
        return -1;
    *peer = tcp::sockaddr{};
    peer->s_type = AF_INET;
    peer->s_port = s.peerport;
    peer->s_ip = s.peerip;
    return 0;
}

void SOCK_FLUSH(tcp_Socket &s)
{
    PUSH(s);
}

void SOCK_CLOSE(tcp_Socket &s)
{
    ACTIVITY++;
    if (!s.open || s.closing)
        return;
    s.closing = true;
    s.closeby = CLOCKNS() + TCP_CLOSENS;
    // a handshake is not finished for a close: what waits for it is dropped, and the
    // connection is shut in the clear
    if (s.tlsstate == SOCK_TLS_HANDSHAKE)
        s.tlsstate = SOCK_TLS_SHUT;
    PUSH(s);                        // FIN once the last queued reply is with the kernel
}

int SOCK_CLOSED(tcp_Socket &s)
{
    if (!s.open || s.gone)
        return 1;
    PUSH(s);
    // What the client still sends is read and dropped: a socket closed with unread input
    // is reset by the kernel, and a reset can overtake the last replies.
    PULL(s);
    LINE_CLEAR(s.rx);
    if (s.shut && (s.eof || ACKED(s)))
        return 1;
    return CLOCKNS() >= s.closeby ? 1 : 0;
}

int SOCK_FASTREAD(tcp_Socket &s, char *buf, int len)
{
    if (!s.open)
        return 0;
    int n = s.rx.len < len ? s.rx.len : len;
    memcpy(buf, s.rx.data, size_t(n));
    LINE_DISCARD(s.rx, n);
    // the bytes of a TLS connection are the record layer's: only it may read them
    if (n < len && !s.eof && !s.gone && s.tls == nullptr) {
        ssize_t got = recv(s.fd, buf + n, size_t(len - n), MSG_DONTWAIT);
        if (got > 0)
            n += int(got);
    }
    return n;
}

void SOCK_ABORT(tcp_Socket &s)
{
    ACTIVITY++;
    if (s.open) {
        if (!s.closing) {
            linger hard{1, 0};      // reset: the connection was not closed in order
            setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        // A connection whose orderly close has begun is left to the kernel to finish.
        close(s.fd);
    }
    DETACH(s);
    s.listening = false;
}

uint64_t TCP_ACTIVITY()
{
    return ACTIVITY;
}

bool TCP_QUEUED(uint16_t port)
{
    return QUEUEDFOR(port) != nullptr;
}

bool TCP_TLSREADY()
{
    return TLS_READY();
}

int SOCK_STARTTLS(tcp_Socket &s, const char *reply)
{
    if (!s.open || s.gone || s.closing || s.tls != nullptr)
        return 0;
    tls_conn *c = TLS_ACCEPT(s.fd);
    if (c == nullptr)
        return 0;
    // Whatever the client pipelined behind its STARTTLS came in the clear and would be
    // taken as said under TLS: it is dropped unread
    LINE_CLEAR(s.rx);
    s.tls = c;
    s.tlsstate = SOCK_TLS_START;
    return SOCK_PUTS(s, reply);         // its PUSH begins the handshake once the reply is out
}

uint8_t SOCK_TLSSTATE(const tcp_Socket &s)
{
    return s.tlsstate;
}

const char *SOCK_TLSFAILED(const tcp_Socket &s)
{
    return s.tlsfailed && s.tls != nullptr ? TLS_WHY(s.tls) : nullptr;
}

const char *SOCK_TLSINFO(const tcp_Socket &s)
{
    return s.tls != nullptr ? TLS_INFO(s.tls) : "";
}

int TCP_WAIT(int64_t deadline)
{
    pollfd set[MAXSERVICES + MAXSOCKETS];
    tcp_Socket *owner[MAXSERVICES + MAXSOCKETS];
    service *listener[MAXSERVICES + MAXSOCKETS];
    int n = 0;
    int64_t now = CLOCKNS();
    // Decrypted input the record layer already holds wakes no poll: it is taken in now,
    // and the sessions look at it before the task sleeps
    for (tcp_Socket *s : SOCKETS) {
        if (s == nullptr || !s->open || s->gone || s->tlsstate != SOCK_TLS_ON || SOCK_PARKED(*s) ||
            LINE_ROOM(s->rx) == 0 || TLS_PENDING(s->tls) == 0)
            continue;
        PULL(*s);
        deadline = now;
    }
    for (service &sv : SERVICES) {
        if (sv.fd < 0)
            continue;
        bool wanted = false;
        for (tcp_Socket *s : SOCKETS)
            if (s != nullptr && s->listening && !s->open && s->port == sv.serves)
                wanted = true;
        // Every session busy: the first client to queue still wakes the task (the sessions
        // then cut their idle clients sooner); once one waits, the backlog holds the rest.
        if (!wanted && WAITING(sv))
            continue;
        if (now < sv.stalled) {
            if (deadline == NO_DEADLINE || sv.stalled < deadline)
                deadline = sv.stalled;
            continue;
        }
        set[n] = {sv.fd, POLLIN, 0};
        listener[n] = &sv;
        owner[n++] = nullptr;
    }
    for (tcp_Socket *s : SOCKETS) {
        if (s == nullptr || !s->open || s->gone)
            continue;
        if (s->closing) {
            // the client's acknowledgement of the last replies wakes nobody: a closing
            // connection whose side is shut is looked at again each tick until it is over
            int64_t look = s->shut ? now + TICKNS(1) : s->closeby;
            if (look > s->closeby)
                look = s->closeby;
            if (deadline == NO_DEADLINE || look < deadline)
                deadline = look;
        }
        short ev = 0;
        if (s->tlsstate == SOCK_TLS_HANDSHAKE) {
            set[n] = {s->fd, short(s->tlswants != 0 ? s->tlswants : POLLIN), 0};
            listener[n] = nullptr;
            owner[n++] = s;
            continue;
        }
        if (s->readwantswrite || SHUTPENDING(*s))
            ev |= POLLOUT;
        if (s->writewantsread)
            ev |= POLLIN;
        if (SOCK_PARKED(*s)) {
            // nothing is read while the pause lasts; the sleep ends with it
            if (deadline == NO_DEADLINE || s->parked < deadline)
                deadline = s->parked;
        } else if (!s->eof && LINE_ROOM(s->rx) > 0) {
            ev |= POLLIN;
        }
        if (TXPENDING(*s) > 0)
            ev |= POLLOUT;
        if (ev == 0)
            continue;
        set[n] = {s->fd, ev, 0};
        listener[n] = nullptr;
        owner[n++] = s;
    }
    int r = TASK_WAIT(set, n, deadline);
    for (int i = 0; i < n; i++) {
        if (listener[i] != nullptr && set[i].revents != 0 && listener[i]->waitsince == 0)
            listener[i]->waitsince = CLOCKNS();   // a client's wait begins as it wakes the task
        if (owner[i] == nullptr || set[i].revents == 0)
            continue;
        // a TLS step may want either direction, whichever event came
        if (owner[i]->tls != nullptr || (set[i].revents & (POLLIN | POLLHUP | POLLERR)))
            PULL(*owner[i]);
        if (owner[i]->tls != nullptr || (set[i].revents & (POLLOUT | POLLERR)))
            PUSH(*owner[i]);
    }
    return r;
}
