// The configuration reader: the line rules, every kind of value, the lists, PRINT and
// INCLUDE, and the search for the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/config.h"
#include "tests/fakes/fake_console.h"

namespace {

uint32_t NOLOOKUP(const char *)
{
    return 0x0a000001;   // every host name "resolves" to 10.0.0.1
}

class Config : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIG_RESOLVE = NOLOOKUP;
        CONFIGINIT("TONEWIRE.CFG");
        FAKE_CONSOLE_TAKE();
    }

    void Read(const std::string &text)
    {
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(in, nullptr);
        CONFIG_READ(in, 0);
        fclose(in);
    }
};

constexpr uint32_t IP(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

TEST_F(Config, DefaultsWithoutAnyLine)
{
    EXPECT_EQ(CONFIG.netmask, IP(255, 255, 254, 0));
    EXPECT_EQ(CONFIG.sockdelay, 30);
    EXPECT_EQ(CONFIG.mss, 1400);
    EXPECT_EQ(CONFIG.bootpserver, IP(255, 255, 255, 255));
    EXPECT_EQ(CONFIG.bootpto, 30);
    EXPECT_EQ(CONFIG.domainto, 0);
    EXPECT_EQ(CONFIG.inactive, 0);
    EXPECT_EQ(CONFIG.multihomes, 0);
    EXPECT_EQ(CONFIG.myip, 0u);
    EXPECT_STREQ(CONFIG.accesscode, "");
    EXPECT_EQ(CONFIG.smtpport, 25);
    EXPECT_EQ(CONFIG.snppport, 444);
    EXPECT_STREQ(CONFIG.serialport, "/dev/ttyS0");
}

TEST_F(Config, LineRules)
{
    struct row {
        const char *label;
        const char *text;
        const char *hostname;
    } rows[] = {
        {"plain", "HOSTNAME=gw\n", "gw"},
        {"blanks around =", "HOSTNAME  =  gw\n", "gw"},
        {"tabs", "\tHOSTNAME\t=\tgw\n", "gw"},
        {"key and value quoted", "\"HOSTNAME\" = \"gw\"\n", "gw"},
        {"key in any case", "HostName = gw\n", "gw"},
        {"unquoted blanks dropped", "HOSTNAME = my host\n", "myhost"},
        {"quoted blanks kept", "HOSTNAME = \"my host\"\n", "my host"},
        {"quoted # ; and = are text", "HOSTNAME = \"a#b;c=d\"\n", "a#b;c=d"},
        {"second = dropped", "HOSTNAME == gw=1\n", "gw1"},
        {"comment with #", "HOSTNAME = gw # the gateway\n", "gw"},
        {"comment with ;", "HOSTNAME = gw;x\n", "gw"},
        {"CR ends a line", "HOSTNAME = gw\r", "gw"},
        {"CR LF ends a line", "HOSTNAME = gw\r\nPRINTX = y\r\n", "gw"},
        {"quoting ends with the line", "HOSTNAME = \"a b\nMSS = 7\n", "a b"},
        {"value cut at 79", "HOSTNAME = 123456789012345678901234567890123456789012345678901234567890\n",
         "12345678901234567890123456789012345678901234567890"},
        {"later value wins", "HOSTNAME = one\nHOSTNAME = two\n", "two"},
        {"no value: ignored", "HOSTNAME =\n", ""},
        {"no =: ignored", "HOSTNAME gw\n", ""},
        {"no key: ignored", "= gw\n", ""},
        {"last line without a line end: ignored", "HOSTNAME = gw", ""},
        {"commented out", "# HOSTNAME = gw\n", ""},
    };
    for (const row &r : rows) {
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text);
        EXPECT_STREQ(CONFIG.hostname, r.hostname) << r.label;
    }
}

TEST_F(Config, LongValuesAreCutAt79)
{
    Read("SERIAL_PORT = /dev/" + std::string(100, 'x') + "\n");
    EXPECT_EQ(std::string(CONFIG.serialport), "/dev/" + std::string(74, 'x'));
    Read("SNPP_ACCESS_CODE = \"" + std::string(90, 'c') + "\"\n");
    EXPECT_EQ(strlen(CONFIG.accesscode), 79u);
}

