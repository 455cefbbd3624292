// core/config.cpp - the reader of TONEWIRE.CFG. Outside double quotes blanks and tabs are
// dropped, # and ; start a comment, the first = splits key from value; a line ends at CR
// or LF, the last one with or without. Every key is a row of KEYS; a value a key cannot
// use (none, too long, out of its limits) is named and stops the start.
#include "core/config.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/lines.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/console.h"
#include "platform/serial.h"

gatewaycfg CONFIG;

static uint32_t RESOLVE(const char *host)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr)
        return 0;
    uint32_t ip = ntohl(reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(res);
    return ip;
}

// OPENFILE - open a settings file, only when it is a regular file: a directory, a FIFO or
// a device (/dev/zero) would hang or feed the reader for ever. O_NONBLOCK lets a FIFO open
// without a writer; the check comes before the first read.
static FILE *OPENFILE(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *in = fdopen(fd, "r");
    if (in == nullptr)
        close(fd);
    return in;
}

uint32_t (*CONFIG_RESOLVE)(const char *host) = RESOLVE;
FILE *(*CONFIG_OPEN)(const char *path) = OPENFILE;
bool (*CONFIG_WCTPLOAD)(char *why, size_t whylen) = nullptr;
bool (*CONFIG_WCTPURLCHECK)(const char *url, char *why, size_t whylen) = nullptr;

void LINEDEFAULTS(linecfg &l, const char *name)
{
    l = linecfg{};
    COPYTEXT(l.name, name);
    COPYTEXT(l.serialport, "/dev/ttyS0");
    l.serialspeed = 9600;
    l.serialbits = 7;
    l.serialparity = PAR_EVEN;
    l.serialstop = 1;
    l.tapretries = 3;
    l.tapanswersecs = 10;
    COPYTEXT(l.modeminit, "ATZ");
    l.modemtimeout = 60;
    l.watchdogsecs = 800;
    l.wctpform = CFG_SUBMITREQUEST;
    l.wctptimeout = CFG_WCTPSECONDS;
}

// The line whose section is being read: the keys of a line go here, and into CONFIG.lines
// when its section ends
static linecfg STAGE;
static int STAGED = 0;                  // its place in CONFIG.lines
static bool SECTIONS = false;           // a LINE = NAME has been read

void CONFIGINIT(const char *name)
{
    CONFIG = gatewaycfg{};
    COPYTEXT(CONFIG.cfgname, name);
    CONFIG.smtpport = 25;
    CONFIG.snppport = 444;
    LINEDEFAULTS(CONFIG.lines[0], "main");
    CONFIG.nlines = 1;
    LINESINIT();
    CONFIG.pagelength = PAGETEXT;
    CONFIG.spoolexpire = 3600;
    CONFIG.dedupesecs = 600;
    CONFIG.spoolmax = 100000;
    CONFIG.smtpwait = 300;
    CONFIG.snppwait = 300;
    CONFIG.httpwait = 3;
    CONFIG.statuspage = true;
}

namespace {

// The line being read, for the messages about its value
struct cfgline {
    const char *file;
    int line;
};
cfgline AT{"TONEWIRE.CFG", 0};

constexpr size_t SHOWN = 79;          // characters of a value a message shows, at most

// CFGBAD - a value that cannot be used: file, line, key and value named (a secret only by
// its key), and start-up will stop
void CFGBAD(const char *key, const char *value, const char *why)
{
    char text[CFG_PATH + CFG_KEY + SHOWN + 160];
    char shown[SHOWN + 1];
    CLEANTEXT(shown, CONFIGSECRET(key) ? "(not shown)" : value);
    const bool cut = !CONFIGSECRET(key) && strlen(value) > SHOWN;
    if (cut)
        memcpy(shown + SHOWN - 3, "...", 3);
    snprintf(text, sizeof text, "%s, line %d: %s = %s: %s", AT.file, AT.line, key, shown, why);
    LINEPRINT(text);
    CONFIG.bad++;
}

// CFGNOVALUE - a key that needs a value has none: start-up will stop
void CFGNOVALUE(const char *key)
{
    char text[CFG_PATH + CFG_KEY + 160];
    snprintf(text, sizeof text,
             "%s, line %d: %s has no value (a value that holds # or ; needs double quotes; "
             "without the line the default holds)", AT.file, AT.line, key);
    LINEPRINT(text);
    CONFIG.bad++;
}

// CFGUNKNOWN - a key the gateway does not know (a misspelt one leaves its setting at the
// default): named as a warning, never with its value, which may be a secret misspelt
void CFGUNKNOWN(const char *key, bool cut)
{
    char text[CFG_PATH + CFG_KEY + 160];
    snprintf(text, sizeof text, "Warning: %s, line %d: %s%s is not a key of the gateway; the line is ignored",
             AT.file, AT.line, key, cut ? "..." : "");
    LINEPRINT(text);
    CONFIG.unknown++;
}

// CFGNUMBER - a decimal number from min to max into *n; false when text is not one
bool CFGNUMBER(const char *text, uint32_t min, uint32_t max, uint32_t *n)
{
    if (*text < '0' || *text > '9')
        return false;
    uint64_t v = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        v = v * 10 + uint64_t(*text - '0');
        if (v > max)
            return false;
    }
    if (*text != '\0' || v < min)
        return false;
    *n = uint32_t(v);
    return true;
}

