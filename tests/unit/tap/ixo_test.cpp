// The TAP dialogue against the scripted terminal: the block and its checksum, the answers
// and their classification, the logon cycles and the logoff sequence.
#include <memory>

#include "tests/unit/tap/tap_fixture.h"

namespace {

using Dialogue = TapTest;

TEST(Checksum, Table)
{
    struct ckcase {
        const char *label;
        std::string packet;
        const char *sum;
    } cases[] = {
        {"the published example", "\x02" "7\r" "go\r" "\x03", "12<"},
        {"pager 123, message ABC", "\x02" "123\r" "ABC\r" "\x03", "17;"},
        {"empty message", "\x02" "7\r\r" "\x03", "056"},
        {"only the low 12 bits: 5071 is 0x13CF", "\x02\r" + std::string(40, '~') + "\r\x03", "3<?"},
        {"a byte above 0x7F with its full value: 422 is 0x1A6", "\x02" "7\r" "g\xe9\r" "\x03", "1:6"},
    };
    for (const ckcase &c : cases) {
        SCOPED_TRACE(c.label);
        char schk[CKSUMLEN] = "xxx";
        EXPECT_EQ(IXOCKSUM(c.packet.c_str(), schk), schk);
        EXPECT_STREQ(schk, c.sum);
    }
}

TEST(Block, Table)
{
    struct blockcase {
        const char *label;
        const char *pager, *message;
        std::string block;
    } cases[] = {
        {"pager 7, message go", "7", "go", "\x02" "7\r" "go\r" "\x03" "12<"},
        {"empty message: two CRs", "7", "", "\x02" "7\r\r" "\x03" "056"},
        // a control character would end the block or log the terminal off; it goes as a
        // blank, and the checksum is that of the blank: 2+55+13+103+32+111+13+3 = 332
        {"control character as a blank", "7", "g\x04o", "\x02" "7\r" "g o\r" "\x03" "14<"},
        // a byte above 0x7F would lose its top bit on the line: 2+55+13+103+32+13+3 = 221
        {"8-bit byte as a blank", "7", "g\xe9", "\x02" "7\r" "g \r" "\x03" "0=="},
        {"in the pager id too: 300 + 32", "7\x1b", "go", "\x02" "7 \r" "go\r" "\x03" "14<"},
    };
    for (const blockcase &c : cases) {
        SCOPED_TRACE(c.label);
        char block[TAPBLOCKLEN];
        EXPECT_EQ(TAPBLOCK(block, c.pager, c.message), c.block.size());
        EXPECT_EQ(FAKE_SHOW(block), FAKE_SHOW(c.block));
    }
}

TEST(Block, HugeFieldsStayInTheBuffer)
{
    const std::string big(5000, 'x');
    auto block = std::make_unique<char[]>(TAPBLOCKLEN);
    size_t n = TAPBLOCK(*reinterpret_cast<char(*)[TAPBLOCKLEN]>(block.get()), big.c_str(), big.c_str());
    EXPECT_LT(n, size_t(TAPBLOCKLEN));
    EXPECT_EQ(strlen(block.get()), n);
    EXPECT_EQ(block[n - 4], '\x03');
}

struct answercase {
    const char *label;
    std::string answer;                 // what the terminal sends after the block
    int16_t result;
    const char *response;
};

TEST_F(Dialogue, AnswerTable)
{
    // with TAP_RETRIES 0 every answer is the verdict, a NAK too: the block goes once
    const answercase cases[] = {
        {"ACK", "\x06\r", IXO_ACCEPTED, ""},
        {"ACK after CR LF", "\r\n\x06\r", IXO_ACCEPTED, ""},
        {"NAK", "\x15\r", IXO_FAILED, "Rejected by Paging Terminal"},
        {"text and RS, 3 characters", "bad\x1e\r", IXO_REFUSED, "bad"},
        {"text and RS, CR and LF not counted", "b\r\na\x1e\r", IXO_REFUSED, "Illegal Pager or Message"},
        {"text and RS, 2 characters", "ab\x1e\r", IXO_REFUSED, "Illegal Pager or Message"},
        {"RS alone", "\x1e\r", IXO_REFUSED, "Illegal Pager or Message"},
        {"ESC EOT counts as EOT", "\x1b\x04\r", IXO_FAILED, "Message Failed, Please Retry"},
        {"silence", "", IXO_FAILED, "Message Failed, Please Retry"},
        {"an answer in 8 bits", "\x86\r", IXO_ACCEPTED, ""},
    };
    for (const answercase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        CONFIG.lines[0].tapretries = 0;
        tapscript s;
        s.answers = {c.answer};
        FAKE_TERMINAL(s);
        ASSERT_EQ(IDIXO(), 1);
        char response[LINEBUF] = "unchanged";
        EXPECT_EQ(IXOSEND("7", "go", response), c.result);
        EXPECT_STREQ(response, c.response);
        std::vector<fakeblock> blocks = FAKE_BLOCKS();
        ASSERT_EQ(blocks.size(), 1u) << "a page is sent once, whatever the answer";
        EXPECT_TRUE(blocks[0].ok);
    }
}

TEST_F(Dialogue, EightBitLineTakesHighBytesAsText)
{
    // On a 7-bit line a byte with its top bit is the character below it (0x86 is ACK); on
    // an 8-bit line (8N1, or TCP) it is text, and noise is never taken for a verdict
    struct bitscase {
        const char *label;
        int bits;
        std::string answer;
        int16_t result;
        const char *response;
    } cases[] = {
        {"Z 0x86 Q, 7 bits: the ACK in it", 7, "Z\x86Q", IXO_ACCEPTED, ""},
        {"Z 0x86 Q, 8 bits: text, no answer", 8, "Z\x86Q", IXO_FAILED, "Message Failed, Please Retry"},
        {"0x95, 8 bits: no NAK", 8, "\x95\r", IXO_FAILED, "Message Failed, Please Retry"},
        {"0x9E, 8 bits: no RS", 8, "\x9e\r", IXO_FAILED, "Message Failed, Please Retry"},
        {"0x84, 8 bits: no EOT, then an ACK", 8, "\x84\x06\r", IXO_ACCEPTED, ""},
        {"text with 8-bit bytes and RS, 8 bits", 8, "N\xe9in\x1e\r", IXO_REFUSED, "N\xe9in"},
    };
    for (const bitscase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_DATABITS(c.bits);
        CONFIG.lines[0].tapretries = 0;
        tapscript s;
        s.answers = {c.answer};
        FAKE_TERMINAL(s);
        ASSERT_EQ(IDIXO(), 1);
        char response[LINEBUF] = "unchanged";
        EXPECT_EQ(IXOSEND("7", "go", response), c.result);
        EXPECT_STREQ(response, c.response);
    }
}

TEST_F(Dialogue, NakedBlockGoesAgainUpToTapRetries)
{
    const std::string NAKED = "\x15\r", ACKED = "\x06\r";
    struct retrycase {
        const char *label;
        uint8_t retries;                // TAP_RETRIES
        std::vector<std::string> answers;
        int16_t result;
        const char *response;
        int blocks;                     // the same block, so often
    } cases[] = {
        {"NAK then ACK", 3, {NAKED, ACKED}, IXO_ACCEPTED, "", 2},
        {"NAK four times: the last try's verdict", 3, {NAKED, NAKED, NAKED, NAKED}, IXO_FAILED,
         "Rejected by Paging Terminal", 4},
        {"NAK, NAK, then refused", 3, {NAKED, NAKED, "nope\x1e\r"}, IXO_REFUSED, "nope", 3},
        {"TAP_RETRIES 0 keeps the single try", 0, {NAKED, ACKED}, IXO_FAILED, "Rejected by Paging Terminal", 1},
        {"TAP_RETRIES 9: the tenth try is taken", 9, std::vector<std::string>(9, NAKED), IXO_ACCEPTED, "", 10},
        {"no answer is not tried again", 3, {""}, IXO_FAILED, "Message Failed, Please Retry", 1},
    };
    for (const retrycase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        CONFIG.lines[0].tapretries = c.retries;
        tapscript s;
        s.answers = c.answers;
        FAKE_TERMINAL(s);
        ASSERT_EQ(IDIXO(), 1);
        (void)FAKE_CONSOLE_TAKE();
        char response[LINEBUF];
        EXPECT_EQ(IXOSEND("1234567", "go", response), c.result);
        EXPECT_STREQ(response, c.response);
        std::vector<fakeblock> blocks = FAKE_BLOCKS();
        ASSERT_EQ(int(blocks.size()), c.blocks);
        for (const fakeblock &b : blocks)
            EXPECT_TRUE(b.ok && b.pager == "1234567" && b.message == "go" && b.loggedon);
        // the journal names each try that follows a NAK
        const std::string journal = FAKE_CONSOLE_TAKE();
        EXPECT_EQ(COUNTOF(journal, "Page to 1234567: the terminal asked for the block again (NAK), try "),
                  c.blocks - 1);
        if (c.blocks == 4) {
            EXPECT_NE(journal.find("try 4 of 4\n"), std::string::npos) << journal;
        }
    }
}

TEST_F(Dialogue, BlockGoesOutByteForByte)
{
    FAKE_TERMINAL(tapscript{});
    ASSERT_EQ(IDIXO(), 1);
    const std::string before = FAKE_LOG();
    char response[LINEBUF];
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_ACCEPTED);
    EXPECT_EQ(FAKE_LOG().substr(before.size()), "{FR}<STX>7<CR>go<CR><ETX>12<<CR>{FR}");
}

