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

constexpr uint8_t BARE = LINE_AFTERBARE;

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
        {"LF alone", {"a\nb\n"}, {{"a", LINE_LF}, {"b", LINE_LF | BARE}}},
        {"CR alone", {"a\rb\r"}, {{"a", LINE_CR}, {"b", LINE_CR | BARE}}},
        {"LF CR is two line ends", {"a\n\rb\n"}, {{"a", LINE_LF}, {"", LINE_CR | BARE}, {"b", LINE_LF | BARE}}},
        {"empty line", {"\r\n"}, {{"", LINE_CRLF}}},
        {"no line end: nothing yet", {"DATA"}, {}},
        {"line completed later", {"DA", "TA\r\n"}, {{"DATA", LINE_CRLF}}},
        {"NULs dropped", {std::string("\0\0NO\0OP\r\n", 9)}, {{"NOOP", LINE_CRLF}}},
        {"CR LF split between segments", {"From: x\r", "\nSubject: y\r\n"},
         {{"From: x", LINE_CR}, {"Subject: y", LINE_CRLF}}},
        {"CR then a new line", {"a\r", "b\r\n"}, {{"a", LINE_CR}, {"b", LINE_CRLF | BARE}}},
        {"CR, later an empty line", {"a\r", "\n", "\r\n"}, {{"a", LINE_CR}, {"", LINE_CRLF}}},
        // the end of a message: its kind is known only once the byte after the CR is here
        {"a dot whose CR LF is split waits for the LF", {".\r", "\n"}, {{".", LINE_CRLF}}},
        {"a dot and a bare CR, then more", {".\r", "QUIT\r\n"}, {{".", LINE_CR}, {"QUIT", LINE_CRLF | BARE}}},
        {"a dot and a bare LF", {".\nQUIT\r\n"}, {{".", LINE_LF}, {"QUIT", LINE_CRLF | BARE}}},
        {"a dot and a bare CR in one segment", {".\rQUIT\r\n"}, {{".", LINE_CR}, {"QUIT", LINE_CRLF | BARE}}},
        {"two dots do not wait", {"..\r"}, {{"..", LINE_CR}}},
    };
    for (const row &r : rows)
        EXPECT_EQ(LINES(r.in), r.out) << r.label;
}

// Where a message's text ends and where a dot is a stuffed one: only at CR LF "." CR LF, also
// when the CR LF before the "." or its own came in another segment than the dot
TEST(LineBuf, TheEndOfAMessageNeedsACrLfOnBothSides)
{
    struct row {
        const char *label;
        std::vector<std::string> in;   // the segments of a message's text
        int end;                       // the line that ends it (-1: none does)
        std::vector<std::string> text; // the lines before it, stuffed dots gone
    } rows[] = {
        {"CR LF on both sides", {"one\r\n.\r\n"}, 1, {"one"}},
        {"a bare LF before the dot", {"one\n.\r\nMAIL FROM:<x>\r\n"}, -1, {"one", ".", "MAIL FROM:<x>"}},
        {"a bare CR before the dot", {"one\r.\r\nRCPT TO:<1>\r\n"}, -1, {"one", ".", "RCPT TO:<1>"}},
        {"a bare LF after the dot", {"one\r\n.\nQUIT\r\n"}, -1, {"one", ".", "QUIT"}},
        {"a bare CR after the dot", {"one\r\n.\rQUIT\r\n"}, -1, {"one", ".", "QUIT"}},
        {"the dot first, after the DATA line's CR LF", {".\r\n"}, 0, {}},
        {"the CR LF before the dot split", {"one\r", "\n.\r\n"}, 1, {"one"}},
        {"the dot in a segment of its own", {"one\r\n", ".", "\r", "\n"}, 1, {"one"}},
        {"a bare LF, the dot in the next segment", {"one\n", ".\r\n"}, -1, {"one", "."}},
        {"a bare CR, the dot in the next segment", {"one\r", ".\r\n"}, -1, {"one", "."}},
        {"a bare CR, its dot split off", {"one\r", ".", "\r\n"}, -1, {"one", "."}},
        {"the end after a smuggled one", {"one\n.\r\ntwo\r\n.\r\n"}, 3, {"one", ".", "two"}},
        {"stuffed dots after CR LF", {"..env\r\n..\r\n.\r\n"}, 2, {".env", "."}},
        {"no stuffed dot after a bare LF", {"one\n..two\r\n..\r\n.\r\n"}, 3, {"one", "..two", "."}},
        {"no stuffed dot after a bare CR", {"one\r", "..\r\n.\r\n"}, 2, {"one", ".."}},
    };
    static linebuf b;
    char text[1024];
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        LINE_CLEAR(b);
        int end = -1, n = 0;
        std::vector<std::string> got;
        for (const std::string &seg : r.in) {
            EXPECT_EQ(LINE_PUT(b, seg.data(), int(seg.size())), int(seg.size()));
            while (end < 0 && LINE_READY(b)) {
                LINE_GET(b, text, sizeof text);
                if (LINE_DATAEND(text, b.lastkind))
                    end = n;
                else
                    got.push_back(LINE_UNSTUFF(text, b.lastkind));
                n++;
            }
        }
        EXPECT_EQ(end, r.end);
        EXPECT_EQ(got, r.text);
    }
}

