// One line at a time through PROCSMTP on a greeted session: the command words and their
// replies, the error allowance, the recipient ids, the From: and Subject: values, and the
// page text a message is reduced to.
#include <vector>

#include "tests/unit/smtp/smtp_fixture.h"

namespace {

using Commands = Smtp;
using Message = Smtp;

TEST_F(Commands, WordsAndReplies)
{
    struct row {
        const char *line;
        const char *reply;
        int16_t next;
    };
    const row rows[] = {
        {"HELO relay.example.com", "250 OK\r\n", CO},
        {"helo", "250 OK\r\n", CO},
        {"MAIL FROM:<ops@example.com>", "250 OK\r\n", CO},
        {"mail from:", "250 OK\r\n", CO},
        {"MAIL  FROM:<ops@example.com>", "500 Command Unrecognized\r\n", CO},
        {"MAIL FROM <ops@example.com>", "500 Command Unrecognized\r\n", CO},
        {"NOOP", "250 OK\r\n", CO},
        {"NOOPX", "250 OK\r\n", CO},
        {"RSET", "250 Reset OK\r\n", CO},
        {"DATA", "554 Need MAIL FROM or RCPT TO\r\n", CO},
        {"DATA please", "554 Need MAIL FROM or RCPT TO\r\n", CO},
        {"VRFY ops", "500 Command Unrecognized\r\n", CO},
        {"HELP", "500 Command Unrecognized\r\n", CO},
        {" HELO", "500 Command Unrecognized\r\n", CO},
        {"HEL", "500 Command Unrecognized\r\n", CO},
        {"", "500 Command Unrecognized\r\n", CO},
        {"RCPT  TO:<1234567>", "500 Command Unrecognized\r\n", CO},
        {"\xc8" "ELO", "500 Command Unrecognized\r\n", CO},
        {"QUIT", "221 OK, Goodbye\r\n", CL},
        {"quit now", "221 OK, Goodbye\r\n", CL},
    };
    int c = OPEN();
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        smtp[0].errors = 0;
        smtp[0].esmtp = false;
        std::string replies;
        EXPECT_EQ(LINE(c, r.line, &replies), r.next);
        EXPECT_EQ(replies, r.reply);
        EXPECT_EQ(smtp[0].data_stat, 0);
    }
}

TEST_F(Commands, ResetsAndWhatTheyLeave)
{
    int c = OPEN();
    std::string replies;
    LINE(c, "RCPT TO:<1234567>", &replies);
    LINE(c, "VRFY x", &replies);
    ASSERT_EQ(smtp[0].errors, 1);
    // HELO and MAIL FROM: clear the error count but keep the recipients
    LINE(c, "HELO x", &replies);
    EXPECT_EQ(smtp[0].errors, 0);
    LINE(c, "VRFY x", &replies);
    LINE(c, "MAIL FROM:<a@b>", &replies);
    EXPECT_EQ(smtp[0].errors, 0);
    EXPECT_EQ(TRANSACT[0].totrcpts, 1);
    // RSET drops the recipients, the message text and the header values
    COPYTEXT(smtp[0].mail.from, "Ops");
    COPYTEXT(smtp[0].mail.subject, "Lunch");
    COPYTEXT(TRANSACT[0].message, "left over");
    LINE(c, "VRFY x", &replies);
    EXPECT_EQ(LINE(c, "rset", &replies), CO);
    EXPECT_EQ(replies, "250 Reset OK\r\n");
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);
    EXPECT_STREQ(TRANSACT[0].message, "");
    EXPECT_STREQ(smtp[0].mail.from, "");
    EXPECT_STREQ(smtp[0].mail.subject, "");
    EXPECT_EQ(smtp[0].errors, 0);
    // DATA opens the message only once it has its MAIL FROM: and a recipient is accepted
    LINE(c, "RCPT TO:<42>", &replies);
    LINE(c, "DATA", &replies);
    EXPECT_EQ(replies, "554 Need MAIL FROM or RCPT TO\r\n");
    LINE(c, "RSET", &replies);
    LINE(c, "MAIL FROM:<a@b>", &replies);
    LINE(c, "DATA", &replies);
    EXPECT_EQ(replies, "554 Need MAIL FROM or RCPT TO\r\n");
    LINE(c, "RCPT TO:<42>", &replies);
    EXPECT_EQ(LINE(c, "data", &replies), CO);
    EXPECT_EQ(replies, "354 Begin Input; end with <CRLF>.<CRLF>\r\n");
    EXPECT_EQ(smtp[0].data_stat, 1);
}

