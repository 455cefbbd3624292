// One line at a time through PROCSNPP on a greeted session: the command words, the pager id
// and the message a page is built from, DATA input and its joining, SEND, RESEt, the error
// allowance and the help text.
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

using Commands = Snpp;

const std::string OK = "250 OK\r\n";
const std::string AGAIN = "503 Error, Already Entered That\r\n";
const std::string BEGIN = "354 Begin Input; end with <CRLF>.<CRLF>\r\n";
const std::string MISSING = "503 Error, Missing PAGER or MESSAGE\r\n";
const std::string UNKNOWN = "500 Command Unrecognized\r\n";
const std::string BYE = "221 OK, Goodbye\r\n";
const std::string RESETOK = "250 Reset OK\r\n";
const std::string TOOMANY = "421 Too Many Errors, Goodbye\r\n";
const std::string INVALID = "550 Error, Invalid Pager ID\r\n";

TEST_F(Commands, LinesRepliesAndThePage)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;
        std::string replies;
        int16_t next;             // the last line's result
        uint16_t totrcpts;
        const char *pager;
        std::string message;
        int16_t data_stat;
        int16_t errors;
    };
    const std::string forty6 = "0123456789012345678901234567890123456789abcdef";
    const row rows[] = {
        {"PAGEr without an argument stores nothing, and the page cannot go",
         {"PAGEr", "MESS Call home", "SEND"}, INVALID + OK + MISSING, CO, 0, "", "Call home", 0, 0},
        {"a tab and blanks end the word", {"PAGE\t 7654321"}, OK, CO, 1, "7654321", "", 0, 0},
        {"an invalid id leaves room for a valid one", {"PAGE 12 345", "PAGE 1234567"}, INVALID + OK, CO, 1,
         "1234567", "", 0, 0},
        {"MESSage drops trailing blanks", {"MESSage Meet at noon   "}, OK, CO, 0, "", "Meet at noon", 0, 0},
        {"MESSage of 60 characters keeps 46", {"MESS " + forty6 + "ghijklmnopqrst"}, OK, CO, 0, "", forty6, 0, 0},
        {"blanks at the cut go too", {"MESS " + std::string(44, 'x') + "   tail"}, OK, CO, 0, "",
         std::string(44, 'x'), 0, 0},
        {"MESSage without an argument leaves the message empty", {"MESS", "MESS   ", "MESS Hello"},
         OK + OK + OK, CO, 0, "", "Hello", 0, 0},
        {"a second PAGEr adds a pager", {"PAGE 1111111", "PAGE 2222222"}, OK + OK, CO, 2, "1111111", "", 0, 0},
        {"a second MESSage keeps the first", {"MESS one", "MESS two"}, OK + AGAIN, CO, 0, "", "one", 0, 0},
        {"DATA while a message is stored opens no input", {"MESS one", "DATA", "QUIT"}, OK + AGAIN + BYE,
         CL, 0, "", "one", 0, 0},
        {"a second DATA", {"DATA", "one", ".", "DATA"}, BEGIN + OK + AGAIN, CO, 0, "", "one", 0, 0},
        {"DATA joins its lines with single blanks", {"DATA", "Meet at noon", "Room 5", "."}, BEGIN + OK, CO,
         0, "", "Meet at noon Room 5", 0, 0},
        {"an open DATA input holds the blank after its last line", {"DATA", "Meet", "Room"}, BEGIN, CO, 0, "",
         "Meet Room ", 1, 0},
        {"an empty line and the end leave one blank, which SEND takes",
         {"DATA", "", ".", "PAGE 1234567", "SEND"}, BEGIN + OK + OK, SN, 1, "1234567", " ", 0, 0},
        {"a line of blanks gives two blanks", {"DATA", "a", "   ", "b", "."}, BEGIN + OK, CO, 0, "", "a   b", 0, 0},
        {"dots, QUIT and RESEt are text in a DATA input, a stuffed dot removed",
         {"DATA", "..", ". x", "QUIT", "RESEt", "."}, BEGIN + OK, CO, 0, "", ".  x QUIT RESEt", 0, 0},
        {"a DATA input stops growing at 46",
         {"DATA", std::string(30, 'A'), std::string(30, 'B'), "CCCCC", "."}, BEGIN + OK, CO, 0, "",
         std::string(30, 'A') + " " + std::string(15, 'B'), 0, 0},
        {"a DATA input ended at once leaves no message", {"DATA", ".", "PAGE 1234567", "SEND"},
         BEGIN + OK + OK + MISSING, CO, 1, "1234567", "", 0, 0},
        {"SEND without a pager id", {"MESS hi", "SEND"}, OK + MISSING, CO, 0, "", "hi", 0, 0},
        {"SEND without a message", {"PAGE 1234567", "SEND"}, OK + MISSING, CO, 1, "1234567", "", 0, 0},
        {"message first, then the pager id", {"MESS hi", "PAGE 1234567", "SEND"}, OK + OK, SN, 1, "1234567",
         "hi", 0, 0},
        {"RESEt empties the page so it can be entered again",
         {"PAGE 1234567", "MESS hi", "RESEt", "PAGE 7654321", "MESS again"}, OK + OK + RESETOK + OK + OK, CO,
         1, "7654321", "again", 0, 0},
        {"RESET and reset; the id left behind no longer counts",
         {"PAGE 1234567", "RESET", "MESS x", "reset"}, OK + RESETOK + OK + RESETOK, CO, 0, "1234567", "", 0, 0},
        {"command words in any case", {"pager 1234567", "mEsSaGe hi", "Quit"}, OK + OK + BYE, CL, 1,
         "1234567", "hi", 0, 0},
        {"longer words with the same four letters", {"PAGEX 1234567", "MESSy hi", "QUITTING"}, OK + OK + BYE,
         CL, 1, "1234567", "hi", 0, 0},
        {"PAG is unrecognised", {"PAG 1234567"}, UNKNOWN, CO, 0, "", "", 0, 1},
        {"blanks before the word", {" PAGE 1234567"}, UNKNOWN, CO, 0, "", "", 0, 1},
        {"an empty line", {""}, UNKNOWN, CO, 0, "", "", 0, 1},
        {"commands this gateway does not know", {"XWHO", "SITE HELP NOTIFY"}, UNKNOWN + UNKNOWN, CO, 0, "", "",
         0, 2},
        {"a byte above ASCII is no letter", {"\xd0" "AGE 1234567"}, UNKNOWN, CO, 0, "", "", 0, 1},
    };
    int c = OPEN();
    transmsg &tp = TRANSACT[FIRST];
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        tp.totrcpts = 0;
        tp.npagers = 0;
        tp.pagers[0].id[0] = '\0';
        tp.message[0] = '\0';
        snpp[0].data_stat = 0;
        snpp[0].errors = 0;
        std::string replies;
        EXPECT_EQ(LINES(c, r.lines, &replies), r.next);
        EXPECT_EQ(replies, r.replies);
        EXPECT_EQ(tp.totrcpts, r.totrcpts);
        EXPECT_STREQ(tp.pagers[0].id, r.pager);
        EXPECT_EQ(tp.message, r.message);
        EXPECT_EQ(snpp[0].data_stat, r.data_stat);
        EXPECT_EQ(snpp[0].errors, r.errors);
    }
}

