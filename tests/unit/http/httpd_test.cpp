// Whole passes of HTTPD over in-memory clients, for what the real clients of the integration
// tests cannot show plainly: a request cut at every byte, pipelined requests answered in
// order with the verdict of the first coming while the second is buffered, the body limit
// read from Content-Length before any body, and when a connection stays or closes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/config.h"
#include "http/http.h"
#include "tests/unit/http/web_fixture.h"
#include "tests/fakes/fake_accounts.h"

namespace {

constexpr uint16_t PORT = 8080;
constexpr int FIRST = MAXSMTP + MAXSNPP;         // the first web session's number

const std::string FORM = "to=1234567&text=Disk+full";
const std::string PAGE = "POST /page HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(FORM.size()) + "\r\n\r\n" + FORM;
const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: gw\r\n\r\n";

class Web : public WebDoorTest<Web> {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        WEBSETUP(MAXHTTP);
    }

    // SEND - the client sends bytes, then a few passes; all the gateway answered
    static std::string SEND(int c, const std::string &bytes, int passes = 6)
    {
        return DoorTest::SEND(c, bytes, passes);
    }

    // VERDICT - the delivery task's answer for session k: every id with status
    static void VERDICT(int k, uint8_t status, const char *msg = "")
    {
        COPYTEXT(IXOREPLY[k].msg, msg);
        for (int i = 0; i < MAXPAGERS; i++) {
            IXOREPLY[k].pagestat[i] = i < TRANSACT[k].npagers ? status : uint8_t(NOANSWER);
            if (status == FAILED)
                COPYTEXT(IXOREPLY[k].pagewhy[i], msg);
        }
        SETREPLY(IXOREPLY[k], status);
    }

    // STATUSLINES - the status lines of the responses in text, in order
    static std::string STATUSLINES(const std::string &text)
    {
        std::string out;
        for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
            if (at == 0 || text[at - 1] == '\n')
                out += text.substr(at + 9, 3) + " ";
        return out;
    }
};

TEST_F(Web, ARequestCutAtEveryByteIsReadWhole)
{
    int c = OPEN();
    std::string replies;
    for (size_t i = 0; i < PAGE.size(); i++) {
        replies += SEND(c, PAGE.substr(i, 1), 1);
        if (i + 1 < PAGE.size()) {
            ASSERT_EQ(TAKEN(), nullptr) << "handed over after byte " << i;
        }
    }
    EXPECT_EQ(replies + SEND(c, "", 2), "") << "the hand-over takes its own turn";
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[FIRST]);
    EXPECT_EQ(tp->totrcpts, 1);
    EXPECT_STREQ(tp->pagers[0].id, "1234567");
    EXPECT_STREQ(tp->message, "Disk full");
    VERDICT(FIRST, ALLGOOD);
    replies = SEND(c, "", 2);
    EXPECT_EQ(STATUSLINES(replies), "200 ");
    EXPECT_NE(replies.find("\"verdict\":\"accepted\""), std::string::npos) << replies;
    EXPECT_FALSE(FAKE_SERVERCLOSED(c)) << "HTTP/1.1 keeps the connection";
}

// The second request is in the buffer before the first one's verdict comes: nothing of it
// is read or answered until then, and the answers go out in the order asked
TEST_F(Web, PipelinedRequestsAreAnsweredInOrder)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, PAGE + HEALTH + PAGE), "");
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_EQ(SEND(c, "", 4), "") << "the health check waits behind the page";
    VERDICT(FIRST, FAILED, RETRY);
    std::string replies = SEND(c, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "503 200 ") << replies;
    EXPECT_LT(replies.find("Retry-After: 30"), replies.find("\"status\":\"up\""));
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]) << "the third request, a page again";
    VERDICT(FIRST, REFUSED, "1234567 ");
    EXPECT_EQ(STATUSLINES(SEND(c, "", 2)), "422 ");
    EXPECT_FALSE(FAKE_SERVERCLOSED(c));
}