// CFGWORD - whether value is word, ignoring case
bool CFGWORD(const char *value, const char *word)
{
    for (; *value != '\0' && *word != '\0'; value++, word++)
        if (ASCIILOWER(*value) != ASCIILOWER(*word))
            return false;
    return *value == '\0' && *word == '\0';
}

// CFGYESNO - YES/NO (ON/OFF, TRUE/FALSE, 1/0) into *b; false when it is none of them
bool CFGYESNO(const char *value, bool *b)
{
    for (const char *yes : {"YES", "ON", "TRUE", "1"})
        if (CFGWORD(value, yes))
            return *b = true;
    for (const char *no : {"NO", "OFF", "FALSE", "0"})
        if (CFGWORD(value, no)) {
            *b = false;
            return true;
        }
    return false;
}

// CFGPRINTABLE - whether every character of value is printable ASCII
bool CFGPRINTABLE(const char *value)
{
    for (; *value != '\0'; value++)
        if (!SHOWABLE(static_cast<unsigned char>(*value)))
            return false;
    return true;
}

// DOTTED - a dotted-decimal IPv4 address into *ip; false when text is not one
bool DOTTED(const char *text, uint32_t *ip)
{
    uint32_t value = 0;
    for (int part = 0; part < 4; part++) {
        if (!isdigit(static_cast<unsigned char>(*text)))
            return false;
        unsigned n = 0;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*text))) {
            n = n * 10 + unsigned(*text++ - '0');
            if (++digits > 3 || n > 255)
                return false;
        }
        value = value << 8 | n;
        if (part < 3 && *text++ != '.')
            return false;
    }
    if (*text != '\0')
        return false;
    *ip = value;
    return true;
}

// ADDRESS - an address value: dotted decimal, or a host name looked up (0 when it fails)
uint32_t ADDRESS(const char *text)
{
    uint32_t ip;
    return DOTTED(text, &ip) ? ip : CONFIG_RESOLVE(text);
}

// OURMAC - whether mac is the hardware address of one of this machine's interfaces
bool OURMAC(const uint8_t mac[6])
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs *i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET)
            continue;
        auto *ll = reinterpret_cast<sockaddr_ll *>(i->ifa_addr);
        found = ll->sll_halen == 6 && memcmp(ll->sll_addr, mac, 6) == 0;
    }
    freeifaddrs(list);
    return found;
}

// The keys' own readers: each acts on its value and gives nullptr, or says why the value
// cannot be used. depth counts the includes around the line.
using cfgact = const char *(*)(char *value, int depth);

// ETHERNET - ETHIP: six hexadecimal pairs (colons allowed), a comma and an address; the
// address becomes MY_IP on the machine with that interface, and the line has no effect
// elsewhere
const char *ETHERNET(char *value, int)
{
    uint8_t mac[6];
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(static_cast<unsigned char>(value[0])) || !isxdigit(static_cast<unsigned char>(value[1])))
            return nullptr;
        char pair[3] = {value[0], value[1], '\0'};
        mac[i] = uint8_t(strtoul(pair, nullptr, 16));
        value += 2;
        if (*value == ':')
            value++;
    }
    if (*value++ != ',')
        return nullptr;
    if (OURMAC(mac)) {
        memcpy(CONFIG.ethaddr, mac, 6);
        CONFIG.ethip = ADDRESS(value);
        CONFIG.myip = CONFIG.ethip;
        CONFIG.bootp = false;
    }
    return nullptr;
}

// MYADDRESS - MY_IP / IP: the word BOOTP asks for BOOTP (every address here, since the
// system configures the network), else an address or a host name that must resolve
const char *MYADDRESS(char *value, int)
{
    CONFIG.bootp = CFGWORD(value, "BOOTP");
    if (CONFIG.bootp) {
        CONFIG.myip = 0;
        return nullptr;
    }
    uint32_t ip = 0;
    if (!DOTTED(value, &ip) && (ip = CONFIG_RESOLVE(value)) == 0)
        return "not an address, and no host of that name was found";
    CONFIG.myip = ip;
    return nullptr;
}

