// core/config.h - the settings of TONEWIRE.CFG: one record with every key and its default,
// and the reader that fills it, character by character, by the file's rules. A value the
// gateway cannot use is named (file, line, key, value, why) and counted in CONFIG.bad;
// start-up stops when any was found. A key the gateway does not know is named as a warning.
#pragma once
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "access/allow.h"

constexpr int CFG_KEY = 80;           // a key: 79 characters and the terminator
constexpr int CFG_TEXT = 80;          // a text value (a code, a modem command): 79 and the terminator
constexpr int CFG_PATH = PATH_MAX;    // a path, as long as the system allows, and the terminator
constexpr int CFG_VALUE = CFG_PATH;   // the longest value a line can give: a longer one is refused
constexpr int INCLUDE_DEPTH = 8;      // files included within included files, at most
constexpr int SHORTCODE = 8;          // an access code shorter than this is warned about
constexpr int MAXPASSWORD = 20;       // a terminal's logon password, at most
constexpr int TMPSUFFIX = 4;          // ".tmp": the metrics file's temporary name beside it
constexpr int CFG_ALLOWLEN = 1000;    // an allow-list: up to ALLOW_MAX networks in CIDR form,
                                      // each IPv6 one up to 43 characters and its comma
// A WCTP carrier's settings, as the carrier's link (wctp/) takes them; it checks that its
// own figures agree
constexpr int CFG_WCTPURL = 256;      // the carrier's URL: 255 characters and the terminator
constexpr int CFG_WCTPID = 129;       // a sender id or security code: 128 and the terminator
constexpr int CFG_WCTPFILE = 256;     // the path of WCTP_CA_FILE
constexpr int CFG_WCTPTEXT = 1025;    // a page text the carrier takes: 1024 and the terminator
constexpr int CFG_WCTPREASON = 256;   // why the carrier's link cannot be used
constexpr int CFG_WCTPSECONDS = 30;   // WCTP_TIMEOUT_SECONDS by default
// WCTP_FORM: the request a carrier takes
enum cfgwctpform : uint8_t {
    CFG_SUBMITREQUEST = 0,            // wctp-SubmitRequest: an enterprise host
    CFG_CLIENTMESSAGE = 1,            // wctp-SubmitClientMessage: a transient client
};

constexpr int MAXLINES = 16;          // lines to terminals and carriers, at most
constexpr int CFG_LINENAME = 17;      // a line's name: 16 characters and the terminator

// linecfg - one line's settings: its name, its device (or TCP terminal, or WCTP carrier),
// the line's format, the terminal's logon, a modem's dial, and the watchdog's limit
struct linecfg {
    char name[CFG_LINENAME];          // "main" for the keys before the first LINE
    int at;                           // the settings file's line that began its section
    char serialport[CFG_PATH];        // SERIAL_PORT: a device, or tcp:HOST:PORT
    bool serialgiven;                 // SERIAL_PORT is in the file (tonewire-sim opens only then)
    bool serialtcp;                   // SERIAL_PORT names a terminal on TCP ...
    char serialhost[CFG_PATH];        // ... on this host ...
    uint16_t serialtcpport;           // ... and port
    bool serialwctp;                  // SERIAL_PORT = wctp:URL names a paging carrier ...
    char wctpurl[CFG_WCTPURL];         // ... that takes WCTP at this http or https URL
    char wctpsenderid[CFG_WCTPID];     // WCTP_SENDER_ID: who the gateway is to the carrier
    char wctpsecurity[CFG_WCTPID];     // WCTP_SECURITY_CODE: a secret; "" none
    uint8_t wctpform;                 // WCTP_FORM: CFG_SUBMITREQUEST or CFG_CLIENTMESSAGE
    char wctpcafile[CFG_WCTPFILE];     // WCTP_CA_FILE: the CAs (PEM) trusted for the carrier;
                                      // "" the system's
    uint16_t wctpmaxlength;           // WCTP_MAX_LENGTH: characters of text the carrier takes,
                                      // 0 no limit of its own
    uint16_t wctptimeout;             // WCTP_TIMEOUT_SECONDS: one request with its answer
    uint32_t serialspeed;             // SERIAL_SPEED, bit/s
    uint8_t serialbits;               // SERIAL_FORMAT: 7 or 8 data bits,
    uint8_t serialparity;             // PAR_NONE, PAR_ODD or PAR_EVEN (platform/serial.h),
    uint8_t serialstop;               // 1 stop bit
    char tappassword[MAXPASSWORD + 1];  // TAP_PASSWORD: sent with the logon request; "" none
    uint8_t tapretries;               // TAP_RETRIES: a block the terminal NAKs goes again so often
    uint16_t tapanswersecs;           // TAP_ANSWER_SECONDS: the wait for each character of an answer
    char modemdial[CFG_TEXT];         // MODEM_DIAL: the number; "" a direct line
    char modeminit[CFG_TEXT];         // MODEM_INIT
    uint16_t modemtimeout;            // MODEM_TIMEOUT: seconds from ATDT to CONNECT
    uint32_t watchdogsecs;            // WATCHDOG_SECONDS: a transaction older is a hung link
};

