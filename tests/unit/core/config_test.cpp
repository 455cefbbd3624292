// The configuration reader: the line rules, every kind of value, the lists, PRINT and
// INCLUDE, and the search for the file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config.h"
#include "platform/serial.h"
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
        {"last line without a line end: read", "HOSTNAME = gw", "gw"},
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
    // a network key's number that is not one from 0 to 65535: the line is ignored
    Read("MSS = 65536\nSOCKDELAY = ten\n");
    EXPECT_EQ(CONFIG.mss, 536);
    EXPECT_EQ(CONFIG.sockdelay, 45);
    EXPECT_EQ(CONFIG.bad, 0);
}

TEST_F(Config, GatewaySettingsAndTheirDefaults)
{
    EXPECT_EQ(CONFIG.watchdogsecs, 800u);
    EXPECT_EQ(CONFIG.serialspeed, 9600u);
    EXPECT_EQ(CONFIG.serialbits, 7);
    EXPECT_EQ(CONFIG.serialparity, PAR_EVEN);
    EXPECT_EQ(CONFIG.pagelength, 46);
    EXPECT_STREQ(CONFIG.modeminit, "ATZ");
    EXPECT_STREQ(CONFIG.modemdial, "");
    EXPECT_EQ(CONFIG.modemtimeout, 60);
    EXPECT_EQ(CONFIG.perpeer, 0);
    EXPECT_FALSE(CONFIG.logpagetext);
    EXPECT_FALSE(CONFIG.logstamps);
    EXPECT_STREQ(CONFIG.metricsfile, "");
    EXPECT_STREQ(CONFIG.tappassword, "");
    EXPECT_FALSE(CONFIG.serialtcp);
    EXPECT_FALSE(CONFIG.serialgiven);
    EXPECT_EQ(CONFIG.tapretries, 3);
    EXPECT_EQ(CONFIG.tapanswersecs, 10);

    Read("WATCHDOG_SECONDS = 30\nSERIAL_SPEED = 19200\nSERIAL_FORMAT = 8n1\nPAGE_LENGTH = 240\n"
         "MODEM_DIAL = 9,5551234\nMODEM_INIT = \"AT&F E0\"\nMODEM_TIMEOUT = 90\n"
         "SESSIONS_PER_ADDRESS = 2\nLOG_PAGE_TEXT = yes\nLOG_TIMESTAMPS = On\n"
         "METRICS_FILE = /var/lib/node/tonewire.prom\nTAP_PASSWORD = Pw1234\n"
         "SERIAL_PORT = tcp:encoder.example:10001\nTAP_RETRIES = 0\nTAP_ANSWER_SECONDS = 45\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_TRUE(CONFIG.serialgiven);
    EXPECT_EQ(CONFIG.tapretries, 0);
    EXPECT_EQ(CONFIG.tapanswersecs, 45);
    EXPECT_EQ(CONFIG.watchdogsecs, 30u);
    EXPECT_EQ(CONFIG.serialspeed, 19200u);
    EXPECT_EQ(CONFIG.serialbits, 8);
    EXPECT_EQ(CONFIG.serialparity, PAR_NONE);
    EXPECT_EQ(CONFIG.pagelength, 240);
    EXPECT_STREQ(CONFIG.modemdial, "9,5551234");
    EXPECT_STREQ(CONFIG.modeminit, "AT&F E0");
    EXPECT_EQ(CONFIG.modemtimeout, 90);
    EXPECT_EQ(CONFIG.perpeer, 2);
    EXPECT_TRUE(CONFIG.logpagetext);
    EXPECT_TRUE(CONFIG.logstamps);
    EXPECT_STREQ(CONFIG.metricsfile, "/var/lib/node/tonewire.prom");
    EXPECT_STREQ(CONFIG.tappassword, "Pw1234");
    EXPECT_TRUE(CONFIG.serialtcp);
    EXPECT_STREQ(CONFIG.serialhost, "encoder.example");
    EXPECT_EQ(CONFIG.serialtcpport, 10001);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");

    Read("SERIAL_PORT = /dev/ttyUSB0\nSERIAL_FORMAT = 7o1\n");
    EXPECT_FALSE(CONFIG.serialtcp);
    EXPECT_EQ(CONFIG.serialparity, PAR_ODD);
}

uint32_t LOOKUPFAILS(const char *)
{
    return 0;
}

TEST_F(Config, ValuesThatCannotBeUsedAreNamedAndCounted)
{
    struct row {
        const char *text;
        const char *message;   // after "TONEWIRE.CFG, line 1: "
    } rows[] = {
        {"SMTP_PORT = 70000", "SMTP_PORT = 70000: not a port from 1 to 65535"},
        {"SMTP_PORT = -1", "SMTP_PORT = -1: not a port from 1 to 65535"},
        {"SNPP_PORT = abc", "SNPP_PORT = abc: not a port from 1 to 65535"},
        {"SNPP_PORT = 0", "SNPP_PORT = 0: not a port from 1 to 65535"},
        {"MY_IP = 10.0.0.3x", "MY_IP = 10.0.0.3x: not an address, and no host of that name was found"},
        {"SERIAL_SPEED = 9601", "SERIAL_SPEED = 9601: not a speed of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"},
        {"SERIAL_FORMAT = 7E2", "SERIAL_FORMAT = 7E2: not one of 7E1, 7O1, 7N1, 8N1"},
        {"SERIAL_PORT = tcp:encoder", "SERIAL_PORT = tcp:encoder: not tcp:HOST:PORT with a port from 1 to 65535"},
        {"SERIAL_PORT = tcp::99", "SERIAL_PORT = tcp::99: not tcp:HOST:PORT with a port from 1 to 65535"},
        {"PAGE_LENGTH = 241", "PAGE_LENGTH = 241: not a length from 10 to 240"},
        {"PAGE_LENGTH = 9", "PAGE_LENGTH = 9: not a length from 10 to 240"},
        {"TAP_PASSWORD = 123456789012345678901", "TAP_PASSWORD = (not shown): not a password of 1 to 20 printable characters"},
        {"MODEM_DIAL = 555ATH", "MODEM_DIAL = 555ATH: not a number to dial (digits, * # and the modifiers , W @ ! P T)"},
        {"MODEM_INIT = ZZ", "MODEM_INIT = ZZ: not a modem command (AT and printable characters)"},
        {"MODEM_TIMEOUT = 0", "MODEM_TIMEOUT = 0: not a number of seconds from 1 to 600"},
        {"WATCHDOG_SECONDS = 0", "WATCHDOG_SECONDS = 0: not a number of seconds from 1 to 86400"},
        {"TAP_RETRIES = 10", "TAP_RETRIES = 10: not a number of tries from 0 to 9"},
        {"TAP_RETRIES = two", "TAP_RETRIES = two: not a number of tries from 0 to 9"},
        {"TAP_ANSWER_SECONDS = 0", "TAP_ANSWER_SECONDS = 0: not a number of seconds from 1 to 60"},
        {"TAP_ANSWER_SECONDS = 61", "TAP_ANSWER_SECONDS = 61: not a number of seconds from 1 to 60"},
        {"SESSIONS_PER_ADDRESS = 16", "SESSIONS_PER_ADDRESS = 16: not a number of sessions from 0 (no cap) to 15"},
        {"LOG_PAGE_TEXT = maybe", "LOG_PAGE_TEXT = maybe: not YES or NO"},
    };
    CONFIG_RESOLVE = LOOKUPFAILS;
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        CONFIGINIT("TONEWIRE.CFG");
        Read(std::string(r.text) + "\n");
        EXPECT_EQ(CONFIG.bad, 1);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), std::string("TONEWIRE.CFG, line 1: ") + r.message + "\n");
        EXPECT_EQ(CONFIG.smtpport, 25) << "the default stays";
        EXPECT_EQ(CONFIG.pagelength, 46);
        EXPECT_STREQ(CONFIG.tappassword, "");
    }
}