void INCLUDEFILE(const char *value, int depth);

const char *INCLUDEKEY(char *value, int depth)
{
    INCLUDEFILE(value, depth);
    return nullptr;
}

// PRINTKEY - PRINT: the value on the console while the file is read
const char *PRINTKEY(char *value, int)
{
    LINEPRINT(value);
    LINEPRINT("\n");
    return nullptr;
}

// SAVESTAGE - the line being read into its place in CONFIG.lines
void SAVESTAGE()
{
    CONFIG.lines[STAGED] = STAGE;
    if (CONFIG.nlines < STAGED + 1)
        CONFIG.nlines = STAGED + 1;
}

// LINENAMEOK - a line's name: 1 to 16 letters, digits, '.', '-' and '_'
bool LINENAMEOK(const char *name)
{
    size_t n = strspn(name, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_");
    return n >= 1 && n < size_t(CFG_LINENAME) && name[n] == '\0';
}

// LINESECTION - LINE = NAME: the line read so far is done, and NAME's keys follow
const char *LINESECTION(char *value, int)
{
    if (!LINENAMEOK(value))
        return "not a line's name: 1 to 16 letters, digits, '.', '-' and '_'";
    // the keys before the first LINE are no line without a SERIAL_PORT among them: the
    // first section takes main's place, so that 16 sections are 16 lines
    const bool nomain = !SECTIONS && !STAGE.serialgiven;
    if (!nomain && STAGED + 1 >= MAXLINES)
        return "a line past the 16 a gateway drives";
    if (!nomain) {
        SAVESTAGE();
        STAGED++;
    }
    LINEDEFAULTS(STAGE, value);
    STAGE.at = AT.line;
    SECTIONS = true;
    return nullptr;
}

// SERIALPORT - SERIAL_PORT: a device, tcp:HOST:PORT for a terminal (or a serial device
// server) on TCP, or wctp:URL for a paging carrier that takes WCTP
const char *SERIALPORT(char *value, int)
{
    STAGE.serialgiven = true;
    STAGE.serialtcp = false;
    STAGE.serialhost[0] = '\0';
    STAGE.serialwctp = false;
    STAGE.wctpurl[0] = '\0';
    if (strncmp(value, "wctp:", 5) == 0) {
        static char why[CFG_WCTPREASON + 8];  // the reader runs at start-up alone
        char need[CFG_WCTPREASON];
        if (CONFIG_WCTPLOAD == nullptr || CONFIG_WCTPURLCHECK == nullptr)
            return "not usable: this program has no link to a WCTP carrier";
        if (!CONFIG_WCTPLOAD(why, sizeof why))  // a carrier: the HTTP client it needs, first
            return why;
        if (!CONFIG_WCTPURLCHECK(value + 5, need, sizeof need)) {
            snprintf(why, sizeof why, "not %s", need);
            return why;
        }
        STAGE.serialwctp = true;
        COPYTEXT(STAGE.wctpurl, value + 5);
    } else if (strncmp(value, "tcp:", 4) == 0) {
        const char *host = value + 4;
        const char *colon = strrchr(host, ':');
        uint32_t port;
        if (colon == nullptr || colon == host || !CFGNUMBER(colon + 1, 1, 65535, &port))
            return "not tcp:HOST:PORT with a port from 1 to 65535";
        STAGE.serialtcp = true;
        size_t n = size_t(colon - host);
        memcpy(STAGE.serialhost, host, n);
        STAGE.serialhost[n] = '\0';
        STAGE.serialtcpport = uint16_t(port);
    }
    COPYTEXT(STAGE.serialport, value);
    return nullptr;
}

// SERIALSPEED - SERIAL_SPEED: one of the speeds a serial line takes
const char *SERIALSPEED(char *value, int)
{
    static const uint32_t SPEEDS[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    uint32_t n = 0;
    if (!CFGNUMBER(value, 1, 1000000, &n) || std::find(std::begin(SPEEDS), std::end(SPEEDS), n) == std::end(SPEEDS))
        return "not a speed of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200";
    STAGE.serialspeed = n;
    return nullptr;
}

// SERIALFORMAT - SERIAL_FORMAT: data bits, parity and stop bits as 7E1, 7O1, 7N1 or 8N1
const char *SERIALFORMAT(char *value, int)
{
    static const struct {
        const char *name;
        uint8_t bits, parity;
    } FORMATS[] = {{"7E1", 7, PAR_EVEN}, {"7O1", 7, PAR_ODD}, {"7N1", 7, PAR_NONE}, {"8N1", 8, PAR_NONE}};
    for (const auto &f : FORMATS)
        if (CFGWORD(value, f.name)) {
            STAGE.serialbits = f.bits;
            STAGE.serialparity = f.parity;
            STAGE.serialstop = 1;
            return nullptr;
        }
    return "not one of 7E1, 7O1, 7N1, 8N1";
}

// WCTPFORM - WCTP_FORM: the request a carrier takes, SubmitRequest (an enterprise host) or
// SubmitClientMessage (a transient client), with or without the wctp- of its element
const char *WCTPFORM(char *value, int)
{
    const char *form = strncmp(value, "wctp-", 5) == 0 ? value + 5 : value;
    if (CFGWORD(form, "SubmitRequest"))
        STAGE.wctpform = CFG_SUBMITREQUEST;
    else if (CFGWORD(form, "SubmitClientMessage"))
        STAGE.wctpform = CFG_CLIENTMESSAGE;
    else
        return "not SubmitRequest or SubmitClientMessage";
    return nullptr;
}

// WCTPMAXLENGTH - WCTP_MAX_LENGTH: 0 (the carrier has no limit of its own), or as many
// characters as keep the cut's "..." after some text
const char *WCTPMAXLENGTH(char *value, int)
{
    uint32_t n = 0;
    if (!CFGNUMBER(value, 0, CFG_WCTPTEXT - 1, &n) || (n > 0 && n < 10))
        return "not 0 (no limit) or a length from 10 to 1024";
    STAGE.wctpmaxlength = uint16_t(n);
    return nullptr;
}

// PERPEER - SESSIONS_PER_ADDRESS: 0 (no cap) to 15 sessions; set, it rules the web door too
const char *PERPEER(char *value, int)
{
    uint32_t n = 0;
    if (!CFGNUMBER(value, 0, MAXSMTP + MAXSNPP, &n))
        return "not a number of sessions from 0 (no cap) to 15";
    CONFIG.perpeer = uint16_t(n);
    CONFIG.perpeergiven = true;
    return nullptr;
}

// The checks of text values: nullptr when the text may be used, else why not
const char *PRINTABLE(char *value, int)
{
    return CFGPRINTABLE(value) ? nullptr : "not printable characters";
}

// DIALABLE - a number a modem can dial: digits, * and #, and the dial modifiers
// , W @ ! P T; nothing that could end the dial command and start another
const char *DIALABLE(char *value, int)
{
    for (; *value != '\0'; value++)
        if (strchr("0123456789*#,WwPpTt@!", *value) == nullptr)
            return "not a number to dial (digits, * # and the modifiers , W @ ! P T)";
    return nullptr;
}

// MODEMCOMMAND - a modem command: AT and printable characters
const char *MODEMCOMMAND(char *value, int)
{
    if (!CFGPRINTABLE(value) || !(ASCIILOWER(value[0]) == 'a' && ASCIILOWER(value[1]) == 't'))
        return "not a modem command (AT and printable characters)";
    return nullptr;
}

// ALLOWLIST - SMTP_ALLOW / SNPP_ALLOW: networks in CIDR form, separated by commas
template <allow_list gatewaycfg::*LIST>
const char *ALLOWLIST(char *value, int)
{
    static char why[ALLOW_ERRTEXT];
    return ALLOW_PARSE(value, CONFIG.*LIST, why) == 0 ? nullptr : why;
}

// What a key takes
enum cfgkind : uint8_t {
    KNUMBER,    // a decimal number from min to max into field (1, 2 or 4 bytes wide)
    KTEXT,      // a text of at most size - 1 characters into field, once check accepts it
    KYESNO,     // YES or NO into a bool field
    KACT,       // the key's own reader acts on the value
    KIGNORED,   // a network key the system configures: read by the rules, and left alone
};

constexpr unsigned SECRET = 1;      // the value is never shown, in no message
constexpr unsigned MAYBEEMPTY = 2;  // an empty value is no fault: the line does nothing
constexpr unsigned LINEKEY = 4;     // a key of a line: in a LINE section, or the line main's
constexpr unsigned ANYWHERE = 8;    // a key that may stand in a LINE section too

// cfgkey - one key of the file: its name, what its value is, where it goes, and what a
// message says when the value cannot be used (nullptr: the reader's own words)
struct cfgkey {
    const char *name;
    cfgkind kind;
    void *field;
    size_t size;                    // KNUMBER: the field's width; KTEXT: its room
    size_t maxlen;                  // characters the value may have
    uint32_t min, max;              // KNUMBER: the limits
    unsigned flags;
    cfgact act;                     // KACT: the reader; KTEXT: the check (or nullptr)
    const char *why;
};

// The rows of the table, one helper per kind
template <class T>
constexpr cfgkey NUMBERKEY(const char *name, T &field, uint32_t min, uint32_t max, const char *why)
{
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "a number field of 8, 16 or 32 bits");
    return {name, KNUMBER, &field, sizeof field, CFG_VALUE - 1, min, max, 0, nullptr, why};
}
template <size_t N>
constexpr cfgkey TEXTKEY(const char *name, char (&field)[N], unsigned flags = 0, cfgact check = nullptr,
                         const char *why = nullptr)
{
    return {name, KTEXT, field, N, N - 1, 0, 0, flags, check, why};
}
constexpr cfgkey YESNOKEY(const char *name, bool &field)
{
    return {name, KYESNO, &field, sizeof field, CFG_VALUE - 1, 0, 0, 0, nullptr, "not YES or NO"};
}
constexpr cfgkey ACTKEY(const char *name, cfgact act, size_t maxlen = CFG_VALUE - 1, unsigned flags = 0)
{
    return {name, KACT, nullptr, 0, maxlen, 0, 0, flags, act, nullptr};
}
// LINEROW - row k as a key of a line
constexpr cfgkey LINEROW(cfgkey k)
{
    k.flags |= LINEKEY;
    return k;
}
constexpr cfgkey IGNOREDKEY(const char *name)
{
    return {name, KIGNORED, nullptr, 0, CFG_VALUE - 1, 0, 0, MAYBEEMPTY, nullptr, nullptr};
}

// KEYS - every key of the file. A key of the gateway's is one row: its name, the field it
// sets and its limits; its default is set in CONFIGINIT.
const cfgkey KEYS[] = {
    ACTKEY("MY_IP", MYADDRESS),
    ACTKEY("IP", MYADDRESS),
    ACTKEY("ETHIP", ETHERNET),
    // the network keys of a gateway with a network stack of its own; Linux configures the
    // network, so they are read (a file written for such a gateway reads unchanged) and left
    IGNOREDKEY("NETMASK"), IGNOREDKEY("GATEWAY"), IGNOREDKEY("NAMESERVER"), IGNOREDKEY("COOKIE"),
    IGNOREDKEY("DOMAINSLIST"), IGNOREDKEY("HOSTNAME"), IGNOREDKEY("SOCKDELAY"), IGNOREDKEY("MSS"),
    IGNOREDKEY("BOOTP"), IGNOREDKEY("BOOTPTO"), IGNOREDKEY("DOMAINTO"), IGNOREDKEY("INACTIVE"),
    IGNOREDKEY("MULTIHOMES"),
    ACTKEY("PRINT", PRINTKEY, CFG_VALUE - 1, MAYBEEMPTY | ANYWHERE),
    ACTKEY("INCLUDE", INCLUDEKEY, CFG_PATH - 1, ANYWHERE),
    ACTKEY("LINE", LINESECTION, CFG_LINENAME - 1, ANYWHERE),
    TEXTKEY("SNPP_ACCESS_CODE", CONFIG.accesscode, SECRET),
    NUMBERKEY("SMTP_PORT", CONFIG.smtpport, 1, 65535, "not a port from 1 to 65535"),
    NUMBERKEY("SNPP_PORT", CONFIG.snppport, 1, 65535, "not a port from 1 to 65535"),
    ACTKEY("SESSIONS_PER_ADDRESS", PERPEER),
    LINEROW(ACTKEY("SERIAL_PORT", SERIALPORT, sizeof STAGE.serialport - 1)),
    LINEROW(ACTKEY("SERIAL_SPEED", SERIALSPEED)),
    LINEROW(ACTKEY("SERIAL_FORMAT", SERIALFORMAT)),
    LINEROW(TEXTKEY("TAP_PASSWORD", STAGE.tappassword, SECRET, PRINTABLE, "not a password of 1 to 20 printable characters")),
    LINEROW(NUMBERKEY("TAP_RETRIES", STAGE.tapretries, 0, 9, "not a number of tries from 0 to 9")),
    LINEROW(NUMBERKEY("TAP_ANSWER_SECONDS", STAGE.tapanswersecs, 1, 60, "not a number of seconds from 1 to 60")),
    NUMBERKEY("PAGE_LENGTH", CONFIG.pagelength, 10, MAXPAGETEXT, "not a length from 10 to 240"),
    LINEROW(TEXTKEY("MODEM_DIAL", STAGE.modemdial, 0, DIALABLE)),
    LINEROW(TEXTKEY("MODEM_INIT", STAGE.modeminit, 0, MODEMCOMMAND)),
    LINEROW(NUMBERKEY("MODEM_TIMEOUT", STAGE.modemtimeout, 1, 600, "not a number of seconds from 1 to 600")),
    LINEROW(NUMBERKEY("WATCHDOG_SECONDS", STAGE.watchdogsecs, 1, 86400, "not a number of seconds from 1 to 86400")),
    YESNOKEY("LOG_PAGE_TEXT", CONFIG.logpagetext),
    YESNOKEY("LOG_TIMESTAMPS", CONFIG.logstamps),
    TEXTKEY("METRICS_FILE", CONFIG.metricsfile),
    TEXTKEY("TLS_CERT", CONFIG.tlscert),
    TEXTKEY("TLS_KEY", CONFIG.tlskey),
    NUMBERKEY("SMTPS_PORT", CONFIG.smtpsport, 0, 65535, "not a port from 1 to 65535 (0: none)"),
    ACTKEY("SMTP_ALLOW", ALLOWLIST<&gatewaycfg::smtpallow>, CFG_ALLOWLEN),
    ACTKEY("SNPP_ALLOW", ALLOWLIST<&gatewaycfg::snppallow>, CFG_ALLOWLEN),
    NUMBERKEY("HTTP_PORT", CONFIG.httpport, 0, 65535, "not a port from 1 to 65535 (0: none)"),
    NUMBERKEY("HTTPS_PORT", CONFIG.httpsport, 0, 65535, "not a port from 1 to 65535 (0: none)"),
    ACTKEY("HTTP_ALLOW", ALLOWLIST<&gatewaycfg::httpallow>, CFG_ALLOWLEN),
    TEXTKEY("ACCOUNTS_FILE", CONFIG.accountsfile),
    TEXTKEY("DIRECTORY_FILE", CONFIG.directoryfile),
    TEXTKEY("SPOOL", CONFIG.spool, SECRET),
    NUMBERKEY("SPOOL_EXPIRE_SECONDS", CONFIG.spoolexpire, 60, 7 * 86400, "not a number of seconds from 60 to 604800"),
    NUMBERKEY("DEDUPE_SECONDS", CONFIG.dedupesecs, 0, 86400, "not a number of seconds from 0 (none) to 86400"),
    NUMBERKEY("SPOOL_MAX", CONFIG.spoolmax, 1, 10000000, "not a number of pages from 1 to 10000000"),
    NUMBERKEY("SMTP_WAIT_SECONDS", CONFIG.smtpwait, 0, 300, "not a number of seconds from 0 to 300"),
    NUMBERKEY("SNPP_WAIT_SECONDS", CONFIG.snppwait, 0, 300, "not a number of seconds from 0 to 300"),
    NUMBERKEY("HTTP_WAIT_SECONDS", CONFIG.httpwait, 0, 300, "not a number of seconds from 0 to 300"),
    YESNOKEY("AUTH_CLEAR_ON_LOOPBACK", CONFIG.authclearlocal),
    YESNOKEY("STATUS_PAGE", CONFIG.statuspage),
    LINEROW(TEXTKEY("WCTP_SENDER_ID", STAGE.wctpsenderid, 0, PRINTABLE, "not a sender id of 1 to 128 printable characters")),
    LINEROW(TEXTKEY("WCTP_SECURITY_CODE", STAGE.wctpsecurity, SECRET, PRINTABLE,
            "not a security code of 1 to 128 printable characters")),
    LINEROW(ACTKEY("WCTP_FORM", WCTPFORM)),
    LINEROW(TEXTKEY("WCTP_CA_FILE", STAGE.wctpcafile)),
    LINEROW(ACTKEY("WCTP_MAX_LENGTH", WCTPMAXLENGTH)),
    LINEROW(NUMBERKEY("WCTP_TIMEOUT_SECONDS", STAGE.wctptimeout, 1, 600, "not a number of seconds from 1 to 600")),
};

// FINDKEY - the row of key (upper case), nullptr when the gateway does not know it
const cfgkey *FINDKEY(const char *key)
{
    for (const cfgkey &k : KEYS)
        if (strcmp(k.name, key) == 0)
            return &k;
    return nullptr;
}

// STORENUMBER - n into a number field of the row's width
void STORENUMBER(const cfgkey &k, uint32_t n)
{
    switch (k.size) {
    case 1: *static_cast<uint8_t *>(k.field) = uint8_t(n); break;
    case 2: *static_cast<uint16_t *>(k.field) = uint16_t(n); break;
    default: *static_cast<uint32_t *>(k.field) = n; break;
    }
}

// APPLY - the value of row k into its setting; nullptr, or why it cannot be used
const char *APPLY(const cfgkey &k, char *value, int depth)
{
    switch (k.kind) {
    case KNUMBER: {
        uint32_t n;
        if (!CFGNUMBER(value, k.min, k.max, &n))
            return k.why;
        STORENUMBER(k, n);
        return nullptr;
    }
    case KTEXT: {
        if (const char *why = k.act != nullptr ? k.act(value, depth) : nullptr)
            return k.why != nullptr ? k.why : why;
        char *field = static_cast<char *>(k.field);
        size_t n = strlen(value);           // within k.size - 1: the length was checked
        memcpy(field, value, n);
        field[n] = '\0';
        return nullptr;
    }
    case KYESNO:
        return CFGYESNO(value, static_cast<bool *>(k.field)) ? nullptr : k.why;
    case KACT:
        return k.act(value, depth);
    case KIGNORED:
        return nullptr;
    }
    return nullptr;
}

// SETTING - act on one line: its key (upper case; cut: longer than a key may be) and its
// value of length characters (the buffer holds its first CFG_VALUE - 1)
void SETTING(const char *key, bool cut, char *value, size_t length, int depth)
{
    const cfgkey *k = cut ? nullptr : FINDKEY(key);
    if (k == nullptr) {
        CFGUNKNOWN(key, cut);
        return;
    }
    if (k->kind == KIGNORED)
        return;
    if (SECTIONS && (k->flags & (LINEKEY | ANYWHERE)) == 0) {
        char why[CFG_LINENAME + 96];
        snprintf(why, sizeof why, "not a key of a line (in the section of LINE %s): the gateway's keys come before "
                 "the first LINE", STAGE.name);
        CFGBAD(k->name, value, why);
        return;
    }
    if (length == 0) {
        if ((k->flags & MAYBEEMPTY) == 0)
            CFGNOVALUE(k->name);
        return;
    }
    if (length > k->maxlen) {
        char why[64];
        snprintf(why, sizeof why, "longer than %zu characters", k->maxlen);
        CFGBAD(k->name, value, k->why != nullptr ? k->why : why);
        return;
    }
    if (const char *why = APPLY(*k, value, depth))
        CFGBAD(k->name, value, why);
}

void INCLUDEFILE(const char *value, int depth)
{
    bool quiet = value[0] == '?';
    if (quiet)
        value++;
    char line[CFG_PATH + 64];
    if (depth >= INCLUDE_DEPTH) {
        snprintf(line, sizeof line, "\nINCLUDE '%s' not read: includes nested too deep", value);
        LINEPRINT(line);
        return;
    }
    errno = 0;
    FILE *in = CONFIG_OPEN(value);
    if (in == nullptr) {
        if (errno != 0 && errno != ENOENT && errno != ENOTDIR) {
            // there, but not a file that can be read: not passed over, even with ?
            CFGBAD("INCLUDE", value, errno == EINVAL ? "not a regular file" : strerror(errno));
        } else if (!quiet) {
            snprintf(line, sizeof line, "\nUnable to open '%s'", value);
            LINEPRINT(line);
        }
        return;
    }
    cfgline outer = AT;
    CONFIG_READ(in, depth + 1, value);
    AT = outer;
    fclose(in);
}

// LINEPROBLEM - a fault of the lines as a whole: named with the file and the section's line
void LINEFAULT(const char *file, const linecfg &l, const char *why)
{
    char text[CFG_PATH + CFG_LINENAME + CFG_PATH + 128];
    snprintf(text, sizeof text, "%s, line %d: LINE %s: %s", file, l.at, l.name, why);
    LINEPRINT(text);
    CONFIG.bad++;
}

// LINESDONE - the lines of the file read whole (with LINE sections and no SERIAL_PORT
// before the first there is no line main: LINESECTION gave its place to the first section);
// two lines of one name, or on one device, are faults
void LINESDONE(const char *file)
{
    CONFIG.sections = SECTIONS;
    for (int i = 0; i < CONFIG.nlines; i++)
        for (int j = 0; j < i; j++) {
            const linecfg &a = CONFIG.lines[j], &b = CONFIG.lines[i];
            char why[CFG_PATH + 128];
            if (CFGWORD(a.name, b.name)) {
                snprintf(why, sizeof why, "a second line of this name");
                LINEFAULT(file, b, why);
            } else if (!a.serialwctp && !b.serialwctp && strcmp(a.serialport, b.serialport) == 0) {
                snprintf(why, sizeof why, "the device of line %s too (%s): two lines cannot share one", a.name,
                         b.serialport);
                LINEFAULT(file, b, why);
            }
        }
}

} // namespace

