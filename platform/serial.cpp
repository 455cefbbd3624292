// platform/serial.cpp - the serial driver's interface (platform/serial.h) over the two lines
// behind it, a termios device (serialtty.cpp) or a TCP connection (serialtcp.cpp): the
// receive and transmit buffers, the waits, the line raised, dropped and lost.
#include "platform/serial.h"

#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/v24port.h"

namespace {

constexpr int V24PORTS = 16;           // lines one program drives, at most: a port each
v24port PORTS[V24PORTS];
std::mutex PORTSLOCK;                   // the table's slots, taken at start-up, given back at the end
bool TAKEN[V24PORTS];
thread_local v24port *SENDING = nullptr;   // the port the calling task last sent on

// CLOSE - give the line up: the device's exclusive hold ends with its descriptor
void CLOSE(v24port &p)
{
    if (p.fd < 0)
        return;
    if (!p.tcp)
        (void)ioctl(p.fd, TIOCNXCL);
    close(p.fd);
    p.fd = -1;
    p.held = false;
}

// OPEN - open the line with the port's settings and lines
v24opening OPEN(v24port &p)
{
    if (p.tcp)
        return TCPCONNECT(p) ? OPENED : NOTOPENED;
    return TTYOPEN(p);
}

// DRAIN - hand queued characters to the line, as many as it takes now
void DRAIN(v24port &p)
{
    while (p.fd >= 0 && p.txlen > 0 && !p.held) {
        ssize_t n = p.tcp ? send(p.fd, p.tx, size_t(p.txlen), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : write(p.fd, p.tx, size_t(p.txlen));
        if (n > 0) {
            memmove(p.tx, p.tx + n, size_t(p.txlen - n));
            p.txlen -= int(n);
            p.sent += uint64_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            V24LOST(p, n < 0 ? strerror(errno) : "write failed");
        }
    }
}

// DRAINPORT - DRAIN for the sending task's hook, run before each of its waits
void DRAINPORT()
{
    if (SENDING != nullptr)
        DRAIN(*SENDING);
}

// FILL - take what the line has received into the receive buffer; result: characters
int FILL(v24port &p)
{
    uint8_t chunk[512];
    int room = p.rxcap - p.rxlen;
    if (room <= 0 || p.fd < 0)
        return 0;
    if (room > int(sizeof chunk))
        room = int(sizeof chunk);
    ssize_t n = read(p.fd, chunk, size_t(room));
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            V24LOST(p, strerror(errno));
        return 0;
    }
    if (n == 0 && p.tcp)
        V24LOST(p, "the terminal closed the connection");
    int kept = p.tcp ? TCPFLOW(p, chunk, int(n)) : int(n);
    for (int i = 0; i < kept; i++)
        p.rx[(p.rxhead + p.rxlen++) % p.rxcap] = chunk[i];
    return int(n);
}

// HELDAT - watch the output that waits: its bytes in TXBUF and those the device still holds.
// Result: when it has waited HOLDSECONDS without a byte leaving (NO_DEADLINE: nothing waits).
// A pseudo-terminal stopped by XOFF refuses writes, so its bytes stay in TXBUF; a serial port
// takes them and holds them itself, so what left is told by its queue.
int64_t HELDAT(v24port &p, int64_t now)
{
    const int queued = p.fd >= 0 && !p.tcp ? TTYQUEUED(p) : 0;
    const uint64_t gone = p.sent - uint64_t(queued);
    if (p.fd < 0 || p.txlen + queued == 0) {
        p.heldsince = 0;
        return NO_DEADLINE;
    }
    if (p.heldsince == 0 || gone != p.heldgone) {   // waiting from now, or moving
        p.heldsince = now;
        p.heldgone = gone;
    }
    return p.heldsince + HOLDSECONDS * NS_PER_SECOND;
}

// HELDDROP - the output that waits has been held (since heldsince) past what the wait for it
// allows: it is named in the journal as a line problem, discarded, so that it cannot reach
// the terminal after its sender was told it failed, and counted
void HELDDROP(v24port &p, int64_t now)
{
    JOURNAL("%s: output held for %lld s %s; line problem", V24LABEL(p),
            static_cast<long long>((now - p.heldsince) / NS_PER_SECOND),
            p.tcp && !p.held ? "(the terminal takes nothing)" : "by XOFF (the terminal sent no XON)");
    p.txlen = 0;
    if (!p.tcp)
        tcflush(p.fd, TCOFLUSH);
    p.heldsince = 0;
    p.stalls++;
}

// STALLED - whether the output that waits has been held HOLDSECONDS; if so it is dropped
bool STALLED(v24port &p)
{
    const int64_t now = CLOCKNS();
    const int64_t at = HELDAT(p, now);
    if (at == NO_DEADLINE || now < at)
        return false;
    HELDDROP(p, now);
    return true;
}

// EARLIER - the earlier of two deadlines, either of which may be NO_DEADLINE
int64_t EARLIER(int64_t a, int64_t b)
{
    if (a == NO_DEADLINE)
        return b;
    if (b == NO_DEADLINE)
        return a;
    return a < b ? a : b;
}

// WAITCODE - the driver's result for a wait that ended without a character
int WAITCODE(int r)
{
    return r == WAIT_WOKEN ? -2 : r == WAIT_INTR ? -3 : -1;
}

// INSTALL - the port's buffers, and nothing open yet
v24port &INSTALL(void *rxbuf, size_t rxsize, void *txbuf, size_t txsize)
{
    int slot = 0;
    {
        std::lock_guard<std::mutex> g(PORTSLOCK);
        while (slot < V24PORTS - 1 && TAKEN[slot])
            slot++;
        TAKEN[slot] = true;
    }
    v24port &p = PORTS[slot];
    p = v24port{};
    p.rx = static_cast<uint16_t *>(rxbuf);
    p.rxcap = int(rxsize / sizeof(uint16_t));
    p.tx = static_cast<uint8_t *>(txbuf);
    p.txcap = int(txsize);
    p.rxhead = p.rxlen = p.txlen = 0;
    return p;
}

} // namespace