TEST_F(Commands, ErrorAllowance)
{
    int c = OPEN();
    std::string replies;
    // eleven unrecognised lines are answered with 500; the twelfth closes with 421 alone
    for (int i = 0; i < 11; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(LINE(c, "PAG", &replies), CO);
        EXPECT_EQ(replies, UNKNOWN);
    }
    EXPECT_EQ(LINE(c, "XYZZY", &replies), CL);
    EXPECT_EQ(replies, TOOMANY);
}

TEST_F(Commands, ErrorAllowanceRestartsOnlyWithRESEt)
{
    int c = OPEN();
    std::string replies;
    for (int i = 0; i < 11; i++)
        ASSERT_EQ(LINE(c, "", &replies), CO);
    EXPECT_EQ(LINE(c, "RESEt", &replies), CO);
    EXPECT_EQ(replies, RESETOK);
    EXPECT_EQ(snpp[0].errors, 0);
    for (int i = 0; i < 11; i++)
        ASSERT_EQ(LINE(c, "", &replies), CO);
    // the 503 replies and HELP neither count nor restart the allowance
    EXPECT_EQ(LINES(c, {"PAGE 1234567", "PAGE 1234567", "SEND", "MESS a", "MESS b", "DATA", "HELP"}, &replies),
              CO);
    EXPECT_EQ(snpp[0].errors, 11);
    EXPECT_EQ(LINE(c, "", &replies), CL);
    EXPECT_EQ(replies, TOOMANY);
}

