// platform/serialtcp.cpp - the terminal line as a TCP connection, for paging encoders that
// take TAP on a TCP port and for serial device servers: the second driver behind
// platform/serial.h. Raising the line connects, dropping it closes; a connection the
// terminal ends, or that the keep-alive finds dead, is a line lost, and the next raise
// connects again. The stream carries TAP's bytes as they are; XON and XOFF from the
// terminal hold and resume the output here, as the kernel does for a device.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/kernel.h"
#include "platform/v24port.h"

namespace {

constexpr int64_t CONNECT_NS = 10 * NS_PER_SECOND;   // a terminal answers a connection in
                                                     // milliseconds; a device server over a
                                                     // slow WAN within seconds
constexpr int KEEPIDLE = 60;        // an idle connection is probed after 60 s ...
constexpr int KEEPINTVL = 10;       // ... every 10 s ...
constexpr int KEEPCNT = 3;          // ... and is dead after 3 probes without an answer
constexpr int DISCARDMAX = 64;      // reads of a discard at most, so a flood cannot hold it
constexpr uint8_t XON = 0x11, XOFF = 0x13;

// WAITCONNECT - the end of a connection begun on fd: 0 connected, or the errno that ended it
int WAITCONNECT(int fd, int64_t deadline)
{
    for (;;) {
        pollfd pf{fd, POLLOUT, 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_TIMEOUT)
            return ETIMEDOUT;
        if (r == WAIT_WOKEN)
            return ECANCELED;            // the gateway is stopping
        if (r <= 0)
            continue;                    // nudged or interrupted: look again
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
            return errno;
        return err;
    }
}

// TUNE - a connection that carries small blocks at once and notices a dead terminal
void TUNE(int fd)
{
    const int on = 1, idle = KEEPIDLE, intvl = KEEPINTVL, cnt = KEEPCNT;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

} // namespace

bool TCPCONNECT(v24port &p)
{
    // The name is looked up at each connection, so a terminal that moves is found; the
    // resolver's own time limits bound the look-up
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    snprintf(service, sizeof service, "%u", unsigned(p.tcpport));
    addrinfo *found = nullptr;
    int rc = getaddrinfo(p.host, service, &hints, &found);
    if (rc != 0) {
        V24CANNOT(p, "connect to", gai_strerror(rc));
        return false;
    }
    const int64_t deadline = CLOCKNS() + CONNECT_NS;
    int err = EHOSTUNREACH;
    for (addrinfo *a = found; a != nullptr && err != ECANCELED; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
        if (err == EINPROGRESS)
            err = WAITCONNECT(fd, deadline);
        if (err == 0) {
            TUNE(fd);
            p.fd = fd;
            p.held = false;
            p.rxlen = p.txlen = 0;
            freeaddrinfo(found);
            V24OPENED(p);
            return true;
        }
        close(fd);
        if (CLOCKNS() >= deadline)
            break;
    }
    freeaddrinfo(found);
    V24CANNOT(p, "connect to", err == ECANCELED ? "the gateway is stopping" : strerror(err));
    return false;
}

int TCPFLOW(v24port &p, uint8_t *buf, int n)
{
    int kept = 0;
    for (int i = 0; i < n; i++) {
        if (buf[i] == XOFF)
            p.held = true;
        else if (buf[i] == XON)
            p.held = false;
        else
            buf[kept++] = buf[i];
    }
    return kept;
}

void TCPDISCARD(v24port &p)
{
    uint8_t chunk[512];
    for (int reads = 0; p.fd >= 0 && reads < DISCARDMAX; reads++) {
        ssize_t n = recv(p.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            (void)TCPFLOW(p, chunk, int(n));   // flow control still counts
        } else if (n == 0) {
            V24LOST(p, "the terminal closed the connection");
        } else if (errno == EINTR) {
            continue;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                V24LOST(p, strerror(errno));
            return;
        }
    }
}