// A Content-Length past the limit is refused when the header fields end, before any of the
// body is sent (a client with Expect: 100-continue never sends it)
TEST_F(Web, TheBodyLimitComesFromContentLength)
{
    struct lengthcase {
        const char *label;
        int length;
        const char *expect;
        const char *status;             // the status lines the client reads
    } cases[] = {
        {"at the limit, waiting for its body", HTTPBODYMAX, "", ""},
        {"one past the limit", HTTPBODYMAX + 1, "", "413 "},
        {"far past it, asking to continue", 1 << 30, "Expect: 100-continue\r\n", "413 "},
        {"at the limit, asking to continue", HTTPBODYMAX, "Expect: 100-continue\r\n", "100 "},
    };
    for (const lengthcase &lc : cases) {
        SCOPED_TRACE(lc.label);
        SetUp();
        int c = OPEN();
        std::string head = "POST /page HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n" +
                           std::string(lc.expect) + "Content-Length: " + std::to_string(lc.length) + "\r\n\r\n";
        std::string replies = SEND(c, head);
        EXPECT_EQ(STATUSLINES(replies), lc.status) << replies;
        bool refused = std::string(lc.status) == "413 ";
        EXPECT_EQ(FAKE_SERVERCLOSED(c), refused);
        EXPECT_EQ(TAKEN(), nullptr);
    }
}

TEST_F(Web, WhenTheConnectionStaysOrCloses)
{
    struct closecase {
        const char *label;
        std::string request;
        bool closes;
    } cases[] = {
        {"HTTP/1.1", HEALTH, false},
        {"HTTP/1.1 asking to close", "GET /health HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 keeping alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"a 404 keeps the connection", "GET /nowhere HTTP/1.1\r\nHost: gw\r\n\r\n", false},
        {"a malformed request closes it", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n", true},
    };
    for (const closecase &cc : cases) {
        SCOPED_TRACE(cc.label);
        SetUp();
        int c = OPEN();
        std::string replies = SEND(c, cc.request);
        EXPECT_EQ(STATUSLINES(replies).size(), 4u) << replies;
        EXPECT_EQ(replies.find("Connection: close\r\n") != std::string::npos, cc.closes) << replies;
        EXPECT_EQ(FAKE_SERVERCLOSED(c), cc.closes);
    }
}

// A kept connection left idle is closed after its limit, without a word; one whose request
// stops half way hears 408
TEST_F(Web, IdleAndSlowConnections)
{
    int idle = OPEN();
    EXPECT_EQ(STATUSLINES(SEND(idle, HEALTH)), "200 ");
    FAKE_ADVANCE_NS(HTTPKEEPALIVENS - NS_PER_SECOND);
    EXPECT_EQ(SEND(idle, "", 2), "");
    EXPECT_FALSE(FAKE_SERVERCLOSED(idle));
    FAKE_ADVANCE_NS(2 * NS_PER_SECOND);
    EXPECT_EQ(SEND(idle, "", 2), "");
    EXPECT_TRUE(FAKE_SERVERCLOSED(idle));

    int slow = OPEN();
    EXPECT_EQ(SEND(slow, "GET /health HTTP/1.1\r\nHost:"), "");
    FAKE_ADVANCE_NS(HTTPHEADNS + NS_PER_SECOND);
    std::string replies = SEND(slow, "", 2);
    EXPECT_EQ(STATUSLINES(replies), "408 ") << replies;
    EXPECT_TRUE(FAKE_SERVERCLOSED(slow));
}

} // namespace

namespace {

// BASE64 - text in base64, for an HTTP Basic login
std::string BASE64(const std::string &text)
{
    static const char *ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < text.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(text[i])) << 16;
        if (i + 1 < text.size())
            v |= uint32_t(uint8_t(text[i + 1])) << 8;
        if (i + 2 < text.size())
            v |= uint8_t(text[i + 2]);
        out += ABC[(v >> 18) & 63];
        out += ABC[(v >> 12) & 63];
        out += i + 1 < text.size() ? ABC[(v >> 6) & 63] : '=';
        out += i + 2 < text.size() ? ABC[v & 63] : '=';
    }
    return out;
}

