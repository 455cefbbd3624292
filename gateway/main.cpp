// gateway/main.cpp - the main line: start-up in its fixed order, TASK1 (the TCP/IP stack and the
// two network services), the sleep until a task asks for a stop, and the shutdown.
#include <array>
#include <atomic>
#include <utility>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "console/console.h"
#include "console/metrics.h"
#include "core/config.h"
#include "core/session.h"
#include "core/shared_state.h"
#include "core/stop.h"
#include "core/version.h"
#include "directory/directory.h"
#include "spool/spool.h"
#include "spool/spoolcli.h"
#include "spool/spooltask.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "access/accounts.h"
#include "platform/notify.h"
#include "platform/serial.h"
#include "platform/tcp.h"
#include "platform/tls.h"
#include "http/http.h"
#include "http/httppage.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tap/carrier.h"
#include "tap/tap.h"
#include "wctp/wctplink.h"

namespace {

// the network task's time to give its last answers and close its connections in order
constexpr int64_t DRAINTICKS = (TCP_CLOSENS / NS_PER_SECOND + 2) * 37;
constexpr int XOFFLEVEL = 256;           // XON/XOFF thresholds of the line

// FATALEXIT - the stack cannot start: give the line and the keyboard back, let the console
// have what waits for it (the reason), and end
[[noreturn]] void FATALEXIT(int code)
{
    for (int i = 0; i < NLINES; i++)
        if (LINES[i].siop != nullptr)
            V24_REMOVE(LINES[i].siop);
    END_CONOUT();
    JOURNAL_END();
    _exit(code);
}

// LISTENIP - the address the services listen on (0: every address)
uint32_t LISTENIP()
{
    return CONFIG.bootp ? 0 : CONFIG.myip;
}

// SERVE - open the listening port of a service that has sessions; with sessionport, a port
// of implicit TLS whose clients go to the sessions of that port
void SERVE(const char *name, uint16_t port, int sessions, uint16_t sessionport = 0)
{
    if (sessions == 0)
        return;
    uint32_t ip = LISTENIP();
    char addr[16];
    int err = sessionport != 0 ? TCP_SERVETLS(ip, port, sessionport) : TCP_SERVE(ip, port);
    if (err != 0) {
        TSK_PRINTF("Cannot listen on %s port %u (address %s): %s\n", name, port,
                   INET_NTOA(addr, ip), strerror(err));
        FATALEXIT(1);
    }
    JOURNAL("%s listening on %s port %u", name, INET_NTOA(addr, ip), port);
}

// STACKSTART - start the TCP/IP stack: its wake-ups and the two listening ports. Once
// both listen, a service manager that waits for the gateway learns that it serves.
void STACKSTART()
{
    int rc = SOCK_INIT();
    if (rc < 0) {
        TSK_PRINTF("Cannot start TCP/IP: %s\n", strerror(-rc));
        FATALEXIT(1);
    }
    SERVE("SMTP", CONFIG.smtpport, SMTPSESSIONS);
    SERVE("SNPP", CONFIG.snppport, SNPPSESSIONS);
    if (CONFIG.smtpsport != 0)
        SERVE("SMTPS", CONFIG.smtpsport, SMTPSESSIONS, CONFIG.smtpport);
    if (CONFIG.httpport != 0)
        SERVE("HTTP", CONFIG.httpport, HTTPSESSIONS);
    if (CONFIG.httpsport != 0)
        SERVE("HTTPS", CONFIG.httpsport, HTTPSESSIONS, HTTPPORT());
    NOTIFY_READY();
}

// SESSIONSTATES - the state codes of every session, to tell whether a pass changed anything
void SESSIONSTATES(int16_t (&out)[MAXSESSIONS])
{
    int k = 0;
    for (int i = 0; i < SMTPSESSIONS; i++)
        out[k++] = SESSSTATE(SMTP[i]->status);
    for (int i = 0; i < SNPPSESSIONS; i++)
        out[k++] = SESSSTATE(SNPP[i]->status);
    for (int i = 0; i < HTTPSESSIONS; i++)
        out[k++] = SESSSTATE(HTTP[i]->status);
    for (; k < MAXSESSIONS; k++)
        out[k] = -1;
}

// PAGEMETRICS - the metrics text for the web door's /metrics (the network task's alone)
size_t PAGEMETRICS(char *out, size_t room)
{
    static char text[METRICSLEN];
    size_t n = METRICSTEXT(text);
    if (n >= room)
        n = room - 1;
    memcpy(out, text, n);
    out[n] = '\0';
    return n;
}

// PAGEINUSE - the sessions of service sv that hold a client, for the operator's page
int PAGEINUSE(int sv)
{
    int16_t states[MAXSESSIONS];
    SESSIONSTATES(states);
    int n = 0;
    for (int k = SESSFIRST(sv); k < SESSFIRST(sv) + SESSCOUNT(sv); k++)
        n += states[k] != IN && states[k] != WT && states[k] >= 0;
    return n;
}

// TASK1SLEEP - after a pass that changed nothing: asleep until something can change (a
// client's time limit, an idle client to cut), but never past the next proof of life
void TASK1SLEEP()
{
    int64_t wake = CLOCKNS() + BEATNS;
    for (int64_t at : {TICKER_NEXT(), SESSNEXTCUT})
        if (at != NO_DEADLINE && at < wake)
            wake = at;
    TCP_WAIT(wake);
}

// TASK1ROUND - one round of the network task: its proof of life, the passes, and a sleep
// when they changed nothing. Result: false once passes says the task's loop is over.
bool TASK1ROUND(bool (*passes)())
{
    NETBEAT.store(CLOCKNS());
    DIRTAKE();                          // a directory read again comes into force between turns
    SESSNEXTCUT = NO_DEADLINE;
    int16_t before[MAXSESSIONS], after[MAXSESSIONS];
    uint64_t activity = TCP_ACTIVITY();
    SESSIONSTATES(before);
    if (!passes())
        return false;
    SESSIONSTATES(after);
    if (TCP_ACTIVITY() == activity && memcmp(before, after, sizeof before) == 0)
        TASK1SLEEP();
    return true;
}

// RUNPASSES - a pass over the SMTP sessions, then the SNPP sessions, while the gateway runs
bool RUNPASSES()
{
    return SMTPD() != -1 && SNPPD() != -1 && HTTPD() != -1 && GATEWAYSTATE() == RUNNING;
}

// STOPPASSES - the passes of a stop; false once no session has a client left to answer
bool STOPPASSES()
{
    int16_t busy = SMTPSTOP();
    busy |= SNPPSTOP();
    busy |= HTTPSTOP();
    return busy != 0;
}

// TASK1 - the network task: the stack, then SMTP and SNPP passes while the gateway runs.
// While it stops, no client is taken any more (the listening ports close), every client
// still connected hears its answer (a verdict still to come is awaited) and its connection
// is closed in order; then the task ends.
void TASK1()
{
    STACKSTART();
    TSK_PRINTF("Initialized TCP/IP\n");
    T_DELAY(2);
    RUNGATEWAY();
    while (!TASK_ENDING() && TASK1ROUND(RUNPASSES)) {
    }
    NETPOSTSDONE();
    TCP_UNSERVE();
    while (!TASK_ENDING() && TASK1ROUND(STOPPASSES)) {
    }
    TSK_PRINTF("TONEWIRE Terminating\n");
}

std::atomic<bool> RELOADASKED{false};   // SIGUSR1 came: the main line reloads

void ONSTOPSIGNAL(int sig)
{
    if (sig == SIGUSR1) {
        RELOADASKED.store(true);
        WAKE_TASK(nullptr);
        return;
    }
    char cause[32];
    snprintf(cause, sizeof cause, "signal %s", sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "?");
    STOPGATEWAY(cause, EXIT_STOPPED);
}

// SETTINGSREAD - read TONEWIRE.CFG and say what is in force; false when a value cannot be
// used (each was named as it was read)
bool SETTINGSREAD()
{
    CONFIG_WCTPLOAD = WCTPLOAD;         // a carrier in SERIAL_PORT: the link checks it
    CONFIG_WCTPURLCHECK = WCTPURLCHECK;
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
    for (int i = 0; i < NLINES; i++) {
        linecfg &l = CONFIG.lines[i];
        if (TESTMODE && l.serialwctp) {
            l.serialwctp = false;      // the simulated terminal stands in for a carrier too,
            l.serialgiven = false;     // and a carrier is no port for its logoff
        }
        const char *prefix = LINEPREFIX(LINES[i]);
        if (TESTMODE && !l.serialgiven)
            JOURNAL("%sSerial port: none, the terminal is simulated", prefix);
        else if (TESTMODE)
            JOURNAL("%sSerial port: %s, for the logoff only: the terminal is simulated", prefix, l.serialport);
        else
            JOURNAL("%sSerial port: %s", prefix, l.serialport);
    }
    size_t code = strlen(CONFIG.accesscode);
    if (code > 0 && code < SHORTCODE)
        JOURNAL("Warning: SNPP_ACCESS_CODE has %zu characters; a code of %d or more is far "
                "harder to guess (quote it, \"like this\", when it holds # or ;)",
                code, SHORTCODE);
    return true;
}

// OPENCARRIER - the link to a WCTP carrier in place of the line (which stays without a
// device); a link that cannot be set up stops the start-up, naming the setting and why
void OPENCARRIER()
{
    linerec &l = *CURLINE;
    l.siop = V24_INSTALL("", l.rxbuf, RXBUFSIZE, l.txbuf, TXBUFSIZE);
    char why[WCTPREASONLEN + 64];
    if (!CARRIEROPEN(why, sizeof why)) {
        TSK_PRINTF("Cannot start: %s\n", why);
        FATALEXIT(1);
    }
}

// CERTLOAD - load the certificate and key of TLS_CERT / TLS_KEY (the key in the certificate's
// file when TLS_KEY is not set) and say what it is; false with why when they do not load
bool CERTLOAD(const char *lead, char (&why)[TLS_ERRTEXT])
{
    tls_certinfo info{};
    const char *key = CONFIG.tlskey[0] != '\0' ? CONFIG.tlskey : CONFIG.tlscert;
    if (TLS_LOAD(CONFIG.tlscert, key, why, &info) < 0)
        return false;
    char until[80];
    CALTEXT(info.notafter, until);
    JOURNAL("%sTLS certificate %s for %s, valid until %s", lead, CONFIG.tlscert, info.subject, until);
    if (info.notafter < TIMENOW())
        JOURNAL("Warning: the certificate in TLS_CERT %s has expired: clients that check it refuse it",
                CONFIG.tlscert);
    return true;
}

// ACCOUNTSLOAD - the accounts of ACCOUNTS_FILE into use; false with why when they do not load
bool ACCOUNTSLOAD(const char *lead, char (&why)[ACCT_ERRTEXT])
{
    if (ACCT_RELOAD(CONFIG.accountsfile, why) < 0)
        return false;
    JOURNAL("%s%d account%s from %s", lead, ACCT_COUNT(), ACCT_COUNT() == 1 ? "" : "s", CONFIG.accountsfile);
    return true;
}

// DIRECTORYLOAD - the directory of DIRECTORY_FILE read and checked; nullptr with why
directory *DIRECTORYLOAD(const char *lead, char (&why)[DIRWHYLEN])
{
    directory *d = DIRLOAD(CONFIG.directoryfile, why);
    if (d != nullptr)
        JOURNAL("%sdirectory %s: %d pager%s, %d group%s, %d profile%s", lead, CONFIG.directoryfile, d->npagers,
                d->npagers == 1 ? "" : "s", d->ngroups, d->ngroups == 1 ? "" : "s", d->nprofiles,
                d->nprofiles == 1 ? "" : "s");
    return d;
}

// OPENDOOR - the warning for a service that listens beyond loopback and lets anyone page
void OPENDOOR(const char *name, const char *allowkey, uint16_t port, const allow_list &allow)
{
    uint32_t ip = LISTENIP();
    if ((ip >> 24) == 127 || allow.count > 0 || CONFIG.accountsfile[0] != '\0')
        return;
    char addr[16];
    JOURNAL("Warning: %s listens on %s port %u with no %s and no ACCOUNTS_FILE: anyone who "
            "reaches it may page", name, INET_NTOA(addr, ip), port, allowkey);
}

// DOORSREAD - the guards of the two services: the certificate, the accounts and what they
// leave open. False when the start stops (the file and the reason were named).
bool DOORSREAD()
{
    if (CONFIG.tlscert[0] == '\0' && (CONFIG.smtpsport != 0 || CONFIG.tlskey[0] != '\0')) {
        TSK_PRINTF("Cannot start: %s needs TLS_CERT, the certificate\n",
                   CONFIG.smtpsport != 0 ? "SMTPS_PORT" : "TLS_KEY");
        return false;
    }
    if (CONFIG.smtpsport != 0 && (CONFIG.smtpsport == CONFIG.smtpport || CONFIG.smtpsport == CONFIG.snppport)) {
        TSK_PRINTF("Cannot start: SMTPS_PORT %u is the port of another service\n", CONFIG.smtpsport);
        return false;
    }
    if (CONFIG.httpsport != 0 && CONFIG.tlscert[0] == '\0') {
        TSK_PRINTF("Cannot start: HTTPS_PORT needs TLS_CERT, the certificate\n");
        return false;
    }
    for (uint16_t port : {CONFIG.httpport, CONFIG.httpsport})
        if (port != 0 && (port == CONFIG.smtpport || port == CONFIG.snppport || port == CONFIG.smtpsport ||
                          (port == CONFIG.httpport && port == CONFIG.httpsport))) {
            TSK_PRINTF("Cannot start: %s %u is the port of another service\n",
                       port == CONFIG.httpsport ? "HTTPS_PORT" : "HTTP_PORT", port);
            return false;
        }
    if (CONFIG.tlscert[0] != '\0') {
        char why[TLS_ERRTEXT];
        if (!CERTLOAD("", why)) {
            TSK_PRINTF("Cannot start: %s\n", why);
            return false;
        }
    }
    if (CONFIG.accountsfile[0] != '\0') {
        char why[ACCT_ERRTEXT];
        if (!ACCOUNTSLOAD("Accounts: ", why)) {
            TSK_PRINTF("Cannot start: %s\n", why);
            return false;
        }
    }
    if (CONFIG.directoryfile[0] != '\0') {
        char why[DIRWHYLEN];
        directory *d = DIRECTORYLOAD("Directory: ", why);
        if (d == nullptr) {
            TSK_PRINTF("Cannot start: %s\n", why);
            return false;
        }
        DIRINSTALL(d);
    }
    if (SMTPSESSIONS > 0)
        OPENDOOR("SMTP", "SMTP_ALLOW", CONFIG.smtpport, CONFIG.smtpallow);
    if (SNPPSESSIONS > 0)
        OPENDOOR("SNPP", "SNPP_ALLOW", CONFIG.snppport, CONFIG.snppallow);
    if (CONFIG.httpport != 0 || CONFIG.httpsport != 0)
        OPENDOOR("HTTP", "HTTP_ALLOW", HTTPPORT(), CONFIG.httpallow);
    return true;
}

// RELOAD - SIGUSR1: the directory, the certificate and the accounts read again (a changed
// directory, a renewed certificate, a changed account); what does not load is named, and
// what is in use stays
void RELOAD()
{
    if (CONFIG.tlscert[0] == '\0' && CONFIG.accountsfile[0] == '\0' && CONFIG.directoryfile[0] == '\0') {
        JOURNAL("Reload (SIGUSR1): no TLS_CERT, no ACCOUNTS_FILE and no DIRECTORY_FILE, nothing to read again");
        return;
    }
    if (CONFIG.directoryfile[0] != '\0') {
        char why[DIRWHYLEN];
        if (directory *d = DIRECTORYLOAD("Reload: ", why)) {
            DIROFFER(d);
            TASK_NUDGE(TCB1);           // into force at once, and its figures with it
        } else
            JOURNAL("Reload: %s; the directory in use stays", why);
    }
    if (CONFIG.tlscert[0] != '\0') {
        char why[TLS_ERRTEXT];
        if (!CERTLOAD("Reload: ", why))
            JOURNAL("Reload: %s; the certificate in use stays", why);
    }
    if (CONFIG.accountsfile[0] != '\0') {
        char why[ACCT_ERRTEXT];
        if (!ACCOUNTSLOAD("Reload: ", why))
            JOURNAL("Reload: %s; the accounts in use stay", why);
    }
}

// SPOOLANSWER - the spool has answered session k's ask: the network task looks again
void SPOOLANSWER(int)
{
    TASK_NUDGE(TCB1);
}

// SPOOLSTORED - the spool holds more pages: the delivery task looks for them
void SPOOLSTORED()
{
    for (int i = 0; i < NLINES; i++)
        TASK_NUDGE(LINES[i].task);
}

// SPOOLOPEN - the spool of SPOOL opened and its task started, or the start stops naming it
bool SPOOLOPEN()
{
    char shown[SPOOLWHYLEN], why[SPOOLWHYLEN];
    SPOOLSHOWN(CONFIG.spool, shown);
    spoolsettings s{};
    s.expireseconds = CONFIG.spoolexpire;
    s.dedupeseconds = CONFIG.dedupesecs;
    s.max = CONFIG.spoolmax;
    if (!SPOOLSTART(CONFIG.spool, s, SPOOLANSWER, SPOOLSTORED, why)) {
        TSK_PRINTF("Cannot start: SPOOL %s: %s\n", shown, why);
        return false;
    }
    int64_t waiting = SPOOLSTATE[SP_QUEUED].load() + SPOOLSTATE[SP_SENDING].load();
    JOURNAL("Spool: %s, %lld page%s waiting", shown, static_cast<long long>(waiting), waiting == 1 ? "" : "s");
    return true;
}

// ACCOUNTSANSWERED - the checker has answered a session: the network task looks again
void ACCOUNTSANSWERED()
{
    TASK_NUDGE(TCB1);
}

// OPENLINE - the line to the paging terminal with its settings, DTR and RTS off: a device,
// or a terminal on TCP; or the link to a WCTP carrier. tonewire-sim opens it only when the
// settings name it (its logoff goes there); otherwise it touches no device. A device another
// program holds (a second gateway started by mistake) stops the start-up before anything of
// it is touched.
void OPENLINE()
{
    if (CARRIERLINE()) {
        OPENCARRIER();
        return;
    }
    linerec &l = *CURLINE;
    const linecfg &c = *l.cfg;
    const bool line = !TESTMODE || c.serialgiven;
    if (line && c.serialtcp)
        l.siop = V24_INSTALLTCP(c.serialhost, c.serialtcpport, l.rxbuf, RXBUFSIZE, l.txbuf, TXBUFSIZE);
    else
        l.siop = V24_INSTALL(line ? c.serialport : "", l.rxbuf, RXBUFSIZE, l.txbuf, TXBUFSIZE);
    if (V24_INUSE(l.siop)) {
        TSK_PRINTF("Cannot start: %sserial port %s is in use (another gateway or program holds it)\n",
                   LINEPREFIX(l), c.serialport);
        FATALEXIT(1);
    }
    V24_CHANGE_DTR(l.siop, 0);
    V24_CHANGE_RTS(l.siop, 0);
    V24_CHANGE_BAUD(l.siop, long(c.serialspeed));
    V24_CHANGE_PARITY(l.siop, c.serialparity);
    V24_CHANGE_WORDLENGTH(l.siop, c.serialbits);
    V24_CHANGE_STOPBITS(l.siop, c.serialstop);
    V24_WATCH_MODEM(l.siop, 0);
    V24_PROTOCOL(l.siop, PROTO_XONXOFF, XOFFLEVEL, XOFFLEVEL);
    V24_CHECK(l.siop);                    // what the device did not take is named
}

// OPENLINES - every line's port (line 0's buffers were allocated before the settings were
// read; the other lines' are now). false: no memory for a line's buffers.
bool OPENLINES()
{
    for (int i = 0; i < NLINES; i++) {
        linerec &l = LINES[i];
        if (i > 0) {
            CREATE_MAILBOX(l.mail, l.cfg->name);
            l.rxbuf = TSK_FARCALLOC(RXBUFSIZE);
            l.txbuf = TSK_FARCALLOC(TXBUFSIZE);
            if (l.rxbuf == nullptr || l.txbuf == nullptr) {
                TSK_PRINTF("Not enough space for the serial buffers of line %s\n", l.cfg->name);
                return false;
            }
        }
        CURLINE = &l;
        OPENLINE();
    }
    CURLINE = &LINES[0];
    return true;
}

// TASK3AT - the delivery task of line N: it drives that line's record
template <int N>
void TASK3AT()
{
    CURLINE = &LINES[N];
    TASK3();
}

template <int... N>
constexpr auto TASK3TABLE(std::integer_sequence<int, N...>)
{
    return std::array<void (*)(), sizeof...(N)>{TASK3AT<N>...};
}
constexpr auto LINETASKS = TASK3TABLE(std::make_integer_sequence<int, MAXLINES>{});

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

// SHUTDOWN - take everything down in order once a task has asked for the stop: the
// transaction in progress is finished within its time limits (at once, when the watchdog
// found the link hung), what still waits is answered as not sent, the clients hear their
// answers, and only then do the tasks end. What the tasks used (their wake-up descriptors,
// the line, the records) goes only once no thread is left that uses it. Result: the exit
// status the stop asked for.
int SHUTDOWN()
{
    NOTIFY_STOPPING();
    JOURNAL("Stopping: %s, exit status %d", STOPCAUSE(), STOPEXIT());
    TPUTS("System Shutdown Started... ");
    if (STOPEXIT() == EXIT_HUNG)
        for (int i = 0; i < NLINES; i++)
            WAKE_TASK(&LINES[i].task);        // its wait ends now, and the transaction with it
    // the service manager is asked to wait as long as the page in flight may take
    const int64_t allowance = LINKALLOWANCE() + DRAINTICKS;
    NOTIFY_EXTEND(allowance * NS_PER_SECOND / TICKS_PER_SECOND);
    STOPTASKS(DRAINTICKS);
    SPOOLCOUNTED = nullptr;
    SPOOLSTOP();                     // its answers nudge the network task too
    ACCT_STOP();                     // its answers nudge the network task
    STOPSIGNALS_END();               // the last thread that could wake a task
    DELETE_TASK(TCB1);
    DELETE_TASK(TCB2);
    for (int i = 0; i < NLINES; i++) {
        linerec &l = LINES[i];
        DELETE_TASK(l.task);
        DELETE_MAILBOX(l.mail);
        V24_REMOVE(l.siop);
        CURLINE = &l;
        CARRIERCLOSE();
        TSK_FREE(l.rxbuf);
        TSK_FREE(l.txbuf);
    }
    CURLINE = &LINES[0];
    // the connections the stop closed in order, and their TLS records, go with the records
    for (int i = 0; i < SMTPSESSIONS; i++)
        SOCK_ABORT(SMTP[i]->socket);
    for (int i = 0; i < SNPPSESSIONS; i++)
        SOCK_ABORT(SNPP[i]->socket);
    for (int i = 0; i < HTTPSESSIONS; i++)
        SOCK_ABORT(HTTP[i]->socket);
    TLS_UNLOAD();
    FREESESSIONS(SMTP, SMTPSESSIONS);
    FREESESSIONS(SNPP, SNPPSESSIONS);
    FREESESSIONS(HTTP, HTTPSESSIONS);
    for (int k = 0; k < SMTPSESSIONS + SNPPSESSIONS + HTTPSESSIONS; k++)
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
    TSK_PRINTF("%s\n%s\n", TITLE, NOTICE);
    int rc = INSTALL_TASKER();
    if (rc < 0) {
        TSK_PRINTF("Can't install tasker, returncode = %d\n", rc);
        return 255;
    }
    ON_STOPSIGNAL(ONSTOPSIGNAL);
    // a wait that fails stops the gateway like a hung link, so that its service starts it again
    TASK_ONFAILURE([](const char *why) { STOPGATEWAY(why, EXIT_HUNG); });
    NOTIFY_INIT();
    signal(SIGPIPE, SIG_IGN);     // a console pipe that closes must not end the gateway
    INIT_CONOUT();
    CREATE_MAILBOX(LINES[0].mail, "Transactions");
    SMTPSESSIONS = ALLOCSESSIONS(SMTP, SMTPSESSIONS);
    SNPPSESSIONS = ALLOCSESSIONS(SNPP, SNPPSESSIONS);
    LINES[0].rxbuf = TSK_FARCALLOC(RXBUFSIZE);
    if (LINES[0].rxbuf == nullptr) {
        TSK_PRINTF("Not enough space for serial buffer (rx)\n");
        END_CONOUT();
        return 255;
    }
    LINES[0].txbuf = TSK_FARCALLOC(TXBUFSIZE);
    if (LINES[0].txbuf == nullptr) {
        TSK_PRINTF("Not enough space for serial buffer (tx)\n");
        END_CONOUT();
        return 255;
    }
    // the settings name the line, so they are read before it opens
    if (!SETTINGSREAD() || !DOORSREAD() || (CONFIG.spool[0] != '\0' && !SPOOLOPEN())) {
        END_CONOUT();
        return 1;
    }
    // the web door has sessions only when a port of its own is set
    if (CONFIG.httpport != 0 || CONFIG.httpsport != 0) {
        if (HTTPINIT() < 0) {
            TSK_PRINTF("Not enough memory for the web door's JSON reader\n");
            END_CONOUT();
            return 255;
        }
        HTTPSESSIONS = ALLOCSESSIONS(HTTP, MAXHTTP);
        HTTPUIHOOKS = {PAGEMETRICS, PAGEINUSE};
    }
    if (!OPENLINES()) {
        END_CONOUT();
        return 255;
    }
    for (int k = 0; k < SMTPSESSIONS + SNPPSESSIONS + HTTPSESSIONS; k++)
        CREATE_TICKER(IDLETIMER[k], 0);
    bool created = CREATE_TASK(TCB1, TASK1, "TASK1") && CREATE_TASK(TCB2, TASK2, "TASK2");
    for (int i = 0; i < NLINES && created; i++)
        created = CREATE_TASK(LINES[i].task, LINETASKS[size_t(i)], "TASK3");
    if (!created) {
        TSK_PRINTF("Can't create tasks\n");
        END_CONOUT();
        return 255;
    }
    if (CONFIG.accountsfile[0] != '\0') {
        int err = ACCT_START(ACCOUNTSANSWERED);
        if (err != 0) {
            TSK_PRINTF("Cannot start the accounts' checker: %s\n", strerror(err));
            END_CONOUT();
            return 255;
        }
    }
    CREATE_RESOURCE(WATCHDOG);
    SPOOLCOUNTED = [] { TASK_NUDGE(TCB2); };   // the console reports the queue as it moves
    START_TASK(TCB1);
    START_TASK(TCB2);
    for (int i = 0; i < NLINES; i++)
        START_TASK(LINES[i].task);
    STOPSIGNALS_START();          // a stop signal that came during start-up is acted on now
    PREEMPT_ON();
    while (GATEWAYSTATE() != STOPPING) {
        T_DELAY(0);
        if (RELOADASKED.exchange(false))
            RELOAD();
    }
    return SHUTDOWN();
}

// QUEUE - tonewire --queue ...: the spool of the settings in force, for the operator
int QUEUE(int argc, char **argv)
{
    // what the settings' reader says goes with the command's errors, to standard error:
    // standard output is the command's answer alone
    fflush(stdout);
    int out = dup(STDOUT_FILENO);
    if (out >= 0)
        (void)dup2(STDERR_FILENO, STDOUT_FILENO);
    CONFIGINIT("TONEWIRE.CFG");
    CONFIG_WCTPLOAD = WCTPLOAD;
    CONFIG_WCTPURLCHECK = WCTPURLCHECK;
    TCP_CONFIG(nullptr);
    JOURNAL_END();
    if (out >= 0) {
        (void)dup2(out, STDOUT_FILENO);
        close(out);
    }
    if (CONFIG.bad > 0) {
        fprintf(stderr, "tonewire --queue: %d setting%s cannot be used\n", CONFIG.bad, CONFIG.bad == 1 ? "" : "s");
        return 1;
    }
    return SPOOLCLI(CONFIG.spool, int(CONFIG.spoolexpire), argc, argv);
}

void USAGE(FILE *to)
{
    fprintf(to,
            "usage: %s [--help | --version | --queue list [all] | show ID | cancel ID | retry ID]\n"
            "Paging gateway: pages by mail (SMTP) and SNPP, delivered to a paging terminal\n"
            "over TAP on a serial line.%s\n"
            "\n"
            "Options:\n"
            "  --help     print this text and exit\n"
            "  --version  print the program's name and version and exit\n"
            "  --queue    the spool of the settings (SPOOL): list the messages waiting (all: every\n"
            "             one), show one, cancel its queued pages, or queue its failed ones again\n"
            "\n"
            "Settings come from TONEWIRE.CFG, found in the directory named by the environment\n"
            "variable TONEWIRE.CFG, the program's directory or the current directory.\n"
            "Console keys: ? help, s status, d debug on/off, q or e stop. SIGINT, SIGTERM and\n"
            "SIGHUP stop it in order; SIGUSR1 reads TLS_CERT, TLS_KEY, ACCOUNTS_FILE and\n"
            "DIRECTORY_FILE again.\n"
            "Exit status: 0 stopped, 1 a port or a setting that\n"
            "cannot be used, 2 a bad argument, 3 the watchdog found the terminal link hung.\n"
            "\n"
            "Manual pages: tonewire(8), TONEWIRE.CFG(5).\n",
            TESTMODE ? "tonewire-sim" : "tonewire",
            TESTMODE ? " The terminal is simulated." : "");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1) {
        if (strcmp(argv[1], "--help") == 0) {
            USAGE(stdout);
            return 0;
        }
        if (strcmp(argv[1], "--queue") == 0)
            return QUEUE(argc - 2, argv + 2);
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
