// The line rules of the SMTP and SNPP connections
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linebuf.h"

namespace {

// LINES - feed the segments in order and take every whole line (at most size - 1 each)
std::vector<std::string> LINES(const std::vector<std::string> &segments, int size = 1024)
{
    static linebuf b;
    LINE_CLEAR(b);
    std::vector<std::string> out;
    char line[1024];
    for (const std::string &seg : segments) {
        EXPECT_EQ(LINE_PUT(b, seg.data(), int(seg.size())), int(seg.size()));
        while (LINE_READY(b)) {
            LINE_GET(b, line, size);
            out.push_back(line);
        }
    }
    return out;
}

using lines = std::vector<std::string>;

TEST(LineBuf, LineEnds)
{
    struct row {
        const char *label;
        std::vector<std::string> in;
        lines out;
    } rows[] = {
        {"CR LF", {"HELO a\r\nNOOP\r\n"}, {"HELO a", "NOOP"}},
        {"LF alone", {"a\nb\n"}, {"a", "b"}},
        {"CR alone", {"a\rb\r"}, {"a", "b"}},
        {"LF CR is two line ends", {"a\n\rb\n"}, {"a", "", "b"}},
        {"empty line", {"\r\n"}, {""}},
        {"no line end: nothing yet", {"DATA"}, {}},
        {"line completed later", {"DA", "TA\r\n"}, {"DATA"}},
        {"NULs dropped", {std::string("\0\0NO\0OP\r\n", 9)}, {"NOOP"}},
        {"CR LF split between segments", {"From: x\r", "\nSubject: y\r\n"}, {"From: x", "Subject: y"}},
        {"CR then a new line", {"a\r", "b\r\n"}, {"a", "b"}},
        {"CR, later an empty line", {"a\r", "\n", "\r\n"}, {"a", ""}},
    };
    for (const row &r : rows)
        EXPECT_EQ(LINES(r.in), r.out) << r.label;
}

TEST(LineBuf, LongLineIsCutAndTheRestIsTheNextLine)
{
    lines got = LINES({std::string(1500, 'x') + "\r\n"});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 1023u);
    EXPECT_EQ(got[1].size(), 477u);
}

TEST(LineBuf, FullBufferWithoutLineEndTakesNoMore)
{
    static linebuf b;
    LINE_CLEAR(b);
    std::string endless(LINE_RXSIZE + 100, 'z');
    EXPECT_EQ(LINE_PUT(b, endless.data(), int(endless.size())), LINE_RXSIZE);
    EXPECT_FALSE(LINE_READY(b));
    EXPECT_EQ(LINE_ROOM(b), 0);
    char buf[16];
    EXPECT_EQ(LINE_DISCARD(b, 16), 16);
    EXPECT_EQ(LINE_ROOM(b), 16);
    EXPECT_EQ(LINE_PUT(b, "\n", 1), 1);
    EXPECT_TRUE(LINE_READY(b));
    EXPECT_EQ(LINE_GET(b, buf, sizeof buf), 15);
}

} // namespace
