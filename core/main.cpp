// core/main.cpp - the main line: start-up in its fixed order, TASK1 (the TCP/IP stack and the
// two network services), the sleep until a task asks for a stop, and the shutdown.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console/console.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "platform/tcp.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tap/tap.h"

namespace {

constexpr int64_t SHUTDOWN_TICKS = 50;   // the tasks' time to end by themselves
constexpr int XOFFLEVEL = 256;           // XON/XOFF thresholds of the line

// FATALEXIT - the stack cannot start: give the line and the keyboard back and end
[[noreturn]] void FATALEXIT(int code)
{
    if (SIOP != nullptr)
        V24_REMOVE(SIOP);
    END_CONOUT();
    _exit(code);
}

// SERVE - open the listening port of a service that has sessions
void SERVE(const char *name, uint16_t port, int sessions)
{
    if (sessions == 0)
        return;
    uint32_t ip = CONFIG.bootp ? 0 : CONFIG.myip;
    char addr[16];
    int err = TCP_SERVE(ip, port);
    if (err != 0) {
        TSK_PRINTF("Cannot listen on %s port %u (address %s): %s\n", name, port,
                   INET_NTOA(addr, ip), strerror(err));
        FATALEXIT(1);
    }
    JOURNAL("%s listening on %s port %u", name, INET_NTOA(addr, ip), port);
}

// STACKSTART - start the TCP/IP stack: its wake-ups and the two listening ports
void STACKSTART()
{
    int rc = SOCK_INIT();
    if (rc < 0) {
        TSK_PRINTF("Cannot start TCP/IP: %s\n", strerror(-rc));
        FATALEXIT(1);
    }
    SERVE("SMTP", CONFIG.smtpport, SMTPSESSIONS);
    SERVE("SNPP", CONFIG.snppport, SNPPSESSIONS);
}

// SESSIONSTATES - the state codes of every session, to tell whether a pass changed anything
void SESSIONSTATES(int16_t (&out)[MAXSESSIONS])
{
    int k = 0;
    for (int i = 0; i < SMTPSESSIONS; i++)
        out[k++] = SESSSTATE(SMTP[i]->status);
    for (int i = 0; i < SNPPSESSIONS; i++)
        out[k++] = SESSSTATE(SNPP[i]->status);
    for (; k < MAXSESSIONS; k++)
        out[k] = -1;
}

// TASK1 - the network task: the stack, then SMTP and SNPP passes while the gateway runs.
// A pass that changed nothing is followed by a sleep until something can change.
void TASK1()
{
    STACKSTART();
    TSK_PRINTF("Initialized TCP/IP\n");
    T_DELAY(2);
    RUNGATEWAY();
    int16_t before[MAXSESSIONS], after[MAXSESSIONS];
    while (!TASK_ENDING()) {
        NETBEAT.store(CLOCKNS());
        uint64_t activity = TCP_ACTIVITY();
        SESSIONSTATES(before);
        if (SMTPD() == -1)
            break;
        if (SNPPD() == -1)
            break;
        if (GATEWAYSTATE() != RUNNING)
            break;
        SESSIONSTATES(after);
        if (TCP_ACTIVITY() == activity && memcmp(before, after, sizeof before) == 0) {
            // asleep until something can change, but never past the next proof of life
            int64_t beat = CLOCKNS() + BEATNS;
            int64_t next = TICKER_NEXT();
            TCP_WAIT(next == NO_DEADLINE || next > beat ? beat : next);
        }
    }
    TSK_PRINTF("TONEWIRE Terminating\n");
}

void ONSTOPSIGNAL(int sig)
{
    char cause[32];
    snprintf(cause, sizeof cause, "signal %s", sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "?");
    STOPGATEWAY(cause, EXIT_STOPPED);
}

// SETTINGSREAD - read TONEWIRE.CFG and say what is in force; false when a value cannot be
// used (each was named as it was read)
bool SETTINGSREAD()
{
    TCP_CONFIG(nullptr);
    if (CONFIG.bad > 0) {
        TSK_PRINTF("%d setting%s cannot be used; the gateway does not start\n", CONFIG.bad,
                   CONFIG.bad == 1 ? "" : "s");
        return false;
    }
    JOURNAL_STAMPS(CONFIG.logstamps && !STDOUT_JOURNAL());
    if (CONFIG.cfgpath[0] != '\0')
        JOURNAL("Settings: %s", CONFIG.cfgpath);
    else
        JOURNAL("Settings: none found, the defaults are in force");
    if (TESTMODE)
        JOURNAL("Serial port: none, the terminal is simulated");
    else
        JOURNAL("Serial port: %s", CONFIG.serialport);
    size_t code = strlen(CONFIG.accesscode);
    if (code > 0 && code < SHORTCODE)
        JOURNAL("Warning: SNPP_ACCESS_CODE has %zu characters; a code of %d or more is far "
                "harder to guess (quote it, \"like this\", when it holds # or ;)",
                code, SHORTCODE);
    return true;
}

// OPENLINE - the line to the paging terminal with its settings, DTR and RTS off: a device,
// or a terminal on TCP. The simulated terminal of tonewire-sim needs no device, so it opens
// none. A device another program holds (a second gateway started by mistake) stops the
// start-up before anything of it is touched.
void OPENLINE()
{
    if (!TESTMODE && CONFIG.serialtcp)
        SIOP = V24_INSTALLTCP(CONFIG.serialhost, CONFIG.serialtcpport, RXBUF, RXBUFSIZE, TXBUF, TXBUFSIZE);
    else
        SIOP = V24_INSTALL(TESTMODE ? "" : CONFIG.serialport, RXBUF, RXBUFSIZE, TXBUF, TXBUFSIZE);
    if (V24_INUSE(SIOP)) {
        TSK_PRINTF("Cannot start: serial port %s is in use (another gateway or program holds it)\n",
                   CONFIG.serialport);
        FATALEXIT(1);
    }
    V24_CHANGE_DTR(SIOP, 0);
    V24_CHANGE_RTS(SIOP, 0);
    V24_CHANGE_BAUD(SIOP, long(CONFIG.serialspeed));
    V24_CHANGE_PARITY(SIOP, CONFIG.serialparity);
    V24_CHANGE_WORDLENGTH(SIOP, CONFIG.serialbits);
    V24_CHANGE_STOPBITS(SIOP, CONFIG.serialstop);
    V24_WATCH_MODEM(SIOP, 0);
    V24_PROTOCOL(SIOP, PROTO_XONXOFF, XOFFLEVEL, XOFFLEVEL);
    V24_CHECK(SIOP);                    // what the device did not take is named
}

// ALLOCSESSIONS - zero-filled records for table while memory lasts; result: how many
template <class R, size_t N>
int16_t ALLOCSESSIONS(R *(&table)[N], int16_t count)
{
    for (int16_t i = 0; i < count; i++) {
        table[i] = static_cast<R *>(TSK_FARCALLOC(sizeof(R)));
        if (table[i] == nullptr) {
            TSK_PRINTF("Only room for %d sessions!\n", i);
            return i;
        }
    }
    return count;
}

template <class R, size_t N>
void FREESESSIONS(R *(&table)[N], int16_t count)
{
    for (int16_t i = 0; i < count; i++) {
        TSK_FREE(table[i]);
        table[i] = nullptr;
    }
}

// SHUTDOWN - take everything down in order once a task has asked for the stop. Result:
// the exit status the stop asked for.
int SHUTDOWN()
{
    JOURNAL("Stopping: %s, exit status %d", STOPCAUSE(), STOPEXIT());
    TPUTS("System Shutdown Started... ");
    WAKE_TASK(&TCB3);
    T_DELAY(SHUTDOWN_TICKS);
    KILL_TASK(TCB3);
    KILL_TASK(TCB2);
    KILL_TASK(TCB1);
    DELETE_MAILBOX(TRANSMAIL);
    V24_REMOVE(SIOP);
    TSK_FREE(RXBUF);
    TSK_FREE(TXBUF);
    FREESESSIONS(SMTP, SMTPSESSIONS);
    FREESESSIONS(SNPP, SNPPSESSIONS);
    for (int k = 0; k < SMTPSESSIONS + SNPPSESSIONS; k++)
        DELETE_TICKER(IDLETIMER[k]);
    DELETE_RESOURCE(WATCHDOG);
    SCHEDULE();
    END_CONOUT();
    REMOVE_TASKER();
    TSK_PRINTF("Exiting...\n");
    return STOPEXIT();
}

int MAIN()
{
    CONFIGINIT("TONEWIRE.CFG");
    UPSINCE = TIMENOW();
    PROCOUT = 0;
    TSK_PRINTF("%s\n%s\n", TITLE, NOTICE);
    int rc = INSTALL_TASKER();
    if (rc < 0) {
        TSK_PRINTF("Can't install tasker, returncode = %d\n", rc);
        return 255;
    }
    ON_STOPSIGNAL(ONSTOPSIGNAL);
    signal(SIGPIPE, SIG_IGN);     // a console pipe that closes must not end the gateway
    INIT_CONOUT();
    CREATE_MAILBOX(TRANSMAIL, "Transactions");
    SMTPSESSIONS = ALLOCSESSIONS(SMTP, SMTPSESSIONS);
    SNPPSESSIONS = ALLOCSESSIONS(SNPP, SNPPSESSIONS);
    RXBUF = TSK_FARCALLOC(RXBUFSIZE);
    if (RXBUF == nullptr) {
        TSK_PRINTF("Not enough space for serial buffer (rx)\n");
        END_CONOUT();
        return 255;
    }
    TXBUF = TSK_FARCALLOC(TXBUFSIZE);
    if (TXBUF == nullptr) {
        TSK_PRINTF("Not enough space for serial buffer (tx)\n");
        END_CONOUT();
        return 255;
    }
    // the settings name the line, so they are read before it opens
    if (!SETTINGSREAD()) {
        END_CONOUT();
        return 1;
    }
    OPENLINE();
    for (int k = 0; k < SMTPSESSIONS + SNPPSESSIONS; k++)
        CREATE_TICKER(IDLETIMER[k], 0);
    if (!CREATE_TASK(TCB1, TASK1, "TASK1") || !CREATE_TASK(TCB2, TASK2, "TASK2") ||
        !CREATE_TASK(TCB3, TASK3, "TASK3")) {
        TSK_PRINTF("Can't create tasks\n");
        END_CONOUT();
        return 255;
    }
    CREATE_RESOURCE(WATCHDOG);
    START_TASK(TCB1);
    START_TASK(TCB2);
    START_TASK(TCB3);
    STOPSIGNALS_START();          // a stop signal that came during start-up is acted on now
    PREEMPT_ON();
    while (GATEWAYSTATE() != STOPPING)
        T_DELAY(0);
    return SHUTDOWN();
}

void USAGE(FILE *to)
{
    fprintf(to,
            "usage: %s\n"
            "Paging gateway: pages by mail (SMTP) and SNPP, delivered to a paging terminal\n"
            "over TAP on a serial line. Settings come from TONEWIRE.CFG, found in the\n"
            "directory named by the environment variable TONEWIRE.CFG, the program's\n"
            "directory or the current directory. Console keys: ? help, s status,\n"
            "d debug on/off, q or e stop. SIGINT and SIGTERM stop it in order.\n",
            TESTMODE ? "tonewire-sim" : "tonewire");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (strcmp(argv[1], "--help") == 0) {
            USAGE(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--version") == 0) {
            printf("%s %s%s\n", TESTMODE ? "tonewire-sim" : "tonewire", VERSION,
                   TESTMODE ? " (simulated terminal)" : "");
            return 0;
        }
        fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], argv[1]);
        USAGE(stderr);
        return 2;
    }
    return MAIN();
}
