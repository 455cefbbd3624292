// core/config.cpp - the reader of TONEWIRE.CFG. Outside double quotes blanks and tabs are
// dropped, # and ; start a comment, the first = splits key from value; a line ends at CR
// or LF and counts only with a key and a value; the last line counts only with a line end.
#include "core/config.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include "core/text.h"
#include "platform/console.h"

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

static FILE *OPENFILE(const char *path)
{
    return fopen(path, "r");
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
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    errno = 0;
    char *end;
    unsigned long v = strtoul(text, &end, 10);
    if (*end != '\0' || errno != 0 || v > 65535)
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
    FILE *in = CONFIG_OPEN(value);
    if (in == nullptr) {
        if (!quiet) {
            char line[CFG_TEXT + 32];
            snprintf(line, sizeof line, "\nUnable to open '%s'", value);
            LINEPRINT(line);
        }
        return;
    }
    CONFIG_READ(in, depth + 1);
    fclose(in);
}

// SETTING - act on one line's key (upper case) and value, the first match winning
static void SETTING(const char *key, char *value, int depth)
{
    uint16_t n;
    if (strcmp(key, "MY_IP") == 0 || strcmp(key, "IP") == 0) {
        CONFIG.bootp = value[0] == 'B' || value[0] == 'b';
        CONFIG.myip = CONFIG.bootp ? 0 : ADDRESS(value);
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
    } else if (strcmp(key, "SMTP_PORT") == 0) {
        if (NUMBER(value, &n) && n != 0)
            CONFIG.smtpport = n;
    } else if (strcmp(key, "SNPP_PORT") == 0) {
        if (NUMBER(value, &n) && n != 0)
            CONFIG.snppport = n;
    } else if (strcmp(key, "SERIAL_PORT") == 0) {
        COPYTEXT(CONFIG.serialport, value);
    }
}

void CONFIG_READ(FILE *in, int depth)
{
    char key[CFG_TEXT], value[CFG_TEXT];
    int klen = 0, vlen = 0;
    bool invalue = false, quoted = false, comment = false;
    for (int c; (c = getc(in)) != EOF;) {
        if (c == '\r' || c == '\n') {
            if (klen > 0 && vlen > 0) {
                key[klen] = value[vlen] = '\0';
                for (int i = 0; i < klen; i++)
                    key[i] = char(toupper(static_cast<unsigned char>(key[i])));
                SETTING(key, value, depth);
            }
            klen = vlen = 0;
            invalue = quoted = comment = false;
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
}

// OPENAT - open dir + name, or name alone when dir is empty
static FILE *OPENAT(const char *dir, const char *name)
{
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s%s", dir, name);
    return fopen(path, "r");
}

int TCP_CONFIG(const char *path)
{
    FILE *in = nullptr;
    if (path != nullptr) {
        in = fopen(path, "r");
    } else {
        const char *name = CONFIG.cfgname;
        char dir[PATH_MAX] = "";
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
        in = OPENAT(dir, name);
        if (in == nullptr)
            in = OPENAT("", name);
        if (in == nullptr) {
            char line[CFG_TEXT];
            snprintf(line, sizeof line, "%s not found", name);
            LINEPRINT(line);
            return -1;
        }
    }
    if (in == nullptr)
        return -1;
    CONFIG_READ(in, 0);
    fclose(in);
    return 0;
}