// A page goes to up to eight pagers, one PAGEr each (RFC 1861), in one transaction; the
// ninth is answered 552 and the eight stay; RESEt empties the list
TEST_F(Commands, EightPagersAtMost)
{
    int c = OPEN();
    std::string replies;
    for (int i = 0; i < MAXRCPTS; i++) {
        ASSERT_EQ(LINE(c, "PAGE 100000" + std::to_string(i + 1), &replies), CO);
        ASSERT_EQ(replies, OK);
    }
    for (const char *ninth : {"PAGE 1000009", "PAGE x"}) {
        EXPECT_EQ(LINE(c, ninth, &replies), CO);
        EXPECT_EQ(replies, "552 Maximum Entries Exceeded\r\n");
    }
    const transmsg &tp = TRANSACT[FIRST];
    EXPECT_EQ(tp.totrcpts, MAXRCPTS);
    EXPECT_STREQ(tp.pagers[7].id, "1000008");
    EXPECT_EQ(LINES(c, {"MESS to all", "SEND"}, &replies), SN);
    EXPECT_EQ(replies, OK);
    EXPECT_EQ(tp.eachrcpt, 0) << "one verdict for the page";
    // the same pager again and again is one pager of the page, each answered as the first
    EXPECT_EQ(LINE(c, "RESE", &replies), CO);
    for (const char *again : {"PAGE 1234567", "PAGE 1234567", "PAGE 7654321", "PAGE 1234567 ", "PAGE 7654321"}) {
        EXPECT_EQ(LINE(c, again, &replies), CO);
        EXPECT_EQ(replies, OK) << again;
    }
    for (int i = 0; i < 2 * MAXRCPTS; i++)
        LINE(c, "PAGE 1234567", &replies);
    EXPECT_EQ(replies, OK);
    EXPECT_EQ(tp.totrcpts, 2);
    EXPECT_STREQ(tp.pagers[0].id, "1234567");
    EXPECT_STREQ(tp.pagers[1].id, "7654321");
}

TEST_F(Commands, HelpOnSession8)
{
    int c = OPEN();
    std::string replies;
    EXPECT_EQ(LINE(c, "HELP", &replies), CO);
    EXPECT_EQ(replies,
              "214 SNPP Help, Session 8\r\n"
              "214   PAGEr <pagernumber>  -  Set Pager Number\r\n"
              "214   MESSage <message>    -  Alpha/Numeric Message\r\n"
              "214   DATA...'.'           -  Multi line input\r\n"
              "214   SEND                 -  Send the Page\r\n"
              "214   RESEt                -  Reset Server\r\n"
              "214   QUIT                 -  Close Connection\r\n"
              "214   HELP                 -  This Message\r\n"
              "250 OK\r\n");
}

} // namespace

