// platform/serial.cpp - the line to the paging terminal on a termios device. The device is
// set raw: no echo, no CR/LF translation, no hardware flow control, modem lines ignored for
// sending; the kernel's IXON/IXOFF does XON/XOFF both ways, so those two characters never
// reach the receive buffer.
#include "platform/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"

struct v24port {
    char device[256];
    int fd = -1;
    bool saved = false;              // the device's own settings, taken at the first opening
    termios before{};
    int beforelines = 0;
    bool lines = false;              // the device has modem control lines
    speed_t speed = B9600;
    int parity = PAR_EVEN;
    int bits = 7;
    int stop = 1;
    bool xonxoff = true;
    bool down = false;               // its failure was reported and it has not opened since
    int rts = 0;
    int dtr = 0;
    uint16_t *rx = nullptr;          // RXBUF as entries: the character in the low 8 bits
    int rxcap = 0, rxhead = 0, rxlen = 0;
    uint8_t *tx = nullptr;           // TXBUF
    int txcap = 0, txlen = 0;
};

namespace {

v24port PORT;
constexpr int64_t DRAIN_NS = NS_PER_SECOND;   // at removal, time for queued output to leave

// LOST - the device went away (a pseudo-terminal whose master closed, a port unplugged):
// the port stays closed until the line is raised again, and what it held is gone
void LOST(v24port &p, const char *why)
{
    TSK_PRINTF("Serial port %s lost: %s\n", p.device, why);
    close(p.fd);
    p.fd = -1;
    p.rxhead = p.rxlen = p.txlen = 0;
    p.down = true;
}

// CANNOT - the device cannot be opened or used; said once until it opens again, since the
// line is raised again after every failed logon
void CANNOT(v24port &p, const char *what, const char *why)
{
    if (!p.down)
        TSK_PRINTF("Cannot %s serial port %s: %s\n", what, p.device, why);
    p.down = true;
}

// APPLY - put the port's settings on the open device
void APPLY(v24port &p)
{
    termios t{};
    if (tcgetattr(p.fd, &t) < 0)
        return;
    // Raw: no echo, no line editing, no CR/LF translation either way, no signals from
    // characters, so every byte passes as it is.
    cfmakeraw(&t);
    // CLOCAL: carrier and the other modem inputs neither hold back sending nor hang the line
    // up; no CRTSCTS: no hardware flow control
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= tcflag_t(CREAD | CLOCAL);
    t.c_cflag |= p.bits == 7 ? CS7 : p.bits == 6 ? CS6 : p.bits == 5 ? CS5 : CS8;
    if (p.parity != PAR_NONE)
        t.c_cflag |= tcflag_t(PARENB | (p.parity == PAR_ODD ? PARODD : 0));
    if (p.stop == 2)
        t.c_cflag |= CSTOPB;
    // No INPCK and no ISTRIP: a character with a parity error is taken as received, and the
    // primitives keep its low 7 bits themselves. IXON: a received XOFF holds our output until
    // XON; IXOFF: the kernel sends XOFF when its input queue fills. Either way the two
    // characters never reach the reader. No IXANY: only XON resumes.
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    if (p.xonxoff)
        t.c_iflag |= tcflag_t(IXON | IXOFF);
    // VMIN 0, VTIME 0: a read takes what has arrived and never waits
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, p.speed);
    cfsetospeed(&t, p.speed);
    if (tcsetattr(p.fd, TCSANOW, &t) == 0)
        return;
    // Some pseudo-terminals refuse a line format (7 bits, parity) they have no use for and
    // take only part of the rest; they get the raw settings on their own line format
    constexpr tcflag_t FORMAT = CSIZE | PARENB | PARODD | CSTOPB;
    t.c_cflag = (t.c_cflag & ~FORMAT) | (p.before.c_cflag & FORMAT);
    if (tcsetattr(p.fd, TCSANOW, &t) < 0)
        TSK_PRINTF("Cannot set up serial port %s: %s\n", p.device, strerror(errno));
}

// SETLINES - DTR and RTS as the port holds them; a device without modem lines has none
void SETLINES(v24port &p)
{
    if (p.fd < 0 || !p.lines)
        return;
    int rts = TIOCM_RTS, dtr = TIOCM_DTR;
    ioctl(p.fd, p.dtr ? TIOCMBIS : TIOCMBIC, &dtr);
    ioctl(p.fd, p.rts ? TIOCMBIS : TIOCMBIC, &rts);
}

