// The serial line primitives on the fake port: line ends, the 7-bit reduction, the "="
// terminator, interrupted waits, time limits per character, the callers' 255-character
// buffers, and the line dropped and raised.
#include <memory>

#include "tests/unit/tap/tap_fixture.h"

namespace {

using Primitives = TapTest;

struct readcase {
    const char *label;
    std::string input;
    int result;
    const char *text;
};

TEST_F(Primitives, MdrecvLineTable)
{
    const readcase cases[] = {
        {"CR alone", "\r", 0, ""},
        {"CR LF", "abc\r\n", 3, "abc"},
        {"LF CR", "abc\n\r", 3, "abc"},
        {"LF inside a line", "a\nb\r", 2, "ab"},
        {"NUL bytes skipped", std::string("a\0b\r", 4), 2, "ab"},
        {"top bit dropped", "\xc1\xe2\r", 2, "Ab"},
        {"CR with its top bit still ends", "ok\x8d", 2, "ok"},
        {"only the first CR counts", "one\rtwo\r", 3, "one"},
    };
    for (const readcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_INPUT(c.input);
        char str[LINEBUF];
        EXPECT_EQ(MDRECV(str, 1, 0), c.result);
        EXPECT_STREQ(str, c.text);
    }
}

TEST_F(Primitives, MdrecvxTerminatorTable)
{
    const readcase cases[] = {
        {"CR I D = stores CR, I and D", "\rID=", 3, "\rID"},
        {"NUL never stored", std::string("I\0D\0=", 5), 2, "ID"},
        {"LF skipped, CR kept", "a\r\nb=", 3, "a\rb"},
        {"first terminator ends", "ID=x=", 2, "ID"},
        {"terminator with its top bit ends", "ID\xbd", 2, "ID"},
    };
    for (const readcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_INPUT(c.input);
        char str[LINEBUF];
        EXPECT_EQ(MDRECVX(str, 1, '=', 0), c.result);
        EXPECT_STREQ(str, c.text);
    }
}

TEST_F(Primitives, ErrorFlagsDoNotChangeWhatIsReceived)
{
    FAKE_ENTRY(0x0400 | 'P');           // a parity error
    FAKE_ENTRY(0x0800 | 'G');           // a framing error
    FAKE_ENTRY(0x1000);                 // a break: a NUL with a flag, never stored
    FAKE_ENTRY(0x0200 | '\r');          // an overrun on the CR
    char str[LINEBUF];
    EXPECT_EQ(MDRECV(str, 1, 0), 2);
    EXPECT_STREQ(str, "PG");
}

TEST_F(Primitives, EightBitLineKeepsTheTopBit)
{
    // on an 8-bit line (8N1, TCP) a byte above 0x7F is a character of its own: it is
    // stored, and never ends a line or a text as the character below it would
    struct bitcase {
        const char *label;
        bool x;                         // MDRECVX up to "=", else MDRECV
        std::string input;
        int result;
        const char *text;
    } cases[] = {
        {"top bit kept", false, "\xc1\xe2\r", 2, "\xc1\xe2"},
        {"0x8D is no CR", false, "ok\x8d\rmore", 3, "ok\x8d"},
        {"0xBD is no =", true, "ID\xbd=", 3, "ID\xbd"},
        {"error flags still go", false, "", 1, nullptr},
    };
    for (const bitcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_DATABITS(8);
        if (c.text == nullptr) {        // entries with flags in their high byte
            FAKE_ENTRY(0x0400 | 0xc1);
            FAKE_ENTRY(0x0200 | '\r');
        } else {
            FAKE_INPUT(c.input);
        }
        char str[LINEBUF];
        int16_t n = c.x ? MDRECVX(str, 1, '=', 0) : MDRECV(str, 1, 0);
        if (c.text == nullptr) {
            EXPECT_EQ(n, 1);
            EXPECT_STREQ(str, "\xc1");
        } else {
            EXPECT_EQ(n, c.result);
            EXPECT_STREQ(str, c.text);
        }
    }
    // a terminator above 0x7F matches on an 8-bit line
    FAKE_SERIAL_RESET();
    FAKE_DATABITS(8);
    FAKE_INPUT("ab\xbd");
    char str[LINEBUF];
    EXPECT_EQ(MDRECVX(str, 1, char(0xbd), 0), 2);
}

TEST_F(Primitives, RaisingTheLineRestartsItsOutput)
{
    FAKE_XOFF();
    EXPECT_EQ(MDPREP(), 1);
    std::vector<fakeevent> ev = FAKE_EVENTS();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, fakeev::RTS);
    EXPECT_EQ(ev[1].kind, fakeev::RESTART);
    EXPECT_EQ(MDSENDCR("x"), 1);
    EXPECT_EQ(FAKE_SENT(), "x\r");
    EXPECT_FALSE(V24_HELD(LINES[0].siop));
}