TEST_F(Dialogue, BlockThatCannotBeQueuedIsALineProblem)
{
    FAKE_TERMINAL(tapscript{});
    ASSERT_EQ(IDIXO(), 1);
    FAKE_SENDFAIL(3);
    char response[LINEBUF];
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_FAILED);
    EXPECT_STREQ(response, "Line Problem");
}

TEST_F(Dialogue, WakeUpDuringTheAnswerIsNoAnswer)
{
    FAKE_TERMINAL(tapscript{});
    ASSERT_EQ(IDIXO(), 1);
    FAKE_ENTRY(-2, 1);                  // the shutdown wake-up, before the terminal answers
    char response[LINEBUF];
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_FAILED);
    EXPECT_STREQ(response, "Message Failed, Please Retry");
}

TEST_F(Dialogue, AnswerIsBoundedAsAWhole)
{
    // Each character starts the 10-second limit again, but the whole answer has 20 s
    // (740 ticks): one that keeps coming, a character every 9 s, is no answer at 740 ticks,
    // however many characters are still to come
    struct slowcase {
        const char *label;
        int64_t gap;                    // ticks between the answer's characters
        int count;                      // characters before RS
        int code;
        int64_t took;                   // ticks until IXORESP returns (within a tick: the
                                        // whole limit counts whole ticks)
    } cases[] = {
        {"a character every 9 s, for ever", 333, 200, 0, 740},
        {"a character every 9 s, RS after one of them", 333, 1, RS, 2 * 333 + 1},
        {"a character a second, RS at 19 s", 37, 18, RS, 19 * 37 + 1},
        {"a character a second, RS at 21 s", 37, 20, 0, 740},
        {"nothing for 11 s", 407, 0, 0, 370},
    };
    for (const slowcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_INPUT(std::string(size_t(c.count), 'x'), c.gap, c.gap);
        FAKE_INPUT("\x1e", (c.count + 1) * c.gap);
        char str[LINEBUF] = "before";
        const int64_t start = FAKE_TICKS();
        EXPECT_EQ(IXORESP(str), c.code);
        EXPECT_NEAR(FAKE_TICKS() - start, c.took, 1);
        EXPECT_STREQ(str, c.code == 0 ? "before" : std::string(size_t(c.count), 'x').c_str());
    }
}