TEST_F(Commands, ErrorAllowance)
{
    struct row {
        const char *label;
        std::vector<std::string> before;   // lines before the two that are looked at
    };
    const std::vector<std::string> ten(10, "VRFY x");
    auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In each row, the lines before leave ten errors counted: the eleventh unrecognised
    // command is answered with 500 alone, the twelfth closes
    const row rows[] = {
        {"ten in a row", ten},
        {"NOOP starts the count again", plus(plus({"VRFY a", "HELP"}, {"NOOP"}), ten)},
        {"HELO starts it again", plus({"VRFY x", "HELO x"}, ten)},
        {"MAIL FROM: starts it again", plus({"VRFY x", "MAIL FROM:<a@b>"}, ten)},
        {"RSET starts it again", plus({"VRFY x", "RSET"}, ten)},
        {"RCPT TO: and its 550 count nothing",
         plus(plus({"VRFY x", "VRFY x"}, {"RCPT TO:<123456789>", "RCPT TO:<1>"}),
              std::vector<std::string>(8, "VRFY x"))},
        {"DATA and its 554 count nothing",
         plus(plus({"VRFY x", "VRFY x"}, {"DATA"}), std::vector<std::string>(8, "VRFY x"))},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        std::string replies;
        for (const std::string &line : r.before)
            ASSERT_EQ(LINE(c, line, &replies), CO) << line;
        EXPECT_EQ(LINE(c, "VRFY x", &replies), CO);
        EXPECT_EQ(replies, "500 Command Unrecognized\r\n");
        EXPECT_EQ(LINE(c, "VRFY x", &replies), CL);
        EXPECT_EQ(replies, "500 Command Unrecognized\r\n421 Exceeded Error Allowance, Goodbye\r\n");
    }
}

TEST_F(Commands, RecipientIds)
{
    struct row {
        const char *line;
        const char *reply;
        const char *id;   // the stored id; nullptr: nothing stored
    };
    const row rows[] = {
        {"RCPT TO:<1234567@pager.example.com>", "250 Recipient OK", "1234567"},
        {"RCPT TO: <1234567@pager.example.com>", "250 Recipient OK", "1234567"},
        {"RCPT TO:<1234567>", "250 Recipient OK", "1234567"},
        {"RCPT TO: 1234567", "250 Recipient OK", "1234567"},
        {"RCPT TO:1234567", "250 Recipient OK", "1234567"},
        {"RCPT TO:1234567@pager.example.com", "250 Recipient OK", "1234567"},
        {"RCPT TO:\t<42@x>  \t", "250 Recipient OK", "42"},
        {"rcpt to:<0000001@x>", "250 Recipient OK", "0000001"},
        {"RCPT TO:<1@x>", "250 Recipient OK", "1"},
        // anything but 1 to 7 digits as the whole local part is no pager id
        {"RCPT TO:<12345678@pager.example.com>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<12345678901234567890>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<123-4567@pager.example.com>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<ops@example.com>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<x1234567@example.com>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<1234567x@example.com>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<12a34@x>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<\"1234567\"@x>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:< 42>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<@relay.example.com:1234567@x>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<1234567@x", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<1234567@x> NOTIFY=NEVER", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:1234567 x", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:<>", "550 Error, Illegal Pager ID", nullptr},
        {"RCPT TO:", "550 Error, Illegal Pager ID", nullptr},
    };
    int c = OPEN();
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        TRANSACT[0].totrcpts = 0;
        TRANSACT[0].npagers = 0;
        memset(TRANSACT[0].pagers, 'Z', sizeof TRANSACT[0].pagers);
        std::string replies;
        EXPECT_EQ(LINE(c, r.line, &replies), CO);
        EXPECT_EQ(replies, std::string(r.reply) + "\r\n");
        if (r.id == nullptr) {
            EXPECT_EQ(TRANSACT[0].totrcpts, 0);
        } else {
            EXPECT_EQ(TRANSACT[0].totrcpts, 1);
            EXPECT_STREQ(TRANSACT[0].pagers[0].id, r.id);
        }
        EXPECT_EQ(smtp[0].errors, 0);
    }
}

