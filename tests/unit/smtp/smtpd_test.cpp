// Whole passes of SMTPD over in-memory clients: the greeting, the hand-over to the delivery
// task and the three verdicts, the refusal of a message without a sender, the time limit
// around a message, a busy session, stress and junk. The rules every door keeps (one line
// per turn, the time limit, lost clients, the debug lines, the stop) are in
// session_rules_test.cpp.
#include <vector>

#include "tests/unit/smtp/smtp_fixture.h"

namespace {

using Session = Smtp;

const char *const MESSAGE =
    "HELO relay.example.com\r\n"
    "MAIL FROM:<ops@example.com>\r\n"
    "RCPT TO:<1234567@pager.example.com>\r\n"
    "RCPT TO:<999999@pager.example.com>\r\n"
    "DATA\r\n"
    "From: Ops Desk <ops@example.com>\r\n"
    "Subject: Lunch\r\n"
    "\r\n"
    "Meet at noon\r\n"
    "\r\n"
    "Room 5\r\n"
    ".\r\n";
const char *const MESSAGEREPLIES =
    "250 OK\r\n"
    "250 OK\r\n"
    "250 Recipient OK\r\n"
    "250 Recipient OK\r\n"
    "354 Begin Input; end with <CRLF>.<CRLF>\r\n";

TEST_F(Session, APageOnItsWholeRoad)
{
    int c = OPEN();
    EXPECT_EQ(smtp[0].status, CO);
    EXPECT_STREQ(smtp[0].peername, "192.0.2.33");
    IXOREPLY[0].status = ALLGOOD;        // the verdict on an earlier message
    EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
    // handed over: the reply's status cleared, the transaction in use and in the mailbox
    EXPECT_EQ(smtp[0].status, RC);
    EXPECT_EQ(IXOREPLY[0].status, NOANSWER);
    EXPECT_EQ(TRANSACT[0].used, 1);
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[0]);
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_EQ(tp->session, 0);
    EXPECT_EQ(tp->totrcpts, 2);
    EXPECT_STREQ(tp->pagers[0].id, "1234567");
    EXPECT_STREQ(tp->pagers[1].id, "999999");
    EXPECT_STREQ(tp->message, "[Ops Desk/Lunch] Meet at noon  Room 5");
    // while it is delivered, nothing is read and the time limit does not apply
    FAKE_ADVANCE(3 * TIMEOUT_TICKS);
    EXPECT_EQ(SEND(c, "NOOP\r\n"), "");
    EXPECT_EQ(smtp[0].status, RC);
    VERDICT(0, ALLGOOD, "");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 Message Accepted\r\n");
    EXPECT_EQ(smtp[0].status, CO);
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);
    EXPECT_STREQ(TRANSACT[0].message, "");
    EXPECT_STREQ(smtp[0].mail.from, "");
    EXPECT_STREQ(smtp[0].mail.subject, "");
    EXPECT_EQ(smtp[0].data_stat, 0);
    EXPECT_EQ(IXOREPLY[0].status, ALLGOOD);   // the next hand-over clears it
    // the waiting line is handled now, and a second message follows in the same connection
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 OK\r\n");
    EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    VERDICT(0, REFUSED, "999999 ");
    EXPECT_EQ(SEND(c, "QUIT\r\n"), "554 Message Failed for ID(s) 999999 \r\n221 OK, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

// Once the page text is complete, the rest of a long body is read and dropped in bulk, up
// to a "." line: the page is the same as line by line, and a "." that is text (a bare LF)
// does not end the message
TEST_F(Session, TheBodyPastThePageIsDroppedInBulk)
{
    std::string body;
    for (int i = 0; i < 2000; i++)
        body += "line " + std::to_string(i) + " of a long report that nobody pages\r\n";
    int c = OPEN();
    EXPECT_EQ(SEND(c, "HELO a\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1234567@p>\r\nDATA\r\n", 4),
              "250 OK\r\n250 OK\r\n250 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    FAKE_SEND(c, "From: Ops <ops@x>\r\nSubject: Disk\r\n\r\n" + std::string(60, 'z') + "\r\n" + body +
                     ".\n" + body + ".\r\n");
    PASSES(20);                         // far fewer than the 4000 lines the body has
    EXPECT_EQ(smtp[0].status, RC);
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[0]);
    EXPECT_STREQ(tp->message, ("[Ops/Disk] " + std::string(35, 'z')).c_str());
    EXPECT_EQ(FAKE_REPLIES(c), "");
}