TEST_F(Dialogue, DribblingTerminalFailsThePageWithinItsLimit)
{
    tapscript s;
    s.answers = {""};                   // the block gets no answer of the script's own ...
    FAKE_TERMINAL(s);
    ASSERT_EQ(IDIXO(), 1);
    FAKE_INPUT(std::string(500, '.'), 300, 300);   // ... but dots, one every 8 s
    char response[LINEBUF];
    const int64_t start = FAKE_TICKS();
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_FAILED);
    EXPECT_STREQ(response, "Message Failed, Please Retry");
    EXPECT_NEAR(FAKE_TICKS() - start, 740, 1);
}

TEST_F(Dialogue, AnswerReaderTable)
{
    struct respcase {
        const char *label;
        std::string input;
        int code;
        const char *text;               // nullptr: str is left as it was
    } cases[] = {
        {"ACK", "\x06", ACK, ""},
        {"NAK", "\x15", NAK, ""},
        {"EOT", "\x04", EOT, ""},
        {"RS with text, CR LF and NUL skipped", std::string("a\r\nb\0c\x1e", 7), RS, "abc"},
        {"ESC is text", "\x1b\x04", EOT, "\x1b"},
        {"silence leaves str alone", "", 0, nullptr},
        {"text without control character", "abc", 0, nullptr},
    };
    for (const respcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_INPUT(c.input);
        char str[LINEBUF] = "before";
        EXPECT_EQ(IXORESP(str), c.code);
        EXPECT_STREQ(str, c.text ? c.text : "before");
    }
}