// OPEN - open the device with the port's settings and lines; false when it cannot be used
bool OPEN(v24port &p)
{
    if (p.device[0] == '\0')
        return false;                    // no device at all: the terminal is simulated
    // O_NOCTTY: the line must never become the gateway's controlling terminal, or a
    // hang-up on it would signal the gateway. O_NONBLOCK: reads and writes never block the
    // task; it waits in poll with its deadlines instead.
    p.fd = open(p.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p.fd < 0) {
        CANNOT(p, "open", strerror(errno));
        return false;
    }
    if (!isatty(p.fd)) {
        CANNOT(p, "use", "not a terminal device");
        close(p.fd);
        p.fd = -1;
        return false;
    }
    if (p.down)
        TSK_PRINTF("Serial port %s open again\n", p.device);
    p.down = false;
    int status = 0;
    p.lines = ioctl(p.fd, TIOCMGET, &status) == 0;
    if (!p.saved) {
        tcgetattr(p.fd, &p.before);
        p.beforelines = status;
        p.saved = true;
    }
    APPLY(p);
    SETLINES(p);
    p.rxlen = p.txlen = 0;
    return true;
}

// DRAIN - hand queued characters to the device, as many as it takes now
void DRAIN(v24port &p)
{
    while (p.fd >= 0 && p.txlen > 0) {
        ssize_t n = write(p.fd, p.tx, size_t(p.txlen));
        if (n > 0) {
            memmove(p.tx, p.tx + n, size_t(p.txlen - n));
            p.txlen -= int(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        } else {
            LOST(p, n < 0 ? strerror(errno) : "write failed");
        }
    }
}

// DRAINPORT - DRAIN for the sending task's hook, run before each of its waits
void DRAINPORT()
{
    DRAIN(PORT);
}

// FILL - take what the device has received into the receive buffer; result: characters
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
            LOST(p, strerror(errno));
        return 0;
    }
    for (ssize_t i = 0; i < n; i++)
        p.rx[(p.rxhead + p.rxlen++) % p.rxcap] = chunk[i];
    return int(n);
}

// WAITCODE - the driver's result for a wait that ended without a character
int WAITCODE(int r)
{
    return r == WAIT_WOKEN ? -2 : r == WAIT_INTR ? -3 : -1;
}

} // namespace

sioptr V24_INSTALL(const char *device, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize)
{
    v24port &p = PORT;
    snprintf(p.device, sizeof p.device, "%s", device);
    p.rx = static_cast<uint16_t *>(rxbuf);
    p.rxcap = int(rxsize / sizeof(uint16_t));
    p.tx = static_cast<uint8_t *>(txbuf);
    p.txcap = int(txsize);
    p.rxhead = p.rxlen = p.txlen = 0;
    OPEN(p);
    return &p;
}

void V24_REMOVE(sioptr p)
{
    if (p->fd >= 0) {
        // Whole texts already with the device may leave; what is still queued here does not.
        int64_t until = CLOCKNS() + DRAIN_NS;
        int queued = 0;
        while (ioctl(p->fd, TIOCOUTQ, &queued) == 0 && queued > 0 && CLOCKNS() < until)
            (void)CLOCK_WAIT(nullptr, 0, CLOCKNS() + TICKNS(1));   // a tick between looks
        tcflush(p->fd, TCIOFLUSH);
        if (p->saved) {
            tcsetattr(p->fd, TCSANOW, &p->before);
            if (p->lines)
                ioctl(p->fd, TIOCMSET, &p->beforelines);
        }
        close(p->fd);
        p->fd = -1;
    }
    p->txlen = p->rxlen = 0;
}

void V24_CHANGE_DTR(sioptr p, int on)
{
    p->dtr = on;
    SETLINES(*p);
}

void V24_CHANGE_RTS(sioptr p, int on)
{
    p->rts = on;
    if (p->fd < 0 && on)
        OPEN(*p);
    SETLINES(*p);
}