const char *V24LABEL(const v24port &p)
{
    static thread_local char label[DEVICELEN + 16];
    snprintf(label, sizeof label, "%s %s", p.tcp ? "Terminal at" : "Serial port", p.device);
    return label;
}

void V24LOST(v24port &p, const char *why)
{
    JOURNAL("%s lost: %s", V24LABEL(p), why);
    CLOSE(p);
    p.rxhead = p.rxlen = p.txlen = 0;
    p.down = true;
}

void V24CANNOT(v24port &p, const char *what, const char *why)
{
    if (!p.down)
        JOURNAL("Cannot %s %s %s: %s", what, p.tcp ? "the terminal at" : "serial port", p.device, why);
    p.down = true;
}

void V24OPENED(v24port &p)
{
    if (p.down)
        JOURNAL("%s %s again", V24LABEL(p), p.tcp ? "connected" : "open");
    p.down = false;
}

sioptr V24_INSTALL(const char *device, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize)
{
    v24port &p = INSTALL(rxbuf, rxsize, txbuf, txsize);
    snprintf(p.device, sizeof p.device, "%s", device);
    p.inuse = OPEN(p) == BUSY;
    return &p;
}

sioptr V24_INSTALLTCP(const char *host, uint16_t port, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize)
{
    v24port &p = INSTALL(rxbuf, rxsize, txbuf, txsize);
    p.tcp = true;
    snprintf(p.host, sizeof p.host, "%s", host);
    p.tcpport = port;
    snprintf(p.device, sizeof p.device, "tcp:%s:%u", host, unsigned(port));
    return &p;                           // the line is down until it is raised
}

bool V24_INUSE(sioptr p)
{
    return p->inuse;
}

void V24_REMOVE(sioptr p)
{
    if (p->fd >= 0 && !p->tcp)
        TTYREMOVE(*p);
    CLOSE(*p);
    p->txlen = p->rxlen = 0;
    std::lock_guard<std::mutex> g(PORTSLOCK);
    if (p >= PORTS && p < PORTS + V24PORTS)
        TAKEN[p - PORTS] = false;
}