TEST_F(Dialogue, AnswerReaderDiscardsWhatFollowsItsControlCharacter)
{
    FAKE_INPUT("\x06\r\x15\r");         // the CR after the ACK, and a stray NAK with it
    FAKE_INPUT("\x1e", 5);
    char str[LINEBUF];
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(IXORESP(str), ACK);
    EXPECT_EQ(FAKE_TICKS() - start, 1);
    EXPECT_EQ(IXORESP(str), RS);
}

TEST_F(Dialogue, OverlongAnswerStaysInTheCallersBuffer)
{
    FAKE_INPUT(std::string(300, 'z') + "\x1e");
    auto str = std::make_unique<char[]>(LINEBUF);
    EXPECT_EQ(IXORESP(str.get()), RS);
    EXPECT_EQ(std::string(str.get()), std::string(254, 'z'));

    // and through IXOSEND into its caller's response
    FAKE_SERIAL_RESET();
    tapscript s;
    s.answers = {std::string(300, 'q') + "\x1e\r"};
    FAKE_TERMINAL(s);
    ASSERT_EQ(IDIXO(), 1);
    auto response = std::make_unique<char[]>(LINEBUF);
    EXPECT_EQ(IXOSEND("7", "go", response.get()), IXO_REFUSED);
    EXPECT_EQ(std::string(response.get()), std::string(254, 'q'));
}

TEST_F(Dialogue, DebugLineNamesTheAnswer)
{
    tapscript s;
    s.answers = {"\x15\r", "", "\x15\r"};
    FAKE_TERMINAL(s);
    ASSERT_EQ(IDIXO(), 1);
    DEBUG = 1;
    CONFIG.lines[0].tapretries = 0;
    char response[LINEBUF];
    (void)FAKE_CONSOLE_TAKE();
    (void)IXOSEND("7", "go", response);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO Responds with 21 (15H)\n");
    (void)IXOSEND("7", "go", response);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO Responds with 0 (0H)\n");
    // a NAK with a try left: the debug line says the block goes again, beside the journal's
    CONFIG.lines[0].tapretries = 1;
    (void)IXOSEND("7", "go", response);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "IXO Responds with 21 (15H)\nIXO NAK, sending the block again (try 2 of 2)\n"
              "Page to 7: the terminal asked for the block again (NAK), try 2 of 2\n"
              "IXO Responds with 6 (6H)\n");
}

TEST_F(Dialogue, LogoffSequence)
{
    FAKE_INPUT("\x1b\x04\r", 1);        // the terminal's farewell is not read but discarded
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(IXOBYE(), 1);
    EXPECT_EQ(FAKE_LOG(), "<CR><EOT><CR><CR><EOT><CR>{FR}");
    EXPECT_EQ(TICKOF(fakeev::SEND, CR, 3), start + 2);     // the second half, 2 ticks on
    EXPECT_EQ(FAKE_TICKS() - start, 4);
    char str[LINEBUF];
    EXPECT_EQ(MDRECV(str, 1, 0), -1);

    FAKE_SERIAL_RESET();
    FAKE_SENDFAIL(4);
    EXPECT_EQ(IXOBYE(), 0);
    EXPECT_EQ(FAKE_LOG(), "<CR><EOT><CR><CR>") << "nothing more once a character fails";
}

TEST_F(Dialogue, LogonWithThePromptAtOnce)
{
    FAKE_TERMINAL(tapscript{});
    EXPECT_EQ(IDIXO(), 1);
    EXPECT_EQ(FAKE_LOG(), "{FR}<CR><ESC>PG1<CR>{FR}");
    EXPECT_EQ(FAKE_LOGONS(), 1);
}