void V24_CHANGE_BAUD(sioptr p, long baud)
{
    p->speed = baud == 1200 ? B1200 : baud == 2400 ? B2400 : baud == 4800 ? B4800
             : baud == 19200 ? B19200 : baud == 38400 ? B38400 : B9600;
    if (p->fd >= 0)
        APPLY(*p);
}

void V24_CHANGE_PARITY(sioptr p, int parity)
{
    p->parity = parity;
    if (p->fd >= 0)
        APPLY(*p);
}

void V24_CHANGE_WORDLENGTH(sioptr p, int bits)
{
    p->bits = bits;
    if (p->fd >= 0)
        APPLY(*p);
}

void V24_CHANGE_STOPBITS(sioptr p, int bits)
{
    p->stop = bits;
    if (p->fd >= 0)
        APPLY(*p);
}

void V24_WATCH_MODEM(sioptr, int)
{
    // CLOCAL and no CRTSCTS: no modem input line holds back sending
}

void V24_PROTOCOL(sioptr p, int proto, int, int)
{
    // The kernel's IXOFF sends XOFF when its own input queue fills, well before RXBUF could.
    p->xonxoff = proto == PROTO_XONXOFF;
    if (p->fd >= 0)
        APPLY(*p);
}

int V24_SEND(sioptr p, uint8_t ch, int64_t ticks)
{
    if (p->fd < 0)
        return -1;
    if (TASK_ENDING())
        return -2;
    TASK_ONWAIT(DRAINPORT);
    int64_t deadline = CLOCKNS() + TICKNS(ticks);
    while (p->txlen == p->txcap) {
        DRAIN(*p);
        if (p->fd < 0)
            return -1;
        if (p->txlen < p->txcap)
            break;
        pollfd pf{p->fd, POLLOUT, 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_WOKEN || r == WAIT_INTR || r == WAIT_TIMEOUT)
            return WAITCODE(r);
    }
    p->tx[p->txlen++] = ch;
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
        // Queued output goes first; a device lost on that write is not waited on
        DRAIN(*p);
        if (p->fd < 0) {          // no device: nothing can arrive before the time limit
            int r = TASK_WAIT(nullptr, 0, deadline);
            if (r == WAIT_NUDGED)
                continue;
            return WAITCODE(r);
        }
        pollfd pf{p->fd, short(POLLIN | (p->txlen > 0 ? POLLOUT : 0)), 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_NUDGED)
            continue;
        if (r <= 0)
            return WAITCODE(r);
        if ((pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && FILL(*p) == 0 && p->fd >= 0)
            LOST(*p, "hung up");
        if (pf.revents & POLLOUT)
            DRAIN(*p);
    }
}

void V24_FLUSH_RECEIVE(sioptr p)
{
    p->rxlen = 0;
    p->rxhead = 0;
    if (p->fd >= 0)
        tcflush(p->fd, TCIFLUSH);
}

void V24_FLUSH_TRANSMIT(sioptr p)
{
    p->txlen = 0;
    if (p->fd >= 0)
        tcflush(p->fd, TCOFLUSH);
}

int V24_MODEM_STATUS(sioptr p)
{
    if (p->fd < 0)
        return 0;
    int status = 0;
    if (!p->lines || ioctl(p->fd, TIOCMGET, &status) < 0)
        return 0x10 | MS_DSR | 0x80;     // no modem lines: CTS, DSR and carrier count as on
    return (status & TIOCM_CTS ? 0x10 : 0) | (status & TIOCM_DSR ? MS_DSR : 0) |
           (status & TIOCM_RI ? 0x40 : 0) | (status & TIOCM_CD ? 0x80 : 0);
}

bool V24_ISOPEN(sioptr p)
{
    return p->fd >= 0;
}

void *V24_IDLE(sioptr p, mailbox &box, int64_t deadline)
{
    for (;;) {
        V24_FLUSH_RECEIVE(p);
        if (p->fd < 0)
            return WAIT_MAILFD(box, nullptr, 0, deadline);
        pollfd pf{p->fd, POLLIN, 0};
        if (void *rec = WAIT_MAILFD(box, &pf, 1, deadline))
            return rec;
        if (pf.revents == 0)
            return nullptr;                  // woken, or the deadline
        if ((pf.revents & (POLLHUP | POLLERR | POLLNVAL)) && FILL(*p) == 0 && p->fd >= 0)
            LOST(*p, "hung up");
    }
}