// A message ends only at CR LF "." CR LF: a "." after or before a bare LF or CR is text, also
// when the line ends come in other segments than the dot, so a mail cannot carry a second
// one (MAIL FROM:, RCPT TO:, DATA) past the gateway. The last row is the one real end.
TEST_F(Session, ADotBetweenBareLineEndsSmugglesNoMessage)
{
    const std::string forged = "MAIL FROM:<forged@evil.example>\r\nRCPT TO:<7654321>\r\nDATA\r\n"
                               "From: Forged\r\n\r\nforged\r\n";
    std::vector<dotrow> rows = DOTROWS(forged);
    rows.push_back({"a bare LF while the body is dropped in bulk", {"\r\n" + std::string(60, 'z') + "\n.\r\n" + forged}});
    for (const dotrow &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        EXPECT_EQ(SEND(c, "HELO a\r\nMAIL FROM:<ops@example.com>\r\nRCPT TO:<1234567>\r\nDATA\r\n"
                          "From: Ops\r\n\r\nhello", 8),
                  "250 OK\r\n250 OK\r\n250 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
        for (const std::string &seg : r.segments)
            EXPECT_EQ(SEND(c, seg, 4), "");
        EXPECT_EQ(TAKEN(), nullptr) << "the message has not ended";
        EXPECT_EQ(SEND(c, ".\r\n", 4), "");
        transmsg *tp = TAKEN();
        ASSERT_EQ(tp, &TRANSACT[0]);
        EXPECT_EQ(tp->totrcpts, 1);
        EXPECT_EQ(std::string(tp->message).substr(0, 12), "[Ops] hello ");
        VERDICT(0, ALLGOOD, "");
        EXPECT_EQ(SEND(c, "QUIT\r\n", 4), "250 Message Accepted\r\n221 OK, Goodbye\r\n");
        EXPECT_EQ(TAKEN(), nullptr) << "one message, one page";
    }
    // a CR LF split before the dot, and the dot's own, still end the message
    SetUp();
    int c = OPEN();
    SEND(c, "MAIL FROM:<ops@example.com>\r\nRCPT TO:<1234567>\r\nDATA\r\nFrom: Ops\r\n\r\nhello\r", 8);
    EXPECT_EQ(SEND(c, "\n.\r", 4), "");
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_EQ(SEND(c, "\n", 4), "");
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[0]);
    EXPECT_STREQ(tp->message, "[Ops] hello");
}

TEST_F(Session, Verdicts)
{
    struct row {
        const char *label;
        uint8_t status;
        const char *msg;
        std::vector<uint8_t> pagestat;   // the two recipients' outcomes
        const char *reply;
    };
    const row rows[] = {
        {"all pages delivered", ALLGOOD, "", {ALLGOOD, ALLGOOD}, "250 Message Accepted\r\n"},
        {"pager ids refused", REFUSED, "999999 ", {ALLGOOD, REFUSED}, "554 Message Failed for ID(s) 999999 \r\n"},
        // a failure a later try can cure is temporary while nothing went out: a mail server
        // keeps the mail and tries again
        {"no logon", FAILED, "no response from terminal, try again", {NOANSWER, NOANSWER},
         "451 Message Failed; no response from terminal, try again\r\n"},
        {"the line, on the first page", FAILED, "Line Problem", {FAILED, NOANSWER},
         "451 Message Failed; Line Problem\r\n"},
        {"no answer after a refused id", FAILED, "Message Failed, Please Retry", {REFUSED, FAILED},
         "451 Message Failed; Message Failed, Please Retry\r\n"},
        // once a page has gone, a retry of the whole mail would page it twice
        // ... and the reply names the ids not paged, and whether they may be sent again
        {"no answer after a page went", FAILED, "Message Failed, Please Retry", {ALLGOOD, FAILED},
         "554 Message Failed for ID(s) 999999; 999999: Message Failed, Please Retry, may be sent again\r\n"},
        {"the terminal rejects the page", FAILED, "Rejected by Paging Terminal", {FAILED, NOANSWER},
         "554 Message Failed for ID(s) 1234567 999999; 1234567: Rejected by Paging Terminal; not tried, may be "
         "sent again: 999999\r\n"},
        {"the line, after a refused id", FAILED, "Line Problem", {REFUSED, FAILED},
         "451 Message Failed; Line Problem\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
        ASSERT_EQ(TAKEN(), &TRANSACT[0]);
        COPYTEXT(IXOREPLY[0].msg, r.msg);
        memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
        for (size_t i = 0; i < r.pagestat.size(); i++) {
            IXOREPLY[0].pagestat[i] = r.pagestat[i];
            COPYTEXT(IXOREPLY[0].pagewhy[i], r.pagestat[i] == FAILED ? r.msg : "");
        }
        SETREPLY(IXOREPLY[0], r.status);
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), r.reply);
        EXPECT_EQ(smtp[0].status, CO);
    }
}