TEST_F(Config, AMetricsPathMayNotBeCut)
{
    const std::string path = "/" + std::string(90, 'm');
    Read("METRICS_FILE = " + path + "\n");
    EXPECT_EQ(CONFIG.bad, 1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: METRICS_FILE = " + path.substr(0, 79) +
                                       ": a path longer than 78 characters\n");
    EXPECT_STREQ(CONFIG.metricsfile, "");
}

TEST_F(Config, AMessageNamesTheLineOfItsValue)
{
    // CR LF is one line end here, as an editor counts it; a lone CR is one too
    Read("# the gateway\r\nSMTP_PORT = 2525\r\n\r\nSNPP_PORT = 99999\rPAGE_LENGTH = 80\nWATCHDOG_SECONDS = x");
    EXPECT_EQ(CONFIG.bad, 2);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 4: SNPP_PORT = 99999: not a port from 1 to 65535\n"
                                   "TONEWIRE.CFG, line 6: WATCHDOG_SECONDS = x: not a number of seconds from 1 to 86400\n");
    EXPECT_EQ(CONFIG.smtpport, 2525);
    EXPECT_EQ(CONFIG.pagelength, 80);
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

TEST_F(ConfigFiles, SettingsThatAreThereButCannotBeReadStopTheStart)
{
    // a directory by the file's name, in the directory the environment names
    std::filesystem::create_directories(dir / "etc" / "TONEWIRE.CFG");
    Write(dir / "TONEWIRE.CFG", "HOSTNAME = fromcwd\n");
    setenv("TONEWIRE.CFG", (dir / "etc").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), -1);
    EXPECT_EQ(CONFIG.bad, 1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Cannot read the settings file " + (dir / "etc" / "TONEWIRE.CFG").string() +
                                       ": Is a directory\n");
    EXPECT_STREQ(CONFIG.hostname, "") << "no other file is taken in its place";
}

