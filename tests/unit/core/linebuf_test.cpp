// The line rules of the SMTP and SNPP connections: line ends and how each line ended, a
// line past the limit kept as one line, the "." that waits for its LF, a bounded buffer
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linebuf.h"

namespace {

// line - a line taken and how it ended
struct line {
    std::string text;
    uint8_t kind;
    bool operator==(const line &o) const { return text == o.text && kind == o.kind; }
};

void PrintTo(const line &l, std::ostream *os)
{
    *os << '"' << l.text << "\" kind " << int(l.kind);
}

using lines = std::vector<line>;

// LINES - feed the segments in order and take every whole line (at most size - 1 each)
lines LINES(const std::vector<std::string> &segments, int size = 1024)
{
    static linebuf b;
    LINE_CLEAR(b);
    lines out;
    char text[1024];
    for (const std::string &seg : segments) {
        EXPECT_EQ(LINE_PUT(b, seg.data(), int(seg.size())), int(seg.size()));
        while (LINE_READY(b)) {
            LINE_GET(b, text, size);
            out.push_back({text, b.lastkind});
        }
    }
    return out;
}

TEST(LineBuf, LineEndsAndHowEachLineEnded)
{
    struct row {
        const char *label;
        std::vector<std::string> in;
        lines out;
    } rows[] = {
        {"CR LF", {"HELO a\r\nNOOP\r\n"}, {{"HELO a", LINE_CRLF}, {"NOOP", LINE_CRLF}}},
        {"LF alone", {"a\nb\n"}, {{"a", LINE_LF}, {"b", LINE_LF}}},
        {"CR alone", {"a\rb\r"}, {{"a", LINE_CR}, {"b", LINE_CR}}},
        {"LF CR is two line ends", {"a\n\rb\n"}, {{"a", LINE_LF}, {"", LINE_CR}, {"b", LINE_LF}}},
        {"empty line", {"\r\n"}, {{"", LINE_CRLF}}},
        {"no line end: nothing yet", {"DATA"}, {}},
        {"line completed later", {"DA", "TA\r\n"}, {{"DATA", LINE_CRLF}}},
        {"NULs dropped", {std::string("\0\0NO\0OP\r\n", 9)}, {{"NOOP", LINE_CRLF}}},
        {"CR LF split between segments", {"From: x\r", "\nSubject: y\r\n"},
         {{"From: x", LINE_CR}, {"Subject: y", LINE_CRLF}}},
        {"CR then a new line", {"a\r", "b\r\n"}, {{"a", LINE_CR}, {"b", LINE_CRLF}}},
        {"CR, later an empty line", {"a\r", "\n", "\r\n"}, {{"a", LINE_CR}, {"", LINE_CRLF}}},
        // the end of a message: its kind is known only once the byte after the CR is here
        {"a dot whose CR LF is split waits for the LF", {".\r", "\n"}, {{".", LINE_CRLF}}},
        {"a dot and a bare CR, then more", {".\r", "QUIT\r\n"}, {{".", LINE_CR}, {"QUIT", LINE_CRLF}}},
        {"a dot and a bare LF", {".\nQUIT\r\n"}, {{".", LINE_LF}, {"QUIT", LINE_CRLF}}},
        {"a dot and a bare CR in one segment", {".\rQUIT\r\n"}, {{".", LINE_CR}, {"QUIT", LINE_CRLF}}},
        {"two dots do not wait", {"..\r"}, {{"..", LINE_CR}}},
    };
    for (const row &r : rows)
        EXPECT_EQ(LINES(r.in), r.out) << r.label;
}

TEST(LineBuf, ALineLongerThanTheLimitIsOneLine)
{
    const std::string keep(LINE_KEEP, 'x');
    struct row {
        const char *label;
        std::vector<std::string> in;
        lines out;
    } rows[] = {
        {"exactly the limit", {keep + "\r\nNOOP\r\n"}, {{keep, LINE_CRLF}, {"NOOP", LINE_CRLF}}},
        {"one past the limit", {keep + "y\r\nNOOP\r\n"}, {{keep, LINE_CRLF | LINE_LONG}, {"NOOP", LINE_CRLF}}},
        // the tail could be a command or the "." that ends a message: it is dropped
        {"a tail that is a command", {keep + "\r\n", keep + "QUIT\r\n.\r\n"},
         {{keep, LINE_CRLF}, {keep, LINE_CRLF | LINE_LONG}, {".", LINE_CRLF}}},
        {"a long tail in many segments", {keep, std::string(3000, 'y'), std::string(3000, 'z'), "\n"},
         {{keep, LINE_LF | LINE_LONG}}},
        {"its CR LF split after the tail", {keep + "tail\r", "\nNOOP\r\n"},
         {{keep, LINE_CR | LINE_LONG}, {"NOOP", LINE_CRLF}}},
    };
    for (const row &r : rows)
        EXPECT_EQ(LINES(r.in), r.out) << r.label;
    // a reader that takes less than the limit gets the same rule
    EXPECT_EQ(LINES({"abcdefgh\r\nij\r\n"}, 5), (lines{{"abcd", LINE_CRLF | LINE_LONG}, {"ij", LINE_CRLF}}));
}

TEST(LineBuf, EndlessInputStaysBoundedAndFullLinesHoldTheRestBack)
{
    static linebuf b;
    LINE_CLEAR(b);
    // a line without an end: everything is taken, only the kept part is held
    std::string endless(3 * LINE_RXSIZE, 'z');
    EXPECT_EQ(LINE_PUT(b, endless.data(), int(endless.size())), int(endless.size()));
    EXPECT_FALSE(LINE_READY(b));
    EXPECT_LE(b.len, LINE_KEEP + 1);
    EXPECT_EQ(LINE_PUT(b, "\n", 1), 1);
    ASSERT_TRUE(LINE_READY(b));
    char out[1024];
    EXPECT_EQ(LINE_GET(b, out, sizeof out), LINE_KEEP);
    EXPECT_EQ(b.lastkind, LINE_LF | LINE_LONG);
    EXPECT_EQ(b.len, 0);
    // whole lines fill the buffer: what does not fit is not taken (TCP holds it back)
    std::string many;
    while (many.size() < size_t(LINE_RXSIZE) + 100)
        many += "NOOP\r\n";
    int took = LINE_PUT(b, many.data(), int(many.size()));
    EXPECT_EQ(took, LINE_RXSIZE);
    EXPECT_EQ(LINE_ROOM(b), 0);
    EXPECT_EQ(LINE_DISCARD(b, 16), 16);
    EXPECT_EQ(LINE_ROOM(b), 16);
    // with no complete line, nothing is taken
    LINE_CLEAR(b);
    EXPECT_EQ(LINE_PUT(b, ".\r", 2), 2);
    EXPECT_EQ(LINE_GET(b, out, sizeof out), 0);
    EXPECT_EQ(b.len, 2);
}

} // namespace
