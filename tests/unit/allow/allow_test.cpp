// The allow-lists: what a setting's text reads as (or the entry it refuses, and why), and
// which clients' addresses fall inside, both as tables
#include <gtest/gtest.h>

#include <string>

#include "access/allow.h"

namespace {

TEST(Allow, TextReadsAsNetworksOrNamesTheBadEntry)
{
    struct row {
        const char *text;
        int count;              // networks read; -1 refused
        const char *why;        // the reason when refused
    } rows[] = {
        {"127.0.0.0/8", 1, ""},
        {"10.1.0.0/16, 192.168.7.9 ::1", 3, ""},
        {"0.0.0.0/0,::/0", 2, ""},
        {"2001:db8:42::/48\t10.0.0.0/8", 2, ""},
        {" 10.0.0.0/8 , 10.1.0.0/16 ", 2, ""},
        // a list of no network would read as no list, a door open to everyone
        {"", -1, "no network in the list (without the setting, anyone may page)"},
        {"  ", -1, "no network in the list (without the setting, anyone may page)"},
        {",,", -1, "entry 1 is empty: each entry between commas names a network"},
        {" , ,", -1, "entry 1 is empty: each entry between commas names a network"},
        {"10.0.0.0/8,,10.1.0.0/16", -1, "entry 2 is empty: each entry between commas names a network"},
        {"10.0.0.0/8 192.0.2.1, ", -1, "entry 2 is empty: each entry between commas names a network"},
        // an IPv4 client is matched as IPv4: a network of mapped addresses never matches
        {"::ffff:127.0.0.0/104", -1,
         "'::ffff:127.0.0.0/104' is an IPv4-mapped IPv6 network, which never matches: an IPv4 client is matched "
         "as its IPv4 address, so write the network as 127.0.0.0/8"},
        {"::ffff:192.0.2.7", -1,
         "'::ffff:192.0.2.7' is an IPv4-mapped IPv6 network, which never matches: an IPv4 client is matched as "
         "its IPv4 address, so write the network as 192.0.2.7/32"},
        {"::ffff:0.0.0.0/96", -1,
         "'::ffff:0.0.0.0/96' is an IPv4-mapped IPv6 network, which never matches: an IPv4 client is matched as "
         "its IPv4 address, so write the network as 0.0.0.0/0"},
        {"10.0.0.0/8, 10.0.0/8", -1, "'10.0.0/8' is not an IPv4 or IPv6 network"},
        {"example.org", -1, "'example.org' is not an IPv4 or IPv6 network"},
        {"fe80::1%eth0", -1, "'fe80::1%eth0' is not an IPv4 or IPv6 network"},
        {"10.0.0.0/33", -1, "'10.0.0.0/33': the prefix length is not a number from 0 to 32"},
        {"::/129", -1, "'::/129': the prefix length is not a number from 0 to 128"},
        {"10.0.0.0/", -1, "'10.0.0.0/': the prefix length is not a number from 0 to 32"},
        {"10.0.0.0/8x", -1, "'10.0.0.0/8x': the prefix length is not a number from 0 to 32"},
        {"10.0.0.0/-8", -1, "'10.0.0.0/-8': the prefix length is not a number from 0 to 32"},
        {"10.0.0.0/255.0.0.0", -1, "'10.0.0.0/255.0.0.0': the prefix length is not a number from 0 to 32"},
        {"10.0.0.0/00008", -1, "'10.0.0.0/00008': the prefix length is not a number from 0 to 32"},
        {"192.168.1.10/24", -1, "'192.168.1.10/24': address bits past the prefix are set (the network is 192.168.1.0/24)"},
        {"2001:db8::1/32", -1, "'2001:db8::1/32': address bits past the prefix are set (the network is 2001:db8::/32)"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890", -1,
         "'12345678901234567890123456789012345678901234567...' is not an IPv4 or IPv6 network"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        allow_list list{};
        char why[ALLOW_ERRTEXT] = "x";
        EXPECT_EQ(ALLOW_PARSE(r.text, list, why), r.count < 0 ? -1 : 0);
        EXPECT_EQ(list.count, r.count < 0 ? 0 : r.count);
        EXPECT_STREQ(why, r.why);
    }
}

TEST(Allow, AtMostTheTableHolds)
{
    std::string text;
    for (int i = 0; i < ALLOW_MAX; i++)
        text += "10.0." + std::to_string(i) + ".0/24 ";
    allow_list list{};
    char why[ALLOW_ERRTEXT];
    ASSERT_EQ(ALLOW_PARSE(text.c_str(), list, why), 0);
    EXPECT_EQ(list.count, ALLOW_MAX);
    text += "10.1.0.0/16";
    EXPECT_EQ(ALLOW_PARSE(text.c_str(), list, why), -1);
    EXPECT_STREQ(why, "'10.1.0.0/16': more than 32 networks");
    EXPECT_EQ(list.count, 0);
}

TEST(Allow, AddressesInsideAndOutside)
{
    allow_list list{};
    char why[ALLOW_ERRTEXT];
    ASSERT_EQ(ALLOW_PARSE("127.0.0.0/8 10.20.0.0/14 192.0.2.77 2001:db8:aa::/47 ::1", list, why), 0) << why;
    struct row {
        const char *peer;
        bool in;
    } rows[] = {
        {"127.0.0.1", true},
        {"127.255.255.255", true},
        {"128.0.0.1", false},
        {"10.20.0.0", true},
        {"10.23.255.255", true},     // the last of the /14
        {"10.24.0.0", false},
        {"10.19.255.255", false},
        {"192.0.2.77", true},
        {"192.0.2.78", false},
        {"::ffff:10.21.3.4", true},  // IPv4 through an IPv6 socket
        {"::ffff:10.24.0.1", false},
        {"2001:db8:aa::5", true},
        {"2001:db8:ab:ffff::1", true},
        {"2001:db8:ac::1", false},
        {"::1", true},
        {"::2", false},
        {"::127.0.0.1", false},      // not a mapped address: the IPv6 one it spells
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.peer);
        allow_addr peer{};
        ASSERT_TRUE(ALLOW_ADDR(r.peer, peer));
        EXPECT_EQ(ALLOW_MATCH(list, peer), r.in);
    }
    EXPECT_TRUE(ALLOW_MATCH(list, ALLOW_V4ADDR(0x0A150304)));   // 10.21.3.4, host byte order
    EXPECT_FALSE(ALLOW_MATCH(list, ALLOW_V4ADDR(0xC0000201)));  // 192.0.2.1
}

TEST(Allow, EveryFamilyAndNothing)
{
    allow_list any{}, v6only{}, none{};
    char why[ALLOW_ERRTEXT];
    ASSERT_EQ(ALLOW_PARSE("0.0.0.0/0", any, why), 0);
    ASSERT_EQ(ALLOW_PARSE("::/0", v6only, why), 0);
    allow_addr v4{}, v6{}, mapped{};
    ASSERT_TRUE(ALLOW_ADDR("203.0.113.9", v4));
    ASSERT_TRUE(ALLOW_ADDR("2001:db8::9", v6));
    ASSERT_TRUE(ALLOW_ADDR("::ffff:203.0.113.9", mapped));
    EXPECT_TRUE(ALLOW_MATCH(any, v4));
    EXPECT_TRUE(ALLOW_MATCH(any, mapped));
    EXPECT_FALSE(ALLOW_MATCH(any, v6));
    EXPECT_TRUE(ALLOW_MATCH(v6only, v6));
    EXPECT_FALSE(ALLOW_MATCH(v6only, v4));      // ::/0 is every IPv6 address, not every address
    EXPECT_FALSE(ALLOW_MATCH(v6only, mapped));
    EXPECT_FALSE(ALLOW_MATCH(none, v4));
    EXPECT_FALSE(ALLOW_ADDR("10.0.0.256", v4));
    EXPECT_EQ(v4.family, 0);
}

} // namespace