// Dropping lines in bulk stops at every line that is a single ".", whatever ends it, so the
// end of a message and a "." that is text are both left to the line-by-line reading
TEST(LineBuf, SkipDropsWholeLinesUpToASingleDot)
{
    struct row {
        const char *label;
        std::vector<std::string> in;   // segments; LINE_SKIP after each
        int dropped;
        lines after;                   // what LINE_GET then takes
    } rows[] = {
        {"up to the end line", {"a\r\nb\r\n.\r\nQUIT\r\n"}, 2, {{".", LINE_CRLF}, {"QUIT", LINE_CRLF}}},
        {"stuffed dots and text after a dot are dropped", {"..\r\n.x\r\n.\r\n"}, 2, {{".", LINE_CRLF}}},
        {"a dot with a bare LF waits for the reader", {"a\n.\nb\r\n"}, 1, {{".", LINE_LF | BARE}, {"b", LINE_CRLF | BARE}}},
        // the reader hears how the last dropped line ended, in this segment or the next
        {"a bare LF before the dot", {"a\r\nb\n.\r\n"}, 2, {{".", LINE_CRLF | BARE}}},
        {"a bare CR before the dot", {"a\r\nb\r.\r\n"}, 2, {{".", LINE_CRLF | BARE}}},
        {"a bare CR at the end, a dot next", {"a\r", ".\r\n"}, 1, {{".", LINE_CRLF | BARE}}},
        {"a line without its end stays", {"a\r\nhalf"}, 1, {}},
        {"its end in the next segment", {"a\r\nhal", "f\r\n.\r\n"}, 2, {{".", LINE_CRLF}}},
        {"a CR LF split around a skip", {"a\r", "\n.\r\n"}, 1, {{".", LINE_CRLF}}},
        {"a long line is one line", {std::string(3000, 'x') + "\r\n.\r\n"}, 1, {{".", LINE_CRLF}}},
        {"nothing at all", {""}, 0, {}},
    };
    static linebuf b;
    char text[1024];
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        LINE_CLEAR(b);
        int dropped = 0;
        for (const std::string &seg : r.in) {
            EXPECT_EQ(LINE_PUT(b, seg.data(), int(seg.size())), int(seg.size()));
            dropped += LINE_SKIP(b);
        }
        EXPECT_EQ(dropped, r.dropped);
        lines out;
        while (LINE_READY(b)) {
            LINE_GET(b, text, sizeof text);
            out.push_back({text, b.lastkind});
        }
        EXPECT_EQ(out, r.after);
    }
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