// With a directory a recipient is an id, a pager's name or a group's, in any case of letters;
// a name it does not hold is refused as an invalid id is, saying so, over SMTP and LMTP
TEST_F(Commands, RecipientNames)
{
    struct row {
        const char *line;
        const char *reply;      // the SMTP reply; LMTP's has the enhanced code after the first word
        const char *lmtp;
        const char *pagers;     // what the transaction reaches; "" nothing
    };
    const std::string longest(32, 'n'), toolong(33, 'n');
    const std::string unknownlongest = "RCPT TO:<" + longest + "@pager.example.com>";
    const std::string unknowntoolong = "RCPT TO:<" + toolong + "@pager.example.com>";
    const row rows[] = {
        {"RCPT TO:<dr.smith@pager.example.com>", "250 Recipient OK", "250 2.1.5 Recipient OK", "dr.smith=1234567"},
        {"RCPT TO:<DR.Smith@pager.example.com>", "250 Recipient OK", "250 2.1.5 Recipient OK", "dr.smith=1234567"},
        {"RCPT TO:<icu-oncall@pager.example.com>", "250 Recipient OK", "250 2.1.5 Recipient OK",
         "dr.smith=1234567 =7654321 nurse-desk=2345678"},
        {"RCPT TO:<1234567@pager.example.com>", "250 Recipient OK", "250 2.1.5 Recipient OK", "=1234567"},
        {"RCPT TO:<dr.jones@pager.example.com>", "550 Error, Illegal Pager ID: no pager or group of this name",
         "550 5.1.1 Error, Illegal Pager ID: no pager or group of this name", ""},
        {unknownlongest.c_str(), "550 Error, Illegal Pager ID: no pager or group of this name",
         "550 5.1.1 Error, Illegal Pager ID: no pager or group of this name", ""},
        {unknowntoolong.c_str(), "550 Error, Illegal Pager ID", "550 5.1.1 Error, Illegal Pager ID", ""},
        {"RCPT TO:<dr+smith@pager.example.com>", "550 Error, Illegal Pager ID", "550 5.1.1 Error, Illegal Pager ID", ""},
        {"RCPT TO:<12345678@pager.example.com>", "550 Error, Illegal Pager ID", "550 5.1.1 Error, Illegal Pager ID", ""},
    };
    for (bool lmtp : {false, true}) {
        SetUp();
        DIRECTORYIN();
        int c = OPEN();
        CONFIG.smtpport = lmtp ? 2525 : 25;     // LHLO is taken away from port 25
        std::string replies;
        LINE(c, lmtp ? "LHLO postfix.example.com" : "HELO relay.example.com", &replies);
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(lmtp ? "LMTP " : "SMTP ") + r.line);
            TRANSACT[0].totrcpts = 0;
            TRANSACT[0].npagers = 0;
            EXPECT_EQ(LINE(c, r.line, &replies), CO);
            EXPECT_EQ(replies, std::string(lmtp ? r.lmtp : r.reply) + "\r\n");
            EXPECT_EQ(PAGERSOF(TRANSACT[0]), r.pagers);
            EXPECT_EQ(smtp[0].errors, 0);
        }
    }
}

// A group pages each of its pagers once, however often one is reached: through a group
// within a group, by its name, by its id, or by naming the group again
TEST_F(Commands, AGroupPagesEachOfItsPagersOnce)
{
    DIRECTORYIN();
    int c = OPEN();
    std::string replies;
    for (const char *to : {"icu-oncall", "everyone", "dr.smith", "1234567", "ICU-Oncall"}) {
        LINE(c, std::string("RCPT TO:<") + to + "@pager.example.com>", &replies);
        EXPECT_EQ(replies, "250 Recipient OK\r\n") << to;
    }
    const transmsg &tp = TRANSACT[0];
    EXPECT_EQ(PAGERSOF(tp), "dr.smith=1234567 =7654321 nurse-desk=2345678 porter=3456789");
    EXPECT_EQ(tp.totrcpts, 4) << "a group named again is one recipient";
    // each pager knows the recipients that reach it, for LMTP's verdict per recipient
    EXPECT_EQ(tp.pagers[0].rcpts, 0b1111);
    EXPECT_EQ(tp.pagers[1].rcpts, 0b0011);
    EXPECT_EQ(tp.pagers[3].rcpts, 0b0010);
}

