// The web door with a spool in the test's hands (tests/unit/fake_spool.h): the keys each kind
// of request gives the store (an Idempotency-Key, a notification's alerts, a WCTP message's
// ids), a notification sent again paging only the alerts the spool has not seen, a duplicate
// answered as the original, the priorities, and the answers to GET /page/ID and to a WCTP
// ClientQuery by the state the spool tells.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "http/http.h"
#include "tests/unit/http/web_fixture.h"
#include "tests/unit/fake_spool.h"

namespace {

constexpr uint16_t PORT = 8080;
constexpr int FIRST = MAXSMTP + MAXSNPP;         // the first web session's number

std::string POST(const std::string &path, const std::string &body, const std::string &extra = "")
{
    return "POST " + path + " HTTP/1.1\r\nHost: gw\r\n" + extra +
           (extra.find("Content-Type") == std::string::npos ? "Content-Type: application/x-www-form-urlencoded\r\n"
                                                            : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string JSONTYPE = "Content-Type: application/json\r\n";
const std::string XMLTYPE = "Content-Type: text/xml\r\n";

// ALERT - one alert of a notification
struct alert {
    std::string fingerprint, status, instance, severity = "warning";
};

// NOTIFICATION - an Alertmanager (or, with grafana, a Grafana) notification body of alerts
std::string NOTIFICATION(const std::vector<alert> &alerts, const std::string &status = "firing", bool grafana = false)
{
    std::string body = "{\"version\":\"" + std::string(grafana ? "1" : "4") +
                       "\",\"groupKey\":\"{}:{alertname=\\\"DiskFull\\\"}\",\"status\":\"" + status +
                       "\",\"receiver\":\"pager\",\"commonLabels\":{\"alertname\":\"DiskFull\"},";
    if (grafana)
        body += "\"title\":\"[FIRING:" + std::to_string(alerts.size()) + "] DiskFull (prod)\",\"state\":\"alerting\",";
    body += "\"alerts\":[";
    for (size_t i = 0; i < alerts.size(); i++) {
        const alert &a = alerts[i];
        body += (i > 0 ? "," : "") + std::string("{\"status\":\"") + a.status +
                "\",\"labels\":{\"alertname\":\"DiskFull\",\"instance\":\"" + a.instance + "\",\"severity\":\"" +
                a.severity + "\"},\"annotations\":{\"summary\":\"no room on " + a.instance +
                "\"},\"startsAt\":\"2027-01-04T10:00:00Z\"" +
                (a.fingerprint.empty() ? "" : ",\"fingerprint\":\"" + a.fingerprint + "\"") + "}";
    }
    return body + "]}";
}

const std::string WCTPHEAD = "<?xml version=\"1.0\"?>\n<!DOCTYPE wctp-Operation SYSTEM "
                             "\"http://dtd.wctp.org/wctp-dtd-v1r3.dtd\">\n<wctp-Operation wctpVersion=\"wctp-dtd-v1r3\">\n";

std::string WCTPSUBMIT(const std::string &control)
{
    return WCTPHEAD + "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"ops\"/>" + control +
           "<wctp-Recipient recipientID=\"1234567\"/></wctp-SubmitHeader><wctp-Payload><wctp-Alphanumeric>Bed "
           "4</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest></wctp-Operation>";
}

std::string WCTPQUERY(const std::string &tracking, const std::string &recipient = "1234567")
{
    return WCTPHEAD + "<wctp-ClientQuery senderID=\"ops\" recipientID=\"" + recipient + "\" trackingNumber=\"" +
           tracking + "\"/></wctp-Operation>";
}

class Queue : public WebDoorTest<Queue> {
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        WEBSETUP(MAXHTTP);
        FAKE_SETTIME(1798797600);       // 2027-01-01T10:00:00Z
        FAKESPOOLON();
    }

    void TearDown() override { FAKESPOOLOFF(); }

    static std::string STATUSLINES(const std::string &text)
    {
        std::string out;
        for (size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
            if (at == 0 || text[at - 1] == '\n')
                out += text.substr(at + 9, 3) + " ";
        return out;
    }

    static const fakeask &ASKED() { return FAKEASKS[FIRST]; }

    // STOREDPAGED - the store is answered, and every pager paged: the answer the client hears
    static std::string STOREDPAGED(int c, const std::string &tracking = "T0123456789abcdef0123")
    {
        FAKESTOREANSWER(FIRST, STORE_DONE, tracking);
        for (int i = 0; i < TRANSACT[FIRST].npagers; i++)
            (void)REPLYPAGE(FIRST, i, ALLGOOD, "");
        return SEND(c, "", 4);
    }
};

using keys = std::vector<std::string>;

// Each pager of a page has the request's Idempotency-Key as its key (a structured field's
// quotes are not part of it); a page sent again with it is answered as the original was,
// with the original's tracking id, and names no text of its own
TEST_F(Queue, AnIdempotencyKeyIsEachPagersKey)
{
    int c = OPEN();
    SEND(c, POST("/page", "to=1234567,7654321&text=disk+full", "Idempotency-Key: \"8e03978e-40d5\"\r\n"));
    ASSERT_EQ(ASKED().kind, "store");
    EXPECT_EQ(ASKED().keys, (keys{"I|1234567|8e03978e-40d5", "I|7654321|8e03978e-40d5"}));
    EXPECT_EQ(ASKED().pagers, (std::vector<int>{0, 1}));
    std::string replies = STOREDPAGED(c, "T1111111111111111111a");
    EXPECT_EQ(STATUSLINES(replies), "200 ");
    EXPECT_NE(replies.find("\"tracking\":\"T1111111111111111111a\""), std::string::npos) << replies;

    SEND(c, POST("/page", "to=1234567,7654321&text=disk+full+again", "Idempotency-Key: 8e03978e-40d5\r\n"));
    EXPECT_EQ(ASKED().keys, (keys{"I|1234567|8e03978e-40d5", "I|7654321|8e03978e-40d5"}));
    FAKESTOREANSWER(FIRST, STORE_DUPLICATE, "T1111111111111111111a");
    replies = SEND(c, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "200 ");
    EXPECT_NE(replies.find("\"tracking\":\"T1111111111111111111a\",\"duplicate\":true"), std::string::npos) << replies;
    EXPECT_EQ(replies.find("again"), std::string::npos) << "the duplicate's text was never paged";

    // a duplicate of a page still queued: 202 with the original's tracking id
    SEND(c, POST("/page", "to=1234567&text=x", "Idempotency-Key: k2\r\n"));
    FAKESTOREANSWER(FIRST, STORE_DUPLICATE, "T2222222222222222222b", false);
    replies = SEND(c, "", 4);
    EXPECT_EQ(STATUSLINES(replies), "202 ");
    EXPECT_NE(replies.find("Location: /page/T2222222222222222222b\r\n"), std::string::npos) << replies;
}

TEST_F(Queue, IdempotencyKeysThatAreRefused)
{
    struct keycase {
        const char *label;
        std::string fields;
    } cases[] = {
        {"longer than 200 characters", "Idempotency-Key: " + std::string(HTTPIDEMLEN + 1, 'k') + "\r\n"},
        {"two of them", "Idempotency-Key: a\r\nIdempotency-Key: b\r\n"},
        {"empty", "Idempotency-Key: \"\"\r\n"},
        {"a byte outside printable ASCII", "Idempotency-Key: caf\xc3\xa9\r\n"},
    };
    for (const keycase &kc : cases) {
        SCOPED_TRACE(kc.label);
        SetUp();
        int c = OPEN();
        std::string replies = SEND(c, POST("/page", "to=1234567&text=x", kc.fields));
        EXPECT_EQ(STATUSLINES(replies), "400 ") << replies;
        EXPECT_NE(replies.find("Idempotency-Key"), std::string::npos) << replies;
        EXPECT_EQ(ASKED().kind, "") << "nothing stored";
    }
}

// A notification's keys are its alerts' (fingerprint, status, startsAt, groupKey) for each
// pager; the spool is asked which it has seen before the page is made, and the page tells
// only of the others: a resend with one alert more pages that one alone
TEST_F(Queue, ANotificationSentAgainPagesOnlyItsNewAlerts)
{
    const alert a{"aaaaaaaaaaaaaaaa", "firing", "web-1"}, b{"bbbbbbbbbbbbbbbb", "firing", "web-2", "critical"};
    int c = OPEN();
    SEND(c, POST("/alertmanager/1234567,7654321", NOTIFICATION({a, b}), JSONTYPE));
    ASSERT_EQ(ASKED().kind, "seen") << "the spool is asked before anything is stored";
    const std::string tail = "|firing|2027-01-04T10:00:00Z|{}:{alertname=\"DiskFull\"}";
    EXPECT_EQ(ASKED().keys, (keys{"A|1234567|aaaaaaaaaaaaaaaa" + tail, "A|7654321|aaaaaaaaaaaaaaaa" + tail,
                                  "A|1234567|bbbbbbbbbbbbbbbb" + tail, "A|7654321|bbbbbbbbbbbbbbbb" + tail}));
    FAKESEENANSWER(FIRST, {true, true, false, false});
    SEND(c, "", 2);
    ASSERT_EQ(ASKED().kind, "store");
    EXPECT_EQ(ASKED().keys, (keys{"A|1234567|bbbbbbbbbbbbbbbb" + tail, "A|7654321|bbbbbbbbbbbbbbbb" + tail}))
        << "the page's keys are those of the alert it tells of";
    EXPECT_STREQ(TRANSACT[FIRST].message, "[FIRING:1] DiskFull: no room on web-2");
    EXPECT_EQ(TRANSACT[FIRST].priority, PRIO_HIGH) << "severity=critical on the firing alert it pages";
    EXPECT_EQ(STATUSLINES(STOREDPAGED(c)), "200 ");

    // nothing new: every key goes to the store, which tells the duplicate
    SEND(c, POST("/alertmanager/1234567,7654321", NOTIFICATION({a, b}), JSONTYPE));
    FAKESEENANSWER(FIRST, {true, true, true, true});
    SEND(c, "", 2);
    ASSERT_EQ(ASKED().kind, "store");
    EXPECT_EQ(ASKED().keys.size(), 4u);

    // a notification seen by none: its own page, of both alerts
    SEND(c, POST("/alertmanager/1234567", NOTIFICATION({a, b}), JSONTYPE));
    FAKESTOREANSWER(FIRST, STORE_DUPLICATE, "T3333333333333333333c");
    SEND(c, "", 4);
    FAKESEENANSWER(FIRST, {false, false});
    SEND(c, "", 2);
    EXPECT_STREQ(TRANSACT[FIRST].message, "[FIRING:2] DiskFull: no room on web-1");
}

TEST_F(Queue, WhatANotificationsPageTellsOfOnceSomeAlertsWereSeen)
{
    struct hookcase {
        const char *label;
        std::string route, body;
        std::vector<bool> seen;         // by key: alert by alert, one pager
        const char *page;
        size_t keys;                    // the store's keys
    } cases[] = {
        {"an alert resolved beside one still firing and paged",
         "/alertmanager/1234567",
         NOTIFICATION({{"aaaaaaaaaaaaaaaa", "firing", "web-1"}, {"cccccccccccccccc", "resolved", "web-3"}}),
         {true, false},
         "[RESOLVED:1] DiskFull: no room on web-3",
         1},
        {"a Grafana notification with one new alert: its title counts them all",
         "/grafana/1234567",
         NOTIFICATION({{"aaaaaaaaaaaaaaaa", "firing", "web-1"}, {"bbbbbbbbbbbbbbbb", "firing", "web-2"}}, "firing",
                      true),
         {true, false},
         "[FIRING:1] DiskFull: no room on web-2",
         1},
        {"a Grafana notification nobody saw: its own title",
         "/grafana/1234567",
         NOTIFICATION({{"aaaaaaaaaaaaaaaa", "firing", "web-1"}}, "firing", true),
         {false},
         "[FIRING:1] DiskFull (prod): no room on web-1",
         1},
    };
    for (const hookcase &hc : cases) {
        SCOPED_TRACE(hc.label);
        SetUp();
        int c = OPEN();
        SEND(c, POST(hc.route, hc.body, JSONTYPE));
        ASSERT_EQ(ASKED().kind, "seen");
        FAKESEENANSWER(FIRST, hc.seen);
        SEND(c, "", 2);
        ASSERT_EQ(ASKED().kind, "store");
        EXPECT_STREQ(TRANSACT[FIRST].message, hc.page);
        EXPECT_EQ(ASKED().keys.size(), hc.keys);
    }
}

// An alert without a fingerprint (an older sender, a hand-made body) cannot be told apart:
// the notification has no keys and is paged as it comes; so without a spool
TEST_F(Queue, NotificationsWithoutKeys)
{
    int c = OPEN();
    SEND(c, POST("/alertmanager/1234567", NOTIFICATION({{"", "firing", "web-1"}}), JSONTYPE));
    ASSERT_EQ(ASKED().kind, "store") << "no seen ask";
    EXPECT_TRUE(ASKED().keys.empty());
    EXPECT_EQ(STATUSLINES(STOREDPAGED(c)), "200 ");

    FAKESPOOLOFF();
    SEND(c, POST("/alertmanager/1234567", NOTIFICATION({{"aaaaaaaaaaaaaaaa", "firing", "web-1"}}), JSONTYPE));
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[FIRST]) << "straight to the delivery task";
    EXPECT_EQ(HTTP[0]->nkeys, 0);
}

TEST_F(Queue, APagesPriority)
{
    struct priocase {
        const char *label;
        std::string request;
        int status;
        uint8_t priority;
    } cases[] = {
        {"none given", POST("/page", "to=1234567&text=x"), 0, PRIO_NORMAL},
        {"a form's priority=high", POST("/page", "to=1234567&text=x&priority=high"), 0, PRIO_HIGH},
        {"JSON, in any case", POST("/page", "{\"to\":\"1234567\",\"text\":\"x\",\"priority\":\"LOW\"}", JSONTYPE), 0,
         PRIO_LOW},
        {"an unknown word", POST("/page", "to=1234567&text=x&priority=urgent"), 400, PRIO_NORMAL},
        {"not a string", POST("/page", "{\"to\":\"1234567\",\"text\":\"x\",\"priority\":1}", JSONTYPE), 400,
         PRIO_NORMAL},
        {"WCTP's deliveryPriority", POST("/wctp", WCTPSUBMIT("<wctp-MessageControl messageID=\"m1\" deliveryPriority=\"HIGH\"/>"), XMLTYPE), 0,
         PRIO_HIGH},
        {"Alertmanager's severity=critical",
         POST("/alertmanager/1234567", NOTIFICATION({{"", "firing", "web-1", "critical"}}), JSONTYPE), 0, PRIO_HIGH},
    };
    for (const priocase &pc : cases) {
        SCOPED_TRACE(pc.label);
        SetUp();
        int c = OPEN();
        std::string replies = SEND(c, pc.request);
        if (pc.status != 0) {
            EXPECT_EQ(STATUSLINES(replies), std::to_string(pc.status) + " ") << replies;
            EXPECT_EQ(ASKED().kind, "");
            continue;
        }
        ASSERT_EQ(ASKED().kind, "store") << replies;
        EXPECT_EQ(TRANSACT[FIRST].priority, pc.priority);
    }
}

// A SubmitRequest's senderID and messageID tell it sent again, for each pager; a
// deliveryPriority outside the DTD's words is refused as the DTD says
TEST_F(Queue, AWctpMessagesKeysAndPriority)
{
    int c = OPEN();
    SEND(c, POST("/wctp", WCTPSUBMIT("<wctp-MessageControl messageID=\"m-17\"/>"), XMLTYPE));
    ASSERT_EQ(ASKED().kind, "store");
    EXPECT_EQ(ASKED().keys, (keys{"W|1234567|ops|m-17"}));
    EXPECT_EQ(TRANSACT[FIRST].priority, PRIO_NORMAL);
    EXPECT_EQ(STATUSLINES(STOREDPAGED(c)), "200 ");

    SetUp();
    c = OPEN();
    std::string replies =
        SEND(c, POST("/wctp", WCTPSUBMIT("<wctp-MessageControl messageID=\"m\" deliveryPriority=\"URGENT\"/>"), XMLTYPE));
    EXPECT_NE(replies.find("errorCode=\"302\""), std::string::npos) << replies;
    EXPECT_EQ(ASKED().kind, "");
}

// msgstate of two pagers, one paged and one queued again after a failure
msgstate TWOPAGERS()
{
    msgstate m{};
    COPYTEXT(m.tracking, "T0123456789abcdef0123");
    m.accepted = 1798797600;
    m.expires = 1798801200;
    m.priority = PRIO_HIGH;
    m.npagers = 2;
    COPYTEXT(m.pagers[0].id, "1234567");
    COPYTEXT(m.pagers[0].name, "dr.smith");
    m.pagers[0].state = PAGE_PAGED;
    m.pagers[0].attempts = 1;
    m.pagers[0].updated = 1798797601;
    COPYTEXT(m.pagers[1].id, "7654321");
    m.pagers[1].state = PAGE_QUEUED;
    m.pagers[1].attempts = 2;
    COPYTEXT(m.pagers[1].reason, "Line Problem");
    m.pagers[1].updated = 1798797630;
    return m;
}

TEST_F(Queue, GetPageIdAnswersEachPagersState)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, "GET /page/T0123456789abcdef0123 HTTP/1.1\r\nHost: gw\r\n\r\n"), "");
    ASSERT_EQ(ASKED().kind, "status");
    EXPECT_EQ(ASKED().tracking, "T0123456789abcdef0123");
    FAKESTATEANSWER(FIRST, TWOPAGERS());
    std::string replies = SEND(c, "", 2);
    EXPECT_EQ(STATUSLINES(replies), "200 ");
    EXPECT_NE(replies.find("{\"tracking\":\"T0123456789abcdef0123\",\"status\":\"queued\",\"accepted\":\"2027-01-01T10:"
                           "00:00Z\",\"expires\":\"2027-01-01T11:00:00Z\",\"priority\":\"high\",\"pagers\":["
                           "{\"id\":\"1234567\",\"name\":\"dr.smith\",\"state\":\"paged\",\"tries\":1,\"updated\":\"2027-"
                           "01-01T10:00:01Z\"},{\"id\":\"7654321\",\"state\":\"queued\",\"tries\":2,\"updated\":\"2027-01-"
                           "01T10:00:30Z\",\"reason\":\"Line Problem\"}]}"),
              std::string::npos)
        << replies;
    EXPECT_EQ(ASKED().forgets, 1) << "the answer taken, the ask is given back";

    struct askcase {
        const char *label;
        std::string request;
        const char *status;
        bool asks;                      // the spool is asked
    } cases[] = {
        {"a tracking id the spool does not know", "GET /page/Tffffffffffffffffffff HTTP/1.1\r\n", "404 ", true},
        {"not a tracking id at all", "GET /page/../etc%2fpasswd HTTP/1.1\r\n", "404 ", false},
        {"one too long to be one", "GET /page/T" + std::string(40, 'a') + " HTTP/1.1\r\n", "404 ", false},
        {"POST to it", "POST /page/T0123456789abcdef0123 HTTP/1.1\r\nContent-Length: 0\r\n", "405 ", false},
        {"HEAD: the same, without a body", "HEAD /page/T0123456789abcdef0123 HTTP/1.1\r\n", "200 ", true},
    };
    for (const askcase &ac : cases) {
        SCOPED_TRACE(ac.label);
        SetUp();
        c = OPEN();
        std::string replies = SEND(c, ac.request + "Host: gw\r\n\r\n");
        EXPECT_EQ(ASKED().kind == "status", ac.asks);
        if (ac.asks) {
            FAKESTATEANSWER(FIRST, TWOPAGERS(), std::string(ac.status) == "404 " ? ASKED_NONE : ASKED_DONE);
            replies += SEND(c, "", 2);
        }
        EXPECT_EQ(STATUSLINES(replies), ac.status) << replies;
    }

    FAKESPOOLOFF();
    SetUp();
    FAKESPOOLOFF();
    c = OPEN();
    replies = SEND(c, "GET /page/T0123456789abcdef0123 HTTP/1.1\r\nHost: gw\r\n\r\n");
    EXPECT_EQ(STATUSLINES(replies), "404 ");
    EXPECT_NE(replies.find("keeps no queue"), std::string::npos) << replies;
}

