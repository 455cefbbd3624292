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
    EXPECT_EQ(CONFIG.myip, 0u);
    EXPECT_FALSE(CONFIG.bootp);
    EXPECT_STREQ(CONFIG.accesscode, "");
    EXPECT_EQ(CONFIG.smtpport, 25);
    EXPECT_EQ(CONFIG.snppport, 444);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "/dev/ttyS0");
}

// The guards of the doors: a certificate, its port of implicit TLS, the networks that may
// page without a login (an allow-list may be longer than other values) and the accounts
TEST_F(Config, DoorKeys)
{
    std::string nets;
    for (int i = 0; i < 32; i++)
        nets += (i ? ", " : "") + std::string("2001:db8:") + std::to_string(1000 + i) + "::/48";
    ASSERT_GT(nets.size(), size_t(CFG_TEXT));
    Read("TLS_CERT = /etc/tonewire/fullchain.pem\nTLS_KEY = /etc/tonewire/privkey.pem\nSMTPS_PORT = 465\n"
         "SMTP_ALLOW = 127.0.0.0/8, 10.20.0.0/16,192.168.1.7\nSNPP_ALLOW = \"" + nets + "\"\n"
         "ACCOUNTS_FILE = /etc/tonewire/accounts\nAUTH_CLEAR_ON_LOOPBACK = yes\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_STREQ(CONFIG.tlscert, "/etc/tonewire/fullchain.pem");
    EXPECT_STREQ(CONFIG.tlskey, "/etc/tonewire/privkey.pem");
    EXPECT_EQ(CONFIG.smtpsport, 465);
    EXPECT_EQ(CONFIG.smtpallow.count, 3);
    EXPECT_TRUE(ALLOW_MATCH(CONFIG.smtpallow, ALLOW_V4ADDR(IP(10, 20, 3, 4))));
    EXPECT_FALSE(ALLOW_MATCH(CONFIG.smtpallow, ALLOW_V4ADDR(IP(192, 168, 1, 8))));
    EXPECT_EQ(CONFIG.snppallow.count, 32);
    EXPECT_STREQ(CONFIG.accountsfile, "/etc/tonewire/accounts");
    EXPECT_TRUE(CONFIG.authclearlocal);

    CONFIGINIT("TONEWIRE.CFG");            // off by default: no TLS, nobody refused, no accounts
    EXPECT_EQ(CONFIG.tlscert[0], '\0');
    EXPECT_EQ(CONFIG.smtpsport, 0);
    EXPECT_EQ(CONFIG.smtpallow.count + CONFIG.snppallow.count, 0);
    EXPECT_EQ(CONFIG.accountsfile[0], '\0');
    EXPECT_FALSE(CONFIG.authclearlocal);
}

TEST_F(Config, LineRules)
{
    struct row {
        const char *label;
        const char *text;
        const char *serialport;
    } rows[] = {
        {"plain", "SERIAL_PORT=/dev/gw\n", "/dev/gw"},
        {"blanks around =", "SERIAL_PORT  =  /dev/gw\n", "/dev/gw"},
        {"tabs", "\tSERIAL_PORT\t=\t/dev/gw\n", "/dev/gw"},
        {"key and value quoted", "\"SERIAL_PORT\" = \"/dev/gw\"\n", "/dev/gw"},
        {"key in any case", "Serial_Port = /dev/gw\n", "/dev/gw"},
        {"unquoted blanks dropped", "SERIAL_PORT = /dev/my line\n", "/dev/myline"},
        {"quoted blanks kept", "SERIAL_PORT = \"/dev/my line\"\n", "/dev/my line"},
        {"quoted # ; and = are text", "SERIAL_PORT = \"a#b;c=d\"\n", "a#b;c=d"},
        {"second = dropped", "SERIAL_PORT == /dev/gw=1\n", "/dev/gw1"},
        {"comment with #", "SERIAL_PORT = /dev/gw # the line\n", "/dev/gw"},
        {"comment with ;", "SERIAL_PORT = /dev/gw;x\n", "/dev/gw"},
        {"CR ends a line", "SERIAL_PORT = /dev/gw\r", "/dev/gw"},
        {"CR LF ends a line", "SERIAL_PORT = /dev/gw\r\nMSS = 7\r\n", "/dev/gw"},
        {"quoting ends with the line", "SERIAL_PORT = \"a b\nMSS = 7\n", "a b"},
        {"later value wins", "SERIAL_PORT = one\nSERIAL_PORT = two\n", "two"},
        {"no key: ignored", "= /dev/gw\n", "/dev/ttyS0"},
        {"last line without a line end: read", "SERIAL_PORT = /dev/gw", "/dev/gw"},
        {"commented out", "# SERIAL_PORT = /dev/gw\n", "/dev/ttyS0"},
    };
    for (const row &r : rows) {
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text);
        EXPECT_STREQ(CONFIG.lines[0].serialport, r.serialport) << r.label;
        EXPECT_EQ(CONFIG.bad, 0) << r.label;
    }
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
        {"a remark after the address", "MY_IP = 10.1.2.3 # the office\n", IP(10, 1, 2, 3), false},
        {"bootp", "MY_IP = bootp\n", 0, true},
        {"Bootp", "MY_IP = Bootp\n", 0, true},
        {"BOOTP", "MY_IP = BOOTP\n", 0, true},
        {"every address", "MY_IP = 0.0.0.0\n", 0, false},
        {"a name that begins with b is a name", "MY_IP = backend.example.net\n", IP(10, 0, 0, 1), false},
        {"B alone is a name", "MY_IP = B\n", IP(10, 0, 0, 1), false},
        {"BOOTPX is a name", "MY_IP = BOOTPX\n", IP(10, 0, 0, 1), false},
        {"a host name is looked up", "MY_IP = gateway.example\n", IP(10, 0, 0, 1), false},
        {"octet above 255 is a host name", "MY_IP = 1.2.3.256\n", IP(10, 0, 0, 1), false},
        {"three parts is a host name", "MY_IP = 1.2.3\n", IP(10, 0, 0, 1), false},
    };
    for (const row &r : rows) {
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text);
        EXPECT_EQ(CONFIG.myip, r.myip) << r.label;
        EXPECT_EQ(CONFIG.bootp, r.bootp) << r.label;
        EXPECT_EQ(CONFIG.bad, 0) << r.label;
    }
}