TEST_F(Commands, EightRecipientsAtMost)
{
    int c = OPEN();
    std::string replies;
    const char *ids[] = {"1000001", "1000002", "1000003", "1000004", "1000005", "1000006", "1000007", "1000008"};
    for (const char *id : ids) {
        LINE(c, std::string("RCPT TO:<") + id + "@pager.example.com>", &replies);
        ASSERT_EQ(replies, "250 Recipient OK\r\n");
    }
    // the count is tested before the argument: an invalid ninth id gets 452 as well
    for (const char *ninth : {"RCPT TO:<1000009>", "RCPT TO:<123456789>"}) {
        SCOPED_TRACE(ninth);
        LINE(c, ninth, &replies);
        EXPECT_EQ(replies, "452 Sorry, Max Recipients Exceeded\r\n");
    }
    EXPECT_EQ(TRANSACT[0].totrcpts, 8);
    for (int i = 0; i < 8; i++)
        EXPECT_STREQ(TRANSACT[0].pagers[i].id, ids[i]);
    // RSET empties the list: eight can be given again; an id given again is one recipient,
    // paged once, so it never fills the list
    LINE(c, "RSET", &replies);
    for (int i = 0; i < 9; i++) {
        LINE(c, "RCPT TO:<1000001>", &replies);
        ASSERT_EQ(replies, "250 Recipient OK\r\n");
    }
    EXPECT_EQ(TRANSACT[0].totrcpts, 1);
    EXPECT_EQ(TRANSACT[0].npagers, 1);
}

TEST_F(Message, SenderNames)
{
    struct row {
        const char *line;
        const char *from;
    };
    // only 230 characters of the value are looked at: an angle address after them is not seen
    const std::string pastlimit = "From: " + std::string(235, 'a') + " <ops@example.com>";
    const row rows[] = {
        {"From: Ops Desk <ops@example.com>", "Ops Desk"},
        {"From: \"Ops Desk\" <ops@example.com>", "Ops Desk"},
        {"From: ops@example.com (Ops Desk)", "Ops Desk"},
        {"From: \"Quoted Name\" (The Comment) <ops@example.com>", "The Comment"},
        {"From: <night.operations.desk@example.com>", "night.operations.des"},
        {"From: <ops@example.com>", "ops@example.com"},
        {"From: night.operations.desk@example.com", "night.operations.des"},
        {"From: ops@example.com", "ops@example.com"},
        {"From: /C=US/ADMD=TELE/PRMD=TOVIK/O=HQ/PN=Ops Desk/OU=Night/@x400.example.com", "Ops Desk"},
        {"From: /PN=Ops Desk^Night/CN=Other", "Ops Desk"},
        {"From: \"Ops\" /O=HQ/CN=Night Shift/OU=x", "Night Shift"},
        {"From: /O=HQ/PN=/CN=Other", ""},
        {"From: (Ops Desk", "Ops Desk"},
        {"From:ops@example.com", ""},
        {"From:", ""},
        {"FROM:   Ops   ", "Ops"},
        {"from:\tOps Desk <ops@example.com>", "Ops Desk"},
        {"From: ( ) <ops@example.com>", " "},
        {"From: The Night Operations Desk of Tovik Headquarters <ops@example.com>",
         "The Night Operations Desk of Tovik Headquarte"},
        {pastlimit.c_str(), "aaaaaaaaaaaaaaaaaaaa"},
    };
    int c = OPEN();
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        smtp[0].data_stat = 1;
        COPYTEXT(smtp[0].mail.from, "earlier sender");
        EXPECT_EQ(LINE(c, r.line), CO);
        EXPECT_STREQ(smtp[0].mail.from, r.from);
    }
}