TEST_F(Dialogue, LogonPromptTable)
{
    struct promptcase {
        const char *label;
        std::vector<std::string> prompts;
        int cycles;                     // CRs sent before the logon request
    } cases[] = {
        {"ID at once", {"ID="}, 1},
        {"a CR before ID", {"\rID="}, 1},
        {"ID inside other words", {"Welcome. Please give your ID or leave="}, 1},
        {"lower case id is not the prompt", {"id=", "ID="}, 2},
        {"ID after the = is not part of the prompt", {"=ID", "ID="}, 2},
        {"prompt on the third cycle", {"Hello=", "Hello=", "ID="}, 3},
    };
    for (const promptcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        tapscript s;
        s.prompts = c.prompts;
        FAKE_TERMINAL(s);
        EXPECT_EQ(IDIXO(), 1);
        std::string log = FAKE_LOG();
        EXPECT_EQ(COUNTOF(log, "{FR}<CR>"), c.cycles);
        EXPECT_EQ(COUNTOF(log, "<EOT>"), 0);
        EXPECT_EQ(COUNTOF(log, "<ESC>PG1<CR>"), 1);
    }
}

TEST_F(Dialogue, SilentTerminal)
{
    tapscript s;
    s.silentcrs = -1;
    FAKE_TERMINAL(s);
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(IDIXO(), 0);
    // seven CRs, with the logoff sequence once, after the fifth; no logon request
    const std::string cycle = "{FR}<CR>";
    EXPECT_EQ(FAKE_LOG(), cycle + cycle + cycle + cycle + cycle +
                              "<CR><EOT><CR><CR><EOT><CR>{FR}" + cycle + cycle);
    // seven reads of 37 ticks, six pauses of 15, and the logoff's 4: about ten seconds
    EXPECT_EQ(FAKE_TICKS() - start, 7 * 37 + 6 * 15 + 4);
    // the cycles are 15 ticks apart after each read's time limit
    EXPECT_EQ(TICKOF(fakeev::SEND, CR, 2) - TICKOF(fakeev::SEND, CR, 1), 37 + 15);
}

TEST_F(Dialogue, TerminalThatNeverPromptsGetsALogoffEveryFiveCycles)
{
    tapscript s;
    s.prompts = std::vector<std::string>(10, "Busy=");
    s.prompts.push_back("ID=");
    FAKE_TERMINAL(s);
    EXPECT_EQ(IDIXO(), 1);
    std::string log = FAKE_LOG();
    EXPECT_EQ(COUNTOF(log, "{FR}<CR>"), 11);
    EXPECT_EQ(COUNTOF(log, "<CR><EOT><CR><CR><EOT><CR>"), 2);
    // the logoffs come after the fifth and the tenth cycle
    const std::string five = "{FR}<CR>{FR}<CR>{FR}<CR>{FR}<CR>{FR}<CR>";
    EXPECT_EQ(log.find(five + "<CR><EOT>"), 0u);
    EXPECT_NE(log.find("<CR><EOT><CR>{FR}" + five + "<CR><EOT>"), std::string::npos);
}

TEST_F(Dialogue, PromptAfterFourSilentCycles)
{
    tapscript s;
    s.silentcrs = 4;
    FAKE_TERMINAL(s);
    EXPECT_EQ(IDIXO(), 1);
    std::string log = FAKE_LOG();
    EXPECT_EQ(COUNTOF(log, "{FR}<CR>"), 5);
    EXPECT_EQ(COUNTOF(log, "<EOT>"), 0) << "the fifth cycle had its prompt";
}