// A message to a group and a name: the verdict names the pagers not paged by their names
// (a bare id of the group by its id), with the part of a split message that failed
TEST_F(Session, VerdictsNameAGroupsPagers)
{
    struct row {
        const char *label;
        uint8_t status;
        const char *msg;                 // as the delivery task writes it
        std::vector<uint8_t> pagestat;   // dr.smith, 7654321, nurse-desk, porter
        int part;                        // the failed part of dr.smith's 3, 0 none
        const char *reply;
    };
    const row rows[] = {
        {"a member refused", REFUSED, "nurse-desk ", {ALLGOOD, ALLGOOD, REFUSED, ALLGOOD}, 0,
         "554 Message Failed for ID(s) nurse-desk \r\n"},
        {"a member rejected after pages went", FAILED, "Rejected by Paging Terminal",
         {ALLGOOD, ALLGOOD, FAILED, NOANSWER}, 0,
         "554 Message Failed for ID(s) nurse-desk porter; nurse-desk: Rejected by Paging Terminal; not tried, may "
         "be sent again: porter\r\n"},
        {"a part of the first rejected", FAILED, "Rejected by Paging Terminal",
         {FAILED, NOANSWER, NOANSWER, NOANSWER}, 2,
         "554 Message Failed for ID(s) dr.smith 7654321 nurse-desk porter; dr.smith: part 2 of 3: Rejected by "
         "Paging Terminal; not tried, may be sent again: 7654321 nurse-desk porter\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        DIRECTORYIN();
        int c = OPEN();
        EXPECT_EQ(SEND(c, "HELO relay.example.com\r\nMAIL FROM:<ops@example.com>\r\n"
                          "RCPT TO:<icu-oncall@pager.example.com>\r\nRCPT TO:<porter@pager.example.com>\r\n"
                          "DATA\r\nFrom: Ops\r\n\r\nDisk full\r\n.\r\n"),
                  "250 OK\r\n250 OK\r\n250 Recipient OK\r\n250 Recipient OK\r\n"
                  "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
        ASSERT_EQ(TAKEN(), &TRANSACT[0]);
        ASSERT_EQ(PAGERSOF(TRANSACT[0]), "dr.smith=1234567 =7654321 nurse-desk=2345678 porter=3456789");
        COPYTEXT(IXOREPLY[0].msg, r.msg);
        memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
        for (size_t i = 0; i < r.pagestat.size(); i++) {
            IXOREPLY[0].pagestat[i] = r.pagestat[i];
            COPYTEXT(IXOREPLY[0].pagewhy[i], r.pagestat[i] == FAILED ? r.msg : "");
        }
        IXOREPLY[0].pagepart[0] = uint8_t(r.part);
        IXOREPLY[0].pageparts[0] = 3;
        SETREPLY(IXOREPLY[0], r.status);
        PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), r.reply);
    }
}