TEST_F(ConfigFiles, IncludesOfWhatIsNotARegularFile)
{
    // a FIFO and a device would hold the start for ever; they are refused at once, ? or not
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    Read("INCLUDE = fifo\nINCLUDE = ?/dev/zero\nINCLUDE = sub\nMSS = 9\n");
    EXPECT_EQ(CONFIG.bad, 3);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: INCLUDE = fifo: not a regular file\n"
                                   "TONEWIRE.CFG, line 2: INCLUDE = /dev/zero: not a regular file\n"
                                   "TONEWIRE.CFG, line 3: INCLUDE = sub: Is a directory\n");
    EXPECT_EQ(CONFIG.mss, 9);
}

TEST_F(ConfigFiles, AMessageFromAnIncludedFileNamesThatFile)
{
    Write(dir / "extra.cfg", "\nSMTP_PORT = x\n");
    Read("INCLUDE = extra.cfg\nSNPP_PORT = y\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "extra.cfg, line 2: SMTP_PORT = x: not a port from 1 to 65535\n"
                                   "TONEWIRE.CFG, line 2: SNPP_PORT = y: not a port from 1 to 65535\n");
}

TEST_F(ConfigFiles, TheFileReadIsKnownByItsWholePath)
{
    Write(dir / "TONEWIRE.CFG", "HOSTNAME = here\n");
    EXPECT_EQ(TCP_CONFIG(nullptr), 0);
    EXPECT_EQ(std::string(CONFIG.cfgpath), std::filesystem::canonical(dir / "TONEWIRE.CFG").string());
}

TEST_F(ConfigFiles, NotFoundAnywhere)
{
    setenv("TONEWIRE.CFG", (dir / "empty").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), -1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG not found\n");
    EXPECT_EQ(CONFIG.smtpport, 25);
}

} // namespace