// POST - a request to path with body (a form unless the extra header lines say otherwise)
std::string POST(const std::string &path, const std::string &body, const std::string &extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: gw\r\n" + extra +
           (extra.find("Content-Type") == std::string::npos ? "Content-Type: application/x-www-form-urlencoded\r\n"
                                                            : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string BASICOPS = "Authorization: Basic " + BASE64("ops:correct horse") + "\r\n";
const std::string BEAREROPS = "Authorization: Bearer ops:correct horse\r\n";
constexpr uint32_t LOOPBACK = 0x7F000001;

// WIPED - whether the session record's secrets are all zero: its Authorization, its body
bool WIPED(const httpmsg &s)
{
    for (char c : s.auth)
        if (c != 0)
            return false;
    for (char c : s.body)
        if (c != 0)
            return false;
    return true;
}

class WebLogin : public Web {
protected:
    void SetUp() override
    {
        Web::SetUp();
        FAKE_ACCT_CLEAR();
        FAKE_ACCOUNT("ops", "correct horse");
        COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");   // every web client logs in
        CONFIG.authclearlocal = true;
        HTTPSESSIONS = 1;               // each connection comes to the same session
    }

    void TearDown() override { FAKE_ACCT_CLEAR(); }

    // PAGED - a logged-in page on connection c is handed over and answered 200
    static void PAGED(int c, const std::string &login)
    {
        SEND(c, POST("/page", FORM, login));
        ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
        VERDICT(FIRST, ALLGOOD);
        EXPECT_EQ(STATUSLINES(SEND(c, "", 4)), "200 ");
    }
};

// A login holds for its own request: the next request on the connection, and the next
// connection on the session after any error or a hang-up, is asked to log in
TEST_F(WebLogin, CredentialsHoldForTheirOwnRequestOnly)
{
    const std::string head = "POST /page HTTP/1.1\r\nHost: gw\r\n" + BASICOPS;
    struct endcase {
        const char *label;
        std::string after;              // what the logged-in client sends after its page
        const char *status;             // what it hears
        bool wait;                      // it then waits out the header time limit
        bool hangup;                    // it hangs up
    } cases[] = {
        {"the next request on the connection", "", "", false, false},
        {"a malformed request (400)", head + "Bad Header\r\n\r\n", "400 ", false, false},
        {"a slow one (408)", head, "408 ", true, false},
        {"a body too large (413)", head + "Content-Length: 99999999\r\n\r\n", "413 ", false, false},
        {"a target too long (414)", "GET /" + std::string(HTTPURLMAX, 'a') + " HTTP/1.1\r\n", "414 ", false, false},
        {"too many header fields (431)", head + std::string(HTTPHEADMAX, 'x'), "431 ", false, false},
        {"a hang-up in the middle of a request", head + "Content-Length: 10\r\n\r\nto=", "", false, true},
    };
    for (const std::string &login : {BASICOPS, BEAREROPS}) {
        for (const endcase &ec : cases) {
            SCOPED_TRACE(std::string(ec.label) + (login == BASICOPS ? ", Basic" : ", Bearer"));
            SetUp();
            int c = OPEN(LOOPBACK);
            PAGED(c, login);
            EXPECT_NE(FAKE_CONSOLE_TAKE().find("logged in as ops"), std::string::npos);
            int next = c;
            if (!ec.after.empty()) {
                std::string replies = SEND(c, ec.after);
                if (ec.wait) {
                    FAKE_ADVANCE_NS(HTTPHEADNS + NS_PER_SECOND);
                    replies += SEND(c, "", 4);
                }
                if (ec.hangup)
                    FAKE_HANGUP(c);
                replies += SEND(c, "", 4);
                EXPECT_EQ(STATUSLINES(replies), ec.status) << replies;
                EXPECT_TRUE(WIPED(*HTTP[0])) << "the secrets go with the request";
                next = OPEN(LOOPBACK);
            }
            std::string replies = SEND(next, POST("/page", FORM));
            EXPECT_EQ(STATUSLINES(replies), "401 ") << replies;
            EXPECT_NE(replies.find("WWW-Authenticate: Basic"), std::string::npos);
            EXPECT_EQ(TAKEN(), nullptr) << "nothing paged as the account";
            EXPECT_EQ(FAKE_CONSOLE_TAKE().find("logged in"), std::string::npos);
            EXPECT_TRUE(WIPED(*HTTP[0]));
        }
    }
}

// Credentials in the clear are refused, naming TLS: they are taken over TLS, and from the
// loopback only with AUTH_CLEAR_ON_LOOPBACK
TEST_F(WebLogin, CredentialsOnlyOverTLSOrTheLoopbackBySetting)
{
    struct clearcase {
        const char *label;
        uint32_t ip;
        bool tls, loopbacksetting;
        const char *status;
    } cases[] = {
        {"in the clear", CLIENTIP, false, true, "403 "},
        {"from the loopback without the setting", LOOPBACK, false, false, "403 "},
        {"from the loopback with it", LOOPBACK, false, true, "200 "},
        {"over TLS", CLIENTIP, true, false, "200 "},
    };
    for (const clearcase &cc : cases) {
        for (const std::string &login : {BASICOPS, BEAREROPS}) {
            SCOPED_TRACE(cc.label);
            SetUp();
            CONFIG.authclearlocal = cc.loopbacksetting;
            FAKE_TLS_AVAILABLE(cc.tls);
            int c = cc.tls ? FAKE_CONNECTTLS(PORT, cc.ip) : FAKE_CONNECT(PORT, cc.ip);
            PASSES(2);
            if (cc.tls)
                FAKE_HANDSHAKE(c);
            std::string replies = SEND(c, POST("/page", FORM, login));
            if (TAKEN() != nullptr) {
                VERDICT(FIRST, ALLGOOD);
                replies += SEND(c, "", 4);
            }
            EXPECT_EQ(STATUSLINES(replies), cc.status) << replies;
            if (std::string(cc.status) == "403 ") {
                EXPECT_NE(replies.find("credentials only over TLS (HTTPS_PORT)"), std::string::npos);
                EXPECT_EQ(FAKE_ACCT_ASKED(), 0) << "never checked";
            }
            FAKE_TLS_AVAILABLE(false);
        }
    }
}

// Every status a page's verdict can give: 200 when each id not paged was refused for good
// (so a webhook's sender does not send it all again), 422 when nothing was paged and nothing
// may be retried, 503 when a later try may page one
TEST_F(Web, TheVerdictsStatus)
{
    struct idverdict {
        uint8_t stat;
        const char *why;
    };
    const idverdict GOOD{ALLGOOD, ""}, REFUSE{REFUSED, ""}, REJECT{FAILED, REJECTED}, AGAIN{FAILED, RETRY},
        LINE{FAILED, LINEPROBLEM}, UNSENT{NOANSWER, ""};
    struct verdictcase {
        const char *label;
        std::vector<idverdict> ids;
        int status;
    } cases[] = {
        {"every id paged", {GOOD, GOOD}, 200},
        {"paged and refused", {GOOD, REFUSE, GOOD}, 200},
        {"paged and rejected", {GOOD, REJECT}, 200},
        {"paged, refused and rejected", {REFUSE, GOOD, REJECT}, 200},
        {"refused", {REFUSE}, 422},
        {"refused and rejected", {REFUSE, REJECT}, 422},
        {"paged and one to try again", {GOOD, AGAIN}, 503},
        {"paged and one not tried", {GOOD, UNSENT}, 503},
        {"refused and one to try again", {REFUSE, LINE}, 503},
        {"the line failed", {LINE, UNSENT}, 503},
    };
    for (const verdictcase &vc : cases) {
        SCOPED_TRACE(vc.label);
        transmsg tp{};
        replymsg r{};
        tp.totrcpts = uint16_t(vc.ids.size());
        tp.npagers = uint16_t(vc.ids.size());
        for (size_t i = 0; i < vc.ids.size(); i++) {
            snprintf(tp.pagers[i].id, sizeof tp.pagers[i].id, "%zu", 1000001 + i);
            r.pagestat[i] = vc.ids[i].stat;
            COPYTEXT(r.pagewhy[i], vc.ids[i].why);
        }
        for (size_t i = vc.ids.size(); i < MAXPAGERS; i++)
            r.pagestat[i] = NOANSWER;
        SETREPLY(r, vc.status == 200 && vc.ids.size() == 2 && vc.ids[1].stat == ALLGOOD ? ALLGOOD : FAILED);
        EXPECT_EQ(HTTPVERDICT(tp, r), vc.status);
    }
}

// The answer of a webhook with ids paged and one that a retry may page names the ids
// already paged
TEST_F(Web, A503NamesTheIdsAlreadyPaged)
{
    int c = OPEN();
    SEND(c, POST("/page", "to=1234567,7654321,2345678&text=db+down"));
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    IXOREPLY[FIRST].pagestat[0] = ALLGOOD;
    IXOREPLY[FIRST].pagestat[1] = REFUSED;
    IXOREPLY[FIRST].pagestat[2] = FAILED;
    COPYTEXT(IXOREPLY[FIRST].pagewhy[2], LINEPROBLEM);
    for (int i = 3; i < MAXRCPTS; i++)
        IXOREPLY[FIRST].pagestat[i] = NOANSWER;
    SETREPLY(IXOREPLY[FIRST], FAILED);
    std::string replies = SEND(c, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "503 ");
    EXPECT_NE(replies.find("Retry-After: 30"), std::string::npos);
    EXPECT_NE(replies.find("\"paged\":[\"1234567\"]"), std::string::npos) << replies;
}

// WCTPDOC - a WCTP SubmitRequest to recipient with text
std::string WCTPDOC(const std::string &recipient, const std::string &text = "Room 12")
{
    return "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"wctp-dtd-v1r3\"><wctp-SubmitRequest>"
           "<wctp-SubmitHeader><wctp-Originator senderID=\"ops\"/><wctp-MessageControl messageID=\"m1\"/>"
           "<wctp-Recipient recipientID=\"" + recipient + "\"/></wctp-SubmitHeader><wctp-Payload>"
           "<wctp-Alphanumeric>" + text + "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>"
           "</wctp-Operation>";
}

// With a directory every route takes names where it takes ids: /page's to (a form or JSON),
// the webhooks' path, WCTP's recipientID; a name the directory does not hold is refused as an
// invalid id is, saying so
TEST_F(Web, NamesAtEveryRoute)
{
    struct row {
        const char *label;
        std::string request;
        const char *pagers;     // what the page reaches; nullptr: refused at once
        const char *status;     // the refusal's status
        const char *answer;     // ... and a part of its body
    };
    const std::string json = "Content-Type: application/json\r\n";
    const std::string xml = "Content-Type: text/xml\r\n";
    const std::string alert = R"({"status":"firing","alerts":[{"status":"firing","labels":{"alertname":"Down"}}]})";
    const std::string toolong(40, 'n');
    const row rows[] = {
        {"a form's name", POST("/page", "to=dr.smith&text=Disk+full"), "dr.smith=1234567", nullptr, nullptr},
        {"a form's names and ids", POST("/page", "to=Nurse-Desk,%20icu-oncall,7777777&text=x"),
         "nurse-desk=2345678 dr.smith=1234567 =7654321 =7777777", nullptr, nullptr},
        {"JSON's group", POST("/page", R"({"to":["icu-oncall"],"text":"Disk full"})", json),
         "dr.smith=1234567 =7654321 nurse-desk=2345678", nullptr, nullptr},
        {"a webhook to a group", POST("/alertmanager/icu-oncall", alert, json),
         "dr.smith=1234567 =7654321 nurse-desk=2345678", nullptr, nullptr},
        {"a webhook to a group and a name", POST("/grafana/everyone,dr.smith", R"({"title":"Down"})", json),
         "dr.smith=1234567 =7654321 nurse-desk=2345678 porter=3456789", nullptr, nullptr},
        {"WCTP's name", POST("/wctp", WCTPDOC("porter"), xml), "porter=3456789", nullptr, nullptr},
        {"a form's unknown name", POST("/page", "to=dr.jones&text=x"), nullptr,
         "400 ", R"({"error":"Unknown pager name \"dr.jones\": no pager or group of this name"})"},
        {"JSON's unknown name", POST("/page", R"({"to":["icu-oncall","dr.jones"],"text":"x"})", json), nullptr,
         "400 ", R"({"error":"Unknown pager name \"dr.jones\": no pager or group of this name"})"},
        {"a webhook's unknown name", POST("/alertmanager/dr.jones", alert, json), nullptr,
         "400 ", R"({"error":"Unknown pager name \"dr.jones\": no pager or group of this name"})"},
        {"a name too long", POST("/page", "to=" + toolong + "&text=x"), nullptr, "400 ",
         R"(Invalid Pager ID \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...\": a pager id is 1 to 7 digits, or a name")"},
        {"WCTP's unknown name", POST("/wctp", WCTPDOC("dr.jones"), xml), nullptr, "200 ",
         R"(errorCode="403" errorText="Invalid recipientID: no pager or group of this name")"},
        {"WCTP's name too long", POST("/wctp", WCTPDOC(toolong), xml), nullptr, "200 ",
         R"(errorCode="403" errorText="Invalid recipientID: a pager id is 1 to 7 digits, or a name")"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        DIRECTORYIN();
        int c = OPEN();
        std::string replies = SEND(c, r.request);
        transmsg *tp = TAKEN();
        if (r.pagers == nullptr) {
            EXPECT_EQ(tp, nullptr);
            EXPECT_EQ(STATUSLINES(replies), r.status) << replies;
            EXPECT_NE(replies.find(r.answer), std::string::npos) << replies;
            continue;
        }
        ASSERT_EQ(tp, &TRANSACT[FIRST]) << replies;
        EXPECT_EQ(PAGERSOF(*tp), r.pagers);
    }
}