bool CONFIGSECRET(const char *key)
{
    const cfgkey *k = FINDKEY(key);
    return k != nullptr && (k->flags & SECRET) != 0;
}

void CONFIG_READ(FILE *in, int depth, const char *name)
{
    // start-up only, on the main line's stack: eight includes deep take some 33 KiB
    char key[CFG_KEY], value[CFG_VALUE];
    size_t klen = 0, vlen = 0;
    bool keycut = false, invalue = false, quoted = false, comment = false;
    AT = cfgline{name, 1};
    if (depth == 0) {
        STAGE = CONFIG.lines[0];        // the keys before the first LINE: the line main
        STAGED = 0;
        SECTIONS = false;
    }
    for (int c;;) {
        c = getc(in);
        // A last line without a line end is read like any other
        if (c == '\r' || c == '\n' || c == EOF) {
            if (klen > 0) {
                key[std::min(klen, size_t(CFG_KEY - 1))] = '\0';
                value[std::min(vlen, size_t(CFG_VALUE - 1))] = '\0';
                for (char *p = key; *p != '\0'; p++)
                    *p = char(toupper(static_cast<unsigned char>(*p)));
                SETTING(key, keycut, value, vlen, depth);
            }
            klen = vlen = 0;
            keycut = invalue = quoted = comment = false;
            if (c == EOF)
                break;
            // the empty line a CR LF leaves is ignored anyway: taking its LF now keeps the
            // line count of the messages as an editor counts
            if (c == '\r') {
                int next = getc(in);
                if (next != '\n' && next != EOF)
                    ungetc(next, in);
            }
            AT.line++;
        } else if (comment || c == '\0') {
            continue;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            continue;
        } else if (!quoted && (c == '#' || c == ';')) {
            comment = true;
        } else if (!quoted && c == '=') {
            invalue = true;            // a further = outside quotes is dropped
        } else if (invalue) {
            // a longer value is counted on, so that its length is refused, never cut
            if (vlen < CFG_VALUE - 1)
                value[vlen] = char(c);
            vlen++;
        } else if (klen < CFG_KEY - 1) {
            key[klen++] = char(c);
        } else {
            keycut = true;             // no key is this long: it is named as unknown
        }
    }
    if (ferror(in))
        CFGBAD("INCLUDE", name, strerror(errno));
    if (depth == 0) {
        SAVESTAGE();
        LINESDONE(name);
        LINESINIT();
    }
}

