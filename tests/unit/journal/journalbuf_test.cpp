// The journal's buffer between the tasks and the console: texts kept whole and in order
// across the ring's end, written out a line end at a time; a full buffer drops texts whole,
// counts their lines and says so in one line, once, where they are missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/journalbuf.h"

namespace {

constexpr size_t CAP = 256;             // a ring small enough to fill in a few lines
const std::string DROPPED = " dropped while the console did not take output\n";

class JournalBuffer : public ::testing::Test {
protected:
    char ring[CAP];
    journalbuf b;

    void SetUp() override { JBUF_INIT(b, ring, sizeof ring); }

    bool PUT(const std::string &text) { return JBUF_PUT(b, text.data(), text.size()); }

    // WRITE - what a console that takes at most max bytes a write gets, until nothing waits
    std::string WRITE(size_t max = CAP)
    {
        std::string out;
        char chunk[CAP];
        for (size_t n; (n = JBUF_COPY(b, chunk, max)) > 0;) {
            out.append(chunk, n);
            JBUF_TAKE(b, n);
        }
        return out;
    }
};

TEST_F(JournalBuffer, TextsComeOutWholeAndInOrderAcrossTheRingsEnd)
{
    // 30 lines of 24 bytes, eight of them always waiting, go round the 256-byte ring almost
    // three times; a console that takes 30 bytes a write gets one whole line each time
    std::string in, out;
    char chunk[CAP];
    for (int i = 0; i < 30; i++) {
        std::string line = "SNPP 8: page " + std::to_string(1000000 + i) + " ok\n";
        ASSERT_EQ(line.size(), 24u);
        ASSERT_TRUE(PUT(line)) << i;
        in += line;
        if (i >= 8) {
            size_t n = JBUF_COPY(b, chunk, 30);
            EXPECT_EQ(std::string(chunk, n), in.substr(out.size(), 24));
            out.append(chunk, n);
            JBUF_TAKE(b, n);
        }
    }
    out += WRITE(30);
    EXPECT_EQ(out, in);
    EXPECT_EQ(JBUF_WAITING(b), 0u);
}

TEST_F(JournalBuffer, CopyTable)
{
    struct copycase {
        const char *label;
        std::vector<std::string> texts;
        size_t cap;
        std::string first;              // what the first write gets
    } cases[] = {
        {"up to the last line end that fits", {"one\n", "two\n", "three\n"}, 12, "one\ntwo\n"},
        {"a line longer than a write: as much as fits", {"a longer line\n"}, 6, "a long"},
        {"a text with no line end yet: as it stands", {"System Shutdown Started... "}, CAP,
         "System Shutdown Started... "},
        {"lines, then an open one: the lines first", {"line\n", "open "}, CAP, "line\n"},
        {"nothing waits", {}, CAP, ""},
    };
    for (const copycase &c : cases) {
        SCOPED_TRACE(c.label);
        JBUF_INIT(b, ring, sizeof ring);
        for (const std::string &t : c.texts)
            ASSERT_TRUE(PUT(t));
        char chunk[CAP];
        EXPECT_EQ(std::string(chunk, JBUF_COPY(b, chunk, c.cap)), c.first);
    }
}

TEST_F(JournalBuffer, FullBufferDropsWholeTextsAndSaysHowManyLinesOnce)
{
    const std::string line(49, 'a');    // 50 bytes with its line end: five fill 250 of 256
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(PUT(line + "\n"));
    EXPECT_FALSE(PUT("the sixth\n")) << "no room: dropped whole, never cut";
    EXPECT_FALSE(PUT("a\n")) << "it would fit, but the buffer has not drained since it filled";
    EXPECT_FALSE(PUT("two\nlines\n"));
    EXPECT_FALSE(PUT("System Shutdown Started... ")) << "a text without a line end is a line too";
    // the console takes two lines: 156 bytes still wait, more than half, so no word yet
    char chunk[CAP];
    JBUF_TAKE(b, JBUF_COPY(b, chunk, 100));
    EXPECT_FALSE(JBUF_RESUME(b));
    EXPECT_FALSE(PUT("b\n"));
    // a third line taken: half is free, and the line comes in the place of the missing ones
    JBUF_TAKE(b, JBUF_COPY(b, chunk, 50));
    EXPECT_TRUE(JBUF_RESUME(b, "2026-12-24 03:26:34 "));
    EXPECT_FALSE(JBUF_RESUME(b)) << "said once";
    EXPECT_TRUE(PUT("after\n"));
    EXPECT_EQ(WRITE(), line + "\n" + line + "\n" + "2026-12-24 03:26:34 journal: 6 lines" + DROPPED + "after\n");
    EXPECT_FALSE(JBUF_RESUME(b)) << "nothing was dropped since";
}

TEST_F(JournalBuffer, DroppedLineEndsAnOpenLineFirst)
{
    ASSERT_TRUE(PUT(std::string(200, 'x') + "\n"));
    ASSERT_TRUE(PUT("System Shutdown Started... "));
    EXPECT_FALSE(PUT(std::string(40, 'y') + "\n"));
    char chunk[CAP];
    JBUF_TAKE(b, JBUF_COPY(b, chunk, CAP));   // the line; the open text still waits
    ASSERT_TRUE(JBUF_RESUME(b));
    EXPECT_EQ(WRITE(), "System Shutdown Started... \njournal: 1 line" + DROPPED);
}

} // namespace
