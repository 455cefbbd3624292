// The delivery task with a WCTP carrier for its link, on a scripted link: each of the
// carrier's answers to the verdict of the transaction and what the journal says of it, no
// logon or logoff and nothing on the serial port, the line state following the carrier's
// answers, the carrier's own length limit, and the start-up's checks of the settings.
#include <string>

#include "tap/carrier.h"
#include "tests/unit/tap/fake_wctplink.h"
#include "tests/unit/tap/tap_fixture.h"

namespace {

constexpr const char *SECRETCODE = "Sekr1tCode";

class Carrier : public TapTest {
protected:
    void SetUp() override
    {
        TapTest::SetUp();
        FAKE_WCTP_RESET();
        CONFIG.lines[0].serialwctp = true;
        COPYTEXT(CONFIG.lines[0].wctpurl, "https://carrier.example/wctp");
        COPYTEXT(CONFIG.lines[0].wctpsenderid, "gw1");
        COPYTEXT(CONFIG.lines[0].wctpsecurity, SECRETCODE);
    }

    void OPEN()
    {
        char why[256] = "";
        ASSERT_TRUE(CARRIEROPEN(why, sizeof why)) << why;
        (void)FAKE_CONSOLE_TAKE();
    }

    std::vector<std::string> PAGED()
    {
        std::vector<std::string> ids;
        for (const fakepage &p : FAKE_WCTP_PAGES())
            ids.push_back(p.recipient);
        return ids;
    }

