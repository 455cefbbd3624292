// platform/v24port.h - the port record the two drivers of the terminal line share: a termios
// device (serial.cpp) and a TCP connection to a terminal or a serial device server
// (serialtcp.cpp). The buffers, the waits and the loss of the line are common; opening,
// settings, flushes and the modem status differ. Only the platform sees this header.
#pragma once
#include <climits>
#include <cstdint>
#include <termios.h>

#include "platform/serial.h"

constexpr int DEVICELEN = PATH_MAX;  // a device path as long as the system allows, or tcp:HOST:PORT
constexpr int REFUSEDLEN = DEVICELEN + 192;   // the text that named the settings a device
                                              // refused: its label and two descriptions

struct v24port {
    char device[DEVICELEN];
    bool tcp = false;                // the line is a TCP connection ...
    char host[DEVICELEN];            // ... to this host ...
    uint16_t tcpport = 0;            // ... and port
    int fd = -1;
    bool saved = false;              // the device's own settings, taken at the first opening
    termios before{};
    int beforelines = 0;
    bool lines = false;              // the device has modem control lines
    long baud = 9600;
    int parity = PAR_EVEN;
    int bits = 7;
    int stop = 1;
    bool xonxoff = true;
    bool carrier = false;            // V24_WATCH_MODEM asked for carrier: its loss hangs up
    bool held = false;               // TCP: the terminal sent XOFF, output waits for XON
    bool down = false;               // its failure was reported and it has not opened since
    bool inuse = false;              // the installation found another program holding it
    bool checked = false;            // start-up has read its settings back (V24_CHECK)
    char refused[REFUSEDLEN];        // the refusal last named, so a re-opening names it once
    int rts = 0;
    int dtr = 0;
    uint16_t *rx = nullptr;          // RXBUF as entries: the character in the low 8 bits
    int rxcap = 0, rxhead = 0, rxlen = 0;
    uint8_t *tx = nullptr;           // TXBUF
    int txcap = 0, txlen = 0;
    uint64_t sent = 0;               // bytes handed to the line since the installation
    int64_t heldsince = 0;           // tick clock: output waits and has not moved since; 0 none
    uint64_t heldgone = 0;           // bytes gone from the line when heldsince was set
    int stalls = 0;                  // output held past HOLDSECONDS and discarded
};

// V24LOST - the line went away (a device unplugged, a pseudo-terminal whose master closed,
// a connection the terminal ended): the port is closed until the line is raised again,
// and what it held is gone
void V24LOST(v24port &p, const char *why);
// V24CANNOT - the line cannot be opened or used; said once until it opens again, since the
// line is raised again after every failed logon
void V24CANNOT(v24port &p, const char *what, const char *why);
// V24OPENED - the line is open: said when it comes back after a failure
void V24OPENED(v24port &p);
// V24LABEL - how the console names the line: "Serial port /dev/ttyS0", "Terminal tcp:h:p"
const char *V24LABEL(const v24port &p);

enum v24opening { OPENED, NOTOPENED, BUSY };

// The device's part of the driver (serialtty.cpp)
// TTYOPEN - open the device for this gateway alone, set it up, its lines as the port holds
// them. BUSY: another program holds it, and it was closed again before anything of it was
// changed.
v24opening TTYOPEN(v24port &p);
// TTYAPPLY - put the port's settings on the open device (raw, speed, format, XON/XOFF, and
// CLOCAL unless the carrier is watched)
void TTYAPPLY(v24port &p);
// TTYCHECK - read the settings back and name what the device did not take, once each
void TTYCHECK(v24port &p);
// TTYSETLINES - DTR and RTS as the port holds them; a device without modem lines has none
void TTYSETLINES(v24port &p);
// TTYREMOVE - let whole texts leave, then give the device its own settings and lines back
void TTYREMOVE(v24port &p);

// TCPCONNECT - connect p to its terminal within the time limit of a connection; false when
// it cannot (named once, by V24CANNOT). A wake-up of the task ends the attempt.
bool TCPCONNECT(v24port &p);
// TCPFLOW - take XON and XOFF out of the n bytes the terminal sent at buf and act on them, as
// the kernel's IXON does for a device. Result: the bytes left.
int TCPFLOW(v24port &p, uint8_t *buf, int n);
// TTYQUEUED - bytes the device still holds to send (0 when it cannot tell: a pseudo-terminal
// holds none, its writes wait instead)
int TTYQUEUED(const v24port &p);
// TTYRESTART - output the terminal held with XOFF goes again
void TTYRESTART(v24port &p);

// TCPDISCARD - read and drop what the terminal has sent so far; a connection found closed
// is lost
void TCPDISCARD(v24port &p);