int LOOKUPS = 0;
uint32_t COUNTLOOKUP(const char *)
{
    LOOKUPS++;
    return 0x0a000001;
}

TEST_F(Config, NetworkKeysAreReadAndLeftAlone)
{
    // what Linux configures itself: read by the rules, no effect, no message, no lookup,
    // whatever the value
    CONFIG_RESOLVE = COUNTLOOKUP;
    LOOKUPS = 0;
    Read("NETMASK = 255.255.255.0\nGATEWAY = router.example,192.168.7.0,255.255.255.0\n"
         "NAMESERVER = ns.example\nCOOKIE = 10.9.0.1\nDOMAINSLIST = example.org\n"
         "HOSTNAME = \"my host\"\nSOCKDELAY = ten\nMSS = 65536\nBOOTP = bootp.example\nBOOTPTO = 5\n"
         "DOMAINTO = -1\nINACTIVE = 600\nMULTIHOMES = 2\nhostname =\nMSS\n"
         "HOSTNAME = " + std::string(5000, 'h') + "\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_EQ(CONFIG.unknown, 0);
    EXPECT_EQ(LOOKUPS, 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    EXPECT_EQ(CONFIG.myip, 0u);
}

TEST_F(Config, GatewaySettingsAndTheirDefaults)
{
    EXPECT_EQ(CONFIG.lines[0].watchdogsecs, 800u);
    EXPECT_EQ(CONFIG.lines[0].serialspeed, 9600u);
    EXPECT_EQ(CONFIG.lines[0].serialbits, 7);
    EXPECT_EQ(CONFIG.lines[0].serialparity, PAR_EVEN);
    EXPECT_EQ(CONFIG.pagelength, 46);
    EXPECT_STREQ(CONFIG.lines[0].modeminit, "ATZ");
    EXPECT_STREQ(CONFIG.lines[0].modemdial, "");
    EXPECT_EQ(CONFIG.lines[0].modemtimeout, 60);
    EXPECT_EQ(CONFIG.perpeer, 0);
    EXPECT_FALSE(CONFIG.logpagetext);
    EXPECT_FALSE(CONFIG.logstamps);
    EXPECT_STREQ(CONFIG.metricsfile, "");
    EXPECT_STREQ(CONFIG.lines[0].tappassword, "");
    EXPECT_FALSE(CONFIG.lines[0].serialtcp);
    EXPECT_FALSE(CONFIG.lines[0].serialgiven);
    EXPECT_EQ(CONFIG.lines[0].tapretries, 3);
    EXPECT_EQ(CONFIG.lines[0].tapanswersecs, 10);

    Read("WATCHDOG_SECONDS = 30\nSERIAL_SPEED = 19200\nSERIAL_FORMAT = 8n1\nPAGE_LENGTH = 240\n"
         "MODEM_DIAL = 9,5551234\nMODEM_INIT = \"AT&F E0\"\nMODEM_TIMEOUT = 90\n"
         "SESSIONS_PER_ADDRESS = 2\nLOG_PAGE_TEXT = yes\nLOG_TIMESTAMPS = On\n"
         "METRICS_FILE = /var/lib/node/tonewire.prom\nTAP_PASSWORD = Pw1234\n"
         "SERIAL_PORT = tcp:encoder.example:10001\nSMTP_PORT = 2525\nSNPP_PORT = 4444\n"
         "SNPP_ACCESS_CODE = aBc\nTAP_RETRIES = 0\nTAP_ANSWER_SECONDS = 45\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_TRUE(CONFIG.lines[0].serialgiven);
    EXPECT_EQ(CONFIG.lines[0].tapretries, 0);
    EXPECT_EQ(CONFIG.lines[0].tapanswersecs, 45);
    EXPECT_EQ(CONFIG.lines[0].watchdogsecs, 30u);
    EXPECT_EQ(CONFIG.lines[0].serialspeed, 19200u);
    EXPECT_EQ(CONFIG.lines[0].serialbits, 8);
    EXPECT_EQ(CONFIG.lines[0].serialparity, PAR_NONE);
    EXPECT_EQ(CONFIG.pagelength, 240);
    EXPECT_STREQ(CONFIG.lines[0].modemdial, "9,5551234");
    EXPECT_STREQ(CONFIG.lines[0].modeminit, "AT&F E0");
    EXPECT_EQ(CONFIG.lines[0].modemtimeout, 90);
    EXPECT_EQ(CONFIG.perpeer, 2);
    EXPECT_TRUE(CONFIG.logpagetext);
    EXPECT_TRUE(CONFIG.logstamps);
    EXPECT_STREQ(CONFIG.metricsfile, "/var/lib/node/tonewire.prom");
    EXPECT_STREQ(CONFIG.lines[0].tappassword, "Pw1234");
    EXPECT_TRUE(CONFIG.lines[0].serialtcp);
    EXPECT_STREQ(CONFIG.lines[0].serialhost, "encoder.example");
    EXPECT_EQ(CONFIG.lines[0].serialtcpport, 10001);
    EXPECT_EQ(CONFIG.smtpport, 2525);
    EXPECT_EQ(CONFIG.snppport, 4444);
    EXPECT_STREQ(CONFIG.accesscode, "aBc");     // the value keeps its case
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");

    Read("SERIAL_PORT = /dev/ttyUSB0\nSERIAL_FORMAT = 7o1\n");
    EXPECT_FALSE(CONFIG.lines[0].serialtcp);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "/dev/ttyUSB0");
    EXPECT_EQ(CONFIG.lines[0].serialparity, PAR_ODD);
}

TEST_F(Config, ValuesAsLongAsTheirLimitsAreTakenWhole)
{
    // a name under /dev/serial/by-id/ of 87 characters, and paths as long as Linux allows
    const std::string byid = "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0-12345";
    ASSERT_EQ(byid.size(), 87u);
    Read("SERIAL_PORT = " + byid + "\n");
    EXPECT_EQ(std::string(CONFIG.lines[0].serialport), byid);
    const std::string device = "/" + std::string(PATH_MAX - 2, 'd');
    const std::string metrics = "/" + std::string(PATH_MAX - 2 - TMPSUFFIX, 'm');
    const std::string code(79, 'c');
    Read("SERIAL_PORT = " + device + "\nMETRICS_FILE = " + metrics + "\nSNPP_ACCESS_CODE = \"" + code + "\"\n"
         "TAP_PASSWORD = " + std::string(20, 'p') + "\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_EQ(std::string(CONFIG.lines[0].serialport), device);
    EXPECT_EQ(std::string(CONFIG.metricsfile), metrics);
    EXPECT_EQ(std::string(CONFIG.accesscode), code);
    EXPECT_EQ(std::string(CONFIG.lines[0].tappassword), std::string(20, 'p'));
}

uint32_t LOOKUPFAILS(const char *)
{
    return 0;
}

TEST_F(Config, ValuesThatCannotBeUsedAreNamedAndCounted)
{
    const std::string longpath = "/" + std::string(PATH_MAX - 1, 'x');     // one past the limit
    const std::string shownpath = "/" + std::string(75, 'x') + "...";
    const std::string novalue = " has no value (a value that holds # or ; needs double quotes; without the line "
                                "the default holds)";
    struct row {
        std::string text;
        std::string message;   // after "TONEWIRE.CFG, line 1: "
    } rows[] = {
        {"SMTP_PORT = 70000", "SMTP_PORT = 70000: not a port from 1 to 65535"},
        {"SMTP_PORT = -1", "SMTP_PORT = -1: not a port from 1 to 65535"},
        {"SNPP_PORT = abc", "SNPP_PORT = abc: not a port from 1 to 65535"},
        {"SNPP_PORT = 0", "SNPP_PORT = 0: not a port from 1 to 65535"},
        {"SMTP_PORT = " + std::string(5000, '0') + "25",                // never cut down to 25
         "SMTP_PORT = " + std::string(76, '0') + "...: not a port from 1 to 65535"},
        {"MY_IP = 10.0.0.3x", "MY_IP = 10.0.0.3x: not an address, and no host of that name was found"},
        {"MY_IP = backend.example.net", "MY_IP = backend.example.net: not an address, and no host of that name was found"},
        {"SERIAL_SPEED = 9601", "SERIAL_SPEED = 9601: not a speed of 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"},
        {"SERIAL_FORMAT = 7E2", "SERIAL_FORMAT = 7E2: not one of 7E1, 7O1, 7N1, 8N1"},
        {"SERIAL_PORT = tcp:encoder", "SERIAL_PORT = tcp:encoder: not tcp:HOST:PORT with a port from 1 to 65535"},
        {"SERIAL_PORT = tcp::99", "SERIAL_PORT = tcp::99: not tcp:HOST:PORT with a port from 1 to 65535"},
        {"SERIAL_PORT = " + longpath, "SERIAL_PORT = " + shownpath + ": longer than 4095 characters"},
        {"METRICS_FILE = " + longpath.substr(0, PATH_MAX - TMPSUFFIX),
         "METRICS_FILE = " + shownpath + ": longer than 4091 characters"},
        {"INCLUDE = " + longpath, "INCLUDE = " + shownpath + ": longer than 4095 characters"},
        {"PAGE_LENGTH = 241", "PAGE_LENGTH = 241: not a length from 10 to 240"},
        {"PAGE_LENGTH = 9", "PAGE_LENGTH = 9: not a length from 10 to 240"},
        {"TAP_PASSWORD = 123456789012345678901", "TAP_PASSWORD = (not shown): not a password of 1 to 20 printable characters"},
        {"SNPP_ACCESS_CODE = " + std::string(80, 'c'), "SNPP_ACCESS_CODE = (not shown): longer than 79 characters"},
        {"MODEM_DIAL = 555ATH", "MODEM_DIAL = 555ATH: not a number to dial (digits, * # and the modifiers , W @ ! P T)"},
        {"MODEM_INIT = ZZ", "MODEM_INIT = ZZ: not a modem command (AT and printable characters)"},
        {"MODEM_INIT = AT" + std::string(78, 'Z'), "MODEM_INIT = AT" + std::string(74, 'Z') + "...: longer than 79 characters"},
        {"MODEM_TIMEOUT = 0", "MODEM_TIMEOUT = 0: not a number of seconds from 1 to 600"},
        {"WATCHDOG_SECONDS = 0", "WATCHDOG_SECONDS = 0: not a number of seconds from 1 to 86400"},
        {"TAP_RETRIES = 10", "TAP_RETRIES = 10: not a number of tries from 0 to 9"},
        {"TAP_RETRIES = two", "TAP_RETRIES = two: not a number of tries from 0 to 9"},
        {"TAP_ANSWER_SECONDS = 0", "TAP_ANSWER_SECONDS = 0: not a number of seconds from 1 to 60"},
        {"TAP_ANSWER_SECONDS = 61", "TAP_ANSWER_SECONDS = 61: not a number of seconds from 1 to 60"},
        {"SESSIONS_PER_ADDRESS = 16", "SESSIONS_PER_ADDRESS = 16: not a number of sessions from 0 (no cap) to 15"},
        {"LOG_PAGE_TEXT = maybe", "LOG_PAGE_TEXT = maybe: not YES or NO"},
        {"SMTPS_PORT = 65536", "SMTPS_PORT = 65536: not a port from 1 to 65535 (0: none)"},
        {"SMTP_ALLOW = 127.0.0.1,10.1.2.3/16", "SMTP_ALLOW = 127.0.0.1,10.1.2.3/16: '10.1.2.3/16': address bits "
                                               "past the prefix are set (the network is 10.1.0.0/16)"},
        {"SNPP_ALLOW = 10.0.0.0/33", "SNPP_ALLOW = 10.0.0.0/33: '10.0.0.0/33': the prefix length is not a number "
                                     "from 0 to 32"},
        {"SMTP_ALLOW = ,,", "SMTP_ALLOW = ,,: entry 1 is empty: each entry between commas names a network"},
        {"SNPP_ALLOW = ::ffff:127.0.0.0/104",
         "SNPP_ALLOW = ::ffff:127.0.0.0/104: '::ffff:127.0.0.0/104' is an IPv4-mapped IPv6 network, which never "
         "matches: an IPv4 client is matched as its IPv4 address, so write the network as 127.0.0.0/8"},
        {"SNPP_ALLOW = " + std::string(1001, '1'), "SNPP_ALLOW = " + std::string(76, '1') + "...: longer than 1000 characters"},
        {"AUTH_CLEAR_ON_LOOPBACK = perhaps", "AUTH_CLEAR_ON_LOOPBACK = perhaps: not YES or NO"},
        // a key that needs a value and has none (a # unquoted starts a comment)
        {"SMTP_PORT =", "SMTP_PORT" + novalue},
        {"SMTP_PORT", "SMTP_PORT" + novalue},
        {"SNPP_ACCESS_CODE = #k7-north", "SNPP_ACCESS_CODE" + novalue},
        {"SNPP_ACCESS_CODE = \"\"", "SNPP_ACCESS_CODE" + novalue},
        {"serial_port = ", "SERIAL_PORT" + novalue},
        {"MY_IP =", "MY_IP" + novalue},
        {"INCLUDE =", "INCLUDE" + novalue},
        {"LOG_PAGE_TEXT = ;", "LOG_PAGE_TEXT" + novalue},
    };
    CONFIG_RESOLVE = LOOKUPFAILS;
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text + "\n");
        EXPECT_EQ(CONFIG.bad, 1);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: " + r.message + "\n");
        EXPECT_EQ(CONFIG.smtpport, 25) << "the default stays";
        EXPECT_EQ(CONFIG.pagelength, 46);
        EXPECT_STREQ(CONFIG.lines[0].tappassword, "");
        EXPECT_STREQ(CONFIG.accesscode, "");
        EXPECT_STREQ(CONFIG.lines[0].serialport, "/dev/ttyS0");
        EXPECT_STREQ(CONFIG.metricsfile, "");
    }
}

TEST_F(Config, KeysTheGatewayDoesNotKnowAreNamedAsWarnings)
{
    struct row {
        std::string text;
        std::string warning;   // after "Warning: TONEWIRE.CFG, line 1: "
    } rows[] = {
        {"SNPP_ACESS_CODE = k7-north", "SNPP_ACESS_CODE"},                 // never its value
        {"SMTP_PORT 2525", "SMTP_PORT2525"},                              // no =: one word
        {"Smpt_Port = 25", "SMPT_PORT"},
        {std::string(100, 'K') + " = 1", std::string(79, 'K') + "..."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text + "\n");
        EXPECT_EQ(CONFIG.bad, 0) << "a warning: the gateway starts";
        EXPECT_EQ(CONFIG.unknown, 1);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Warning: TONEWIRE.CFG, line 1: " + r.warning +
                                           " is not a key of the gateway; the line is ignored\n");
        EXPECT_STREQ(CONFIG.accesscode, "");
        EXPECT_EQ(CONFIG.smtpport, 25);
    }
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

TEST_F(Config, EthipOfAnotherMachineChangesNothing)
{
    Read("ETHIP = zz,1.2.3.4\nETHIP = 02:00:00:00:00:01,1.2.3.4\n");
    EXPECT_EQ(CONFIG.myip, 0u);                 // an ETHIP that is not ours changes nothing
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

TEST_F(Config, PrintShowsItsValue)
{
    Read("PRINT = \"Paging gateway, site 4\"\nPRINT =\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Paging gateway, site 4\n\n\n");
    EXPECT_EQ(CONFIG.bad, 0);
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
    Write(dir / "extra.cfg", "SERIAL_PORT = inner\nPAGE_LENGTH = 90\n");
    Read("SERIAL_PORT = before\nINCLUDE = extra.cfg\nPAGE_LENGTH = 100\n");
    EXPECT_STREQ(CONFIG.lines[0].serialport, "inner");
    EXPECT_EQ(CONFIG.pagelength, 100);
}

TEST_F(ConfigFiles, MissingIncludes)
{
    Read("INCLUDE = ?extra.cfg\nSERIAL_PORT = on\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    EXPECT_STREQ(CONFIG.lines[0].serialport, "on");
    Read("INCLUDE = nothere.cfg\nPAGE_LENGTH = 70\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "\nUnable to open 'nothere.cfg'\n");
    EXPECT_EQ(CONFIG.pagelength, 70);
}

TEST_F(ConfigFiles, IncludeCycleEndsWithAMessage)
{
    Write(dir / "a.cfg", "INCLUDE = b.cfg\nPAGE_LENGTH = 11\n");
    Write(dir / "b.cfg", "INCLUDE = a.cfg\n");
    Read("INCLUDE = a.cfg\nSERIAL_PORT = after\n");
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("nested too deep"), std::string::npos);
    EXPECT_EQ(CONFIG.pagelength, 11);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "after");
}

TEST_F(ConfigFiles, SearchEnvironmentThenCurrentDirectory)
{
    std::filesystem::create_directory(dir / "etc");
    Write(dir / "etc" / "TONEWIRE.CFG", "SERIAL_PORT = fromenv\n");
    Write(dir / "TONEWIRE.CFG", "SERIAL_PORT = fromcwd\n");
    setenv("TONEWIRE.CFG", (dir / "etc").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), 0);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "fromenv");

    setenv("TONEWIRE.CFG", (dir / "empty").c_str(), 1);   // not there: the current directory
    EXPECT_EQ(TCP_CONFIG(nullptr), 0);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "fromcwd");
}