// An LMTP client (LHLO) hears a verdict for each recipient, in order, and stays in LMTP
// for its next message
TEST_F(Session, LmtpVerdictPerRecipient)
{
    int c = OPEN();
    CONFIG.smtpport = 2525;
    const char *lmtpmessage =
        "LHLO relay.example.com\r\n"
        "MAIL FROM:<ops@example.com>\r\n"
        "RCPT TO:<1000001@pager.example.com>\r\n"
        "RCPT TO:<999999@pager.example.com>\r\n"
        "RCPT TO:<8888881@pager.example.com>\r\n"
        "RCPT TO:<1000004@pager.example.com>\r\n"
        "DATA\r\n"
        "From: Ops Desk <ops@example.com>\r\n"
        "\r\n"
        "Meet\r\n"
        ".\r\n";
    EXPECT_EQ(SEND(c, lmtpmessage),
              "250-Tovik Paging Gateway [V2.12]\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE\r\n250 ENHANCEDSTATUSCODES\r\n"
              "250 2.0.0 OK\r\n"
              "250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
              "250 2.1.5 Recipient OK\r\n"
              "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    EXPECT_EQ(TRANSACT[0].eachrcpt, 1) << "a reject stops no other recipient";
    // the first paged, the second refused, the third rejected, the fourth not tried (the
    // line failed before it, as the reason of the third would say)
    COPYTEXT(IXOREPLY[0].msg, "Rejected by Paging Terminal");
    memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
    IXOREPLY[0].pagestat[0] = ALLGOOD;
    IXOREPLY[0].pagestat[1] = REFUSED;
    IXOREPLY[0].pagestat[2] = FAILED;
    COPYTEXT(IXOREPLY[0].pagewhy[2], "Rejected by Paging Terminal");
    SETREPLY(IXOREPLY[0], FAILED);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c),
              "250 2.0.0 Message Accepted for ID 1000001\r\n"
              "550 5.1.1 Message Failed for ID 999999\r\n"
              "554 5.0.0 Message Failed; Rejected by Paging Terminal\r\n"
              "451 4.0.0 Message Failed; Not Sent, Please Retry\r\n");
    // each failed recipient with its own reason: a reject, then the line
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<8888881>\r\nRCPT TO:<1000002>\r\nRCPT TO:<1000003>\r\n"
                      "DATA\r\nFrom: Ops\r\n.\r\n"),
              "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
              "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    COPYTEXT(IXOREPLY[0].msg, "Line Problem");
    memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
    IXOREPLY[0].pagestat[0] = FAILED;
    COPYTEXT(IXOREPLY[0].pagewhy[0], "Rejected by Paging Terminal");
    IXOREPLY[0].pagestat[1] = FAILED;
    COPYTEXT(IXOREPLY[0].pagewhy[1], "Line Problem");
    SETREPLY(IXOREPLY[0], FAILED);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c),
              "554 5.0.0 Message Failed; Rejected by Paging Terminal\r\n"
              "451 4.0.0 Message Failed; Line Problem\r\n"
              "451 4.0.0 Message Failed; Line Problem\r\n");
    // an id given again is paged once, and each of its RCPT TO: hears its verdict
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<1000001>\r\nRCPT TO:<999999>\r\nRCPT TO:<1000001@x>\r\n"
                      "RCPT TO:<999999>\r\nDATA\r\nFrom: Ops\r\n.\r\n"),
              "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
              "250 2.1.5 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    EXPECT_EQ(TRANSACT[0].totrcpts, 2);
    memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
    IXOREPLY[0].pagestat[0] = ALLGOOD;
    IXOREPLY[0].pagestat[1] = REFUSED;
    SETREPLY(IXOREPLY[0], REFUSED);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c),
              "250 2.0.0 Message Accepted for ID 1000001\r\n"
              "550 5.1.1 Message Failed for ID 999999\r\n"
              "250 2.0.0 Message Accepted for ID 1000001\r\n"
              "550 5.1.1 Message Failed for ID 999999\r\n");
    // the next message: a retryable failure of its second id, a message without a sender
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<1000001>\r\nRCPT TO:<1000002>\r\nDATA\r\nFrom: Ops\r\n.\r\n"),
              "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    COPYTEXT(IXOREPLY[0].msg, "Message Failed, Please Retry");
    IXOREPLY[0].pagestat[0] = ALLGOOD;
    IXOREPLY[0].pagestat[1] = FAILED;
    COPYTEXT(IXOREPLY[0].pagewhy[1], "Message Failed, Please Retry");
    SETREPLY(IXOREPLY[0], FAILED);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c),
              "250 2.0.0 Message Accepted for ID 1000001\r\n"
              "451 4.0.0 Message Failed; Message Failed, Please Retry\r\n");
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<1000001>\r\nRCPT TO:<1000002>\r\nDATA\r\nSubject: x\r\n.\r\n"),
              "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n"
              "554 5.6.0 Message Failed; Requires From: in Message\r\n"
              "554 5.6.0 Message Failed; Requires From: in Message\r\n");
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_TRUE(smtp[0].lmtp);
    // a group is one recipient, by its pagers: paged when each was, else its member not
    // paged by name; a pager it shares with a later recipient counts for both
    DIRECTORYIN();
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<icu-oncall@x>\r\nRCPT TO:<dr.smith@x>\r\nRCPT TO:<everyone@x>\r\n"
                      "DATA\r\nFrom: Ops\r\n.\r\n"),
              "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n250 2.1.5 Recipient OK\r\n"
              "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    ASSERT_EQ(PAGERSOF(TRANSACT[0]), "dr.smith=1234567 =7654321 nurse-desk=2345678 porter=3456789");
    memset(IXOREPLY[0].pagestat, NOANSWER, sizeof IXOREPLY[0].pagestat);
    IXOREPLY[0].pagestat[0] = ALLGOOD;
    IXOREPLY[0].pagestat[1] = ALLGOOD;
    IXOREPLY[0].pagestat[2] = REFUSED;
    IXOREPLY[0].pagestat[3] = ALLGOOD;
    COPYTEXT(IXOREPLY[0].msg, "nurse-desk ");
    SETREPLY(IXOREPLY[0], REFUSED);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c),
              "550 5.1.1 Message Failed for ID nurse-desk\r\n"
              "250 2.0.0 Message Accepted for ID dr.smith\r\n"
              "550 5.1.1 Message Failed for ID nurse-desk\r\n");
}