void V24_CHANGE_DTR(sioptr p, int on)
{
    p->dtr = on;
    if (p->tcp && !on && p->fd >= 0) {   // the line dropped: the connection ends
        CLOSE(*p);
        p->rxhead = p->rxlen = p->txlen = 0;
    }
    TTYSETLINES(*p);
}

void V24_CHANGE_RTS(sioptr p, int on)
{
    p->rts = on;
    if (p->fd < 0 && on && OPEN(*p) == BUSY)
        V24CANNOT(*p, "use", "it is in use by another program");
    TTYSETLINES(*p);
    if (on)
        V24_RESTART(p);                  // a line raised is never left held by an old XOFF
}

void V24_CHANGE_BAUD(sioptr p, long baud)
{
    p->baud = baud;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

void V24_CHANGE_PARITY(sioptr p, int parity)
{
    p->parity = parity;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

void V24_CHANGE_WORDLENGTH(sioptr p, int bits)
{
    p->bits = bits;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

void V24_CHANGE_STOPBITS(sioptr p, int bits)
{
    p->stop = bits;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

void V24_CHECK(sioptr p)
{
    p->checked = true;
    TTYCHECK(*p);
}

void V24_WATCH_MODEM(sioptr p, int lines)
{
    // Neither CTS nor DSR ever holds back sending (no CRTSCTS). A watched carrier clears
    // CLOCAL: the kernel then hangs the device up when the carrier goes, and the waits of
    // the line end with it.
    p->carrier = (lines & MS_DCD) != 0;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

void V24_PROTOCOL(sioptr p, int proto, int, int)
{
    // The kernel's IXOFF sends XOFF when its own input queue fills, well before RXBUF could.
    p->xonxoff = proto == PROTO_XONXOFF;
    if (p->fd >= 0)
        TTYAPPLY(*p);
}

int V24_SEND(sioptr p, uint8_t ch, int64_t ticks)
{
    if (p->fd < 0)
        return -1;
    if (TASK_ENDING())
        return -2;
    SENDING = p;
    TASK_ONWAIT(DRAINPORT);
    int64_t deadline = CLOCKNS() + TICKNS(ticks);
    while (p->txlen == p->txcap) {
        DRAIN(*p);
        if (p->fd < 0)
            return -1;
        if (p->txlen < p->txcap)
            break;
        // held by XOFF over TCP, only the terminal's XON makes room; with the receive
        // buffer full it cannot even be read
        if (p->held && p->rxlen == p->rxcap)
            return -1;
        if (STALLED(*p))
            return -1;                   // a line problem: what waited is gone
        pollfd pf{p->fd, short(p->held ? POLLIN : POLLOUT), 0};
        int r = TASK_WAIT(&pf, 1, EARLIER(deadline, HELDAT(*p, CLOCKNS())));
        if (r == WAIT_TIMEOUT && CLOCKNS() < deadline)
            continue;                    // the output's own limit: looked at above
        if (r == WAIT_WOKEN || r == WAIT_INTR || r == WAIT_TIMEOUT)
            return WAITCODE(r);
        if (r > 0 && (pf.revents & POLLIN))
            (void)FILL(*p);
    }
    p->tx[p->txlen++] = ch;
    if (p->heldsince == 0 || p->txlen == 1)
        (void)HELDAT(*p, CLOCKNS());     // the bound of held output runs from its first byte
    return 0;
}

int V24_RECEIVE(sioptr p, int64_t ticks)
{
    int64_t deadline = ticks > 0 ? CLOCKNS() + TICKNS(ticks) : NO_DEADLINE;
    for (;;) {
        if (p->rxlen > 0) {
            int entry = p->rx[p->rxhead];
            p->rxhead = (p->rxhead + 1) % p->rxcap;
            p->rxlen--;
            return entry;
        }
        if (p->fd >= 0 && FILL(*p) > 0)
            continue;
        // Queued output goes first; a line lost on that write is not waited on
        DRAIN(*p);
        if (p->fd < 0)
            return TASK_ENDING() ? -2 : -1;
        // Output held too long ends the wait: an answer to what never left cannot come
        if (STALLED(*p))
            return -1;
        pollfd pf{p->fd, short(POLLIN | (p->txlen > 0 && !p->held ? POLLOUT : 0)), 0};
        int r = TASK_WAIT(&pf, 1, EARLIER(deadline, HELDAT(*p, CLOCKNS())));
        if (r == WAIT_NUDGED)
            continue;
        if (r == WAIT_TIMEOUT && (deadline == NO_DEADLINE || CLOCKNS() < deadline))
            continue;                    // the output's own limit: looked at above
        if (r <= 0)
            return WAITCODE(r);
        if ((pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && FILL(*p) == 0 && p->fd >= 0)
            V24LOST(*p, "hung up");
        if (pf.revents & POLLOUT)
            DRAIN(*p);
    }
}

void V24_FLUSH_RECEIVE(sioptr p)
{
    p->rxlen = 0;
    p->rxhead = 0;
    if (p->fd >= 0 && p->tcp)
        TCPDISCARD(*p);
    else if (p->fd >= 0)
        tcflush(p->fd, TCIFLUSH);
}

void V24_FLUSH_TRANSMIT(sioptr p)
{
    p->txlen = 0;
    p->heldsince = 0;
    if (p->fd >= 0 && !p->tcp)
        tcflush(p->fd, TCOFLUSH);
}

int V24_MODEM_STATUS(sioptr p)
{
    if (p->fd < 0)
        return 0;
    int status = 0;
    if (p->tcp || !p->lines || ioctl(p->fd, TIOCMGET, &status) < 0)
        return MS_CTS | MS_DSR | MS_DCD;   // connected, or no modem lines: all count as on
    return (status & TIOCM_CTS ? MS_CTS : 0) | (status & TIOCM_DSR ? MS_DSR : 0) |
           (status & TIOCM_RI ? 0x40 : 0) | (status & TIOCM_CD ? MS_DCD : 0);
}

bool V24_ISOPEN(sioptr p)
{
    return p->fd >= 0;
}

void V24_RESTART(sioptr p)
{
    if (p->fd < 0)
        return;
    if (p->tcp)
        p->held = false;
    else
        TTYRESTART(*p);
    p->heldsince = 0;
    DRAIN(*p);
}

bool V24_HELD(sioptr p)
{
    const int64_t now = CLOCKNS();
    return HELDAT(*p, now) != NO_DEADLINE && now - p->heldsince >= NS_PER_SECOND;
}

bool V24_DROPHELD(sioptr p)
{
    if (!V24_HELD(p))
        return false;
    HELDDROP(*p, CLOCKNS());
    return true;
}

int V24_STALLS(sioptr p)
{
    return p->stalls;
}

int V24_DATABITS(sioptr p)
{
    return p->tcp || p->bits == 8 ? 8 : 7;
}

void *V24_IDLE(sioptr p, mailbox &box, int64_t deadline, int fd)
{
    for (;;) {
        const bool open = p->fd >= 0;
        V24_FLUSH_RECEIVE(p);
        if (p->fd < 0 && open)
            return nullptr;                  // lost just now: the caller tells it at once
        pollfd set[2];
        int n = 0;
        const int port = p->fd >= 0 ? n++ : -1;
        const int theirs = fd >= 0 ? n++ : -1;
        if (port >= 0)
            set[port] = pollfd{p->fd, POLLIN, 0};
        if (theirs >= 0)
            set[theirs] = pollfd{fd, POLLIN, 0};
        if (void *rec = WAIT_MAILFD(box, n > 0 ? set : nullptr, n, deadline))
            return rec;
        if (theirs >= 0 && set[theirs].revents != 0)
            return nullptr;                  // the caller's descriptor has something
        if (port < 0 || set[port].revents == 0)
            return nullptr;                  // woken, or the deadline
        if ((set[port].revents & (POLLHUP | POLLERR | POLLNVAL)) && FILL(*p) == 0 && p->fd >= 0)
            V24LOST(*p, "hung up");
        if (p->fd < 0)
            return nullptr;
    }
}