TEST_F(ConfigFiles, SettingsThatAreThereButCannotBeReadStopTheStart)
{
    // a directory by the file's name, in the directory the environment names
    std::filesystem::create_directories(dir / "etc" / "TONEWIRE.CFG");
    Write(dir / "TONEWIRE.CFG", "SERIAL_PORT = fromcwd\n");
    setenv("TONEWIRE.CFG", (dir / "etc").c_str(), 1);
    EXPECT_EQ(TCP_CONFIG(nullptr), -1);
    EXPECT_EQ(CONFIG.bad, 1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Cannot read the settings file " + (dir / "etc" / "TONEWIRE.CFG").string() +
                                       ": Is a directory\n");
    EXPECT_STREQ(CONFIG.lines[0].serialport, "/dev/ttyS0") << "no other file is taken in its place";
}

TEST_F(ConfigFiles, IncludesOfWhatIsNotARegularFile)
{
    // a FIFO and a device would hold the start for ever; they are refused at once, ? or not
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "sub");
    Read("INCLUDE = fifo\nINCLUDE = ?/dev/zero\nINCLUDE = sub\nPAGE_LENGTH = 90\n");
    EXPECT_EQ(CONFIG.bad, 3);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: INCLUDE = fifo: not a regular file\n"
                                   "TONEWIRE.CFG, line 2: INCLUDE = /dev/zero: not a regular file\n"
                                   "TONEWIRE.CFG, line 3: INCLUDE = sub: Is a directory\n");
    EXPECT_EQ(CONFIG.pagelength, 90);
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
    Write(dir / "TONEWIRE.CFG", "SERIAL_PORT = here\n");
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
