// platform/serial.h - the serial driver of the line to the paging terminal: a termios device,
// or (V24_INSTALLTCP) a TCP connection to a terminal or a serial device server, chosen at
// start-up; the code above this header does not tell them apart. Received characters wait in
// RXBUF as 16-bit entries; characters to send wait in TXBUF and go to the line while the
// sending task waits, so a text queued whole goes out whole. The port has one user, the
// delivery task. A line that cannot be opened (or is lost) leaves the port closed; raising
// RTS tries to open it again (a TCP line connects). A device is held exclusively: a second
// gateway on it finds it in use and leaves it untouched.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int RXBUFSIZE = 8192;   // 4096 received entries of 16 bits
constexpr int TXBUFSIZE = 4096;   // characters waiting to be sent
constexpr int MS_CTS = 0x10;      // the modem status byte: Clear To Send,
constexpr int MS_DSR = 0x20;      // Data Set Ready,
constexpr int MS_DCD = 0x80;      // Data Carrier Detect
// Output that waits this long without a byte of it leaving (the terminal sent XOFF and no XON,
// or a TCP terminal takes nothing) is a line problem: it is discarded and the wait ends.
// A block of 254 characters leaves in 9 s even at 300 bit/s.
constexpr int64_t HOLDSECONDS = 10;

enum { PAR_NONE = 0, PAR_ODD = 1, PAR_EVEN = 2 };
enum { PROTO_NONE = 0, PROTO_XONXOFF = 1 };

struct v24port;
using sioptr = v24port *;

// V24_INSTALL - take the device for the line; never nullptr (a closed port still answers).
// A device that another program holds is left as it is (see V24_INUSE).
[[nodiscard]] sioptr V24_INSTALL(const char *device, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize);
// V24_INSTALLTCP - the line is a TCP connection to host and port: raising RTS connects
// (within a time limit), dropping DTR closes, DSR and carrier are on while it is connected
[[nodiscard]] sioptr V24_INSTALLTCP(const char *host, uint16_t port, void *rxbuf, size_t rxsize, void *txbuf, size_t txsize);
// V24_INUSE - the installation found the device held by another program (another gateway):
// nothing of it was touched, not its lines, its buffers or its settings
[[nodiscard]] bool V24_INUSE(sioptr p);
void V24_REMOVE(sioptr p);        // give the device back with its earlier settings and lines
void V24_CHANGE_DTR(sioptr p, int on);   // off: a TCP line closes its connection
void V24_CHANGE_RTS(sioptr p, int on);   // on: opens the device again if it is closed
void V24_CHANGE_BAUD(sioptr p, long baud);   // 300 to 115200 bit/s
void V24_CHANGE_PARITY(sioptr p, int parity);
void V24_CHANGE_WORDLENGTH(sioptr p, int bits);
void V24_CHANGE_STOPBITS(sioptr p, int bits);
// V24_CHECK - read the device's settings back and name on the console what it did not take
// (once for each refusal); nothing for a closed port or a TCP line
void V24_CHECK(sioptr p);
// V24_WATCH_MODEM - the modem input lines watched: with MS_DCD a loss of carrier hangs the
// line up (a call has ended); 0 while a modem is spoken to before its call
void V24_WATCH_MODEM(sioptr p, int lines);
void V24_PROTOCOL(sioptr p, int proto, int xoffat, int xonat);
// V24_SEND - queue ch, waiting at most ticks for room: 0 queued, -1 no room in time or the
// port is closed, -2 the wait was ended by a wake-up or the task is ending, -3 interrupted
[[nodiscard]] int V24_SEND(sioptr p, uint8_t ch, int64_t ticks);
// V24_RECEIVE - the oldest received entry, waiting at most ticks (0: no limit): the entry
// (0 or more), -1 time limit (at once on a closed port: nothing can come), -2 woken,
// -3 interrupted
[[nodiscard]] int V24_RECEIVE(sioptr p, int64_t ticks);
void V24_FLUSH_RECEIVE(sioptr p);
void V24_FLUSH_TRANSMIT(sioptr p);
// V24_MODEM_STATUS - the modem input lines: 0 for a closed port; CTS, DSR and carrier on for
// a port without modem lines and for a connected TCP line
[[nodiscard]] int V24_MODEM_STATUS(sioptr p);
[[nodiscard]] bool V24_ISOPEN(sioptr p);
// V24_RESTART - output the terminal held with XOFF goes again, as if XON had come; raising
// RTS does the same
void V24_RESTART(sioptr p);
// V24_STALLS - how often output was held for HOLDSECONDS and discarded (each time named in
// the journal): a wait that counts one more than before ended for a held line
[[nodiscard]] int V24_STALLS(sioptr p);
// V24_HELD - output waits and not a byte of it has left for a second or more (the terminal
// holds the line with XOFF): a terminal that seems silent never heard what was sent
[[nodiscard]] bool V24_HELD(sioptr p);
// V24_DROPHELD - as V24_HELD, and then what waits is dropped as the bound of HOLDSECONDS
// does it (named in the journal as a line problem, counted by V24_STALLS): for a wait that
// ended before that bound, so that nothing held reaches the terminal after its verdict
[[nodiscard]] bool V24_DROPHELD(sioptr p);
// V24_DATABITS - the bits of a received character that are data: 7 on a line of a 7-bit
// format, 8 on an 8-bit one and on a TCP line, which carries bytes as they are
[[nodiscard]] int V24_DATABITS(sioptr p);
struct mailbox;
// V24_IDLE - the line while no transaction waits: whatever the terminal sends is discarded
// as it comes, until a record is posted to box, deadline (CLOCKNS nanoseconds) passes, or fd
// (a descriptor of the caller's, -1 none: a shared queue's connection) is readable. Result:
// the record, or nullptr when the task was woken, the deadline passed, the line was lost (so
// the caller tells the line down at once) or fd is readable (the caller takes what it holds).
// It sleeps until something happens: an idle gateway costs nothing.
[[nodiscard]] void *V24_IDLE(sioptr p, mailbox &box, int64_t deadline, int fd = -1);