TEST_F(Config, Addresses)
{
    struct row {
        const char *label;
        const char *text;
        uint32_t myip;
        bool bootp;
    } rows[] = {
        {"dotted", "MY_IP = 192.168.1.20\n", IP(192, 168, 1, 20), false},
        {"IP is the same key", "IP = 10.1.2.3\n", IP(10, 1, 2, 3), false},
        {"second = dropped", "MY_IP == 1.2.3.4\n", IP(1, 2, 3, 4), false},
        {"bootp", "MY_IP = bootp\n", 0, true},
        {"Bootp", "MY_IP = Bootp\n", 0, true},
        {"BOOTP", "MY_IP = BOOTP\n", 0, true},
        {"a host name is looked up", "MY_IP = gateway.example\n", IP(10, 0, 0, 1), false},
        {"octet above 255 is a host name", "MY_IP = 1.2.3.256\n", IP(10, 0, 0, 1), false},
        {"three parts is a host name", "MY_IP = 1.2.3\n", IP(10, 0, 0, 1), false},
    };
    for (const row &r : rows) {
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text);
        EXPECT_EQ(CONFIG.myip, r.myip) << r.label;
        EXPECT_EQ(CONFIG.bootp, r.bootp) << r.label;
    }
    CONFIGINIT("TONEWIRE.CFG");
    Read("NETMASK = 255.255.255.0 # the office\n");
    EXPECT_EQ(CONFIG.netmask, IP(255, 255, 255, 0));
}

TEST_F(Config, Numbers)
{
    Read("SOCKDELAY = 45\nMSS = 536\nBOOTPTO = 5\nDOMAINTO = 9\nINACTIVE = 600\nMULTIHOMES = 2\n"
         "SMTP_PORT = 2525\nSNPP_PORT = 4444\n");
    EXPECT_EQ(CONFIG.sockdelay, 45);
    EXPECT_EQ(CONFIG.mss, 536);
    EXPECT_EQ(CONFIG.bootpto, 5);
    EXPECT_EQ(CONFIG.domainto, 9);
    EXPECT_EQ(CONFIG.inactive, 600);
    EXPECT_EQ(CONFIG.multihomes, 2);
    EXPECT_EQ(CONFIG.smtpport, 2525);
    EXPECT_EQ(CONFIG.snppport, 4444);
    // not a number from 0 to 65535: the line is ignored and the setting stays
    Read("MSS = 65536\nSOCKDELAY = ten\nSMTP_PORT = 0\nSNPP_PORT = -1\n");
    EXPECT_EQ(CONFIG.mss, 536);
    EXPECT_EQ(CONFIG.sockdelay, 45);
    EXPECT_EQ(CONFIG.smtpport, 2525);
    EXPECT_EQ(CONFIG.snppport, 4444);
}

TEST_F(Config, ListsKeepTheirLimitsAndNoRepeats)
{
    std::string text;
    for (int i = 1; i <= 11; i++)
        text += "NAMESERVER = 10.0.0." + std::to_string(i) + "\n";
    text += "NAMESERVER = 10.0.0.1\n";
    for (int i = 1; i <= 3; i++)
        text += "COOKIE = 10.9.0.1\n";
    for (int i = 1; i <= 13; i++)
        text += "GATEWAY = 10.1.0." + std::to_string(i) + "\n";
    text += "DOMAINSLIST = example.org\n";
    Read(text);
    EXPECT_EQ(CONFIG.nnameservers, 10);
    EXPECT_EQ(CONFIG.nameservers[9], IP(10, 0, 0, 10));
    EXPECT_EQ(CONFIG.ncookies, 1);
    EXPECT_EQ(CONFIG.ngateways, 12);
    EXPECT_STREQ(CONFIG.domainslist, "example.org");
}