    static std::vector<int64_t> COUNTERS()
    {
        return {GOODSMTP, BADSMTP, SMTPADMR};
    }
};

struct carriercase {
    const char *label;
    std::vector<wctpresult> answers;    // the carrier's answer to each page in turn
    std::vector<std::string> paged;
    uint8_t status;
    const char *msg;
    std::vector<int64_t> counters;      // GOOD, BAD, ADMR of the SMTP sessions
    std::vector<uint8_t> rcpts;
    std::vector<std::string> journal;   // lines the journal holds, in order
};

TEST_F(Carrier, EachAnswerToItsVerdict)
{
    const std::string sentblind = "Carrier: the page to 222 went out and no usable answer came; the carrier "
                                  "may have it, and its sender's retry may page it twice";
    const carriercase cases[] = {
        {"all accepted", {}, {"111", "222", "333"}, ALLGOOD, "", {3, 0, 0}, {1, 1, 1}, {}},
        {"second refused for good, with the carrier's words",
         {WCTPOK(), WCTPFAIL(403, "Invalid recipientID"), WCTPOK()}, {"111", "222", "333"}, REFUSED,
         "222 (carrier: 403 Invalid recipientID)", {2, 0, 1}, {1, 4, 1},
         {"Carrier refused the page to 222: 403 Invalid recipientID"}},
        {"every page refused: the first refusal's words",
         {WCTPFAIL(403, "Invalid recipientID"), WCTPFAIL(410, "Too long"), WCTPFAIL(302, "DTD")},
         {"111", "222", "333"}, REFUSED, "111 222 333 (carrier: 403 Invalid recipientID)", {0, 0, 3}, {4, 4, 4},
         {"Carrier refused the page to 111: 403", "Carrier refused the page to 222: 410",
          "Carrier refused the page to 333: 302"}},
        {"our sender id is wrong: the setting named", std::vector<wctpresult>(3, WCTPFAIL(401, "Invalid senderID")), {"111", "222", "333"},
         REFUSED, "111 222 333 (carrier: 401 Invalid senderID)", {0, 0, 3}, {4, 4, 4},
         {"Carrier refused the page to 111: 401 Invalid senderID", "WCTP_SENDER_ID"}},
        {"our security code is wrong: the setting named, never its value",
         std::vector<wctpresult>(3, WCTPFAIL(402, "Invalid securityCode")),
         {"111", "222", "333"}, REFUSED, "111 222 333 (carrier: 402 Invalid securityCode)", {0, 0, 3}, {4, 4, 4},
         {"Carrier refused the page to 111: 402 Invalid securityCode", "WCTP_SECURITY_CODE;"}},
        {"the carrier's own trouble (5xx): try again, the rest not sent",
         {WCTPOK(), WCTPFAIL(500, "Internal error")}, {"111", "222"}, FAILED, RETRY, {1, 1, 0}, {1, 2, 0},
         {"Carrier did not take the page to 222, to be tried again: 500 Internal error"}},
        {"an HTTP error: try again", {WCTPOK(), WCTPHTTP(503)}, {"111", "222"}, FAILED, RETRY, {1, 1, 0}, {1, 2, 0},
         {"Carrier did not take the page to 222, to be tried again: HTTP 503"}},
        {"sent, and the connection closed without an answer: the journal warns",
         {WCTPOK(), WCTPNOANSWER(true, "connection closed without an answer")}, {"111", "222"}, FAILED, RETRY,
         {1, 1, 0}, {1, 2, 0},
         {"Carrier did not take the page to 222, to be tried again: connection closed without an answer",
          sentblind}},
        {"no connection: a line problem", {WCTPOK(), WCTPNOANSWER(false, "Could not connect to server")},
         {"111", "222"}, FAILED, LINEPROBLEM, {1, 1, 0}, {1, 2, 0},
         {"Carrier did not take the page to 222, to be tried again: Could not connect to server"}},
        {"the task woken with the request out: shutting down, the journal warns",
         {WCTPOK(), WCTPSTOPPED(true)}, {"111", "222"}, FAILED, SHUTTINGDOWN, {1, 1, 0}, {1, 2, 0},
         {"to be tried again: stopped before the carrier answered", sentblind}},
        {"first refused, second failing: only the failure", {WCTPFAIL(403, "Invalid recipientID"), WCTPHTTP(502)},
         {"111", "222"}, FAILED, RETRY, {0, 1, 1}, {4, 2, 0}, {"Carrier refused the page to 111"}},
    };
    for (const carriercase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        OPEN();
        FAKE_WCTP_SCRIPT(c.answers);
        POST(3, {"111", "222", "333"}, "hello");
        RUNTASK3();
        EXPECT_EQ(PAGED(), c.paged);
        EXPECT_EQ(REPLYSTATUS(IXOREPLY[3]), c.status);
        EXPECT_STREQ(IXOREPLY[3].msg, c.msg);
        EXPECT_EQ(std::vector<uint8_t>(IXOREPLY[3].pagestat, IXOREPLY[3].pagestat + 3), c.rcpts);
        EXPECT_EQ(COUNTERS(), c.counters);
        const std::string journal = FAKE_CONSOLE_TAKE();
        size_t at = 0;
        for (const std::string &line : c.journal) {
            at = journal.find(line, at);
            ASSERT_NE(at, std::string::npos) << "no \"" << line << "\" in order in:\n" << journal;
        }
        EXPECT_EQ(journal.find(SECRETCODE), std::string::npos);
        if (c.journal.empty()) {
            EXPECT_EQ(journal, "");
        }
        // no logon, no logoff, nothing on the port and no line raised or dropped
        EXPECT_EQ(FAKE_LOGONS(), 0);
        EXPECT_EQ(FAKE_LOG().find_first_not_of("{FR}"), std::string::npos) << FAKE_LOG();
        TearDown();
    }
}

TEST_F(Carrier, ARefusalsWordsStayWithItsTransaction)
{
    OPEN();
    FAKE_WCTP_SCRIPT({WCTPFAIL(403, "Invalid recipientID"), WCTPHTTP(503), WCTPFAIL(404, "Invalid messageID")});
    POST(1, {"111", "222"}, "first");
    POST(8, {"333"}, "second");
    RUNTASK3();
    EXPECT_STREQ(IXOREPLY[1].msg, RETRY);
    EXPECT_STREQ(IXOREPLY[8].msg, "333 (carrier: 404 Invalid messageID)");
    EXPECT_EQ(SNPPADMR, 1);
}

TEST_F(Carrier, TheLineIsUpWhileTheCarrierAnswers)
{
    OPEN();
    FAKE_WCTP_SCRIPT({WCTPNOANSWER(true, "no answer within 30000 ms"), WCTPHTTP(503), WCTPNOANSWER(false, "refused"),
                      WCTPOK()});
    for (int k : {1, 2, 3, 4})
        POST(k, {"111"}, "page");
    RUNTASK3();
    std::vector<bool> up;
    for (const fakepage &p : FAKE_WCTP_PAGES())
        up.push_back(p.lineup);
    up.push_back(LINES[0].up);
    // up before the first; silent: down; an HTTP error is an answer: up; no connection: down;
    // an accepted page: up
    EXPECT_EQ(up, (std::vector<bool>{true, false, true, false, true}));
    EXPECT_EQ(FAKE_WCTP_OPENS(), 1) << "one link for every batch";
}

TEST_F(Carrier, TheCarrierFeedsTheLinkMetrics)
{
    struct metriccase {
        const char *label;
        std::vector<wctpresult> answers;
        std::vector<int64_t> unsent;        // no answer, line problem, failed logon (SMTP)
        bool answering, accepted;
    } cases[] = {
        {"all accepted", {}, {0, 0, 0}, true, true},
        {"refused: the carrier's verdict, no fault of the link", {WCTPFAIL(403, "x"), WCTPFAIL(403, "x"),
                                                                  WCTPFAIL(403, "x")}, {0, 0, 0}, true, false},
        {"sent, no answer: it and the one after it", {WCTPOK(), WCTPNOANSWER(true, "timed out")}, {2, 0, 0}, false, true},
        {"the carrier's own trouble counts as no usable answer", {WCTPFAIL(503, "busy")}, {3, 0, 0}, true, false},
        {"no connection: a line problem", {WCTPNOANSWER(false, "refused")}, {0, 3, 0}, false, false},
    };
    for (const metriccase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        OPEN();
        FAKE_WCTP_SCRIPT(c.answers);
        POST(3, {"111", "222", "333"}, "hello");
        RUNTASK3();
        EXPECT_EQ((std::vector<int64_t>{UNSENTSMTP[0], UNSENTSMTP[1], UNSENTSMTP[2]}), c.unsent);
        EXPECT_EQ(LINES[0].answering, c.answering);
        EXPECT_EQ(LINES[0].lastaccepted != 0, c.accepted);
        TearDown();
    }
}

TEST_F(Carrier, TheCarriersLimitCutsTheText)
{
    struct cutcase {
        const char *label;
        uint16_t pagelength, maxlength;
        const char *text, *sent;
    } cases[] = {
        {"no limit of its own: PAGE_LENGTH", 46, 0, "0123456789012345678901234567890123456789012345678",
         "012345678901234567890123456789012345678901..."},
        {"a smaller limit: its own", 46, 12, "0123456789012345", "012345678..."},
        {"a larger limit: PAGE_LENGTH", 20, 100, "0123456789012345678901234", "0123456789012345..."},
        {"a text within both", 46, 12, "012345678901", "012345678901"},
    };
    for (const cutcase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        CONFIG.pagelength = c.pagelength;
        CONFIG.lines[0].wctpmaxlength = c.maxlength;
        OPEN();
        POST(3, {"111"}, c.text);
        RUNTASK3();
        ASSERT_EQ(FAKE_WCTP_PAGES().size(), 1u);
        EXPECT_EQ(FAKE_WCTP_PAGES()[0].text, c.sent);
        TearDown();
    }
}

TEST_F(Carrier, TheLinkTakesTheSettingsAndTheSecurityCodeLeavesThem)
{
    COPYTEXT(CONFIG.lines[0].wctpcafile, "/etc/tonewire/carrier-ca.pem");
    CONFIG.lines[0].wctpform = WCTP_CLIENTMESSAGE;
    CONFIG.lines[0].wctptimeout = 20;
    OPEN();
    const wctpsettings &s = FAKE_WCTP_OPENED();
    EXPECT_STREQ(s.url, "https://carrier.example/wctp");
    EXPECT_STREQ(s.senderid, "gw1");
    EXPECT_STREQ(s.securitycode, SECRETCODE);
    EXPECT_STREQ(s.cafile, "/etc/tonewire/carrier-ca.pem");
    EXPECT_EQ(s.form, WCTP_CLIENTMESSAGE);
    EXPECT_EQ(s.totalms, 20000);
    EXPECT_EQ(s.connectms, 10000);
    EXPECT_STREQ(CONFIG.lines[0].wctpsecurity, "") << "the link holds the one copy";
}

TEST_F(Carrier, SettingsTheLinkCannotUse)
{
    struct opencase {
        const char *label;
        void (*set)();
        const char *why;
    } cases[] = {
        {"no sender id", [] { CONFIG.lines[0].wctpsenderid[0] = '\0'; },
         "WCTP_SENDER_ID: the carrier needs the sender id it knows the gateway by"},
        {"a modem to dial", [] { COPYTEXT(CONFIG.lines[0].modemdial, "5551234"); },
         "MODEM_DIAL: a carrier over WCTP is not dialled (SERIAL_PORT names one)"},
        {"eight pages' time limits outlast the watchdog", [] { CONFIG.lines[0].wctptimeout = 99; },
         "WCTP_TIMEOUT_SECONDS = 99: a transaction of 8 pages could take 800 s, not under WATCHDOG_SECONDS = 800"},
    };
    for (const opencase &c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        c.set();
        char why[256] = "";
        EXPECT_FALSE(CARRIEROPEN(why, sizeof why));
        EXPECT_STREQ(why, c.why);
        EXPECT_EQ(FAKE_WCTP_OPENS(), 0);
        TearDown();
    }
    SetUp();
    CONFIG.lines[0].wctptimeout = 98;            // 8 x 99 s: under the watchdog's 800
    OPEN();
}

} // namespace