TEST_F(Primitives, TerminatorsThatCanNeverMatch)
{
    // above 0x7F, NUL and LF: the text runs on until the time limit
    for (char terminator : {char(0xbd), '\0', '\n'}) {
        SCOPED_TRACE(int(static_cast<unsigned char>(terminator)));
        FAKE_SERIAL_RESET();
        FAKE_INPUT(std::string("a=\xbd\n\0b", 6));
        char str[LINEBUF];
        EXPECT_EQ(MDRECVX(str, 1, terminator, 0), -1);
    }
}

TEST_F(Primitives, TimeLimitIsPerCharacter)
{
    // tout 3 is 111 ticks per character: a line at one character every 2 s is read whole
    FAKE_INPUT("slow\r", 74, 74);
    char str[LINEBUF];
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(MDRECV(str, 3, 0), 4);
    EXPECT_STREQ(str, "slow");
    EXPECT_EQ(FAKE_TICKS() - start, 5 * 74);

    // ... and one that comes after 112 ticks is too late: the read ends at 111
    FAKE_INPUT("x\r", 112);
    start = FAKE_TICKS();
    EXPECT_EQ(MDRECV(str, 3, 0), -1);
    EXPECT_EQ(FAKE_TICKS() - start, 111);

    // tout 1: 37 ticks
    FAKE_SERIAL_RESET();
    start = FAKE_TICKS();
    EXPECT_EQ(MDRECVX(str, 1, '=', 0), -1);
    EXPECT_EQ(FAKE_TICKS() - start, 37);
}

TEST_F(Primitives, ReadIsBoundedAsAWhole)
{
    // each character has its own limit, and the whole text 20 s (740 ticks): a terminal
    // that dribbles characters without the end character cannot hold a read
    struct dribble {
        const char *label;
        bool x;                         // MDRECVX up to "=", else MDRECV
        uint32_t tout;
        std::string input;
        int64_t gap;
        int result;
        int64_t took;
    } cases[] = {
        {"a line in 10 s, 2 s a character", false, 3, "slow\r", 74, 4, 5 * 74},
        {"a line that never ends, 2 s a character", false, 3, std::string(30, 'a'), 74, -1, 740},
        {"a prompt that never ends, 0.8 s a character", true, 1, std::string(40, 'I'), 30, -1, 740},
        {"a prompt whose = comes at 19 s", true, 1, std::string(18, 'I') + "=", 37, 18, 19 * 37},
    };
    for (const dribble &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_INPUT(c.input, c.gap, c.gap);
        char str[LINEBUF];
        const int64_t start = FAKE_TICKS();
        EXPECT_EQ(c.x ? MDRECVX(str, c.tout, '=', 0) : MDRECV(str, c.tout, 0), c.result);
        EXPECT_NEAR(FAKE_TICKS() - start, c.took, 1);
    }
}

TEST_F(Primitives, SendIsBoundedAsAWhole)
{
    // a terminal that holds the line back: each character waits for room, and the whole
    // text must be queued within 20 s (740 ticks)
    struct held {
        const char *label;
        int64_t wait;                   // ticks each character waits
        size_t length;
        int result;
        size_t queued;
        int64_t took;
    } cases[] = {
        {"0.8 s a character, 10 of them and the CR", 30, 10, 1, 11, 11 * 30},
        {"0.8 s a character, 40 of them", 30, 40, 0, 24, 740},
        {"no room within a second", 40, 10, 0, 0, 37},
    };
    for (const held &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        FAKE_SENDSLOW(c.wait);
        const int64_t start = FAKE_TICKS();
        EXPECT_EQ(MDSENDCR(std::string(c.length, 'x').c_str()), c.result);
        EXPECT_EQ(FAKE_SENT().size(), c.queued);
        EXPECT_NEAR(FAKE_TICKS() - start, c.took, 1);
    }
}

TEST_F(Primitives, WakeUpEndsTheRead)
{
    FAKE_INPUT("ab");
    FAKE_ENTRY(-2, 1);
    FAKE_INPUT("c\r", 2);
    char str[LINEBUF];
    EXPECT_EQ(MDRECV(str, 1, 25), -1);
}

struct watchcase {
    const char *label;
    int16_t maxwatch;
    std::vector<int> entries;           // -3 for an interrupted wait
    int result;
};

