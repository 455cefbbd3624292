// platform/serial.cpp - the line to the paging terminal on a termios device, and what both
// drivers of the line share (platform/v24port.h): the buffers, the waits, the loss of the
// line. The device is set raw: no echo, no CR/LF translation, no hardware flow control; the
// kernel's IXON/IXOFF does XON/XOFF both ways, so those two characters never reach the
// receive buffer. The device is held exclusively (flock, and TIOCEXCL against other
// programs), so a second gateway on the same line finds it in use and leaves it alone.
#include "platform/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/v24port.h"

namespace {

v24port PORT;
constexpr int64_t DRAIN_NS = NS_PER_SECOND;   // at removal, time for queued output to leave
constexpr int DESCLEN = 64;                   // "7E1 at 115200 bit/s, XON/XOFF, not raw"

// The speeds a line may run at, as termios names them
constexpr struct {
    long baud;
    speed_t speed;
} SPEEDS[] = {{300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800},
              {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

enum opening { OPENED, NOTOPENED, BUSY };

speed_t SPEEDOF(long baud)
{
    for (const auto &s : SPEEDS)
        if (s.baud == baud)
            return s.speed;
    return B9600;
}

long BAUDOF(speed_t speed)
{
    for (const auto &s : SPEEDS)
        if (s.speed == speed)
            return s.baud;
    return 0;
}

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

// WANTED - the port's settings written into t, over what the device had
void WANTED(const v24port &p, termios &t)
{
    // Raw: no echo, no line editing, no CR/LF translation either way, no signals from
    // characters, so every byte passes as it is.
    cfmakeraw(&t);
    // CLOCAL: carrier and the other modem inputs neither hold back sending nor hang the line
    // up, unless the carrier of a call is watched; no CRTSCTS: no hardware flow control
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL);
    t.c_cflag |= tcflag_t(CREAD | (p.carrier ? 0 : CLOCAL));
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
    cfsetispeed(&t, SPEEDOF(p.baud));
    cfsetospeed(&t, SPEEDOF(p.baud));
}

// DESCRIBE - the settings of t as an operator reads them: "7E1 at 9600 bit/s, XON/XOFF"
void DESCRIBE(const termios &t, char (&out)[DESCLEN])
{
    tcflag_t size = t.c_cflag & CSIZE;
    int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    char parity = (t.c_cflag & PARENB) == 0 ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
    bool raw = (t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 && (t.c_oflag & OPOST) == 0 &&
               (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | INPCK)) == 0;
    snprintf(out, sizeof out, "%d%c%d at %ld bit/s%s%s", bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1,
             BAUDOF(cfgetospeed(&t)), (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF) ? ", XON/XOFF" : "",
             raw ? "" : ", not raw");
}

// CHECK - the device's settings read back against the port's: what it did not take is
// named, once for each refusal
void CHECK(v24port &p)
{
    termios got{};
    if (p.fd < 0 || p.tcp || tcgetattr(p.fd, &got) < 0)
        return;
    termios want = got;
    WANTED(p, want);
    char wanted[DESCLEN], kept[DESCLEN];
    DESCRIBE(want, wanted);
    DESCRIBE(got, kept);
    if (strcmp(wanted, kept) == 0 && cfgetispeed(&got) == cfgetispeed(&want)) {
        p.refused[0] = '\0';             // a later refusal is named again
        return;
    }
    char text[REFUSEDLEN];
    snprintf(text, sizeof text, "%s does not take %s: it keeps %s", V24LABEL(p), wanted, kept);
    if (strcmp(text, p.refused) != 0)
        JOURNAL("%s", text);
    snprintf(p.refused, sizeof p.refused, "%s", text);
}

// APPLY - put the port's settings on the open device
void APPLY(v24port &p)
{
    termios t{};
    if (p.tcp || tcgetattr(p.fd, &t) < 0)
        return;
    const termios had = t;
    WANTED(p, t);
    if (tcsetattr(p.fd, TCSANOW, &t) != 0) {
        // A device that refuses the line format (a pseudo-terminal has none to set) gets the
        // raw settings on its own format; CHECK names what it kept
        constexpr tcflag_t FORMAT = CSIZE | PARENB | PARODD | CSTOPB;
        t.c_cflag = (t.c_cflag & ~FORMAT) | (had.c_cflag & FORMAT);
        if (tcsetattr(p.fd, TCSANOW, &t) != 0)
            JOURNAL("Cannot set up serial port %s: %s", p.device, strerror(errno));
    }
    if (p.checked)
        CHECK(p);                        // a re-opening: start-up has set everything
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

// HOLD - take the device for this gateway alone: false when another program holds it
bool HOLD(int fd)
{
    int r;
    while ((r = flock(fd, LOCK_EX | LOCK_NB)) < 0 && errno == EINTR) {
    }
    if (r < 0 && errno == EWOULDBLOCK)
        return false;
    // Other programs too (a terminal program, a modem manager): they cannot open it while
    // the gateway has it, unless they run with the right to override
    (void)ioctl(fd, TIOCEXCL);
    return true;
}

// OPEN - open the line with the port's settings and lines. A device another program holds
// is closed again at once, before anything of it is changed.
opening OPEN(v24port &p)
{
    if (p.tcp)
        return TCPCONNECT(p) ? OPENED : NOTOPENED;
    if (p.device[0] == '\0')
        return NOTOPENED;                // no device at all: the terminal is simulated
    // O_NOCTTY: the line must never become the gateway's controlling terminal, or a
    // hang-up on it would signal the gateway. O_NONBLOCK: reads and writes never block the
    // task; it waits in poll with its deadlines instead.
    int fd = open(p.device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EBUSY)
        return BUSY;                     // held with TIOCEXCL
    if (fd < 0) {
        V24CANNOT(p, "open", strerror(errno));
        return NOTOPENED;
    }
    if (!isatty(fd)) {
        V24CANNOT(p, "use", "not a terminal device");
        close(fd);
        return NOTOPENED;
    }
    if (!HOLD(fd)) {
        close(fd);
        return BUSY;
    }
    p.fd = fd;
    V24OPENED(p);
    int status = 0;
    p.lines = ioctl(p.fd, TIOCMGET, &status) == 0;
    if (!p.saved) {
        // what a failed read leaves is no setting to give back at the end
        p.saved = tcgetattr(p.fd, &p.before) == 0;
        p.beforelines = status;
    }
    APPLY(p);
    SETLINES(p);
    p.rxlen = p.txlen = 0;
    return OPENED;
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
    DRAIN(PORT);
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

// WAITCODE - the driver's result for a wait that ended without a character
int WAITCODE(int r)
{
    return r == WAIT_WOKEN ? -2 : r == WAIT_INTR ? -3 : -1;
}

// INSTALL - the port's buffers, and nothing open yet
v24port &INSTALL(void *rxbuf, size_t rxsize, void *txbuf, size_t txsize)
{
    v24port &p = PORT;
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
    if (p->fd >= 0 && !p->tcp) {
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
    }
    CLOSE(*p);
    p->txlen = p->rxlen = 0;
}

void V24_CHANGE_DTR(sioptr p, int on)
{
    p->dtr = on;
    if (p->tcp && !on && p->fd >= 0) {   // the line dropped: the connection ends
        CLOSE(*p);
        p->rxhead = p->rxlen = p->txlen = 0;
    }
    SETLINES(*p);
}

void V24_CHANGE_RTS(sioptr p, int on)
{
    p->rts = on;
    if (p->fd < 0 && on && OPEN(*p) == BUSY)
        V24CANNOT(*p, "use", "it is in use by another program");
    SETLINES(*p);
}

void V24_CHANGE_BAUD(sioptr p, long baud)
{
    p->baud = baud;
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

void V24_CHECK(sioptr p)
{
    p->checked = true;
    CHECK(*p);
}

void V24_WATCH_MODEM(sioptr p, int lines)
{
    // Neither CTS nor DSR ever holds back sending (no CRTSCTS). A watched carrier clears
    // CLOCAL: the kernel then hangs the device up when the carrier goes, and the waits of
    // the line end with it.
    p->carrier = (lines & MS_DCD) != 0;
    if (p->fd >= 0)
        APPLY(*p);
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
        // held by XOFF over TCP, only the terminal's XON makes room
        pollfd pf{p->fd, short(p->held ? POLLIN : POLLOUT), 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_WOKEN || r == WAIT_INTR || r == WAIT_TIMEOUT)
            return WAITCODE(r);
        if (r > 0 && (pf.revents & POLLIN))
            (void)FILL(*p);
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
        // Queued output goes first; a line lost on that write is not waited on
        DRAIN(*p);
        if (p->fd < 0)
            return TASK_ENDING() ? -2 : -1;
        pollfd pf{p->fd, short(POLLIN | (p->txlen > 0 && !p->held ? POLLOUT : 0)), 0};
        int r = TASK_WAIT(&pf, 1, deadline);
        if (r == WAIT_NUDGED)
            continue;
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
            V24LOST(*p, "hung up");
    }
}