// The web door's answer names each pager of a group by its name beside its id
TEST_F(Web, TheResultsNameAGroupsPagers)
{
    DIRECTORYIN();
    int c = OPEN();
    SEND(c, POST("/page", "to=icu-oncall&text=Disk+full"));
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    memset(IXOREPLY[FIRST].pagestat, NOANSWER, sizeof IXOREPLY[FIRST].pagestat);
    IXOREPLY[FIRST].pagestat[0] = ALLGOOD;
    IXOREPLY[FIRST].pagestat[1] = ALLGOOD;
    IXOREPLY[FIRST].pagestat[2] = REFUSED;
    COPYTEXT(IXOREPLY[FIRST].pagewhy[2], NODIGITS);
    COPYTEXT(IXOREPLY[FIRST].msg, "nurse-desk ");
    SETREPLY(IXOREPLY[FIRST], REFUSED);
    std::string replies = SEND(c, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "200 ") << "each pager not paged was refused for good";
    const std::string body = replies.substr(replies.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, R"({"status":"partial","text":"Disk full","paged":["dr.smith","7654321"],"results":[)"
                    R"({"id":"1234567","name":"dr.smith","verdict":"accepted"},{"id":"7654321","verdict":"accepted"},)"
                    R"({"id":"2345678","name":"nurse-desk","verdict":"refused","reason":"no digits for a numeric pager",)"
                    R"("retry":false}]})" "\n");
}