TEST_F(Dialogue, RefusedLogonTable)
{
    struct refusal {
        const char *label;
        std::string answer;
        const char *password;           // TAP_PASSWORD
        const char *fault;              // IXOFAULT afterwards
    } cases[] = {
        {"NAK", "\x15\r", "", "the terminal refused the logon (NAK: logon requested again; does it want a TAP_PASSWORD?)"},
        {"RS", "\x1e\r", "", "the terminal refused the logon (RS)"},
        {"ESC EOT", "\x1b\x04\r", "", "the terminal refused the logon (ESC EOT: logon denied; does it want a TAP_PASSWORD?)"},
        {"EOT, with a password", "\x04\r", "Pw1234", "the terminal refused the logon (EOT: logon denied; is TAP_PASSWORD right?)"},
        {"no answer", "", "", "no answer to the logon request within 10 s (TAP_ANSWER_SECONDS)"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        COPYTEXT(CONFIG.lines[0].tappassword, c.password);
        tapscript s;
        s.password = c.password;
        s.logon = c.answer;
        FAKE_TERMINAL(s);
        EXPECT_EQ(IDIXO(), 0);
        EXPECT_STREQ(IXOFAULT, c.fault);
        std::string log = FAKE_LOG();
        const std::string request = std::string("<ESC>PG1") + c.password + "<CR>";
        EXPECT_EQ(COUNTOF(log, request), 1) << "no second request";
        EXPECT_EQ(log.substr(log.find("<ESC>")), c.answer.empty() ? request : request + "{FR}");
    }
}

TEST_F(Dialogue, LogonCarriesThePassword)
{
    COPYTEXT(CONFIG.lines[0].tappassword, "Pw1234");
    tapscript s;
    s.password = "Pw1234";
    FAKE_TERMINAL(s);
    EXPECT_EQ(IDIXO(), 1);
    EXPECT_EQ(FAKE_LOG(), "{FR}<CR><ESC>PG1Pw1234<CR>{FR}");
    EXPECT_EQ(FAKE_LOGONS(), 1);

    // the terminal that wants another password refuses, and the fault names no password
    FAKE_SERIAL_RESET();
    s.password = "other";
    FAKE_TERMINAL(s);
    DEBUG = 1;
    EXPECT_EQ(IDIXO(), 0);
    EXPECT_EQ(FAKE_LOGONS(), 0);
    EXPECT_EQ(std::string(IXOFAULT).find("Pw1234"), std::string::npos);
    EXPECT_EQ(FAKE_CONSOLE_TAKE().find("Pw1234"), std::string::npos);
}

TEST_F(Dialogue, LogonIsBoundedAsAWhole)
{
    // 60 s (2220 ticks) for a logon, however the terminal keeps it going
    struct slowlogon {
        const char *label;
        std::vector<std::string> prompts;   // the answer to each CR ({}: nothing)
        std::string dribble;                // characters, one every 30 ticks from the start
        std::string greeting;
        int16_t result;
        const char *fault;
    } cases[] = {
        {"an answer to every CR, never the prompt", {"Busy="}, "", "", 0,
         "no ID= prompt within 60 s: the terminal answers, but without it"},
        {"a prompt that dribbles and never ends", {}, std::string(200, 'I'), "", 0,
         "no ID= prompt within 60 s: the terminal answers, but without it"},
        {"a greeting that never ends: the logon holds", {"ID="}, "", std::string(40, 'g'), 1, ""},
    };
    for (const slowlogon &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        tapscript s;
        s.prompts = c.prompts;
        if (c.prompts.empty())
            s.silentcrs = -1;
        s.greeting = c.greeting;
        FAKE_TERMINAL(s);
        if (!c.dribble.empty())
            FAKE_INPUT(c.dribble, 30, 30);
        if (!c.greeting.empty())
            FAKE_ONEVENT([&](const fakeevent &e) {   // the greeting's characters 2 s apart
                if (e.kind == fakeev::SEND && e.value == ESC) {
                    FAKE_ONEVENT(nullptr);
                    tapscript plain;                 // answers ACK, and no greeting of its own
                    plain.greeting = "";
                    FAKE_TERMINAL(plain);
                    FAKE_INPUT(c.greeting, 80, 74);
                }
            });
        const int64_t start = FAKE_TICKS();
        EXPECT_EQ(IDIXO(), c.result);
        EXPECT_STREQ(IXOFAULT, c.fault);
        EXPECT_LE(FAKE_TICKS() - start, 2220 + 37 + 15 + 4) << "past the limit and its last cycle";
        EXPECT_GE(FAKE_TICKS() - start, 2000) << "held until near the limit";
    }
}

TEST_F(Dialogue, LogonEndsAtTheGoAhead)
{
    // The prompt comes a tick after the CR, the ACK a tick after the request (tick 2); the
    // logon ends as soon as the go-ahead (ESC [ p CR) has come, wherever it was read, and
    // waits two lines of 3 s a character (111 ticks) only for what does not send it
    struct goaheadcase {
        const char *label;
        std::string logon;              // the answer to the logon request
        std::string greeting;           // what follows 2 ticks later
        int64_t ticks;
    } cases[] = {
        {"the go-ahead right after the ACK", "\x06\r\x1b[p\r", "", 2},
        {"greeting and go-ahead with the ACK", "\x06\r110 1.8\r\x1b[p\r", "", 2},
        {"greeting and go-ahead 2 ticks later", "\x06\r", "110 1.8\r\x1b[p\r", 4},
        {"a go-ahead without its CR after the ACK", "\x06\x1b[p\r", "", 2},
        {"two lines without a go-ahead", "\x06\r", "110 1.8\rhello\r", 4},
        {"one line, then silence: one 3 s wait", "\x06\r", "110 1.8\r", 4 + 111},
        {"nothing after the ACK: two 3 s waits", "\x06\r", "", 2 + 2 * 111},
    };
    for (const goaheadcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        tapscript s;
        s.logon = c.logon;
        s.greeting = c.greeting;
        FAKE_TERMINAL(s);
        const int64_t start = FAKE_TICKS();
        EXPECT_EQ(IDIXO(), 1);
        EXPECT_EQ(FAKE_TICKS() - start, c.ticks);
        EXPECT_EQ(FAKE_LOG(), "{FR}<CR><ESC>PG1<CR>{FR}");
        EXPECT_EQ(FAKE_PENDING(), 0) << "what came after the go-ahead is discarded";
    }
}

TEST_F(Dialogue, XoffLeftOnTheLineIsUndoneBeforeEachLogon)
{
    // line noise gave an XOFF: without a restart the CRs would never leave
    FAKE_TERMINAL(tapscript{});
    FAKE_XOFF();
    EXPECT_EQ(IDIXO(), 1);
    EXPECT_EQ(FAKE_LOGONS(), 1);
    std::vector<fakeevent> ev = FAKE_EVENTS();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev[0].kind, fakeev::RESTART) << "before the first CR";
}

