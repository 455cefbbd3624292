// platform/serial.h - the serial driver of the line to the paging terminal, on termios.
// Received characters wait in RXBUF as 16-bit entries; characters to send wait in TXBUF and
// go to the device while the sending task waits, so a text queued whole goes out whole.
// The port has one user, the delivery task. A device that cannot be opened (or is lost)
// leaves the port closed; raising RTS tries to open it again.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int RXBUFSIZE = 8192;   // 4096 received entries of 16 bits
constexpr int TXBUFSIZE = 4096;   // characters waiting to be sent
constexpr int MS_DSR = 0x20;      // Data Set Ready in the modem status byte

enum { PAR_NONE = 0, PAR_ODD = 1, PAR_EVEN = 2 };
enum { PROTO_NONE = 0, PROTO_XONXOFF = 1 };

struct v24port;
using sioptr = v24port *;

// V24_INSTALL - take the device for the line; never nullptr (a closed port still answers)
[[nodiscard]] sioptr V24_INSTALL(const char *device, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize);
void V24_REMOVE(sioptr p);        // give the device back with its earlier settings and lines
void V24_CHANGE_DTR(sioptr p, int on);
void V24_CHANGE_RTS(sioptr p, int on);   // on: opens the device again if it is closed
void V24_CHANGE_BAUD(sioptr p, long baud);
void V24_CHANGE_PARITY(sioptr p, int parity);
void V24_CHANGE_WORDLENGTH(sioptr p, int bits);
void V24_CHANGE_STOPBITS(sioptr p, int bits);
void V24_WATCH_MODEM(sioptr p, int lines);   // modem input lines that hold back sending
void V24_PROTOCOL(sioptr p, int proto, int xoffat, int xonat);
// V24_SEND - queue ch, waiting at most ticks for room: 0 queued, -1 no room in time or the
// port is closed, -2 the wait was ended by a wake-up or the task is ending, -3 interrupted
[[nodiscard]] int V24_SEND(sioptr p, uint8_t ch, int64_t ticks);
// V24_RECEIVE - the oldest received entry, waiting at most ticks (0: no limit): the entry
// (0 or more), -1 time limit, -2 woken, -3 interrupted
[[nodiscard]] int V24_RECEIVE(sioptr p, int64_t ticks);
void V24_FLUSH_RECEIVE(sioptr p);
void V24_FLUSH_TRANSMIT(sioptr p);
[[nodiscard]] int V24_MODEM_STATUS(sioptr p);   // MS_DSR always set on a port without modem lines
[[nodiscard]] bool V24_ISOPEN(sioptr p);
struct mailbox;
// V24_IDLE - the line while no transaction waits: whatever the terminal sends is discarded
// as it comes, until a record is posted to box or deadline (CLOCKNS nanoseconds) passes.
// Result: the record, or nullptr when the task was woken or the deadline passed. It sleeps
// until something happens: an idle gateway costs nothing.
[[nodiscard]] void *V24_IDLE(sioptr p, mailbox &box, int64_t deadline);
