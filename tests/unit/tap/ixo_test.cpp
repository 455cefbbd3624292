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

TEST_F(Dialogue, SlowAnswerIsStillReadAfterAMinute)
{
    // one character every 9 seconds (333 ticks) without a control character: each one
    // starts the 10-second limit again
    FAKE_INPUT("slowanswer", 333, 333);
    FAKE_INPUT("\x1e", 11 * 333);
    char str[LINEBUF];
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(IXORESP(str), RS);
    EXPECT_GE(FAKE_TICKS() - start, 37 * 60);
    EXPECT_STREQ(str, "slowanswer");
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
    s.answers = {"\x15\r", ""};
    FAKE_TERMINAL(s);
    ASSERT_EQ(IDIXO(), 1);
    DEBUG = 1;
    char response[LINEBUF];
    (void)FAKE_CONSOLE_TAKE();
    (void)IXOSEND("7", "go", response);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO Responds with 21 (15H)\n");
    (void)IXOSEND("7", "go", response);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "IXO Responds with 0 (0H)\n");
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
    EXPECT_EQ(FAKE_LOG(), "{FR}<CR><ESC>PG1<CR>{FR}{FR}");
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
    } cases[] = {
        {"NAK", "\x15\r"},
        {"RS", "\x1e\r"},
        {"EOT", "\x1b\x04\r"},
        {"no answer", ""},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        tapscript s;
        s.logon = c.answer;
        FAKE_TERMINAL(s);
        EXPECT_EQ(IDIXO(), 0);
        std::string log = FAKE_LOG();
        EXPECT_EQ(COUNTOF(log, "<ESC>PG1<CR>"), 1) << "no second request";
        EXPECT_EQ(log.substr(log.find("<ESC>")), c.answer.empty() ? "<ESC>PG1<CR>" : "<ESC>PG1<CR>{FR}");
    }
}

TEST_F(Dialogue, LogonHoldsWithoutTheLinesAfterTheAck)
{
    tapscript s;
    s.greeting = "";
    FAKE_TERMINAL(s);
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(IDIXO(), 1);
    // prompt, answer and the tick after it; then the two lines are waited for, 3 s each
    EXPECT_EQ(FAKE_TICKS() - start, 1 + 1 + 1 + 2 * 111);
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
