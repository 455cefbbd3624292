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
#include "tests/unit/door_fixture.h"

namespace {

constexpr uint16_t PORT = 8080;
constexpr int FIRST = MAXSMTP + MAXSNPP;         // the first web session's number

const std::string FORM = "to=1234567&text=Disk+full";
const std::string PAGE = "POST /page HTTP/1.1\r\nHost: gw\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                         "Content-Length: " + std::to_string(FORM.size()) + "\r\n\r\n" + FORM;
const std::string HEALTH = "GET /health HTTP/1.1\r\nHost: gw\r\n\r\n";

class Web : public DoorTest<Web> {
public:
    static int16_t SERVE() { return HTTPD(); }
    static constexpr uint16_t DOORPORT = PORT;
    static inline const std::string GREETED;   // a web session greets no one

protected:
    static httpmsg *RECORDS()
    {
        static httpmsg records[MAXHTTP];    // each holds its body buffer: kept off the stack
        return records;
    }

    static void SetUpTestSuite() { ASSERT_EQ(HTTPINIT(), 0); }

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.httpport = PORT;
        SMTPSESSIONS = MAXSMTP;
        SNPPSESSIONS = MAXSNPP;
        HTTPSESSIONS = MAXHTTP;
        for (int i = 0; i < MAXHTTP; i++) {
            memset(static_cast<void *>(&RECORDS()[i]), 0, sizeof(httpmsg));
            HTTP[i] = &RECORDS()[i];
        }
        CLEARSESSIONS();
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
        for (int i = 0; i < MAXRCPTS; i++) {
            IXOREPLY[k].rcptstat[i] = i < TRANSACT[k].totrcpts ? status : uint8_t(NOANSWER);
            if (status == FAILED)
                COPYTEXT(IXOREPLY[k].rcptwhy[i], msg);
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
    EXPECT_STREQ(tp->pager[0], "1234567");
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
        {"HTTP/1.1 asking to close", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", true},
        {"HTTP/1.0", "GET /health HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 keeping alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"a 404 keeps the connection", "GET /nowhere HTTP/1.1\r\n\r\n", false},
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