TEST_F(Primitives, InterruptedWaitsTable)
{
    const std::vector<int> x(26, -3), y(27, -3);
    auto then = [](std::vector<int> v, std::initializer_list<int> more) {
        v.insert(v.end(), more);
        return v;
    };
    const watchcase cases[] = {
        {"maxwatch 0: one survived", 0, {-3, 'a', '\r'}, 1},
        {"maxwatch 0: two in a row end it", 0, {-3, -3, 'a', '\r'}, -1},
        {"maxwatch 0: a character in between resets the count", 0, {-3, 'a', -3, 'b', -3, '\r'}, 2},
        {"maxwatch 0: an empty entry in between resets it too", 0, {-3, 0, -3, 'a', '\r'}, 1},
        {"maxwatch 25: 26 in a row survived", 25, then(x, {'a', '\r'}), 1},
        {"maxwatch 25: the 27th ends it", 25, then(y, {'a', '\r'}), -1},
    };
    for (const watchcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        for (int e : c.entries)
            FAKE_ENTRY(e);
        char str[LINEBUF];
        EXPECT_EQ(MDRECV(str, 1, c.maxwatch), c.result);
        FAKE_SERIAL_RESET();
        for (int e : c.entries)
            FAKE_ENTRY(e == '\r' ? '=' : e);
        EXPECT_EQ(MDRECVX(str, 1, '=', c.maxwatch), c.result);
    }
}

TEST_F(Primitives, OverlongTextStaysInTheCallersBuffer)
{
    // A terminal that sends 300 characters before the end character: the first 254 are
    // kept, the rest are read and dropped, and nothing is written past the 255 places
    const std::string flood = std::string(100, 'a') + std::string(200, 'b');
    for (int which = 0; which < 2; which++) {
        SCOPED_TRACE(which == 0 ? "MDRECV" : "MDRECVX");
        FAKE_SERIAL_RESET();
        FAKE_INPUT(flood + (which == 0 ? "\r" : "=") + "next\r");
        auto str = std::make_unique<char[]>(LINEBUF);   // exactly 255: ASan sees any overrun
        int n = which == 0 ? MDRECV(str.get(), 1, 0) : MDRECVX(str.get(), 1, '=', 0);
        EXPECT_EQ(n, 254);
        EXPECT_EQ(std::string(str.get()), flood.substr(0, 254));
        // the read ended at the end character, not in the middle of the flood
        EXPECT_EQ(MDRECV(str.get(), 1, 0), 4);
        EXPECT_STREQ(str.get(), "next");
    }
}

TEST_F(Primitives, MdsendcrTable)
{
    struct sendcase {
        const char *label;
        const char *text;
        int failafter;                  // -1: sends never fail
        int result;
        std::string sent;
    } cases[] = {
        {"empty text: a CR alone", "", -1, 1, "\r"},
        {"text and CR", "PG1", -1, 1, "PG1\r"},
        {"third character fails: no more, no CR", "PG1", 2, 0, "PG"},
        {"the CR fails", "PG1", 3, 0, "PG1"},
    };
    for (const sendcase &c : cases) {
        SCOPED_TRACE(c.label);
        FAKE_SERIAL_RESET();
        if (c.failafter >= 0)
            FAKE_SENDFAIL(c.failafter);
        EXPECT_EQ(MDSENDCR(c.text), c.result);
        EXPECT_EQ(FAKE_SENT(), c.sent);
    }
}

TEST_F(Primitives, LineDroppedAndRaised)
{
    MDDOWN();
    EXPECT_EQ(FAKE_LOG(), "{RTS0}{DTR0}{FT}{FR}");
    FAKE_SERIAL_RESET();
    int64_t start = FAKE_TICKS();
    EXPECT_EQ(MDPREP(), 1);
    EXPECT_EQ(FAKE_LOG(), "{RTS1}{DTR1}{FT}{FR}");
    EXPECT_EQ(TICKOF(fakeev::DTR, 1), start);
    EXPECT_EQ(TICKOF(fakeev::FLUSHTX, -1), start + 3);   // the line settles first
}

TEST_F(Primitives, RaiseDiscardsWhatCameBefore)
{
    FAKE_INPUT("stale\r");
    FAKE_INPUT("fresh\r", 5);
    EXPECT_EQ(MDPREP(), 1);
    char str[LINEBUF];
    EXPECT_EQ(MDRECV(str, 1, 0), 5);
    EXPECT_STREQ(str, "fresh");
}

} // namespace
