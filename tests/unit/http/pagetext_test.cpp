// The web door's page text: a sender, a subject and a UTF-8 text give the page a mail with
// that From:, that Subject: and that text as its plain UTF-8 body gives, a line break in the
// sender or the subject opens no header line of its own, and the webhooks' pages are
// spelled in ASCII as the mail reader spells them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/shared_state.h"
#include "http/http.h"
#include "mail/mail.h"

namespace {

mailreader MAILREADER;                   // large: kept off the stack
httpmsg REQUEST;                         // holds its body buffer: kept off the stack

class PageText : public ::testing::Test {
protected:
    void SetUp() override { CONFIGINIT("TONEWIRE.CFG"); }

    static void SetUpTestSuite() { ASSERT_EQ(HTTPJSONINIT(), 0); }

    // HOOK - the page of a webhook's JSON body posted on route for pager 1234567
    static std::string HOOK(uint8_t route, const std::string &body)
    {
        REQUEST = httpmsg{};
        REQUEST.route = route;
        memcpy(REQUEST.body, body.data(), body.size());
        REQUEST.bodylen = decltype(REQUEST.bodylen)(body.size());
        TRANSACT[0] = transmsg{};
        const char *bad = HTTPPAGEREAD(REQUEST, 0, "1234567");
        EXPECT_EQ(bad, nullptr) << bad;
        return TRANSACT[0].message;
    }

    static std::string WEB(const std::string &from, const std::string &subject, const std::string &text)
    {
        transmsg tp{};
        HTTPPAGETEXT(tp, from.c_str(), subject.c_str(), text.c_str());
        return tp.message;
    }

