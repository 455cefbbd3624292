// The settings of a WCTP carrier: SERIAL_PORT = wctp:URL and the WCTP_ keys, their defaults,
// the values they take, and the values they refuse (the security code never shown).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/config.h"
#include "tests/fakes/fake_console.h"
#include "wctp/wctplink.h"

namespace {

class CarrierConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIG_WCTPLOAD = WCTPLOAD;         // as the gateway sets them before it reads the file
        CONFIG_WCTPURLCHECK = WCTPURLCHECK;
        CONFIGINIT("TONEWIRE.CFG");
        FAKE_CONSOLE_TAKE();
    }

    void TearDown() override
    {
        CONFIG_WCTPLOAD = nullptr;
        CONFIG_WCTPURLCHECK = nullptr;
    }

    void Read(const std::string &text)
    {
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        ASSERT_NE(in, nullptr);
        CONFIG_READ(in, 0);
        fclose(in);
    }
};

TEST_F(CarrierConfig, DefaultsAndValues)
{
    EXPECT_FALSE(CONFIG.lines[0].serialwctp);
    EXPECT_EQ(CONFIG.lines[0].wctpform, WCTP_SUBMITREQUEST);
    EXPECT_EQ(CONFIG.lines[0].wctpmaxlength, 0);
    EXPECT_EQ(CONFIG.lines[0].wctptimeout, 30);
    EXPECT_STREQ(CONFIG.lines[0].wctpcafile, "");

    Read("SERIAL_PORT = wctp:https://wctp.carrier.example:8443/wctp/submit\nWCTP_SENDER_ID = tonewire-7\n"
         "WCTP_SECURITY_CODE = \"s3cr3t #9\"\nWCTP_FORM = wctp-SubmitClientMessage\n"
         "WCTP_CA_FILE = /etc/tonewire/carrier-ca.pem\nWCTP_MAX_LENGTH = 160\nWCTP_TIMEOUT_SECONDS = 12\n");
    EXPECT_EQ(CONFIG.bad, 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    EXPECT_TRUE(CONFIG.lines[0].serialwctp);
    EXPECT_FALSE(CONFIG.lines[0].serialtcp);
    EXPECT_STREQ(CONFIG.lines[0].serialport, "wctp:https://wctp.carrier.example:8443/wctp/submit");
    EXPECT_STREQ(CONFIG.lines[0].wctpurl, "https://wctp.carrier.example:8443/wctp/submit");
    EXPECT_STREQ(CONFIG.lines[0].wctpsenderid, "tonewire-7");
    EXPECT_STREQ(CONFIG.lines[0].wctpsecurity, "s3cr3t #9");
    EXPECT_EQ(CONFIG.lines[0].wctpform, WCTP_CLIENTMESSAGE);
    EXPECT_STREQ(CONFIG.lines[0].wctpcafile, "/etc/tonewire/carrier-ca.pem");
    EXPECT_EQ(CONFIG.lines[0].wctpmaxlength, 160);
    EXPECT_EQ(CONFIG.lines[0].wctptimeout, 12);

    Read("WCTP_FORM = submitrequest\nWCTP_MAX_LENGTH = 0\nSERIAL_PORT = wctp:http://10.0.0.5/wctp\n");
    EXPECT_EQ(CONFIG.lines[0].wctpform, WCTP_SUBMITREQUEST);
    EXPECT_EQ(CONFIG.lines[0].wctpmaxlength, 0);
    EXPECT_STREQ(CONFIG.lines[0].wctpurl, "http://10.0.0.5/wctp");
    // a device after a carrier: the carrier is forgotten
    Read("SERIAL_PORT = /dev/ttyUSB0\n");
    EXPECT_FALSE(CONFIG.lines[0].serialwctp);
    EXPECT_STREQ(CONFIG.lines[0].wctpurl, "");
}

TEST_F(CarrierConfig, ValuesThatCannotBeUsed)
{
    struct row {
        std::string text;
        std::string message;   // after "TONEWIRE.CFG, line 1: "
    } rows[] = {
        {"SERIAL_PORT = wctp:ftp://carrier.example/wctp", "SERIAL_PORT = wctp:ftp://carrier.example/wctp: not a URL of http or https"},
        {"SERIAL_PORT = wctp:carrier", "SERIAL_PORT = wctp:carrier: not a URL (http://HOST[:PORT]/PATH or https://...)"},
        {"SERIAL_PORT = wctp:https://gw:pw@carrier.example/wctp",
         "SERIAL_PORT = wctp:https://gw:pw@carrier.example/wctp: not a URL without a user name or password "
         "(WCTP_SENDER_ID and WCTP_SECURITY_CODE carry them)"},
        {"SERIAL_PORT = wctp:", "SERIAL_PORT = wctp:: not a URL of 1 to 255 characters"},
        {"SERIAL_PORT = wctp:https://" + std::string(250, 'h') + "/w",
         "SERIAL_PORT = wctp:https://" + std::string(63, 'h') + "...: not a URL of 1 to 255 characters"},
        {"WCTP_FORM = SubmitPage", "WCTP_FORM = SubmitPage: not SubmitRequest or SubmitClientMessage"},
        {"WCTP_MAX_LENGTH = 5", "WCTP_MAX_LENGTH = 5: not 0 (no limit) or a length from 10 to 1024"},
        {"WCTP_MAX_LENGTH = 1025", "WCTP_MAX_LENGTH = 1025: not 0 (no limit) or a length from 10 to 1024"},
        {"WCTP_TIMEOUT_SECONDS = 0", "WCTP_TIMEOUT_SECONDS = 0: not a number of seconds from 1 to 600"},
        {"WCTP_SENDER_ID = " + std::string(129, 's'),
         "WCTP_SENDER_ID = " + std::string(76, 's') + "...: not a sender id of 1 to 128 printable characters"},
        {"WCTP_SECURITY_CODE = " + std::string(129, 'c'),
         "WCTP_SECURITY_CODE = (not shown): not a security code of 1 to 128 printable characters"},
        {"WCTP_SECURITY_CODE = \"tab\there\"",
         "WCTP_SECURITY_CODE = (not shown): not a security code of 1 to 128 printable characters"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text.substr(0, 40));
        CONFIGINIT("TONEWIRE.CFG");
        Read(r.text + "\n");
        EXPECT_EQ(CONFIG.bad, 1);
        EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: " + r.message + "\n");
        EXPECT_FALSE(CONFIG.lines[0].serialwctp);
        EXPECT_STREQ(CONFIG.lines[0].serialport, "/dev/ttyS0");
        EXPECT_STREQ(CONFIG.lines[0].wctpsecurity, "");
        EXPECT_EQ(CONFIG.lines[0].wctpform, WCTP_SUBMITREQUEST);
    }
}

// A program without the carrier's link (the hooks unset) refuses a carrier, and says why
TEST_F(CarrierConfig, NoLinkNoCarrier)
{
    CONFIG_WCTPLOAD = nullptr;
    CONFIG_WCTPURLCHECK = nullptr;
    Read("SERIAL_PORT = wctp:https://carrier.example/wctp\n");
    EXPECT_EQ(CONFIG.bad, 1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "TONEWIRE.CFG, line 1: SERIAL_PORT = wctp:https://carrier.example/wctp: "
                                   "not usable: this program has no link to a WCTP carrier\n");
    EXPECT_FALSE(CONFIG.lines[0].serialwctp);
    EXPECT_STREQ(CONFIG.lines[0].wctpurl, "");
}

} // namespace
