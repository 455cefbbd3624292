// access/allow.cpp - networks in CIDR form, read by the C library's own address parser, and
// the prefix test of an address against them
#include "access/allow.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

constexpr int ENTRYMAX = INET6_ADDRSTRLEN + 4;   // the longest address, "/" and a prefix
constexpr uint8_t V4MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool SEPARATOR(char c)
{
    return c == ',' || c == ' ' || c == '\t';
}

// BITS - the address bits of family
int BITS(uint8_t family)
{
    return family == ALLOW_V4 ? 32 : 128;
}

// UNMAP - an IPv4 address that came through an IPv6 socket, as the IPv4 address it is
allow_addr UNMAP(const allow_addr &a)
{
    if (a.family != ALLOW_V6 || memcmp(a.addr, V4MAPPED, sizeof V4MAPPED) != 0)
        return a;
    allow_addr v4{};
    v4.family = ALLOW_V4;
    memcpy(v4.addr, a.addr + 12, 4);
    return v4;
}

// INPREFIX - whether the first prefix bits of a and b agree
bool INPREFIX(const uint8_t *a, const uint8_t *b, int prefix)
{
    int whole = prefix / 8, rest = prefix % 8;
    if (memcmp(a, b, size_t(whole)) != 0)
        return false;
    if (rest == 0)
        return true;
    uint8_t mask = uint8_t(0xff << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

// CUT - clear the bits of a past prefix; whether any was set
bool CUT(allow_addr &a, int prefix)
{
    bool set = false;
    for (int bit = prefix; bit < BITS(a.family); bit++) {
        uint8_t mask = uint8_t(0x80 >> (bit % 8));
        if (a.addr[bit / 8] & mask) {
            set = true;
            a.addr[bit / 8] &= uint8_t(~mask);
        }
    }
    return set;
}

// ENTRY - read the one network in entry; 0, or -1 with why
int ENTRY(const char *entry, allow_net &net, char (&why)[ALLOW_ERRTEXT])
{
    char addr[ENTRYMAX + 1];
    const char *slash = strchr(entry, '/');
    size_t addrlen = slash != nullptr ? size_t(slash - entry) : strlen(entry);
    bool isaddr = addrlen <= ENTRYMAX;
    if (isaddr) {
        memcpy(addr, entry, addrlen);
        addr[addrlen] = '\0';
        isaddr = ALLOW_ADDR(addr, net.net);
    }
    if (!isaddr) {
        snprintf(why, sizeof why, "'%s' is not an IPv4 or IPv6 network", entry);
        return -1;
    }
    int bits = BITS(net.net.family);
    int prefix = bits;
    if (slash != nullptr) {
        const char *p = slash + 1;
        prefix = 0;
        int digits = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            prefix = prefix * 10 + (*p - '0');
        if (digits == 0 || *p != '\0' || prefix > bits) {
            snprintf(why, sizeof why, "'%s': the prefix length is not a number from 0 to %d", entry, bits);
            return -1;
        }
    }
    net.prefix = uint8_t(prefix);
    // an IPv4 client is matched as the IPv4 address it is, so a network of IPv4-mapped IPv6
    // addresses would never match anyone: say how it is written
    if (net.net.family == ALLOW_V6 && prefix >= 96 && memcmp(net.net.addr, V4MAPPED, sizeof V4MAPPED) == 0) {
        allow_addr v4 = UNMAP(net.net);
        CUT(v4, prefix - 96);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, v4.addr, text, sizeof text);
        snprintf(why, sizeof why,
                 "'%s' is an IPv4-mapped IPv6 network, which never matches: an IPv4 client is matched as "
                 "its IPv4 address, so write the network as %s/%d",
                 entry, text, prefix - 96);
        return -1;
    }
    allow_addr meant = net.net;
    if (CUT(meant, prefix)) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(meant.family == ALLOW_V4 ? AF_INET : AF_INET6, meant.addr, text, sizeof text);
        snprintf(why, sizeof why, "'%s': address bits past the prefix are set (the network is %s/%d)",
                 entry, text, prefix);
        return -1;
    }
    return 0;
}

} // namespace

bool ALLOW_ADDR(const char *text, allow_addr &out)
{
    out = allow_addr{};
    if (inet_pton(AF_INET, text, out.addr) == 1) {
        out.family = ALLOW_V4;
        return true;
    }
    if (inet_pton(AF_INET6, text, out.addr) == 1) {
        out.family = ALLOW_V6;
        return true;
    }
    out = allow_addr{};
    return false;
}

allow_addr ALLOW_V4ADDR(uint32_t ip)
{
    allow_addr a{};
    a.family = ALLOW_V4;
    a.addr[0] = uint8_t(ip >> 24);
    a.addr[1] = uint8_t(ip >> 16);
    a.addr[2] = uint8_t(ip >> 8);
    a.addr[3] = uint8_t(ip);
    return a;
}

int ALLOW_PARSE(const char *text, allow_list &list, char (&why)[ALLOW_ERRTEXT])
{
    list.count = 0;
    why[0] = '\0';
    const char *p = text;
    int entry = 1;                     // the entry between commas being read, from 1
    bool named = false;                // ... and whether it has named a network yet
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        // an entry that names no network is a slip, and a list of none would read as no
        // list at all: a door open to everyone
        if (*p == ',' || (*p == '\0' && entry > 1 && !named)) {
            if (!named) {
                snprintf(why, sizeof why, "entry %d is empty: each entry between commas names a network", entry);
                list.count = 0;
                return -1;
            }
            entry++;
            named = false;
            p++;
            continue;
        }
        if (*p == '\0') {
            if (list.count > 0)
                return 0;
            snprintf(why, sizeof why, "no network in the list (without the setting, anyone may page)");
            return -1;
        }
        const char *start = p;
        while (*p != '\0' && !SEPARATOR(*p))
            p++;
        // the entry; one longer than any network is cut and marked "...", which no address
        // holds, so it is still named and refused
        char one[ENTRYMAX + 1];
        size_t n = size_t(p - start);
        if (n <= ENTRYMAX) {
            memcpy(one, start, n);
            one[n] = '\0';
        } else {
            memcpy(one, start, ENTRYMAX - 3);
            memcpy(one + ENTRYMAX - 3, "...", 4);
        }
        if (list.count == ALLOW_MAX) {
            snprintf(why, sizeof why, "'%s': more than %d networks", one, ALLOW_MAX);
            list.count = 0;
            return -1;
        }
        if (ENTRY(one, list.nets[list.count], why) < 0) {
            list.count = 0;
            return -1;
        }
        list.count++;
        named = true;
    }
}

bool ALLOW_MATCH(const allow_list &list, const allow_addr &peer)
{
    allow_addr a = UNMAP(peer);
    for (int i = 0; i < list.count; i++) {
        const allow_net &n = list.nets[i];
        if (n.net.family == a.family && INPREFIX(n.net.addr, a.addr, n.prefix))
            return true;
    }
    return false;
}