    static std::string MAIL(const std::string &mail)
    {
        transmsg tp{};
        MAILTEXT(MAILREADER, tp, mail.data(), mail.size());
        return tp.message;
    }
};

TEST_F(PageText, UTF8TextGivesTheMailsPage)
{
    struct row {
        const char *from, *subject, *text, *page;
    } rows[] = {
        {"Jürgen Müller", "Störung", "Straße gesperrt", "[Juergen Mueller/Stoerung] Strasse gesperrt"},
        {"Zoë", "Café fermé", "Crème brûlée à 10h", "[Zoe/Cafe ferme] Creme brulee a 10h"},
        {"Ops Desk <ops@example.com>", "Lunch", "Meet at noon\n\nRoom 5", "[Ops Desk/Lunch] Meet at noon  Room 5"},
        {"ops@example.com", "Zürich", "down\r\nping lost", "[ops@example.com/Zuerich] down ping lost"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string mail = std::string("From: ") + r.from + "\r\nSubject: " + r.subject +
                           "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Transfer-Encoding: 8bit\r\n\r\n" + r.text + "\r\n";
        EXPECT_EQ(WEB(r.from, r.subject, r.text), r.page);
        EXPECT_EQ(MAIL(mail), r.page);
    }
}

TEST_F(PageText, ALeftOutSenderOrSubjectKeepsTheDoorsFrame)
{
    EXPECT_EQ(WEB("", "", "Grüße aus Köln"), "Gruesse aus Koeln");
    EXPECT_EQ(WEB("ops", "", "db down"), "[ops/] db down");
    EXPECT_EQ(WEB("", "Disk", "db1 is full"), "[Disk] db1 is full");
}

TEST_F(PageText, ALineBreakInTheSenderOrSubjectInjectsNothing)
{
    struct row {
        const char *from, *subject, *page;
    } rows[] = {
        // a Subject: of its own inside the sender stays part of the sender's name
        {"ops\r\nSubject: forged", "real", "[ops  Subject: forged/real] up"},
        // a declared body encoding inside the subject changes nothing of the text
        {"ops", "x\r\nContent-Transfer-Encoding: base64", "[ops/x  Content-Transfer-Encoding: base64] up"},
        // an empty line inside the subject opens no body before the text
        {"ops", "a\n\nforged body", "[ops/a  forged body] up"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.from);
        EXPECT_EQ(WEB(r.from, r.subject, "up"), r.page);
    }
}

TEST_F(PageText, WebhooksAreSpelledInASCII)
{
    struct row {
        uint8_t route;
        const char *body, *page;
    } rows[] = {
        {HTTPALERTMANAGER,
         R"({"status":"firing","alerts":[{}],"commonLabels":{"alertname":"KühlraumWarm"},)"
         R"("commonAnnotations":{"summary":"Tür 3 offen"}})",
         "[FIRING:1] KuehlraumWarm: Tuer 3 offen"},
        {HTTPALERTMANAGER,
         R"({"status":"resolved","alerts":[{"labels":{"alertname":"Disk"},)"
         R"("annotations":{"description":"line one\nline two"}},{}]})",
         "[RESOLVED:2] Disk: line one line two"},
        {HTTPGRAFANA, R"({"title":"[Alerting] Größe","message":"Café: ﬁle système plein"})",
         "[Alerting] Groesse: Cafe: file systeme plein"},
        {HTTPGRAFANA, R"({"state":"alerting","alerts":[{},{}],"message":"Straße"})", "[ALERTING:2]: Strasse"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.body);
        EXPECT_EQ(HOOK(r.route, r.body), r.page);
    }
}

// What a webhook's page counts and says: the firing alerts only, a summary of one of them,
// the resolved ones when none fires; Grafana's title, alert name and summary, never its
// Markdown or its dumps of labels
TEST_F(PageText, WebhooksPageTheirFiringAlerts)
{
    CONFIG.pagelength = MAXPAGETEXT;
    const std::string grafanamessage =
        R"("message":"**Firing**\n\nValue: B=44.2\nLabels:\n - alertname = HighMemory\n - team = blue\n)"
        R"(Annotations:\n - summary = memory at 95%\nSource: https://grafana.example/alerting/1\n")";
    struct row {
        const char *label;
        uint8_t route;
        std::string body;
        const char *page;
    } rows[] = {
        {"a resolved alert first: its summary is not the page's", HTTPALERTMANAGER,
         R"({"status":"firing","alerts":[)"
         R"({"status":"resolved","labels":{"alertname":"Disk"},"annotations":{"summary":"room again"}},)"
         R"({"status":"firing","labels":{"alertname":"Disk"},"annotations":{"summary":"no room on db1"}},)"
         R"({"status":"firing","labels":{"alertname":"Disk"},"annotations":{"summary":"no room on db2"}}]})",
         "[FIRING:2] Disk: no room on db1"},
        {"only resolved alerts", HTTPALERTMANAGER,
         R"({"status":"resolved","alerts":[)"
         R"({"status":"resolved","labels":{"alertname":"Disk"},"annotations":{"summary":"room again"}},)"
         R"({"status":"resolved","labels":{"alertname":"Disk"},"annotations":{"summary":"room again"}}]})",
         "[RESOLVED:2] Disk: room again"},
        {"the alerts Alertmanager left out count", HTTPALERTMANAGER,
         R"({"status":"firing","truncatedAlerts":998,"commonLabels":{"alertname":"Down"},"alerts":[)"
         R"({"status":"firing","annotations":{"summary":"web-1 down"}},{"status":"firing"}]})",
         "[FIRING:1000] Down: web-1 down"},
        {"Grafana: title, alert name, summary; no Markdown, no label dump", HTTPGRAFANA,
         R"x({"title":"[FIRING:1]  (blue)","state":"alerting","status":"firing",)x" + grafanamessage +
             R"(,"alerts":[{"status":"firing","labels":{"alertname":"HighMemory","team":"blue"},)"
             R"("annotations":{"summary":"memory at 95%"}}]})",
         "[FIRING:1] (blue) HighMemory: memory at 95%"},
        {"Grafana: a title that names the alert names it once", HTTPGRAFANA,
         R"x({"title":"[FIRING:1] HighMemory (blue)","status":"firing",)x" + grafanamessage +
             R"(,"alerts":[{"status":"firing","labels":{"alertname":"HighMemory"},)"
             R"("annotations":{"description":"memory at 95%"}}]})",
         "[FIRING:1] HighMemory (blue): memory at 95%"},
        {"Grafana's message without alerts: its words, no Markdown", HTTPGRAFANA,
         R"({"title":"[Alerting] Test","message":"**Firing**\nSomeone is testing\nLabels:\n - a = b\n"})",
         "[Alerting] Test: Someone is testing"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(HOOK(r.route, r.body), r.page);
    }
}

TEST_F(PageText, ARepeatedIdIsPagedOnce)
{
    REQUEST = httpmsg{};
    REQUEST.route = HTTPALERTMANAGER;
    std::string body = R"({"status":"firing","alerts":[{}]})";
    memcpy(REQUEST.body, body.data(), body.size());
    REQUEST.bodylen = int(body.size());
    TRANSACT[0] = transmsg{};
    EXPECT_EQ(HTTPPAGEREAD(REQUEST, 0, "1234567,1234567,7654321,1234567,1234567,1234567,1234567,1234567,1234567"),
              nullptr)
        << "nine names, two ids: within the eight";
    ASSERT_EQ(TRANSACT[0].totrcpts, 2);
    EXPECT_STREQ(TRANSACT[0].pagers[0].id, "1234567");
    EXPECT_STREQ(TRANSACT[0].pagers[1].id, "7654321");
}

} // namespace