// wctp-ClientQuery: each state in WCTP 1.3's words, the pager as the status's originator
TEST_F(Queue, AWctpClientQueryIsAnsweredByThePagersState)
{
    struct statecase {
        uint8_t state;
        const char *answer;
    } cases[] = {
        {PAGE_QUEUED, "<wctp-Notification type=\"QUEUED\"/>"},
        {PAGE_SENDING, "<wctp-Notification type=\"QUEUED\"/>"},
        {PAGE_PAGED, "<wctp-Notification type=\"DELIVERED\"/>"},
        {PAGE_REFUSED, "<wctp-Failure errorCode=\"403\""},
        {PAGE_FAILED, "<wctp-Failure errorCode=\"403\""},
        {PAGE_EXPIRED, "<wctp-Failure errorCode=\"501\""},
        {PAGE_CANCELLED, "<wctp-Failure errorCode=\"500\""},
    };
    for (const statecase &sc : cases) {
        SCOPED_TRACE(sc.answer);
        SetUp();
        int c = OPEN();
        SEND(c, POST("/wctp", WCTPQUERY("T0123456789abcdef0123", "7654321"), XMLTYPE));
        ASSERT_EQ(ASKED().kind, "status");
        EXPECT_EQ(ASKED().tracking, "T0123456789abcdef0123");
        msgstate m = TWOPAGERS();
        m.pagers[1].state = sc.state;
        FAKESTATEANSWER(FIRST, m);
        std::string replies = SEND(c, "", 2);
        EXPECT_EQ(STATUSLINES(replies), "200 ");
        EXPECT_NE(replies.find("<wctp-ClientQueryResponse>\n<wctp-ClientMessage>\n<wctp-ClientStatusInfo>\n"
                               "<wctp-ClientResponseHeader responseTimestamp=\"2027-01-01T10:00:30\">\n"
                               "<wctp-Originator senderID=\"7654321\"/>\n<wctp-Recipient recipientID=\"ops\"/>\n"
                               "</wctp-ClientResponseHeader>\n" +
                               std::string(sc.answer)),
                  std::string::npos)
            << replies;
        EXPECT_EQ(replies.find("1234567"), std::string::npos) << "the pager asked about alone";
    }

    // a trackingNumber nobody knows: 504; a query asked without a spool: 400
    SetUp();
    int c = OPEN();
    SEND(c, POST("/wctp", WCTPQUERY("Tffffffffffffffffffff"), XMLTYPE));
    FAKESTATEANSWER(FIRST, msgstate{}, ASKED_NONE);
    std::string replies = SEND(c, "", 2);
    EXPECT_NE(replies.find("<wctp-ClientQueryResponse>\n<wctp-Failure errorCode=\"504\""), std::string::npos) << replies;
    FAKESPOOLOFF();
    replies = SEND(c, POST("/wctp", WCTPQUERY("TW15-1"), XMLTYPE));
    EXPECT_NE(replies.find("<wctp-Failure errorCode=\"400\""), std::string::npos) << replies;
}