TEST_F(Dialogue, OutputHeldPastItsBoundIsALineProblem)
{
    // XOFF after the logon, and no XON: the block waits 10 s, is discarded, and the page
    // fails as a line problem (retryable), not as a page without an answer
    FAKE_TERMINAL(tapscript{});
    ASSERT_EQ(IDIXO(), 1);
    FAKE_XOFF();
    char response[LINEBUF];
    const int64_t start = FAKE_TICKS();
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_FAILED);
    EXPECT_STREQ(response, "Line Problem");
    EXPECT_EQ(FAKE_TICKS() - start, 370);
    EXPECT_EQ(V24_STALLS(LINES[0].siop), 1);
    EXPECT_TRUE(FAKE_BLOCKS().empty()) << "the held block never reaches the terminal";

    // an answer's wait shorter than that bound (TAP_ANSWER_SECONDS 2): the same verdict when
    // it ends, and the block that still waits is discarded and named in the journal
    FAKE_SERIAL_RESET();
    CONFIG.lines[0].tapanswersecs = 2;
    FAKE_TERMINAL(tapscript{});
    ASSERT_EQ(IDIXO(), 1);
    FAKE_XOFF();
    (void)FAKE_CONSOLE_TAKE();
    const int64_t shorter = FAKE_TICKS();
    EXPECT_EQ(IXOSEND("7", "go", response), IXO_FAILED);
    EXPECT_STREQ(response, "Line Problem");
    EXPECT_EQ(FAKE_TICKS() - shorter, 2 * 37);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "Serial port fake: output held for 2 s by XOFF (the terminal sent no XON); line problem\n");
    V24_RESTART(LINES[0].siop);
    EXPECT_TRUE(FAKE_BLOCKS().empty()) << "nothing held is left to go once XON comes";
    CONFIG.lines[0].tapanswersecs = 10;

    // held output in a logon: the CRs never leave, and the failed logon names the cause
    FAKE_SERIAL_RESET();
    FAKE_TERMINAL(tapscript{});
    FAKE_ONEVENT([](const fakeevent &e) {
        if (e.kind == fakeev::RESTART)
            FAKE_XOFF();                // the XOFF comes just after the restart
    });
    EXPECT_EQ(IDIXO(), 0);
    FAKE_ONEVENT(nullptr);
    EXPECT_STREQ(IXOFAULT, "the terminal held the gateway's output (XOFF, and no XON)");
    EXPECT_EQ(FAKE_LOGONS(), 0);
}

TEST_F(Dialogue, LogonThatCannotBeSentFails)
{
    FAKE_TERMINAL(tapscript{});
    FAKE_SENDFAIL(0);
    EXPECT_EQ(IDIXO(), 0);
    FAKE_SERIAL_RESET();
    FAKE_TERMINAL(tapscript{});
    FAKE_SENDFAIL(2);                   // the CR and the ESC go, "PG1" does not
    EXPECT_EQ(IDIXO(), 0);
}

} // namespace
