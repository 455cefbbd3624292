// tests/fakes/fake_serial.h - the fake of platform/serial.h: a port whose input is scheduled
// on the fake clock, a scripted TAP terminal that answers what the gateway sends, and a
// record of every event on the port. A wait for input moves the fake clock to the next
// entry, or to the time limit when none comes before it.
//
// The terminal hears the gateway's output in bursts: the characters queued at one moment
// (a CR, a logon request, a block, half a logoff sequence) make one burst, and it answers a
// burst once the gateway has stopped sending it. Its answers arrive `delay` ticks after the
// burst.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One event on the port, with the tick of the fake clock at which it happened
enum class fakeev { SEND, RECEIVE, FLUSHRX, FLUSHTX, RTS, DTR, STATUS, INSTALL, REMOVE, RESTART };
struct fakeevent {
    fakeev kind;
    int value;          // the character sent or the entry received; 0 or 1 for a line
    int64_t tick;
};

// FAKE_SERIAL_RESET - an open port with nothing received, DSR on, no terminal, no record
void FAKE_SERIAL_RESET();

// FAKE_INPUT - bytes from the terminal: the first after `after` ticks from now, each further
// one `gap` ticks after the one before
void FAKE_INPUT(const std::string &bytes, int64_t after = 0, int64_t gap = 0);
// FAKE_ENTRY - one received entry (flags in its high byte), or a wait result that the
// receive gives when it reaches it: -2 (woken) or -3 (interrupted)
void FAKE_ENTRY(int entry, int64_t after = 0);
void FAKE_DSR(bool on);
// FAKE_SENDFAIL - after `after` more characters are queued, every send fails with code
void FAKE_SENDFAIL(int after, int code = -1);
// FAKE_SENDSLOW - every character waits ticks for room in the transmit buffer (the terminal
// holds the line back); one that would wait past its send's time limit fails at the limit
void FAKE_SENDSLOW(int64_t ticks);
// FAKE_XOFF - the terminal sends XOFF and no XON: what the gateway sends from now on is
// recorded but held from the terminal, until V24_RESTART (or raising RTS) lets it go. A receive
// that waits while output is held ends at HOLDSECONDS after the first held character: the
// held output is discarded and counted as a stall (V24_STALLS).
void FAKE_XOFF();
// FAKE_DATABITS - the bits of a character the line carries (V24_DATABITS): 7 unless set
void FAKE_DATABITS(int bits);
// FAKE_ONEVENT - fn is called after each event is recorded (nullptr: none)
void FAKE_ONEVENT(std::function<void(const fakeevent &)> fn);

std::vector<fakeevent> FAKE_EVENTS();
int FAKE_PENDING();             // entries scheduled and not yet received or discarded
std::string FAKE_SENT();        // every character queued for sending, in order
// FAKE_LOG - the characters sent, control characters by name ("<CR>", "<STX>"), and the
// line events: {RTS0} {RTS1} {DTR0} {DTR1}, {FT} transmit and {FR} receive discarded (an
// output restart is left out: FAKE_EVENTS has it)
std::string FAKE_LOG();
std::string FAKE_SHOW(const std::string &bytes);   // bytes as FAKE_LOG shows them

// tapscript - how the scripted terminal answers
struct tapscript {
    int silentcrs = 0;                  // CRs left unanswered before it prompts; -1: never
    std::vector<std::string> prompts = {"ID="};   // one per CR; the last is repeated
    std::string password;               // what the logon request must carry after "PG1"
    std::string logon = "\x06\r";       // the answer to ESC "PG1" password CR ("": none)
    std::string refusal = "\x15\r";     // ... and to one with another password
    std::string greeting = "110 1.8\r\x1b[p\r";   // the lines after an accepted logon ...
    int64_t greetafter = 2;             // ... this many ticks after its answer
    std::vector<std::string> answers;   // answers to the blocks in turn; then ACK CR
    int64_t delay = 1;                  // ticks from a burst to its answer
};
// FAKE_TERMINAL - a scripted terminal, logged off, answers from now on
void FAKE_TERMINAL(const tapscript &s);

// modemscript - how a scripted modem in front of the terminal answers (FAKE_MODEM). In
// command mode it answers each AT command; once a dial has its CONNECT, what the gateway
// sends goes to the terminal, until "+++" (the escape) or the end of the call.
struct modemscript {
    std::string initanswer = "\r\nOK\r\n";   // the answer to an AT command other than ATDT, ATH
    std::vector<std::string> dials = {"\r\nCONNECT 9600\r\n"};   // the answer to each ATDT in
                                        // turn, the last repeated ("": none at all)
    int64_t dialafter = 3 * 37;         // ticks from ATDT to its answer
    int dropafter = -1;                 // blocks of a call that reach the terminal before the
                                        // carrier goes, as the next one starts (-1: never)
    bool lines = false;                 // the port has modem lines: carrier shows the call ...
    bool dtrhangs = true;               // ... and DTR off ends it
    bool incall = false;                // a call left up from before: the modem is online
};
// FAKE_MODEM - the terminal is reached through a scripted modem from now on
void FAKE_MODEM(const modemscript &m);
std::vector<std::string> FAKE_DIALLED();   // the numbers of every ATDT, in turn
int FAKE_CALLS();                          // calls that connected
int FAKE_HANGUPS();                        // calls the gateway ended (DTR, ATH)
// FAKE_LOSE - the line goes away (sends and receives fail, DSR off); with back, raising RTS
// opens it again
void FAKE_LOSE(bool back);

// fakeblock - a page block the terminal received
struct fakeblock {
    std::string pager, message;
    bool ok;             // framed as a block, and its checksum is that of what came
    bool loggedon;       // it came within a logon
};
std::vector<fakeblock> FAKE_BLOCKS();
int FAKE_LOGONS();       // logons the terminal accepted
int FAKE_LOGOFFS();      // logoff sequences received (two CR EOT CR halves make one)
