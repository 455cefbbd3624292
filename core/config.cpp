// core/config.cpp - the reader of TONEWIRE.CFG. Outside double quotes blanks and tabs are
// dropped, # and ; start a comment, the first = splits key from value; a line ends at CR
// or LF and counts only with a key and a value; the last line counts only with a line end.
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

void CONFIGINIT(const char *name)
{
    CONFIG = gatewaycfg{};
    COPYTEXT(CONFIG.cfgname, name);
    CONFIG.netmask = 0xfffffe00;      // 255.255.254.0
    CONFIG.sockdelay = 30;
    CONFIG.mss = 1400;
    CONFIG.bootpserver = 0xffffffff;
    CONFIG.bootpto = 30;
    CONFIG.smtpport = 25;
    CONFIG.snppport = 444;
    COPYTEXT(CONFIG.serialport, "/dev/ttyS0");
    CONFIG.serialspeed = 9600;
    CONFIG.serialbits = 7;
    CONFIG.serialparity = PAR_EVEN;
    CONFIG.serialstop = 1;
    CONFIG.tapretries = 3;
    CONFIG.tapanswersecs = 10;
    CONFIG.pagelength = PAGETEXT;
    COPYTEXT(CONFIG.modeminit, "ATZ");
    CONFIG.modemtimeout = 60;
    CONFIG.watchdogsecs = 800;
}