namespace {

using Page = Snpp;

TEST_F(Page, PagerIdsExactlyAsGivenOrRefused)
{
    struct row {
        const char *line;
        const char *id;       // nullptr: refused with 550, nothing stored
    };
    const row rows[] = {
        {"PAGE 1234567", "1234567"},
        {"PAGE 1", "1"},
        {"PAGE 0000001", "0000001"},
        {"PAGEr 1234567 \t ", "1234567"},
        {"PAGE 12345678", nullptr},
        {"PAGE 1234567890", nullptr},
        {"PAGE", nullptr},
        {"PAGE   ", nullptr},
        {"PAGE1234567", nullptr},
        {"PAGE 123-4567", nullptr},
        {"PAGE 12 345", nullptr},
        {"PAGE ops", nullptr},
        {"PAGE 1234567 PIN", nullptr},
        {"PAGE +1234567", nullptr},
    };
    int c = OPEN();
    transmsg &tp = TRANSACT[FIRST];
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        tp.totrcpts = 0;
        tp.npagers = 0;
        memset(tp.pagers, 'Z', sizeof tp.pagers);
        std::string replies;
        EXPECT_EQ(LINE(c, r.line, &replies), CO);
        if (r.id == nullptr) {
            EXPECT_EQ(replies, INVALID);
            EXPECT_EQ(tp.totrcpts, 0);
        } else {
            EXPECT_EQ(replies, OK);
            EXPECT_EQ(tp.totrcpts, 1);
            EXPECT_STREQ(tp.pagers[0].id, r.id);
        }
        EXPECT_EQ(snpp[0].errors, 0);
    }
}

// With a directory PAGE takes a pager's or a group's name, in any case of letters; a name it
// does not hold is refused as an invalid id is, saying so; digits are still an id
TEST_F(Page, PagerNames)
{
    struct row {
        std::string line;
        std::string reply;
        const char *pagers;     // what the page reaches; "" nothing
    };
    const std::string UNKNOWNNAME = "550 Error, Invalid Pager ID: no pager or group of this name\r\n";
    const row rows[] = {
        {"PAGE dr.smith", OK, "dr.smith=1234567"},
        {"PAGEr Nurse-Desk  ", OK, "nurse-desk=2345678"},
        {"PAGE icu-oncall", OK, "dr.smith=1234567 =7654321 nurse-desk=2345678"},
        {"PAGE 2345678", OK, "=2345678"},
        {"PAGE dr.jones", UNKNOWNNAME, ""},
        {"PAGE " + std::string(32, 'n'), UNKNOWNNAME, ""},
        {"PAGE " + std::string(33, 'n'), INVALID, ""},
        {"PAGE dr smith", INVALID, ""},
        {"PAGE dr/smith", INVALID, ""},
    };
    DIRECTORYIN();
    int c = OPEN();
    transmsg &tp = TRANSACT[FIRST];
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        tp.totrcpts = 0;
        tp.npagers = 0;
        std::string replies;
        EXPECT_EQ(LINE(c, r.line, &replies), CO);
        EXPECT_EQ(replies, r.reply);
        EXPECT_EQ(PAGERSOF(tp), r.pagers);
        EXPECT_EQ(snpp[0].errors, 0);
    }
    // a group within a group and a pager named again: each pager once, one recipient each name
    tp.totrcpts = 0;
    tp.npagers = 0;
    std::string replies;
    EXPECT_EQ(LINES(c, {"PAGE icu-oncall", "PAGE everyone", "PAGE porter", "PAGE EVERYONE"}, &replies), CO);
    EXPECT_EQ(replies, OK + OK + OK + OK);
    EXPECT_EQ(PAGERSOF(tp), "dr.smith=1234567 =7654321 nurse-desk=2345678 porter=3456789");
    EXPECT_EQ(tp.totrcpts, 3);
}