TEST_F(Session, ALongLineInAMessageIsTextCutAtTheLimit)
{
    // 1100 characters inside a message are text: one line, cut at the limit
    int c = OPEN();
    EXPECT_EQ(SEND(c, "MAIL FROM:<a@b>\r\nRCPT TO:<1234567>\r\nDATA\r\nFrom: Ops\r\n\r\n" + std::string(1100, 'b') + "\r\n.\r\n"),
              "250 OK\r\n250 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[0]);
    EXPECT_STREQ(tp->message, ("[Ops] " + std::string(40, 'b')).c_str());
}

TEST_F(Session, NoSenderIsRefusedAtTheEnd)
{
    int c = OPEN();
    FAKE_ADVANCE(100);
    const char *nosender =
        "MAIL FROM:<a@b>\r\nRCPT TO:<1234567>\r\nDATA\r\nFrom:ops@example.com\r\nSubject: Lunch\r\n\r\nMeet\r\n.\r\n";
    EXPECT_EQ(SEND(c, nosender),
              "250 OK\r\n250 Recipient OK\r\n354 Begin Input; end with <CRLF>.<CRLF>\r\n"
              "554 Message Failed; Requires From: in Message\r\n");
    EXPECT_EQ(TAKEN(), nullptr);
    EXPECT_EQ(TRANSACT[0].used, 0);
    EXPECT_EQ(smtp[0].status, CO);
    EXPECT_EQ(smtp[0].data_stat, 0);
    EXPECT_STREQ(smtp[0].mail.subject, "");
    // the recipients are gone with it, and the refusal does not restart the time limit
    EXPECT_EQ(SEND(c, "DATA\r\n"), "554 Need MAIL FROM or RCPT TO\r\n");
    FAKE_ADVANCE(TIMEOUT_TICKS - 100);
    EXPECT_EQ(SEND(c, "NOOP\r\n"), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

TEST_F(Session, TheMessageTextDoesNotStopTheLimitAndAVerdictStartsItAgain)
{
    int c = OPEN();
    FAKE_ADVANCE(TIMEOUT_TICKS - 1);
    EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    FAKE_ADVANCE(TIMEOUT_TICKS);
    VERDICT(0, ALLGOOD, "");
    EXPECT_EQ(SEND(c, "", 1), "250 Message Accepted\r\n");
    FAKE_ADVANCE(TIMEOUT_TICKS - 1);
    EXPECT_EQ(SEND(c, "NOOP\r\n", 1), "250 OK\r\n");
    FAKE_ADVANCE(1);
    EXPECT_EQ(SEND(c, "NOOP\r\n", 1), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(smtp[0].status, IN);
}

TEST_F(Session, ServerDownWhileTheLastMessageIsDelivered)
{
    SESSIONS(1);
    int first = OPEN();
    // the client leaves just after its end line: the message goes, nobody waits for it
    FAKE_SEND(first, MESSAGE);
    for (int i = 0; i < 40 && smtp[0].status != SN; i++)
        PASSES(1);
    ASSERT_EQ(smtp[0].status, SN);
    FAKE_HANGUP(first);
    PASSES(1);
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    EXPECT_EQ(smtp[0].status, CL);
    PASSES(2);
    EXPECT_EQ(smtp[0].status, WT);
    // a client that comes meanwhile is sent away, without its line being looked at
    int second = FAKE_CONNECT(PORT, CLIENTIP);
    FAKE_SEND(second, "HELO x\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(second), "421 SERVER DOWN, Goodbye\r\n");
    EXPECT_EQ(smtp[0].status, CL);
    PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(second));
    // once the delivery task has let the transaction go, the next client is served
    VERDICT(0, ALLGOOD, "");
    int third = OPEN();
    EXPECT_EQ(SAY(third, "NOOP"), "250 OK\r\n");
}

TEST_F(Session, ClientLeavingDuringDeliveryHearsTheVerdict)
{
    int c = OPEN();
    EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    FAKE_HANGUP(c);
    PASSES(3);
    EXPECT_EQ(smtp[0].status, RC);
    VERDICT(0, FAILED, "Rejected by Paging Terminal");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "554 Message Failed for ID(s) 1234567 999999; 1234567: Rejected by Paging Terminal; "
                               "not tried, may be sent again: 999999\r\n");
    EXPECT_EQ(smtp[0].status, CL);
    PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(smtp[0].status, IN);
}

TEST_F(Session, ClientLeavingRightAfterTheEndLineStillHasItsMessageDelivered)
{
    int c = OPEN();
    FAKE_SEND(c, MESSAGE);
    FAKE_HANGUP(c);          // the client closes as soon as it has sent "."
    for (int i = 0; i < 40 && !CHECK_MAILBOX(LINES[0].mail); i++)
        PASSES(1);
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[0]);
    EXPECT_STREQ(tp->message, "[Ops Desk/Lunch] Meet at noon  Room 5");
    EXPECT_EQ(smtp[0].status, CL);           // handed over, then the lost connection closes it
    PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

// Under stress only a line that moves a transaction on holds a session: NOOP, RSET, VRFY, a
// second HELO or MAIL FROM:, a refused recipient and unknown commands do not, however often
// they come. The burst of cuts is journalled once, with the addresses, when it is over.
TEST_F(Session, UnderStressOnlyProgressHoldsASession)
{
    struct row {
        const char *label;
        const char *line;      // sent every 8 s
        bool holds;
    };
    const row rows[MAXSMTP] = {
        {"NOOP", "NOOP", false},
        {"RSET", "RSET", false},
        {"a second HELO", "HELO again", false},
        {"VRFY", "VRFY ops", false},
        {"an unknown command", "XYZZY", false},
        {"a second MAIL FROM:", "MAIL FROM:<again@example.com>", false},
        {"a refused recipient", "RCPT TO:<ops@example.com>", false},
        {"a recipient", "RCPT TO:<1234567>", true},
    };
    int clients[MAXSMTP];
    for (int k = 0; k < MAXSMTP; k++) {
        clients[k] = OPEN(0xC0000201 + uint32_t(k));
        EXPECT_EQ(SEND(clients[k], "HELO x\r\nMAIL FROM:<ops@example.com>\r\n", 2), "250 OK\r\n250 OK\r\n");
    }
    int waiting = FAKE_CONNECT(PORT, 0xC0000299);
    FAKE_ADVANCE(8 * 37);
    for (int k = 0; k < MAXSMTP; k++)
        FAKE_SEND(clients[k], std::string(rows[k].line) + "\r\n");
    PASSES(1);
    for (int k = 0; k < MAXSMTP; k++) {
        SCOPED_TRACE(rows[k].label);
        EXPECT_EQ(FAKE_REPLIES(clients[k]).find("421"), std::string::npos);
        EXPECT_FALSE(FAKE_SERVERCLOSED(clients[k])) << "8 s after the last progress";
    }
    // 10 s after the MAIL FROM:, whoever made no progress since is cut
    FAKE_ADVANCE(2 * 37);
    PASSES(1);
    for (int k = 0; k < MAXSMTP; k++) {
        SCOPED_TRACE(rows[k].label);
        EXPECT_EQ(FAKE_REPLIES(clients[k]), rows[k].holds ? "" : "421 Timeout, Goodbye\r\n");
        EXPECT_EQ(FAKE_SERVERCLOSED(clients[k]), !rows[k].holds);
    }
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(waiting), GREETING);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "") << "the burst is journalled when it is over";
    FAKE_ADVANCE(10 * 37);
    PASSES(1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "SMTP: 7 clients cut while every session was taken and a client waited (7 idle, 0 with junk "
              "commands, 0 in a pause after a wrong code), from 192.0.2.1 192.0.2.2 192.0.2.3 192.0.2.4 "
              "192.0.2.5 192.0.2.6 192.0.2.7\n");
}

// Junk commands have an allowance per transaction: a few hundred, five while every session
// is taken and a client waits; past it the session closes with the error allowance's 421
TEST_F(Session, JunkCommandsHaveAnAllowance)
{
    std::string noops;
    for (int i = 0; i < JUNKLIMIT; i++)
        noops += "NOOP\r\n";
    std::string oks;
    for (int i = 0; i < JUNKLIMIT; i++)
        oks += "250 OK\r\n";
    int c = OPEN();
    EXPECT_EQ(SEND(c, noops, JUNKLIMIT + 5), oks);
    EXPECT_EQ(SEND(c, "RSET\r\n", 2), "250 Reset OK\r\n421 Exceeded Error Allowance, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SMTP 0 [192.0.2.33]: cut after 200 junk commands in one transaction\n");
    // a verdict begins the next transaction's allowance
    SetUp();
    c = OPEN();
    EXPECT_EQ(SEND(c, noops, JUNKLIMIT + 5), oks);
    EXPECT_EQ(SEND(c, MESSAGE), MESSAGEREPLIES);
    ASSERT_EQ(TAKEN(), &TRANSACT[0]);
    VERDICT(0, ALLGOOD, "");
    EXPECT_EQ(SEND(c, noops, JUNKLIMIT + 5), "250 Message Accepted\r\n" + oks);
    EXPECT_EQ(smtp[0].status, CO);
    // under stress
    SetUp();
    int clients[MAXSMTP - 1];
    for (int &other : clients)
        other = OPEN(0xC0000202);
    c = OPEN();
    FAKE_CONNECT(PORT, 0xC0000299);
    EXPECT_EQ(SEND(c, "NOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\nNOOP\r\n", 6), "250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n250 OK\r\n");
    EXPECT_EQ(SEND(c, "VRFY x\r\n", 2), "500 Command Unrecognized\r\n421 Exceeded Error Allowance, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    FAKE_ADVANCE(10 * 37);
    PASSES(1);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "SMTP: 1 client cut while every session was taken and a client waited (0 idle, 1 with junk "
              "commands, 0 in a pause after a wrong code), from 192.0.2.33\n");
}

} // namespace
