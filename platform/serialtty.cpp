// platform/serialtty.cpp - the termios device behind the terminal line: opened for the
// gateway alone, set raw with the port's speed and format and read back, its modem lines,
// and given back as it was. The buffers and the waits are the common driver's (serial.cpp).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/v24port.h"

namespace {

constexpr int64_t DRAIN_NS = NS_PER_SECOND;   // at removal, time for queued output to leave
constexpr int DESCLEN = 64;                   // "7E1 at 115200 bit/s, XON/XOFF, not raw"

// The speeds a line may run at, as termios names them
constexpr struct {
    long baud;
    speed_t speed;
} SPEEDS[] = {{300, B300}, {600, B600}, {1200, B1200}, {2400, B2400}, {4800, B4800},
              {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

// SPEEDOF - the termios speed of baud bit/s (the settings admit only those of SPEEDS)
speed_t SPEEDOF(long baud)
{
    for (const auto &s : SPEEDS)
        if (s.baud == baud)
            return s.speed;
    return B9600;
}

// BAUDOF - the bit/s of a termios speed, 0 for one not in SPEEDS
long BAUDOF(speed_t speed)
{
    for (const auto &s : SPEEDS)
        if (s.speed == speed)
            return s.baud;
    return 0;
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
    // With parity (7E1, 7O1), INPCK and IGNPAR: a character that arrives with a parity or
    // framing error is noise and is dropped here, never read as an answer. No ISTRIP: a 7-bit
    // line gives 7 bits, and the primitives keep them. IXON: a received XOFF holds our output
    // until XON; IXOFF: the kernel sends XOFF when its input queue fills. Either way the two
    // characters never reach the reader. No IXANY: only XON resumes.
    t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | IGNPAR | PARMRK | ISTRIP);
    if (p.parity != PAR_NONE)
        t.c_iflag |= tcflag_t(INPCK | IGNPAR);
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
               (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP)) == 0;
    snprintf(out, sizeof out, "%d%c%d at %ld bit/s%s%s", bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1,
             BAUDOF(cfgetospeed(&t)), (t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF) ? ", XON/XOFF" : "",
             raw ? "" : ", not raw");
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

} // namespace

void TTYCHECK(v24port &p)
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

void TTYAPPLY(v24port &p)
{
    termios t{};
    if (p.tcp || tcgetattr(p.fd, &t) < 0)
        return;
    const termios had = t;
    WANTED(p, t);
    if (tcsetattr(p.fd, TCSANOW, &t) != 0) {
        // A device that refuses the line format (a pseudo-terminal has none to set) gets the
        // raw settings on its own format; TTYCHECK names what it kept
        constexpr tcflag_t FORMAT = CSIZE | PARENB | PARODD | CSTOPB;
        t.c_cflag = (t.c_cflag & ~FORMAT) | (had.c_cflag & FORMAT);
        if (tcsetattr(p.fd, TCSANOW, &t) != 0)
            JOURNAL("Cannot set up serial port %s: %s", p.device, strerror(errno));
    }
    if (p.checked)
        TTYCHECK(p);                     // a re-opening: start-up has set everything
}

void TTYSETLINES(v24port &p)
{
    if (p.fd < 0 || !p.lines)
        return;
    int rts = TIOCM_RTS, dtr = TIOCM_DTR;
    ioctl(p.fd, p.dtr ? TIOCMBIS : TIOCMBIC, &dtr);
    ioctl(p.fd, p.rts ? TIOCMBIS : TIOCMBIC, &rts);
}

v24opening TTYOPEN(v24port &p)
{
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
    TTYAPPLY(p);
    TTYSETLINES(p);
    p.rxlen = p.txlen = 0;
    return OPENED;
}

int TTYQUEUED(const v24port &p)
{
    int queued = 0;
    return ioctl(p.fd, TIOCOUTQ, &queued) == 0 && queued > 0 ? queued : 0;
}

void TTYRESTART(v24port &p)
{
    // On this kernel a stop caused by a received XOFF is not undone by TCOON alone (it only
    // undoes a TCOOFF of the program's own): TCOOFF first, then TCOON, clears either stop.
    (void)tcflow(p.fd, TCOOFF);
    (void)tcflow(p.fd, TCOON);
}

void TTYREMOVE(v24port &p)
{
    // Whole texts already with the device may leave; what is still queued here does not.
    int64_t until = CLOCKNS() + DRAIN_NS;
    int queued = 0;
    while (ioctl(p.fd, TIOCOUTQ, &queued) == 0 && queued > 0 && CLOCKNS() < until)
        if (CLOCK_WAIT(nullptr, 0, CLOCKNS() + TICKNS(1)) == CLOCK_FAILED)   // a tick between looks
            break;
    tcflush(p.fd, TCIOFLUSH);
    if (p.saved) {
        tcsetattr(p.fd, TCSANOW, &p.before);
        if (p.lines)
            ioctl(p.fd, TIOCMSET, &p.beforelines);
    }
}