// OPENSETTINGS - open path as the settings file; nullptr when there is none there. A
// file that is there but cannot be read is named and counted in CONFIG.bad.
static FILE *OPENSETTINGS(const char *path, bool *bad)
{
    errno = 0;
    FILE *in = CONFIG_OPEN(path);
    if (in == nullptr && errno != 0 && errno != ENOENT && errno != ENOTDIR) {
        char text[CFG_PATH + 128];
        snprintf(text, sizeof text, "Cannot read the settings file %s: %s", path,
                 errno == EINVAL ? "not a regular file" : strerror(errno));
        LINEPRINT(text);
        CONFIG.bad++;
        *bad = true;
    }
    return in;
}

int TCP_CONFIG(const char *path)
{
    FILE *in = nullptr;
    char found[CFG_PATH] = "";
    bool bad = false;
    if (path != nullptr) {
        snprintf(found, sizeof found, "%s", path);
        in = OPENSETTINGS(found, &bad);
    } else {
        const char *name = CONFIG.cfgname;
        char dir[CFG_PATH] = "";
        if (const char *env = getenv(name)) {
            snprintf(dir, sizeof dir, "%s/", env);
        } else {
            ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
            dir[n > 0 ? n : 0] = '\0';
            char *slash = strrchr(dir, '/');
            if (slash != nullptr)
                slash[1] = '\0';
            else
                dir[0] = '\0';
        }
        snprintf(found, sizeof found, "%s%s", dir, name);
        in = OPENSETTINGS(found, &bad);
        if (in == nullptr && !bad) {
            snprintf(found, sizeof found, "%s", name);
            in = OPENSETTINGS(found, &bad);
        }
        if (in == nullptr && !bad) {
            char line[CFG_TEXT];
            snprintf(line, sizeof line, "%s not found", name);
            LINEPRINT(line);
            return -1;
        }
    }
    if (in == nullptr)
        return -1;
    // the path the gateway reports as its settings: whole, as the system names it
    char whole[PATH_MAX];
    COPYTEXT(CONFIG.cfgpath, realpath(found, whole) != nullptr ? whole : found);
    CONFIG_READ(in, 0, CONFIG.cfgpath);
    fclose(in);
    return 0;
}

int CONFIGLINE(const char *name)
{
    for (int i = 0; i < CONFIG.nlines; i++)
        if (CFGWORD(CONFIG.lines[i].name, name))
            return i;
    return -1;
}
