// The WCTP room's documents: a page written as the DTD says (both forms, escaped), a carrier's
// answers read into verdicts, a client's requests read at the web door, the door's answers
// written, and hostile XML (entity expansion, external entities, size and memory) refused
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wctp/wctp.h"

namespace {

constexpr const char *PROLOG =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE wctp-Operation SYSTEM \"http://dtd.wctp.org/wctp-dtd-v1r3.dtd\">\n"
    "<wctp-Operation wctpVersion=\"wctp-dtd-v1r3\">\n";

std::string OPERATION(const std::string &inside, const std::string &version = "wctp-dtd-v1r3")
{
    return "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"" + version + "\">" + inside +
           "</wctp-Operation>";
}

std::string REQUEST(const wctppage &p, size_t cap = 4096)
{
    std::string out(cap, '\0');
    size_t n = WCTPREQUEST(out.data(), cap, p);
    out.resize(n);
    return out;
}

TEST(WctpRequest, SubmitRequestAsTheDtdSays)
{
    wctppage p{WCTP_SUBMITREQUEST, "gateway1", "s3cret", "5551234", "tw0001",
               "2024-03-31T09:45:00", "[ops/disk] full"};
    EXPECT_EQ(REQUEST(p), std::string(PROLOG) +
        "<wctp-SubmitRequest>\n"
        "<wctp-SubmitHeader submitTimestamp=\"2024-03-31T09:45:00\">\n"
        "<wctp-Originator senderID=\"gateway1\" securityCode=\"s3cret\"/>\n"
        "<wctp-MessageControl messageID=\"tw0001\" allowResponse=\"false\"/>\n"
        "<wctp-Recipient recipientID=\"5551234\"/>\n"
        "</wctp-SubmitHeader>\n"
        "<wctp-Payload>\n<wctp-Alphanumeric>[ops/disk] full</wctp-Alphanumeric>\n</wctp-Payload>\n"
        "</wctp-SubmitRequest>\n"
        "</wctp-Operation>\n");
}

TEST(WctpRequest, ClientMessageCarriesTheCodeAsMiscInfo)
{
    wctppage p{WCTP_CLIENTMESSAGE, "gateway1", "s3cret", "5551234", "", "", "hello"};
    EXPECT_EQ(REQUEST(p), std::string(PROLOG) +
        "<wctp-SubmitClientMessage>\n"
        "<wctp-SubmitClientHeader>\n"
        "<wctp-ClientOriginator senderID=\"gateway1\" miscInfo=\"s3cret\"/>\n"
        "<wctp-ClientMessageControl allowResponse=\"false\"/>\n"
        "<wctp-Recipient recipientID=\"5551234\"/>\n"
        "</wctp-SubmitClientHeader>\n"
        "<wctp-Payload>\n<wctp-Alphanumeric>hello</wctp-Alphanumeric>\n</wctp-Payload>\n"
        "</wctp-SubmitClientMessage>\n"
        "</wctp-Operation>\n");
}

TEST(WctpRequest, EscapesMarkupAndBlanksEverythingOutsidePrintableAscii)
{
    wctppage p{WCTP_SUBMITREQUEST, "a\"b", "", "123", "m<1>", "", "x & <y> 'z'\r\n\x01\xc3\xa9!"};
    const std::string doc = REQUEST(p);
    EXPECT_NE(doc.find("senderID=\"a&quot;b\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("messageID=\"m&lt;1&gt;\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("<wctp-Alphanumeric>x &amp; &lt;y&gt; &apos;z&apos;     !</wctp-Alphanumeric>"),
              std::string::npos) << doc;
    EXPECT_EQ(doc.find("securityCode"), std::string::npos) << "an empty code is left out";
    // what the gateway writes, its own reader takes back whole
    wctprequest r;
    ASSERT_EQ(WCTPREADREQUEST(doc.data(), doc.size(), r), WCTPOP_SUBMIT) << r.errtext;
    EXPECT_STREQ(r.senderid, "a\"b");
    EXPECT_STREQ(r.messageid, "m<1>");
    EXPECT_STREQ(r.text, "x & <y> 'z'     !");
}

TEST(WctpRequest, RefusesWhatCannotBeSent)
{
    const std::string longid(WCTPIDLEN, '7');
    struct row {
        const char *label;
        wctppage p;
        size_t cap;
    } rows[] = {
        {"no recipient", {WCTP_SUBMITREQUEST, "s", "", "", "m", "", "t"}, 4096},
        {"no sender", {WCTP_SUBMITREQUEST, "", "", "1", "m", "", "t"}, 4096},
        {"no text", {WCTP_SUBMITREQUEST, "s", "", "1", "m", "", ""}, 4096},
        {"no message id", {WCTP_SUBMITREQUEST, "s", "", "1", "", "", "t"}, 4096},
        {"an id too long", {WCTP_SUBMITREQUEST, "s", "", longid.c_str(), "m", "", "t"}, 4096},
        {"no room", {WCTP_SUBMITREQUEST, "s", "", "1", "m", "", "t"}, 200},
    };
    for (const row &r : rows) {
        char out[4096];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(WCTPREQUEST(out, r.cap, r.p), 0u) << r.label;
        EXPECT_EQ(out[0], '\0') << r.label;
    }
}

TEST(WctpAnswer, CarrierAnswersToVerdicts)
{
    auto confirm = [](const std::string &status) {
        return OPERATION("<wctp-Confirmation>" + status + "</wctp-Confirmation>");
    };
    auto failure = [&](const char *code) {
        return confirm(std::string("<wctp-Failure errorCode=\"") + code +
                       "\" errorText=\"carrier says " + code + "\"/>");
    };
    struct row {
        std::string doc;
        wctpverdict verdict;
        int code;
        const char *text;
        const char *tracking;
    } rows[] = {
        {confirm("<wctp-Success successCode=\"200\" successText=\"Message accepted\"/>"),
         WCTP_ACCEPTED, 200, "Message accepted", ""},
        {confirm("<wctp-Success successCode=\"200\">\n  Queued for delivery\n</wctp-Success>"),
         WCTP_ACCEPTED, 200, "Queued for delivery", ""},
        {confirm("<wctp-Success successCode=\"211\" successText=\"Message truncated\"/>"),
         WCTP_ACCEPTED, 211, "Message truncated", ""},
        {OPERATION("<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\" "
                   "successText=\"Message Accepted\" trackingNumber=\"1784193744\"/>"
                   "</wctp-SubmitClientResponse>"),
         WCTP_ACCEPTED, 200, "Message Accepted", "1784193744"},
        {OPERATION("<wctp-SubmitClientResponse><wctp-Failure errorCode=\"403\">"
                   "invalid recipientID</wctp-Failure></wctp-SubmitClientResponse>"),
         WCTP_REFUSED, 403, "invalid recipientID", ""},
        {failure("301"), WCTP_REFUSED, 301, "carrier says 301", ""},
        {failure("303"), WCTP_REFUSED, 303, "carrier says 303", ""},
        {failure("401"), WCTP_REFUSED, 401, "carrier says 401", ""},
        {failure("402"), WCTP_REFUSED, 402, "carrier says 402", ""},
        {failure("410"), WCTP_REFUSED, 410, "carrier says 410", ""},
        {failure("304"), WCTP_RETRY, 304, "carrier says 304", ""},
        {failure("500"), WCTP_RETRY, 500, "carrier says 500", ""},
        {failure("503"), WCTP_RETRY, 503, "carrier says 503", ""},
        {failure("604"), WCTP_RETRY, 604, "carrier says 604", ""},
        {failure("999"), WCTP_RETRY, 999, "carrier says 999", ""},
        // a success whose code says otherwise is no success
        {confirm("<wctp-Success successCode=\"403\"/>"), WCTP_RETRY, 403, "", ""},
        {confirm("<wctp-Failure errorCode=\"4O3\"/>"), WCTP_RETRY, 0, "unreadable code (4O3)", ""},
        {confirm("<wctp-Failure errorCode=\"402\" errorText=\"bad\x7f\tcode\r\n  here\"/>"),
         WCTP_REFUSED, 402, "bad code here", ""},
    };
    for (const row &r : rows) {
        wctpanswer a;
        EXPECT_EQ(WCTPREADANSWER(r.doc.data(), r.doc.size(), a), r.verdict) << r.doc;
        EXPECT_EQ(a.verdict, r.verdict) << r.doc;
        EXPECT_EQ(a.code, r.code) << r.doc;
        EXPECT_STREQ(a.text, r.text) << r.doc;
        EXPECT_STREQ(a.tracking, r.tracking) << r.doc;
    }
}

// Every answer the gateway cannot read is a retry, never a refusal or an acceptance, and
// its reason names what was wrong
TEST(WctpAnswer, UnusableAnswersAreRetriesWithTheReason)
{
    const std::string laughs =
        "<?xml version=\"1.0\"?><!DOCTYPE wctp-Operation [<!ENTITY a \"aaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
        "<wctp-Operation wctpVersion=\"1.3\"><wctp-Confirmation><wctp-Success successCode=\"200\">"
        "&c;</wctp-Success></wctp-Confirmation></wctp-Operation>";
    const std::string external =
        "<?xml version=\"1.0\"?><!DOCTYPE wctp-Operation SYSTEM \"http://dtd.wctp.org/x.dtd\">"
        "<wctp-Operation wctpVersion=\"1.3\"><wctp-Confirmation><wctp-Success successCode=\"200\">"
        "&passwd;</wctp-Success></wctp-Confirmation></wctp-Operation>";
    std::string deep = "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"1.3\"><wctp-PollResponse>";
    for (int i = 0; i < 10000; i++)
        deep += "<x>";
    std::string wide = "<?xml version=\"1.0\"?><wctp-Operation wctpVersion=\"1.3\"><wctp-PollResponse><x";
    for (int i = 0; i < 6000; i++)
        wide += " a" + std::to_string(i) + "=\"v\"";
    wide += "/></wctp-PollResponse></wctp-Operation>";
    const std::string big = OPERATION("<wctp-Confirmation><wctp-Success successCode=\"200\">" +
                                      std::string(WCTPDOCMAX, 'x') + "</wctp-Success></wctp-Confirmation>");
    struct row {
        const char *label;
        std::string doc;
        const char *reason;
    } rows[] = {
        {"empty", "", "unreadable answer (empty document)"},
        {"cut short", OPERATION("<wctp-Confirmation><wctp-Success successCode=\"200\"/>").substr(0, 70),
         "unreadable answer (not XML: "},
        {"an HTML error page", "<html><body><h1>502 Bad Gateway</h1></body></html>",
         "unreadable answer (not a wctp-Operation: html)"},
        {"another operation", OPERATION("<wctp-PollResponse><wctp-NoMessages/></wctp-PollResponse>"),
         "unexpected answer (wctp-PollResponse)"},
        {"success and failure", OPERATION("<wctp-Confirmation><wctp-Success successCode=\"200\"/>"
                                          "<wctp-Failure errorCode=\"500\"/></wctp-Confirmation>"),
         "unreadable answer (element out of place: wctp-Failure)"},
        {"no status", OPERATION("<wctp-Confirmation></wctp-Confirmation>"),
         "unreadable answer (element incomplete: wctp-Confirmation)"},
        {"no code", OPERATION("<wctp-Confirmation><wctp-Success/></wctp-Confirmation>"),
         "unreadable answer (required attribute missing: successCode)"},
        {"no tracking", OPERATION("<wctp-SubmitClientResponse><wctp-ClientSuccess successCode=\"200\"/>"
                                  "</wctp-SubmitClientResponse>"),
         "unreadable answer (required attribute missing: trackingNumber)"},
        {"entity expansion", laughs, "unreadable answer (DTD internal subset refused)"},
        {"an external entity", external, "unreadable answer (entity reference refused: passwd)"},
        {"deep nesting", deep, "unreadable answer (not XML: too large for the reader"},
        {"many attributes", wide, "unreadable answer (not XML: too large for the reader"},
        {"past the size limit", big, "unreadable answer (document larger than 65536 bytes)"},
    };
    for (const row &r : rows) {
        wctpanswer a;
        EXPECT_EQ(WCTPREADANSWER(r.doc.data(), r.doc.size(), a), WCTP_RETRY) << r.label;
        EXPECT_EQ(std::string(a.text).rfind(r.reason, 0), 0u) << r.label << ": " << a.text;
    }
}

TEST(WctpReadRequest, ClientRequestsAtTheDoor)
{
    const std::string submit = OPERATION(
        "<wctp-SubmitRequest><wctp-SubmitHeader submitTimestamp=\"2024-03-31T09:45:00\">"
        "<wctp-Originator senderID=\"nursecall\" securityCode=\"pw1\"/>"
        "<wctp-MessageControl messageID=\"m17\" notifyWhenDelivered=\"false\"/>"
        "<wctp-Recipient recipientID=\"1234567\"/></wctp-SubmitHeader>"
        "<wctp-Payload><wctp-Alphanumeric>Room 12 call</wctp-Alphanumeric></wctp-Payload>"
        "</wctp-SubmitRequest>");
    wctprequest r;
    ASSERT_EQ(WCTPREADREQUEST(submit.data(), submit.size(), r), WCTPOP_SUBMIT) << r.errtext;
    EXPECT_STREQ(r.senderid, "nursecall");
    EXPECT_STREQ(r.securitycode, "pw1");
    EXPECT_STREQ(r.messageid, "m17");
    EXPECT_STREQ(r.recipient, "1234567");
    EXPECT_STREQ(r.text, "Room 12 call");
    EXPECT_FALSE(r.textcut);

    // the transient client's form, with a DOCTYPE naming the DTD and no message control
    const std::string client = std::string("<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE wctp-Operation SYSTEM \"http://dtd.wctp.org/wctp-dtd-v1r3.dtd\">\n"
        "<wctp-Operation wctpVersion=\"WCTP-DTD-V1R3\"><wctp-SubmitClientMessage>"
        "<wctp-SubmitClientHeader><wctp-ClientOriginator senderID=\"alarms\" miscInfo=\"pw2\"/>"
        "<wctp-Recipient recipientID=\"7654321\"/></wctp-SubmitClientHeader>"
        "<wctp-Payload><wctp-Alphanumeric><![CDATA[<Pump 3> & down]]></wctp-Alphanumeric>"
        "</wctp-Payload></wctp-SubmitClientMessage></wctp-Operation>");
    ASSERT_EQ(WCTPREADREQUEST(client.data(), client.size(), r), WCTPOP_CLIENTMESSAGE) << r.errtext;
    EXPECT_STREQ(r.senderid, "alarms");
    EXPECT_STREQ(r.securitycode, "pw2");
    EXPECT_STREQ(r.recipient, "7654321");
    EXPECT_STREQ(r.text, "<Pump 3> & down");

    const std::string query = OPERATION("<wctp-VersionQuery inquirer=\"monitor\"/>", "1.3");
    ASSERT_EQ(WCTPREADREQUEST(query.data(), query.size(), r), WCTPOP_VERSIONQUERY) << r.errtext;
    EXPECT_STREQ(r.inquirer, "monitor");

    const std::string longtext = OPERATION(
        "<wctp-SubmitRequest><wctp-SubmitHeader><wctp-Originator senderID=\"s\"/>"
        "<wctp-MessageControl messageID=\"m\"/><wctp-Recipient recipientID=\"1\"/></wctp-SubmitHeader>"
        "<wctp-Payload><wctp-Alphanumeric>" + std::string(3000, 'y') +
        "</wctp-Alphanumeric></wctp-Payload></wctp-SubmitRequest>");
    ASSERT_EQ(WCTPREADREQUEST(longtext.data(), longtext.size(), r), WCTPOP_SUBMIT) << r.errtext;
    EXPECT_EQ(strlen(r.text), size_t(WCTPTEXTLEN - 1));
    EXPECT_TRUE(r.textcut);
}

TEST(WctpReadRequest, RequestsTheDoorRefusesWithWctpsCode)
{
    auto submit = [](const std::string &header, const std::string &payload =
                         "<wctp-Alphanumeric>t</wctp-Alphanumeric>") {
        return OPERATION("<wctp-SubmitRequest><wctp-SubmitHeader>" + header +
                         "</wctp-SubmitHeader><wctp-Payload>" + payload +
                         "</wctp-Payload></wctp-SubmitRequest>");
    };
    const std::string ORIG = "<wctp-Originator senderID=\"s\"/>";
    const std::string CTRL = "<wctp-MessageControl messageID=\"m\"/>";
    const std::string RCPT = "<wctp-Recipient recipientID=\"1\"/>";
    struct row {
        const char *label;
        std::string doc;
        int errcode;
        const char *errtext;
    } rows[] = {
        {"polling", OPERATION("<wctp-PollForMessages pollerID=\"p\"/>"), 300,
         "operation not supported: wctp-PollForMessages"},
        {"a confirmation", OPERATION("<wctp-Confirmation><wctp-Success successCode=\"200\"/>"
                                     "</wctp-Confirmation>"), 300,
         "operation not supported: wctp-Confirmation"},
        {"not XML", "PAGE 1234567 hello", 301, "not XML: syntax error at line 1"},
        {"entity expansion", "<!DOCTYPE wctp-Operation [<!ENTITY x \"y\">]><wctp-Operation/>", 301,
         "DTD internal subset refused"},
        {"no message control", submit(ORIG + RCPT), 302, "element out of place: wctp-Recipient"},
        {"out of order", submit(RCPT + ORIG + CTRL), 302, "element out of place: wctp-Recipient"},
        {"twice the recipient", submit(ORIG + CTRL + RCPT + RCPT), 302,
         "element out of place: wctp-Recipient"},
        {"no sender id", submit("<wctp-Originator securityCode=\"x\"/>" + CTRL + RCPT), 302,
         "required attribute missing: senderID"},
        {"no message id", submit(ORIG + "<wctp-MessageControl/>" + RCPT), 302,
         "required attribute missing: messageID"},
        {"no version", "<wctp-Operation><wctp-VersionQuery inquirer=\"i\"/></wctp-Operation>", 302,
         "required attribute missing: wctpVersion"},
        {"a query without its trackingNumber",
         OPERATION("<wctp-ClientQuery senderID=\"s\" recipientID=\"1\"/>"), 302,
         "required attribute missing: trackingNumber"},
        {"a query with a child", OPERATION("<wctp-ClientQuery senderID=\"s\" recipientID=\"1\" "
                                           "trackingNumber=\"t\">" + RCPT + "</wctp-ClientQuery>"), 302,
         "element out of place: wctp-Recipient"},
        {"a priority the DTD does not name", submit(ORIG + "<wctp-MessageControl messageID=\"m\" "
                                                    "deliveryPriority=\"high\"/>" + RCPT), 302,
         "deliveryPriority is HIGH, NORMAL or LOW: high"},
        {"text in the header", submit(ORIG + "junk" + CTRL + RCPT), 302, "text out of place"},
        {"an unknown element", submit(ORIG + CTRL + RCPT + "<wctp-Extra/>"), 302,
         "unknown element: wctp-Extra"},
        {"a child of an empty element", submit("<wctp-Originator senderID=\"s\">" + RCPT +
                                               "</wctp-Originator>" + CTRL + RCPT), 302,
         "element out of place: wctp-Recipient"},
        {"an id too long", submit(ORIG + CTRL + "<wctp-Recipient recipientID=\"" +
                                  std::string(WCTPIDLEN, '1') + "\"/>"), 302,
         "attribute too long: recipientID"},
        {"another version", OPERATION("<wctp-VersionQuery inquirer=\"i\"/>", "wctp-dtd-v2r0"), 303,
         "version not supported"},
        {"binary data", submit(ORIG + CTRL + RCPT, "<wctp-TransparentData>AAAA</wctp-TransparentData>"),
         400, "only wctp-Alphanumeric payloads are supported"},
        {"multiple choice", submit(ORIG + CTRL + RCPT, "<wctp-MCR><wctp-MessageText>Go?</wctp-MessageText>"
                                   "<wctp-Choice>Yes</wctp-Choice></wctp-MCR>"),
         400, "only wctp-Alphanumeric payloads are supported"},
    };
    for (const row &r : rows) {
        wctprequest q;
        EXPECT_EQ(WCTPREADREQUEST(r.doc.data(), r.doc.size(), q), WCTPOP_NONE) << r.label;
        EXPECT_EQ(q.errcode, r.errcode) << r.label;
        EXPECT_STREQ(q.errtext, r.errtext) << r.label;
    }
}

TEST(WctpDoorAnswers, WrittenAsTheDtdSaysAndReadBack)
{
    char out[2048];
    ASSERT_GT(WCTPCONFIRMATION(out, sizeof out, 200, "Message accepted"), 0u);
    EXPECT_EQ(std::string(out), std::string(PROLOG) +
        "<wctp-Confirmation>\n"
        "<wctp-Success successCode=\"200\" successText=\"Message accepted\">Message accepted</wctp-Success>\n"
        "</wctp-Confirmation>\n"
        "</wctp-Operation>\n");
    wctpanswer a;
    EXPECT_EQ(WCTPREADANSWER(out, strlen(out), a), WCTP_ACCEPTED);

    ASSERT_GT(WCTPCONFIRMATION(out, sizeof out, 402, "invalid <security> code"), 0u);
    EXPECT_NE(std::string(out).find("<wctp-Failure errorCode=\"402\" errorText=\"invalid "
                                    "&lt;security&gt; code\">invalid &lt;security&gt; code</wctp-Failure>"),
              std::string::npos) << out;
    EXPECT_EQ(WCTPREADANSWER(out, strlen(out), a), WCTP_REFUSED);
    EXPECT_STREQ(a.text, "invalid <security> code");

    ASSERT_GT(WCTPCLIENTRESPONSE(out, sizeof out, 200, "Message queued", "T42"), 0u);
    EXPECT_NE(std::string(out).find("<wctp-SubmitClientResponse>\n<wctp-ClientSuccess successCode=\"200\" "
                                    "successText=\"Message queued\" trackingNumber=\"T42\">"),
              std::string::npos) << out;
    EXPECT_EQ(WCTPREADANSWER(out, strlen(out), a), WCTP_ACCEPTED);
    EXPECT_STREQ(a.tracking, "T42");

    ASSERT_GT(WCTPCLIENTRESPONSE(out, sizeof out, 503, "try again", "T43"), 0u);
    EXPECT_EQ(std::string(out).find("trackingNumber"), std::string::npos) << out;
    EXPECT_EQ(WCTPREADANSWER(out, strlen(out), a), WCTP_RETRY);
    EXPECT_EQ(a.code, 503);

    ASSERT_GT(WCTPVERSIONRESPONSE(out, sizeof out, "tonewire", "monitor"), 0u);
    EXPECT_EQ(std::string(out), std::string(PROLOG) +
        "<wctp-VersionResponse responder=\"tonewire\" inquirer=\"monitor\">\n"
        "<wctp-DTDSupport dtdName=\"wctp-dtd-v1r3\" verToken=\"wctp-dtd-v1r3\" supportType=\"Supported\"/>\n"
        "</wctp-VersionResponse>\n"
        "</wctp-Operation>\n");

    EXPECT_EQ(WCTPCONFIRMATION(out, 100, 200, "Message accepted"), 0u);
    EXPECT_EQ(out[0], '\0');
}

} // namespace