TEST_F(Config, GatewayWithNetworkAndMask)
{
    Read("GATEWAY = 10.0.0.254,192.168.7.0,255.255.255.0\nGATEWAY = 10.0.0.1\n");
    ASSERT_EQ(CONFIG.ngateways, 2);
    EXPECT_EQ(CONFIG.gateways[0].router, IP(10, 0, 0, 254));
    EXPECT_EQ(CONFIG.gateways[0].network, IP(192, 168, 7, 0));
    EXPECT_EQ(CONFIG.gateways[0].mask, IP(255, 255, 255, 0));
    EXPECT_EQ(CONFIG.gateways[1].network, 0u);
}

TEST_F(Config, GatewayKeysAndUnknownKeys)
{
    Read("SNPP_ACCESS_CODE = aBc\nSERIAL_PORT = /dev/ttyUSB0\nWHATEVER = 1\nETHIP = zz,1.2.3.4\n");
    EXPECT_STREQ(CONFIG.accesscode, "aBc");     // the value keeps its case
    EXPECT_STREQ(CONFIG.serialport, "/dev/ttyUSB0");
    EXPECT_EQ(CONFIG.myip, 0u);                 // an ETHIP that is not ours changes nothing
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

TEST_F(Config, PrintShowsItsValue)
{
    Read("PRINT = \"Paging gateway, site 4\"\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Paging gateway, site 4\n\n\n");
}

class ConfigFiles : public Config {
protected:
    std::filesystem::path dir;
    std::filesystem::path was;

    void SetUp() override
    {
        Config::SetUp();
        char tmpl[] = "/tmp/twcfgXXXXXX";
        dir = mkdtemp(tmpl);
        was = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        unsetenv("TONEWIRE.CFG");
    }

    void TearDown() override
    {
        std::filesystem::current_path(was);
        std::filesystem::remove_all(dir);
        unsetenv("TONEWIRE.CFG");
    }

    void Write(const std::filesystem::path &p, const std::string &text)
    {
        std::ofstream(p) << text;
    }
};

TEST_F(ConfigFiles, IncludeReadsTheFileInPlace)
{
    Write(dir / "extra.cfg", "HOSTNAME = inner\nMSS = 900\n");
    Read("HOSTNAME = before\nINCLUDE = extra.cfg\nMSS = 1000\n");
    EXPECT_STREQ(CONFIG.hostname, "inner");
    EXPECT_EQ(CONFIG.mss, 1000);
}

TEST_F(ConfigFiles, MissingIncludes)
{
    Read("INCLUDE = ?extra.cfg\nHOSTNAME = on\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    EXPECT_STREQ(CONFIG.hostname, "on");
    Read("INCLUDE = nothere.cfg\nMSS = 7\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "\nUnable to open 'nothere.cfg'\n");
    EXPECT_EQ(CONFIG.mss, 7);
}

TEST_F(ConfigFiles, IncludeCycleEndsWithAMessage)
{
    Write(dir / "a.cfg", "INCLUDE = b.cfg\nMSS = 11\n");
    Write(dir / "b.cfg", "INCLUDE = a.cfg\n");
    Read("INCLUDE = a.cfg\nHOSTNAME = after\n");
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("nested too deep"), std::string::npos);
    EXPECT_EQ(CONFIG.mss, 11);
    EXPECT_STREQ(CONFIG.hostname, "after");
}

TEST_F(ConfigFiles, SearchEnvironmentThenCurrentDirectory)
{
    std::filesystem::create_directory(dir / "etc");
    Write(dir / "etc" / "TONEWIRE.CFG", "HOSTNAME = fromenv\n");
    Write(dir / "TONEWIRE.CFG", "HOSTNAME = fromcwd\n");
    setenv("TONEWIRE.CFG", (dir / "etc").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), 0);
    EXPECT_STREQ(CONFIG.hostname, "fromenv");

    setenv("TONEWIRE.CFG", (dir / "empty").c_str(), 1);   // not there: the current directory
    EXPECT_EQ(TCP_CONFIG(nullptr), 0);
    EXPECT_STREQ(CONFIG.hostname, "fromcwd");
}

TEST_F(ConfigFiles, NotFoundAnywhere)
{
    setenv("TONEWIRE.CFG", (dir / "empty").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), -1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG not found\n");
    EXPECT_EQ(CONFIG.smtpport, 25);
}

} // namespace