TEST_F(Page, DataEndsAtALineHoldingOnlyADot)
{
    struct step {
        const char *line;
        uint8_t kind;
    };
    struct row {
        const char *label;
        std::vector<step> lines;     // after DATA
        std::string replies;
        std::string message;
        int16_t data_stat;
    };
    const row rows[] = {
        {"a dot and CR LF after a CR LF", {{"a", LINE_CRLF}, {".", LINE_CRLF}}, OK, "a", 0},
        {"a dot and a bare LF", {{"a", LINE_CRLF}, {".", LINE_LF}}, OK, "a", 0},
        {"a dot and a bare CR", {{".", LINE_CR}}, OK, "", 0},
        // as a sender with the text on standard input sends it: bare LFs, then "." CR LF
        {"a dot and CR LF after lines ended by bare LFs",
         {{"one", LINE_LF}, {"two", LINE_LF | LINE_AFTERBARE}, {".", LINE_CRLF | LINE_AFTERBARE}}, OK, "one two", 0},
        {"a dot and a bare LF after a bare LF", {{"one", LINE_LF}, {".", LINE_LF | LINE_AFTERBARE}}, OK, "one", 0},
        {"a stuffed dot after a CR LF is unstuffed, after a bare LF kept",
         {{"..a", LINE_CRLF}, {"..b", LINE_LF}, {"..c", LINE_CRLF | LINE_AFTERBARE}, {".", LINE_CRLF}}, OK,
         ".a .b ..c", 0},
        {"two dots are text", {{"..", LINE_LF}, {"..", LINE_CRLF | LINE_AFTERBARE}}, "", ". .. ", 1},
        {"a dot with a blank after it is text", {{". ", LINE_CRLF}}, "", "  ", 1},
        {"a long line is text, cut", {{"QUIT", LINE_CRLF | LINE_LONG}, {".", LINE_CRLF}}, OK, "QUIT", 0},
    };
    int c = OPEN();
    transmsg &tp = TRANSACT[FIRST];
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        tp.message[0] = '\0';
        snpp[0].data_stat = 0;
        std::string replies;
        ASSERT_EQ(LINE(c, "DATA", &replies), CO);
        ASSERT_EQ(replies, BEGIN);
        std::string all;
        for (const step &st : r.lines) {
            EXPECT_EQ(LINE(c, st.line, &replies, st.kind), CO);
            all += replies;
        }
        EXPECT_EQ(all, r.replies);
        EXPECT_EQ(tp.message, r.message);
        EXPECT_EQ(snpp[0].data_stat, r.data_stat);
    }
}

TEST_F(Page, ACommandLineTooLongIsAnsweredAndNotRun)
{
    int c = OPEN();
    std::string replies;
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(LINE(c, "PAGE 1234567", &replies, LINE_CRLF | LINE_LONG), CO);
        EXPECT_EQ(replies, "500 Line too long\r\n");
    }
    EXPECT_EQ(TRANSACT[FIRST].totrcpts, 0);
    EXPECT_EQ(LINE(c, "QUIT", &replies, LINE_LF | LINE_LONG), CL);   // the twelfth error
    EXPECT_EQ(replies, TOOMANY);
}