struct gatewaycfg {
    char cfgname[13];                 // the file name handed over by CONFIGINIT
    char cfgpath[CFG_PATH];           // the file that was read ("" when none was found)
    int bad;                          // values that cannot be used: start-up stops
    int unknown;                      // keys the gateway does not know (each warned about)
    uint32_t myip;                    // MY_IP / IP: the address the services listen on, 0 all
    bool bootp;                       // MY_IP = BOOTP: every address is used
    uint8_t ethaddr[6];               // ETHIP: this machine's interface ...
    uint32_t ethip;                   // ... and the address it gives
    char accesscode[CFG_TEXT];        // SNPP_ACCESS_CODE; empty: STAT and EXIT always refused
    uint16_t smtpport;                // SMTP_PORT
    uint16_t snppport;                // SNPP_PORT
    uint16_t perpeer;                 // SESSIONS_PER_ADDRESS: sessions one address may hold
                                      // in each service, 0 no cap
    bool perpeergiven;                // ... set in the file (else the web door keeps its own cap)
    uint16_t pagelength;              // PAGE_LENGTH: characters of composed page text
    int nlines;                       // lines to terminals and carriers, 1 to MAXLINES
    bool sections;                    // the file has LINE sections: lines are named
    linecfg lines[MAXLINES];          // each line's settings: the keys before the first LINE
                                      // are the line main, each LINE = NAME starts another
    bool logpagetext;                 // LOG_PAGE_TEXT: the journal shows each page's text
    bool logstamps;                   // LOG_TIMESTAMPS: journal lines carry a time stamp
                                      // (not when standard output is systemd's journal)
    char metricsfile[CFG_PATH - TMPSUFFIX];  // METRICS_FILE: the metrics for monitoring; "" none
                                      // (room left for the name of its temporary file)
    char tlscert[CFG_PATH];           // TLS_CERT: the certificate chain (PEM); "" no TLS
    char tlskey[CFG_PATH];            // TLS_KEY: its private key (PEM); "" in TLS_CERT's file
    uint16_t smtpsport;               // SMTPS_PORT: SMTP with TLS from the first byte; 0 none
    allow_list smtpallow;             // SMTP_ALLOW: networks that may page without a login
    allow_list snppallow;             // SNPP_ALLOW: the same for SNPP; empty lists: anyone
    uint16_t httpport;                // HTTP_PORT: the web door in the clear; 0 none
    uint16_t httpsport;               // HTTPS_PORT: the web door with TLS; 0 none
    allow_list httpallow;             // HTTP_ALLOW: networks whose clients page without a
                                      // login; empty: anyone when no ACCOUNTS_FILE is set,
                                      // else every client logs in
    char accountsfile[CFG_PATH];      // ACCOUNTS_FILE: user:hash lines; "" no accounts
    char directoryfile[CFG_PATH];     // DIRECTORY_FILE: names, groups and pager models; "" none
    char spool[CFG_PATH];             // SPOOL: the durable queue, a SQLite file or a
                                      // postgresql:// URL (a secret: it may hold a password);
                                      // "" none, each page lives while its sender waits
    uint32_t spoolexpire;             // SPOOL_EXPIRE_SECONDS: a queued page not paged by then expires
    uint32_t dedupesecs;              // DEDUPE_SECONDS: a message again within this is a duplicate
    uint32_t spoolmax;                // SPOOL_MAX: pages not yet done that the spool holds
    uint32_t smtpwait;                // SMTP_WAIT_SECONDS: how long a mail's sender waits for
                                      // the verdict before it hears the page is queued
    uint32_t snppwait;                // SNPP_WAIT_SECONDS: the same for SNPP
    uint32_t httpwait;                // HTTP_WAIT_SECONDS: the same for the web door
    bool authclearlocal;              // AUTH_CLEAR_ON_LOOPBACK: SMTP AUTH is offered without
                                      // TLS to clients on a loopback address
    bool statuspage;                  // STATUS_PAGE: the web door serves the operator's page
};

extern gatewaycfg CONFIG;

// LINEDEFAULTS - a line called name with every default
void LINEDEFAULTS(linecfg &l, const char *name);
// CONFIGLINE - the line called name (in any case), or -1
int CONFIGLINE(const char *name);
// CONFIGINIT - record the file name (at most 12 characters) and set every default
void CONFIGINIT(const char *name);
// TCP_CONFIG - read the file: path nullptr searches for it (the directory that the
// environment variable of the file's name gives, the program's directory, the current
// directory). Result: 0 when a file was read, -1 when none was found. A file that is
// there but cannot be read counts in CONFIG.bad.
int TCP_CONFIG(const char *path);
// CONFIG_READ - read settings from an open file called name; depth counts the includes
// around it
void CONFIG_READ(FILE *in, int depth, const char *name = "TONEWIRE.CFG");
// CONFIG_RESOLVE - turns a host name into an address (0 when it cannot); CONFIG_OPEN opens
// a settings file for reading, nullptr with errno set when it cannot (ENOENT: there is none;
// EINVAL: not a regular file). Both are replaceable, so the reader can be tried without the
// world.
extern uint32_t (*CONFIG_RESOLVE)(const char *host);
extern FILE *(*CONFIG_OPEN)(const char *path);
// CONFIG_WCTPLOAD - load the HTTP client a carrier needs; CONFIG_WCTPURLCHECK - whether url
// can be the carrier's. Each gives true, or false with why. The program that has the
// carrier's link sets them (to WCTPLOAD and WCTPURLCHECK) before the file is read; while
// they are unset, SERIAL_PORT = wctp:URL is refused.
extern bool (*CONFIG_WCTPLOAD)(char *why, size_t whylen);
extern bool (*CONFIG_WCTPURLCHECK)(const char *url, char *why, size_t whylen);
// CONFIGSECRET - whether key holds a secret, whose value is never shown
bool CONFIGSECRET(const char *key);