TEST_F(Message, SubjectsAndTheLaterHeaderWins)
{
    struct row {
        const char *line;
        const char *subject;
    };
    const std::string ninety(90, 's');
    const std::string subject90 = "Subject: " + ninety;
    const std::string eighty(80, 's');
    const row rows[] = {
        {"Subject: Lunch", "Lunch"},
        {"SUBJECT:    Lunch at noon   ", "Lunch at noon"},
        {"Subject:Lunch", ""},
        {"Subject:", ""},
        {subject90.c_str(), eighty.c_str()},
    };
    int c = OPEN();
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        smtp[0].data_stat = 1;
        COPYTEXT(smtp[0].mail.subject, "earlier subject");
        EXPECT_EQ(LINE(c, r.line), CO);
        EXPECT_STREQ(smtp[0].mail.subject, r.subject);
    }
}

// The page text of whole messages: the header lines after DATA, then the body
TEST_F(Message, PageTexts)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;   // header part and body, without the end line
        const char *page;
    };
    const std::string hundred = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789abcdefghijklmnopqrstuvwxyzAB";
    const row rows[] = {
        {"the example", {"From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon", "", "Room 5"},
         "[Ops Desk/Lunch] Meet at noon  Room 5"},
        {"header part ended by the end line", {"From: Ops Desk <ops@example.com>", "Subject: Lunch"},
         "[Ops Desk/Lunch]"},
        {"no subject and no body", {"From: Ops Desk <ops@example.com>", ""}, "[Ops Desk]"},
        {"other header lines dropped",
         {"Received: from relay", "From: Ops Desk <ops@example.com>", "To: 1234567@pager", " folded",
          "Subject: Lunch", "", "Meet"},
         "[Ops Desk/Lunch] Meet"},
        {"30-character sender and subject",
         {"From: Night Operations Desk Tovik HQ <ops@example.com>",
          "Subject: Pager test on building nine ok", "", "Body"},
         "[Night Operations Desk Tovik HQ/Pager test on"},
        {"a body of 100 characters on one line", {"From: Ops", "", hundred},
         "[Ops] 0123456789abcdefghijklmnopqrstuvwxyzABCD"},
        {"full stops that are text, each without the dot a client stuffs in front",
         {"From: Ops", "Subject: S", "", "..", ". x", ".x"}, "[Ops/S] .  x x"},
        {"QUIT and RSET inside the message", {"From: Ops", "QUIT", "RSET", "", "QUIT", "RSET"},
         "[Ops] QUIT RSET"},
        {"a line of blanks gives two blanks", {"From: Ops", "", "a", "    ", "b"}, "[Ops] a   b"},
        {"the later From: and Subject: win", {"From: First", "Subject: One", "From: Second", "Subject: Two", ""},
         "[Second/Two]"},
        {"no sender at all", {"Subject: Lunch", "", "Meet"}, "[/Lunch] Meet"},
        {"From: and Subject: in the body are text", {"From: Ops", "", "From: Other", "Subject: x"},
         "[Ops] From: Other Subject: x"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        std::string replies;
        LINE(c, "MAIL FROM:<ops@example.com>", &replies);
        LINE(c, "RCPT TO:<1234567>", &replies);
        LINE(c, "DATA", &replies);
        for (const std::string &line : r.lines)
            ASSERT_EQ(LINE(c, line), CO) << line;
        EXPECT_EQ(LINE(c, "."), SN);
        EXPECT_STREQ(TRANSACT[0].message, r.page);
        EXPECT_EQ(TRANSACT[0].totrcpts, 1);
    }
}