// A notification with more keys than a session holds takes the door's large store; a second
// one meanwhile hears 503, and once the first is stored it has the store in its turn
TEST_F(Queue, LargeNotificationsTakeTheLargeStoreInTurn)
{
    std::vector<alert> storm;
    for (int i = 0; i < HTTPSMALLKEYS + 6; i++) {
        char fp[17];
        snprintf(fp, sizeof fp, "%016x", i);
        storm.push_back({fp, "firing", "web-" + std::to_string(i)});
    }
    const std::string body = NOTIFICATION(storm);
    int first = OPEN(), second = OPEN(CLIENTIP + 1);
    SEND(first, POST("/alertmanager/1234567", body, JSONTYPE));
    ASSERT_EQ(ASKED().kind, "seen");
    EXPECT_EQ(ASKED().keys.size(), storm.size());
    std::string replies = SEND(second, POST("/alertmanager/7654321", body, JSONTYPE));
    EXPECT_EQ(STATUSLINES(replies), "503 ") << replies;
    EXPECT_NE(replies.find("Retry-After: 30"), std::string::npos);
    FAKESEENANSWER(FIRST, std::vector<bool>(storm.size(), false));
    SEND(first, "", 2);
    ASSERT_EQ(ASKED().kind, "store");
    EXPECT_EQ(ASKED().keys.size(), storm.size());
    EXPECT_EQ(STATUSLINES(STOREDPAGED(first)), "200 ");
    SEND(second, POST("/alertmanager/7654321", body, JSONTYPE));
    EXPECT_EQ(FAKEASKS[FIRST + 1].kind, "seen") << "the store is free again";
}

// A client that leaves while its request waits for the spool: the ask is given back, and
// the session's next client asks afresh
TEST_F(Queue, AClientThatLeavesWhileTheSpoolIsAsked)
{
    HTTPSESSIONS = 1;
    int c = OPEN();
    SEND(c, POST("/alertmanager/1234567", NOTIFICATION({{"aaaaaaaaaaaaaaaa", "firing", "web-1"}}), JSONTYPE));
    ASSERT_EQ(ASKED().kind, "seen");
    FAKE_HANGUP(c);
    SEND(c, "", 4);
    EXPECT_EQ(ASKED().forgets, 1);
    EXPECT_EQ(HTTP[0]->asking, HTTPWAITNONE);
    FAKESEENANSWER(FIRST, {false});      // too late: nobody takes it
    int d = OPEN();
    SEND(d, "GET /page/T0123456789abcdef0123 HTTP/1.1\r\nHost: gw\r\n\r\n");
    EXPECT_EQ(ASKED().kind, "status");
}

} // namespace