TEST_F(Page, Level2Commands)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;
        std::string replies;
        int16_t next;
        std::string message;          // the page text after the last line
    };
    const std::string LOGIN = "250 Login Accepted; there are no accounts here, a login grants nothing\r\n";
    const std::string LEVEL = "250 OK, Service Level Accepted; every page is served alike\r\n";
    const std::string CALLER = "250 OK, Caller ID Accepted\r\n";
    const std::string SUBJECT = "250 OK, Message Subject Accepted\r\n";
    const std::string HELD = "550 Error, Delayed Messaging Not Supported; nothing is held\r\n";
    const std::string NOTHELD = "550 Error, Held Page Not Supported; nothing is sent until RESEt\r\n";
    const row rows[] = {
        {"a login with or without a password", {"LOGIn ops", "LOGI ops secret"}, LOGIN + LOGIN, CO, ""},
        {"a login without an id", {"LOGIn"}, "550 Error, Invalid Login\r\n", CO, ""},
        {"service levels 0 to 11", {"LEVEl 0", "LEVE 11", "LEVE 1 "}, LEVEL + LEVEL + LEVEL, CO, ""},
        {"levels out of range",
         {"LEVE 12", "LEVE", "LEVE -1", "LEVE 1x", "LEVE 007"},
         "550 Error, Invalid Service Level\r\n550 Error, Invalid Service Level\r\n"
         "550 Error, Invalid Service Level\r\n550 Error, Invalid Service Level\r\n"
         "550 Error, Invalid Service Level\r\n",
         CO, ""},
        {"caller and subject frame the page as a mail's",
         {"CALLerid Ops Desk", "SUBJect Lunch", "PAGE 1234567", "MESS Meet at noon", "SEND"},
         CALLER + SUBJECT + OK + OK, SN, "[Ops Desk/Lunch] Meet at noon"},
        {"a caller alone", {"CALL 5551212", "PAGE 1234567", "DATA", "Meet", "at noon", ".", "SEND"},
         CALLER + OK + BEGIN + OK, SN, "[5551212] Meet at noon"},
        {"a subject alone", {"SUBJ Lunch", "PAGE 1234567", "MESS Meet", "SEND"}, SUBJECT + OK + OK, SN,
         "[/Lunch] Meet"},
        {"the frame and the message cut to the page length",
         {"CALL Night Operations Desk", "SUBJ Building nine", "PAGE 1", "MESS " + std::string(40, 'm'), "SEND"},
         CALLER + SUBJECT + OK + OK, SN, "[Night Operations Desk/Building nine] mmmmmmmm"},
        {"a second caller or subject is refused",
         {"CALL one", "CALL two", "SUBJ one", "SUBJ two", "PAGE 1", "MESS m", "SEND"},
         CALLER + AGAIN + SUBJECT + AGAIN + OK + OK, SN, "[one/one] m"},
        {"empty ones are refused", {"CALL", "SUBJ  "},
         "550 Error, Invalid Caller ID\r\n550 Error, Invalid Message Subject\r\n", CO, ""},
        {"RESEt forgets caller and subject",
         {"CALL Ops", "SUBJ Lunch", "RESEt", "PAGE 1234567", "MESS Meet", "SEND"},
         CALLER + SUBJECT + RESETOK + OK + OK, SN, "Meet"},
        // what the gateway cannot do is refused, so nothing is sent as if it had been done
        {"no alert override, coverage or held delivery",
         {"ALERt 1", "COVErage 2", "HOLDuntil 261224051700 +0000", "HOLD 2612240517"},
         "550 Error, Alert Override Not Supported\r\n550 Error, Alternate Coverage Not Supported\r\n"
         "550 Error, Delayed Messaging Not Supported; nothing is held\r\n"
         "550 Error, Delayed Messaging Not Supported; nothing is held\r\n",
         CO, ""},
        // a page asked to be held is not sent at once, whenever HOLDuntil came, until RESEt
        {"a held page is not sent",
         {"PAGE 1234567", "MESS later", "HOLD 2612240517", "SEND", "SEND"},
         OK + OK + HELD + NOTHELD + NOTHELD, CO, "later"},
        {"HOLDuntil before the page", {"HOLD 2612240517", "PAGE 1234567", "MESS later", "SEND"},
         HELD + OK + OK + NOTHELD, CO, "later"},
        {"RESEt begins a page that goes", {"HOLD 2612240517", "RESEt", "PAGE 1234567", "MESS now", "SEND"},
         HELD + RESETOK + OK + OK, SN, "now"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        int c = OPEN();
        std::string replies;
        EXPECT_EQ(LINES(c, r.lines, &replies), r.next);
        EXPECT_EQ(replies, r.replies);
        EXPECT_EQ(TRANSACT[FIRST].message, r.message);
        EXPECT_EQ(snpp[0].errors, 0);
    }
}

} // namespace
