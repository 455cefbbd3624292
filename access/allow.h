// access/allow.h - the networks whose clients a service lets in without a login
// (SMTP_ALLOW, SNPP_ALLOW): a setting's text of IPv4 and IPv6 networks in CIDR form, read
// into a fixed table, and the test of a client's address against it
#pragma once
#include <cstdint>

constexpr int ALLOW_MAX = 32;          // networks in one list
constexpr int ALLOW_ERRTEXT = 160;     // the reason, with the entry it names

enum : uint8_t { ALLOW_V4 = 4, ALLOW_V6 = 6 };

// allow_addr - an address of either family; an IPv4 address sits in addr[0..3]
struct allow_addr {
    uint8_t family;                    // ALLOW_V4 or ALLOW_V6
    uint8_t addr[16];
};

// allow_net - a network: its address (bits past the prefix are 0) and its prefix length
struct allow_net {
    allow_addr net;
    uint8_t prefix;                    // 0 to 32 (IPv4), 0 to 128 (IPv6)
};

struct allow_list {
    int count;                         // 0: the list is empty
    allow_net nets[ALLOW_MAX];
};

// ALLOW_PARSE - read text (networks separated by commas or blanks; an address alone is a
// network of that one address) into list. Result: 0, or -1 with why naming the entry that
// cannot be used and why (list is then empty). An entry whose address has bits set past its
// prefix ("10.1.2.3/16") is refused, not widened: it names the network it would have meant.
// So is what could never match or would open the door: an IPv4-mapped IPv6 network
// ("::ffff:127.0.0.0/104", which names the IPv4 network to write), an empty entry between
// commas, a list with no network at all.
[[nodiscard]] int ALLOW_PARSE(const char *text, allow_list &list, char (&why)[ALLOW_ERRTEXT]);
// ALLOW_MATCH - whether peer lies in one of list's networks. An IPv4 address seen through an
// IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address it is.
[[nodiscard]] bool ALLOW_MATCH(const allow_list &list, const allow_addr &peer);
// ALLOW_V4ADDR - the address of an IPv4 peer given in host byte order (tcp_Socket's peerip)
[[nodiscard]] allow_addr ALLOW_V4ADDR(uint32_t ip);
// ALLOW_ADDR - read one address in either family's text form; whether it was one
[[nodiscard]] bool ALLOW_ADDR(const char *text, allow_addr &out);