TEST_F(Message, BodyTextGrowsToFortySixCharacters)
{
    int c = OPEN();
    std::string replies;
    LINE(c, "MAIL FROM:<ops@example.com>", &replies);
    LINE(c, "RCPT TO:<1234567>", &replies);
    LINE(c, "DATA", &replies);
    LINE(c, "From: Ops Desk");
    LINE(c, "Subject: Lunch");
    LINE(c, "");
    EXPECT_EQ(smtp[0].data_stat, 2);
    struct row {
        const char *line;
        const char *body;
    };
    const row rows[] = {
        {"Meet at noon", "Meet at noon "},
        {"", "Meet at noon  "},
        {"Room 5", "Meet at noon  Room 5 "},
        {"The quick brown fox jumps over", "Meet at noon  Room 5 The quick brown fox jumps"},
        {"more", "Meet at noon  Room 5 The quick brown fox jumps"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(LINE(c, r.line), CO);
        EXPECT_STREQ(TRANSACT[0].message, r.body);
    }
    EXPECT_EQ(LINE(c, "."), SN);
    EXPECT_STREQ(TRANSACT[0].message, "[Ops Desk/Lunch] Meet at noon  Room 5 The quic");
}

TEST_F(Message, BlanksCutAtTheEdgeOfTheBodyText)
{
    // the cut to the room left comes before the trailing blanks go
    int c = OPEN();
    std::string replies;
    LINE(c, "MAIL FROM:<ops@example.com>", &replies);
    LINE(c, "RCPT TO:<1>", &replies);
    LINE(c, "DATA", &replies);
    LINE(c, "From: Ops");
    LINE(c, "");
    LINE(c, std::string(40, 'a'));
    EXPECT_STREQ(TRANSACT[0].message, (std::string(40, 'a') + " ").c_str());
    LINE(c, "bcd  efgh");
    EXPECT_STREQ(TRANSACT[0].message, (std::string(40, 'a') + " bcd ").c_str());
}

TEST_F(Message, RipnblnkRule)
{
    struct row {
        const char *text;
        size_t chars;
        const char *result;
    };
    const row rows[] = {
        {"Ops Desk  ", 0, "Ops Desk"},
        {"Ops\r\n \r", 0, "Ops"},
        {"Ops\t", 0, "Ops\t"},
        {"   ", 0, " "},
        {" ", 0, " "},
        {"", 0, ""},
        {"abcdef", 3, "abc"},
        {"ab cdef", 3, "ab"},
        {"abc", 10, "abc"},
        {"  x", 2, " "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        char buf[32];
        COPYTEXT(buf, r.text);
        EXPECT_EQ(RIPNBLNK(buf, r.chars), buf);
        EXPECT_STREQ(buf, r.result);
    }
}

} // namespace

namespace {

using Lines = Smtp;

// How a line ended decides the end of a message; a client's stuffed dot never shows
TEST_F(Lines, OnlyDotCrLfEndsAMessageAndStuffedDotsGo)
{
    struct step {
        const char *line;
        uint8_t kind;
    };
    struct row {
        const char *label;
        std::vector<step> lines;      // after DATA; the last one must end the message
        const char *page;
    };
    const row rows[] = {
        {"a dot ended by a bare LF is text, and so is what follows it",
         {{"From: Ops", LINE_CRLF}, {"", LINE_CRLF}, {"a", LINE_CRLF}, {".", LINE_LF}, {"RCPT TO:<999>", LINE_CRLF},
          {".", LINE_CRLF}},
         "[Ops] a . RCPT TO:<999>"},
        {"a dot ended by a bare CR is text", {{"From: Ops", LINE_CRLF}, {"", LINE_CRLF}, {".", LINE_CR}, {".", LINE_CRLF}},
         "[Ops] ."},
        {"a dot in the header part ended by a bare LF", {{"From: Ops", LINE_CRLF}, {".", LINE_LF}, {".", LINE_CRLF}},
         "[Ops]"},
        {"stuffed dots in the body", {{"From: Ops", LINE_CRLF}, {"", LINE_CRLF}, {"..env", LINE_CRLF}, {"..", LINE_CRLF},
                                      {"...", LINE_CRLF}, {".", LINE_CRLF}},
         "[Ops] .env . .."},
        {"a stuffed dot before a header line", {{"..From: Other", LINE_CRLF}, {".Subject: S", LINE_CRLF},
                                                {"From: Ops", LINE_CRLF}, {".", LINE_CRLF}},
         "[Ops/S]"},
        // as the line reader marks them: the line after a bare line end starts no line of the text
        {"a dot after a bare LF is text, its dot no stuffed one",
         {{"From: Ops", LINE_CRLF}, {"", LINE_CRLF}, {"a", LINE_LF}, {".", LINE_CRLF | LINE_AFTERBARE},
          {"..b", LINE_CRLF}, {"..c", LINE_LF}, {"..d", LINE_CRLF | LINE_AFTERBARE}, {".", LINE_CRLF}},
         "[Ops] a . .b .c ..d"},
        {"a stuffed empty-looking line does not open the body", {{"From: Ops", LINE_CRLF}, {".", LINE_LF},
                                                                 {"Subject: S", LINE_CRLF}, {".", LINE_CRLF}},
         "[Ops/S]"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        std::string replies;
        LINE(c, "MAIL FROM:<ops@example.com>", &replies);
        LINE(c, "RCPT TO:<1234567>", &replies);
        LINE(c, "DATA", &replies);
        for (size_t i = 0; i + 1 < r.lines.size(); i++)
            ASSERT_EQ(LINE(c, r.lines[i].line, nullptr, r.lines[i].kind), CO) << i;
        EXPECT_EQ(LINE(c, r.lines.back().line, nullptr, r.lines.back().kind), SN);
        EXPECT_STREQ(TRANSACT[0].message, r.page);
        EXPECT_EQ(TRANSACT[0].totrcpts, 1);
    }
}

TEST_F(Lines, ACommandLineTooLongIsAnsweredAndNotRun)
{
    int c = OPEN();
    std::string replies;
    for (const char *line : {"RCPT TO:<1234567>", "QUIT", "DATA", "RSET"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(LINE(c, line, &replies, LINE_CRLF | LINE_LONG), CO);
        EXPECT_EQ(replies, "500 Line too long\r\n");
    }
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);
    EXPECT_EQ(smtp[0].errors, 4);     // each counts against the error allowance
    // inside a message a long line is text, cut at the limit
    LINE(c, "MAIL FROM:<ops@example.com>", &replies);
    LINE(c, "RCPT TO:<1234567>", &replies);
    LINE(c, "DATA", &replies);
    LINE(c, "From: Ops");
    LINE(c, "");
    EXPECT_EQ(LINE(c, "QUIT and more", nullptr, LINE_CRLF | LINE_LONG), CO);
    EXPECT_EQ(LINE(c, "."), SN);
    EXPECT_STREQ(TRANSACT[0].message, "[Ops] QUIT and more");
}

using Lmtp = Smtp;

const char *const LHLOREPLY = "250-Tovik Paging Gateway [V2.12]\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE\r\n"
                              "250 ENHANCEDSTATUSCODES\r\n";

TEST_F(Lmtp, LhloAwayFromPort25StartsLmtpWithEnhancedCodes)
{
    int c = OPEN();
    CONFIG.smtpport = 2525;
    std::string replies;
    LINE(c, "RCPT TO:<7654321>", &replies);   // an SMTP recipient, dropped by LHLO
    EXPECT_EQ(LINE(c, "LHLO postfix.example.com", &replies), CO);
    EXPECT_EQ(replies, LHLOREPLY);
    EXPECT_TRUE(smtp[0].lmtp);
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);
    struct row {
        const char *line;
        const char *reply;
    };
    const row rows[] = {
        {"MAIL FROM:<ops@example.com> BODY=8BITMIME", "250 2.0.0 OK\r\n"},
        {"RCPT TO:<1234567@pager.example.com>", "250 2.1.5 Recipient OK\r\n"},
        {"RCPT TO:<ops@pager.example.com>", "550 5.1.1 Error, Illegal Pager ID\r\n"},
        {"HELO x", "500 5.5.2 Command Unrecognized\r\n"},
        {"EHLO x", "500 5.5.2 Command Unrecognized\r\n"},
        {"NOOP", "250 2.0.0 OK\r\n"},
        {"DATA", "354 Begin Input; end with <CRLF>.<CRLF>\r\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        LINE(c, r.line, &replies);
        EXPECT_EQ(replies, r.reply);
    }
    EXPECT_EQ(TRANSACT[0].totrcpts, 1);
}

TEST_F(Lmtp, NoLhloOnPort25)
{
    CONFIG.smtpport = 25;
    int c = OPEN();
    std::string replies;
    EXPECT_EQ(LINE(c, "LHLO postfix.example.com", &replies), CO);
    EXPECT_EQ(replies, "500 Command Unrecognized\r\n");
    EXPECT_FALSE(smtp[0].lmtp);
    EXPECT_EQ(smtp[0].errors, 1);
}

} // namespace