// HEAD: the header fields GET would have, Content-Length with them, and no body, so the
// next answer on the connection is read in step
TEST_F(Web, HeadAnswersCarryNoBody)
{
    int c = OPEN();
    std::string get = SEND(c, HEALTH);
    std::string head = SEND(c, "HEAD /health HTTP/1.1\r\nHost: gw\r\n\r\nHEAD /nowhere HTTP/1.1\r\nHost: gw\r\n\r\n" + HEALTH);
    EXPECT_EQ(STATUSLINES(head), "200 404 200 ") << head;
    std::string gethead = get.substr(0, get.find("\r\n\r\n") + 4);
    EXPECT_EQ(head.substr(0, gethead.size()), gethead) << "the same header fields, Content-Length too";
    EXPECT_EQ(head.find("HTTP/1.1 404"), gethead.size()) << "no body after the HEAD's header fields";
    EXPECT_EQ(head.substr(head.rfind("HTTP/1.1 200")), get) << "the GET after them answered in full";
}

// HTTP as RFC 9112 has it: framing that two readers could read two ways is refused, Host
// is needed once in HTTP/1.1, and "100 Continue" goes only to a request the door reads
TEST_F(Web, RequestsAsRFC9112HasThem)
{
    const std::string chunked = "5\r\nto=12\r\n";
    struct rfccase {
        const char *label;
        std::string request;
        const char *status;             // the status lines the client reads (before a verdict)
        bool paged;                     // the page is handed over
    } cases[] = {
        {"a lone chunked", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               std::string("19\r\n") + FORM + "\r\n0\r\n\r\n", "", true},
        {"gzip before chunked", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunked,
         "501 ", false},
        {"identity and chunked", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: identity\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" + chunked, "501 ", false},
        {"chunked twice", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + chunked,
         "400 ", false},
        {"chunked not last", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + chunked,
         "400 ", false},
        {"a blank before the colon", "POST /page HTTP/1.1\r\nHost: gw\r\nTransfer-Encoding : chunked\r\n\r\n" + chunked,
         "400 ", false},
        {"Transfer-Encoding in HTTP/1.0", "POST /page HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         "400 ", false},
        {"no Host in HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", "400 ", false},
        {"two Hosts", "GET /health HTTP/1.1\r\nHost: gw\r\nHost: other\r\n\r\n", "400 ", false},
        {"no Host in HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", "200 ", false},
        {"100 Continue for a page", POST("/page", FORM, "Expect: 100-continue\r\n"), "", true},
        {"no 100 Continue for a path no route takes",
         "POST /nowhere HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "404 ", false},
        {"no 100 Continue for a GET route",
         "POST /health HTTP/1.1\r\nHost: gw\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", "405 ", false},
        {"no 100 Continue to HTTP/1.0", "POST /page HTTP/1.0\r\nExpect: 100-continue\r\nContent-Type: "
                                        "application/x-www-form-urlencoded\r\nContent-Length: 25\r\n\r\n",
         "", false},
        {"an unknown expectation", "POST /page HTTP/1.1\r\nHost: gw\r\nExpect: 100-continuefoo\r\n"
                                   "Content-Length: 25\r\n\r\n", "417 ", false},
        {"a query string on a route", POST("/page?source=cron", FORM), "", true},
        {"a target of exactly the limit", POST("/page?" + std::string(HTTPURLMAX - 6, 'q'), FORM), "", true},
        {"one past it", POST("/page?" + std::string(HTTPURLMAX - 5, 'q'), FORM), "414 ", false},
    };
    for (const rfccase &rc : cases) {
        SCOPED_TRACE(rc.label);
        SetUp();
        int c = OPEN();
        const std::string &request = rc.request;
        std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
        std::string replies = SEND(c, head);
        if (std::string(rc.label) == "100 Continue for a page") {
            EXPECT_EQ(STATUSLINES(replies), "100 ") << "before the body";
            replies = "";
        }
        replies += SEND(c, request.substr(head.size()));
        EXPECT_EQ(STATUSLINES(replies), rc.status) << replies;
        transmsg *tp = TAKEN();
        EXPECT_EQ(tp != nullptr, rc.paged);
        if (tp != nullptr) {
            EXPECT_STREQ(tp->message, "Disk full");
        }
    }
}

// A chunked body's trailer fields replace no header field: the form stays a form
TEST_F(Web, TrailersReplaceNoHeaderField)
{
    int c = OPEN();
    SEND(c, "POST /page HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Transfer-Encoding: chunked\r\n\r\n19\r\n" + FORM + "\r\n0\r\nContent-Type: application/json\r\n"
            "Authorization: Basic " + BASE64("ops:correct horse") + "\r\n\r\n");
    transmsg *tp = TAKEN();
    ASSERT_NE(tp, nullptr) << "read as the form it said it was";
    EXPECT_STREQ(tp->message, "Disk full");
    EXPECT_EQ(HTTP[0]->authlen, 0) << "no credentials from a trailer";
}

// Fair doors: a kept-alive connection gives its session up after its answer while another
// client waits for one, and an address holds half the web sessions unless
// SESSIONS_PER_ADDRESS says otherwise
TEST_F(Web, AKeptConnectionGivesItsSessionUpToAWaitingClient)
{
    HTTPSESSIONS = 1;
    int kept = OPEN();
    EXPECT_EQ(SEND(kept, HEALTH).find("Connection: close"), std::string::npos);
    int waiting = FAKE_CONNECT(PORT, CLIENTIP + 1);
    PASSES(2);
    EXPECT_FALSE(FAKE_TAKEN(waiting));
    std::string replies = SEND(kept, HEALTH);
    EXPECT_EQ(STATUSLINES(replies), "200 ");
    EXPECT_NE(replies.find("Connection: close\r\n"), std::string::npos) << replies;
    EXPECT_TRUE(FAKE_SERVERCLOSED(kept));
    PASSES(4);
    EXPECT_TRUE(FAKE_TAKEN(waiting));
}

TEST_F(Web, AnAddressHoldsHalfTheSessions)
{
    for (bool given : {false, true}) {
        SCOPED_TRACE(given ? "SESSIONS_PER_ADDRESS = 0 set" : "no setting");
        SetUp();
        CONFIG.perpeergiven = given;
        CONFIG.perpeer = 0;
        for (int i = 0; i < HTTPPERADDRESS; i++)
            OPEN();
        int one = FAKE_CONNECT(PORT, CLIENTIP);
        std::string replies = SEND(one, "", 4);
        EXPECT_EQ(STATUSLINES(replies), given ? "" : "503 ") << replies;
        EXPECT_EQ(FAKE_SERVERCLOSED(one), !given);
        int other = OPEN(CLIENTIP + 1);
        EXPECT_FALSE(FAKE_SERVERCLOSED(other)) << "another address is served";
    }
}

// An alert storm: a webhook body past the session's own buffer is read into the large one;
// a second waits for it (and hears "100 Continue" only then), a third that cannot have it
// within its time limit hears 503 with Retry-After; any other body past 64 KiB is 413
TEST_F(Web, AlertStormsTakeTheLargeBufferInTurn)
{
    std::string alerts;
    for (int i = 0; i < 1000; i++)
        alerts += std::string(i > 0 ? "," : "") + R"({"status":"firing","labels":{"alertname":"Down","instance":"web-)" +
                  std::to_string(i) + R"("},"annotations":{"summary":"web-)" + std::to_string(i) + R"( down"}})";
    std::string storm = R"({"status":"firing","alerts":[)" + alerts + "]}";
    ASSERT_GT(storm.size(), size_t(HTTPBODYMAX));
    const std::string json = "Content-Type: application/json\r\n";
    std::string first = POST("/alertmanager/1234567", storm, json);
    std::string second = POST("/alertmanager/7654321", storm, json + "Expect: 100-continue\r\n");
    std::string secondhead = second.substr(0, second.find("\r\n\r\n") + 4);

    int a = OPEN(), b = OPEN(CLIENTIP + 1), late = OPEN(CLIENTIP + 2);
    EXPECT_EQ(SEND(a, first.substr(0, first.size() - 10), 100), "") << "a's body, all but its end";
    EXPECT_EQ(SEND(b, secondhead), "") << "b waits: no 100 Continue yet";
    EXPECT_EQ(SEND(late, first.substr(0, first.find("\r\n\r\n") + 4)), "");
    SEND(a, first.substr(first.size() - 10));
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
    EXPECT_STREQ(TRANSACT[FIRST].message, "[FIRING:1000] Down: web-0 down");
    EXPECT_EQ(STATUSLINES(SEND(b, "", 4)), "100 ") << "b has the buffer once a's body is read";
    EXPECT_EQ(SEND(b, second.substr(secondhead.size()), 100), "");
    transmsg *tp = TAKEN();
    ASSERT_NE(tp, nullptr);
    EXPECT_STREQ(tp->pagers[0].id, "7654321");
    EXPECT_TRUE(WIPED(*HTTP[0]) && WIPED(*HTTP[1]));
    FAKE_ADVANCE_NS(HTTPREQUESTNS + NS_PER_SECOND);
    std::string replies = SEND(late, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "408 ") << "late's own body never came: its time limit";

    SetUp();
    int big = OPEN();
    replies = SEND(big, "POST /page HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(HTTPBODYMAX + 1) +
                            "\r\n\r\n");
    EXPECT_EQ(STATUSLINES(replies), "413 ") << "/page keeps its 64 KiB";
    int huge = OPEN();
    replies = SEND(huge, "POST /grafana/1234567 HTTP/1.1\r\nHost: gw\r\nContent-Length: " +
                             std::to_string(HTTPLARGEMAX + 1) + "\r\n\r\n");
    EXPECT_EQ(STATUSLINES(replies), "413 ");
}