namespace {

// The line being read, for the messages about its value
struct cfgline {
    const char *file;
    int line;
};
cfgline AT{"TONEWIRE.CFG", 0};

// CFGBAD - a value that cannot be used: file, line, key and value named (a secret only by
// its key), and start-up will stop
void CFGBAD(const char *key, const char *value, const char *why)
{
    char text[CFG_PATH + 3 * CFG_TEXT + 64];
    char shown[CFG_TEXT];
    CLEANTEXT(shown, CONFIGSECRET(key) ? "(not shown)" : value);
    snprintf(text, sizeof text, "%s, line %d: %s = %s: %s", AT.file, AT.line, key, shown, why);
    LINEPRINT(text);
    CONFIG.bad++;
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

} // namespace

bool CONFIGSECRET(const char *key)
{
    return strcmp(key, "SNPP_ACCESS_CODE") == 0 || strcmp(key, "TAP_PASSWORD") == 0;
}

// DOTTED - a dotted-decimal IPv4 address into *ip; false when text is not one
static bool DOTTED(const char *text, uint32_t *ip)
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
static uint32_t ADDRESS(const char *text)
{
    uint32_t ip;
    return DOTTED(text, &ip) ? ip : CONFIG_RESOLVE(text);
}

// NUMBER - a number value from 0 to 65535 into *n; false when text is not one
static bool NUMBER(const char *text, uint16_t *n)
{
    uint32_t v;
    if (!CFGNUMBER(text, 0, 65535, &v))
        return false;
    *n = uint16_t(v);
    return true;
}

// ADDONCE - add an address to a list of at most max, unless it is there already
static void ADDONCE(uint32_t *list, int *count, int max, uint32_t ip)
{
    for (int i = 0; i < *count; i++)
        if (list[i] == ip)
            return;
    if (*count < max)
        list[(*count)++] = ip;
}

// ROUTE - GATEWAY: a router, optionally for a network and its mask
static void ROUTE(char *value)
{
    if (CONFIG.ngateways == MAXGATEWAYS)
        return;
    cfgroute r{};
    char *net = strchr(value, ',');
    char *mask = nullptr;
    if (net != nullptr) {
        *net++ = '\0';
        mask = strchr(net, ',');
        if (mask != nullptr)
            *mask++ = '\0';
    }
    r.router = ADDRESS(value);
    r.network = net != nullptr ? ADDRESS(net) : 0;
    r.mask = mask != nullptr ? ADDRESS(mask) : 0;
    CONFIG.gateways[CONFIG.ngateways++] = r;
}

// OURMAC - whether mac is the hardware address of one of this machine's interfaces
static bool OURMAC(const uint8_t mac[6])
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

// ETHERNET - ETHIP: six hexadecimal pairs (colons allowed), a comma and an address
static void ETHERNET(const char *value)
{
    uint8_t mac[6];
    for (int i = 0; i < 6; i++) {
        if (!isxdigit(static_cast<unsigned char>(value[0])) || !isxdigit(static_cast<unsigned char>(value[1])))
            return;
        char pair[3] = {value[0], value[1], '\0'};
        mac[i] = uint8_t(strtoul(pair, nullptr, 16));
        value += 2;
        if (*value == ':')
            value++;
    }
    if (*value++ != ',')
        return;
    if (OURMAC(mac)) {
        memcpy(CONFIG.ethaddr, mac, 6);
        CONFIG.ethip = ADDRESS(value);
        CONFIG.myip = CONFIG.ethip;
        CONFIG.bootp = false;
    }
}

static void INCLUDEFILE(const char *value, int depth)
{
    bool quiet = value[0] == '?';
    if (quiet)
        value++;
    if (depth >= INCLUDE_DEPTH) {
        char line[CFG_TEXT + 64];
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
            char line[CFG_TEXT + 32];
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

// SERIALTCP - SERIAL_PORT = tcp:HOST:PORT, a terminal (or a serial device server) on TCP
static void SERIALTCP(const char *key, const char *value)
{
    const char *host = value + 4;
    const char *colon = strrchr(host, ':');
    uint32_t port;
    if (colon == nullptr || colon == host || !CFGNUMBER(colon + 1, 1, 65535, &port)) {
        CFGBAD(key, value, "not tcp:HOST:PORT with a port from 1 to 65535");
        return;
    }
    CONFIG.serialtcp = true;
    size_t n = size_t(colon - host);
    memcpy(CONFIG.serialhost, host, n);
    CONFIG.serialhost[n] = '\0';
    CONFIG.serialtcpport = uint16_t(port);
}

// SERIALFORMAT - SERIAL_FORMAT: data bits, parity and stop bits as 7E1, 7O1, 7N1 or 8N1
static void SERIALFORMAT(const char *key, const char *value)
{
    static const struct {
        const char *name;
        uint8_t bits, parity;
    } FORMATS[] = {{"7E1", 7, PAR_EVEN}, {"7O1", 7, PAR_ODD}, {"7N1", 7, PAR_NONE}, {"8N1", 8, PAR_NONE}};
    for (const auto &f : FORMATS)
        if (CFGWORD(value, f.name)) {
            CONFIG.serialbits = f.bits;
            CONFIG.serialparity = f.parity;
            CONFIG.serialstop = 1;
            return;
        }
    CFGBAD(key, value, "not one of 7E1, 7O1, 7N1, 8N1");
}

// DIALABLE - whether value is a number a modem can dial: digits, * and #, and the dial
// modifiers , W @ ! P T; nothing that could end the dial command and start another
static bool DIALABLE(const char *value)
{
    for (; *value != '\0'; value++)
        if (strchr("0123456789*#,WwPpTt@!", *value) == nullptr)
            return false;
    return true;
}

// The gateway's own keys with a number: the field, its limits and what the message says
struct cfgnumber {
    const char *key;
    uint32_t min, max;
    const char *why;
};

// NUMBERKEY - a numbered key of the gateway's: its value within the limits into the field
template <class T>
static void NUMBERKEY(const cfgnumber &k, const char *value, T *field)
{
    uint32_t n;
    if (CFGNUMBER(value, k.min, k.max, &n))
        *field = T(n);
    else
        CFGBAD(k.key, value, k.why);
}

// GATEWAYKEY - the keys of the gateway itself (beside SNPP_ACCESS_CODE); false for a key
// that is not one of them
static bool GATEWAYKEY(const char *key, const char *value)
{
    static const cfgnumber SMTPPORT{"SMTP_PORT", 1, 65535, "not a port from 1 to 65535"};
    static const cfgnumber SNPPPORT{"SNPP_PORT", 1, 65535, "not a port from 1 to 65535"};
    static const cfgnumber PERPEER{"SESSIONS_PER_ADDRESS", 0, MAXSESSIONS, "not a number of sessions from 0 (no cap) to 15"};
    static const cfgnumber TAPRETRIES{"TAP_RETRIES", 0, 9, "not a number of tries from 0 to 9"};
    static const cfgnumber TAPANSWER{"TAP_ANSWER_SECONDS", 1, 60, "not a number of seconds from 1 to 60"};
    static const cfgnumber PAGELENGTH{"PAGE_LENGTH", 10, MAXPAGETEXT, "not a length from 10 to 240"};
    static const cfgnumber MODEMTIMEOUT{"MODEM_TIMEOUT", 1, 600, "not a number of seconds from 1 to 600"};
    static const cfgnumber WATCHDOGSECS{"WATCHDOG_SECONDS", 1, 86400, "not a number of seconds from 1 to 86400"};
    static const uint32_t SPEEDS[] = {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    bool yes;
    if (strcmp(key, "SMTP_PORT") == 0) {
        NUMBERKEY(SMTPPORT, value, &CONFIG.smtpport);
    } else if (strcmp(key, "SNPP_PORT") == 0) {
        NUMBERKEY(SNPPPORT, value, &CONFIG.snppport);
    } else if (strcmp(key, "SESSIONS_PER_ADDRESS") == 0) {
        NUMBERKEY(PERPEER, value, &CONFIG.perpeer);
    } else if (strcmp(key, "SERIAL_PORT") == 0) {
        COPYTEXT(CONFIG.serialport, value);
        CONFIG.serialgiven = true;
        CONFIG.serialtcp = false;
        CONFIG.serialhost[0] = '\0';
        if (strncmp(value, "tcp:", 4) == 0)
            SERIALTCP(key, value);
    } else if (strcmp(key, "SERIAL_SPEED") == 0) {
        uint32_t n = 0;
        bool known = CFGNUMBER(value, 1, 1000000, &n) &&
                     std::find(std::begin(SPEEDS), std::end(SPEEDS), n) != std::end(SPEEDS);
        if (known)
            CONFIG.serialspeed = n;
        else
            CFGBAD(key, value, "not a speed of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200");
    } else if (strcmp(key, "SERIAL_FORMAT") == 0) {
        SERIALFORMAT(key, value);
    } else if (strcmp(key, "TAP_PASSWORD") == 0) {
        if (strlen(value) > MAXPASSWORD || !CFGPRINTABLE(value))
            CFGBAD(key, value, "not a password of 1 to 20 printable characters");
        else
            COPYTEXT(CONFIG.tappassword, value);
    } else if (strcmp(key, "TAP_RETRIES") == 0) {
        NUMBERKEY(TAPRETRIES, value, &CONFIG.tapretries);
    } else if (strcmp(key, "TAP_ANSWER_SECONDS") == 0) {
        NUMBERKEY(TAPANSWER, value, &CONFIG.tapanswersecs);
    } else if (strcmp(key, "PAGE_LENGTH") == 0) {
        NUMBERKEY(PAGELENGTH, value, &CONFIG.pagelength);
    } else if (strcmp(key, "MODEM_DIAL") == 0) {
        if (!DIALABLE(value))
            CFGBAD(key, value, "not a number to dial (digits, * # and the modifiers , W @ ! P T)");
        else
            COPYTEXT(CONFIG.modemdial, value);
    } else if (strcmp(key, "MODEM_INIT") == 0) {
        if (!CFGPRINTABLE(value) || !(ASCIILOWER(value[0]) == 'a' && ASCIILOWER(value[1]) == 't'))
            CFGBAD(key, value, "not a modem command (AT and printable characters)");
        else
            COPYTEXT(CONFIG.modeminit, value);
    } else if (strcmp(key, "MODEM_TIMEOUT") == 0) {
        NUMBERKEY(MODEMTIMEOUT, value, &CONFIG.modemtimeout);
    } else if (strcmp(key, "WATCHDOG_SECONDS") == 0) {
        NUMBERKEY(WATCHDOGSECS, value, &CONFIG.watchdogsecs);
    } else if (strcmp(key, "LOG_PAGE_TEXT") == 0 || strcmp(key, "LOG_TIMESTAMPS") == 0) {
        if (!CFGYESNO(value, &yes))
            CFGBAD(key, value, "not YES or NO");
        else
            (key[4] == 'P' ? CONFIG.logpagetext : CONFIG.logstamps) = yes;
    } else if (strcmp(key, "METRICS_FILE") == 0) {
        if (strlen(value) >= CFG_TEXT - 1)
            CFGBAD(key, value, "a path longer than 78 characters");
        else
            COPYTEXT(CONFIG.metricsfile, value);
    } else {
        return false;
    }
    return true;
}

// MYADDRESS - MY_IP / IP: a word beginning with B asks for BOOTP (every address here, since
// the system configures the network), else an address or a host name that must resolve
static void MYADDRESS(const char *key, const char *value)
{
    CONFIG.bootp = value[0] == 'B' || value[0] == 'b';
    if (CONFIG.bootp) {
        CONFIG.myip = 0;
        return;
    }
    uint32_t ip = 0;
    if (DOTTED(value, &ip) || (ip = CONFIG_RESOLVE(value)) != 0)
        CONFIG.myip = ip;
    else
        CFGBAD(key, value, "not an address, and no host of that name was found");
}

// SETTING - act on one line's key (upper case) and value, the first match winning
static void SETTING(const char *key, char *value, int depth)
{
    uint16_t n;
    if (strcmp(key, "MY_IP") == 0 || strcmp(key, "IP") == 0) {
        MYADDRESS(key, value);
    } else if (strcmp(key, "NETMASK") == 0) {
        CONFIG.netmask = ADDRESS(value);
    } else if (strcmp(key, "GATEWAY") == 0) {
        ROUTE(value);
    } else if (strcmp(key, "NAMESERVER") == 0) {
        ADDONCE(CONFIG.nameservers, &CONFIG.nnameservers, MAXNAMESERVERS, ADDRESS(value));
    } else if (strcmp(key, "COOKIE") == 0) {
        ADDONCE(CONFIG.cookies, &CONFIG.ncookies, MAXCOOKIES, ADDRESS(value));
    } else if (strcmp(key, "DOMAINSLIST") == 0) {
        COPYTEXT(CONFIG.domainslist, value);
    } else if (strcmp(key, "HOSTNAME") == 0) {
        COPYTEXT(CONFIG.hostname, value);
    } else if (strcmp(key, "SOCKDELAY") == 0) {
        if (NUMBER(value, &n))
            CONFIG.sockdelay = n;
    } else if (strcmp(key, "ETHIP") == 0) {
        ETHERNET(value);
    } else if (strcmp(key, "MSS") == 0) {
        if (NUMBER(value, &n))
            CONFIG.mss = n;
    } else if (strcmp(key, "BOOTP") == 0) {
        CONFIG.bootpserver = ADDRESS(value);
    } else if (strcmp(key, "BOOTPTO") == 0) {
        if (NUMBER(value, &n))
            CONFIG.bootpto = n;
    } else if (strcmp(key, "DOMAINTO") == 0) {
        if (NUMBER(value, &n))
            CONFIG.domainto = n;
    } else if (strcmp(key, "INACTIVE") == 0) {
        if (NUMBER(value, &n))
            CONFIG.inactive = n;
    } else if (strcmp(key, "MULTIHOMES") == 0) {
        if (NUMBER(value, &n))
            CONFIG.multihomes = n;
    } else if (strcmp(key, "PRINT") == 0) {
        LINEPRINT(value);
        LINEPRINT("\n");
    } else if (strcmp(key, "INCLUDE") == 0) {
        INCLUDEFILE(value, depth);
    } else if (strcmp(key, "SNPP_ACCESS_CODE") == 0) {
        COPYTEXT(CONFIG.accesscode, value);
    } else {
        (void)GATEWAYKEY(key, value);
    }
}

void CONFIG_READ(FILE *in, int depth, const char *name)
{
    char key[CFG_TEXT], value[CFG_TEXT];
    int klen = 0, vlen = 0;
    bool invalue = false, quoted = false, comment = false;
    AT = cfgline{name, 1};
    for (int c;;) {
        c = getc(in);
        // A last line without a line end is read like any other
        if (c == '\r' || c == '\n' || c == EOF) {
            if (klen > 0 && vlen > 0) {
                key[klen] = value[vlen] = '\0';
                for (int i = 0; i < klen; i++)
                    key[i] = char(toupper(static_cast<unsigned char>(key[i])));
                SETTING(key, value, depth);
            }
            klen = vlen = 0;
            invalue = quoted = comment = false;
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
            if (vlen < CFG_TEXT - 1)   // a longer value is cut at 79 characters
                value[vlen++] = char(c);
        } else if (klen < CFG_TEXT - 1) {
            key[klen++] = char(c);
        }
    }
    if (ferror(in))
        CFGBAD("INCLUDE", name, strerror(errno));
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