TEST_F(Web, ALargeBodyThatCannotHaveTheBufferInTimeIs503)
{
    std::string head = "POST /alertmanager/1234567 HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
                       "Content-Length: " + std::to_string(HTTPBODYMAX * 2) + "\r\n\r\n";
    int holder = OPEN(), waiting = OPEN(CLIENTIP + 1);
    SEND(holder, head + std::string(1000, ' '));
    SEND(waiting, head);
    FAKE_ADVANCE_NS(HTTPREQUESTNS / 2);
    SEND(holder, std::string(1000, ' '));   // the holder stays in time; the other's limit runs
    FAKE_ADVANCE_NS(HTTPREQUESTNS / 2 + NS_PER_SECOND);
    std::string replies = SEND(waiting, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "503 ") << replies;
    EXPECT_NE(replies.find("Retry-After: 30"), std::string::npos);
    EXPECT_TRUE(FAKE_SERVERCLOSED(waiting));
    // a chunked webhook body that outgrows its own buffer while the large one is held
    int holder2 = OPEN(CLIENTIP + 3);
    SEND(holder2, head + std::string(1000, ' '));
    int chunked = OPEN(CLIENTIP + 2);
    std::string chunk = std::string(HTTPBODYMAX, ' ');
    char size[16];
    snprintf(size, sizeof size, "%x\r\n", HTTPBODYMAX);
    replies = SEND(chunked, "POST /grafana/1234567 HTTP/1.1\r\nHost: gw\r\nContent-Type: application/json\r\n"
                            "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + chunk + "\r\n5\r\n     \r\n",
                   100);
    EXPECT_EQ(STATUSLINES(replies), "503 ") << replies;
}

// A WCTP page's security code is wiped from the body once the request is read
TEST_F(WebLogin, TheSecurityCodeIsWipedOnceRead)
{
    const std::string doc = "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"wctp-dtd-v1r3\"><wctp-SubmitRequest>"
                            "<wctp-SubmitHeader><wctp-Originator senderID=\"ops\" securityCode=\"correct horse\"/>"
                            "<wctp-MessageControl messageID=\"m1\"/>"
                            "<wctp-Recipient recipientID=\"1234567\"/></wctp-SubmitHeader><wctp-Payload>"
                            "<wctp-Alphanumeric>Room 12</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>"
                            "</wctp-Operation>";
    int c = OPEN();                     // in the clear: WCTP's code is taken as its senders send it
    std::string read = SEND(c, POST("/wctp", doc, "Content-Type: text/xml\r\n"));
    ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]) << read;
    EXPECT_TRUE(WIPED(*HTTP[0]));
    VERDICT(FIRST, FAILED, REJECTED);
    std::string replies = SEND(c, "", 4);
    EXPECT_NE(replies.find("errorCode=\"403\""), std::string::npos) << "the terminal's rejection is a refusal: "
                                                                     << replies;
}

} // namespace
