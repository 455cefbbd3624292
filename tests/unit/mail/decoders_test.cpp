// The MIME reader's decoders one by one: base64, quoted-printable and Q, charset names and
// the charsets' bytes, the ASCII form of characters, encoded words in header text, and
// HTML to text. Expected texts are written out by hand, never computed by the decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mail/charset.h"
#include "mail/html.h"
#include "mail/mime.h"
#include "mail/mimecode.h"
#include "mail/mimetext.h"

namespace {

// WORDS - header text through MIMEWORDS, up to room characters
std::string WORDS(const std::string &raw, size_t room = MESSAGELEN - 1)
{
    mimetext t;
    MIMETEXTBEGIN(t, false);
    MIMEWORDS(raw.c_str(), t, room);
    return t.text;
}

// CHARSET - bytes in the named charset (none: undeclared), decoded and transliterated
std::string CHARSET(const char *name, const std::string &bytes)
{
    mimecharset d;
    MIMECSBEGIN(d, name[0] == '\0' ? uint8_t(CSUNDECLARED) : MIMECHARSET(name, strlen(name)));
    mimetext t;
    MIMETEXTBEGIN(t, false);
    uint32_t cp[CSMAXOUT];
    for (unsigned char b : bytes)
        for (int i = 0, n = MIMECSBYTE(d, b, cp); i < n; i++)
            MIMEPUT(t, cp[i], MESSAGELEN - 1);
    for (int i = 0, n = MIMECSEND(d, cp); i < n; i++)
        MIMEPUT(t, cp[i], MESSAGELEN - 1);
    return t.text;
}

// HTML - an HTML text (UTF-8) as the page takes it
std::string HTML(const std::string &html, size_t room = MESSAGELEN - 1)
{
    mimehtml h;
    MIMEHTMLBEGIN(h);
    mimetext t;
    MIMETEXTBEGIN(t, true);
    mimecharset d;
    MIMECSBEGIN(d, CSUTF8);
    uint32_t cp[CSMAXOUT];
    for (unsigned char b : html)
        for (int i = 0, n = MIMECSBYTE(d, b, cp); i < n; i++)
            MIMEHTMLCHAR(h, cp[i], t, room);
    MIMEHTMLEND(h, t, room);
    return t.text;
}

TEST(Decoders, Base64AcrossLines)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;
        const char *bytes;
    };
    const row rows[] = {
        {"padded", {"SGVsbG8="}, "Hello"},
        {"a group split between lines", {"SGVs", "bG8gd29y", "bGQ="}, "Hello world"},
        {"no padding: the group cut short at the end", {"SGVsbG8"}, "Hello"},
        {"characters outside the alphabet passed over", {"SGV\tsb G8*="}, "Hello"},
        {"one text after another", {"SGk=SGk="}, "HiHi"},
        {"a lone character is no byte", {"SGk=", "Q"}, "Hi"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        mimebase64 st{};
        std::string got;
        unsigned char out[64];
        for (const std::string &line : r.lines)
            got.append(reinterpret_cast<char *>(out), MIMEBASE64(st, line.data(), line.size(), out));
        got.append(reinterpret_cast<char *>(out), MIMEBASE64END(st, out));
        EXPECT_EQ(got, r.bytes);
    }
}

TEST(Decoders, QuotedPrintableAndQ)
{
    struct row {
        const char *line;
        const char *bytes;
        bool soft;
    };
    const row rows[] = {
        {"Caf=C3=A9 au lait", "Caf\xc3\xa9 au lait", false},
        {"lower case hex =c3=a9", "lower case hex \xc3\xa9", false},
        {"a soft break=", "a soft break", true},
        {"padding after the soft break=  \t", "padding after the soft break", true},
        {"padding at the end   ", "padding at the end", false},
        {"a bad escape =ZZ and =4", "a bad escape =ZZ and =4", false},
        {"=3D is an equals sign", "= is an equals sign", false},
        {"", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        unsigned char out[128];
        bool soft = !r.soft;
        size_t n = MIMEQP(r.line, out, &soft);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out), n), r.bytes);
        EXPECT_EQ(soft, r.soft);
    }
    unsigned char out[64];
    const char q[] = "Ops_Desk=3A_caf=C3=A9=";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), MIMEQWORD(q, strlen(q), out)), "Ops Desk: caf\xc3\xa9=");
}

TEST(Decoders, CharsetNames)
{
    struct row {
        const char *name;
        bool known;
    };
    const row rows[] = {
        {"utf-8", true}, {"UTF8", true}, {"us-ascii", true}, {"ANSI_X3.4-1968", true},
        {"iso-8859-1", true}, {"ISO_8859-1:1987", true}, {"latin1", true}, {"ISO-8859-2", true},
        {"iso-8859-5", true}, {"iso-8859-7", true}, {"ISO-8859-15", true}, {"windows-1250", true},
        {"Windows-1251", true}, {"cp1252", true}, {"KOI8-R", true}, {"utf-8*en", true},
        {"ISO-2022-JP", true}, {"Shift_JIS", true}, {"gb2312", true},
        {"x-unknown", false}, {"", false}, {"utf-9", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(MIMECHARSET(r.name, strlen(r.name)) != CSUNKNOWN, r.known);
    }
    // the names of one charset find the same code
    EXPECT_EQ(MIMECHARSET("ISO-8859-1", 10), MIMECHARSET("l1", 2));
    EXPECT_EQ(MIMECHARSET("windows-1252", 12), MIMECHARSET("CP1252", 6));
    EXPECT_NE(MIMECHARSET("iso-8859-1", 10), MIMECHARSET("iso-8859-15", 11));
}

TEST(Decoders, CharsetBytes)
{
    struct row {
        const char *charset;
        std::string bytes;
        const char *text;
    };
    const row rows[] = {
        {"utf-8", "Caf\xc3\xa9", "Cafe"},
        {"utf-8", "Stra\xc3\x9f" "e \xe2\x80\x93 \xe2\x80\x9cok\xe2\x80\x9d", "Strasse - \"ok\""},
        {"iso-8859-1", "M\xfcller", "Mueller"},
        {"iso-8859-2", "Zesp\xf3\xb3", "Zespol"},
        {"iso-8859-5", "\xb2\xdd\xd8\xdc\xd0\xdd\xd8\xd5", "Vnimanie"},
        {"iso-8859-7", "\xc5\xeb\xeb\xe7\xed\xe9\xea\xdc", "Ellinika"},
        {"iso-8859-15", "5 \xa4", "5 EUR"},
        {"windows-1250", "Zesp\xf3\xb3", "Zespol"},
        {"windows-1251", "\xc2\xed\xe8\xec\xe0\xed\xe8\xe5", "Vnimanie"},
        {"windows-1252", "\x93x\x94 \x96 \x85 \x80", "\"x\" - ... EUR"},
        {"koi8-r", "\xf7\xce\xc9\xcd\xc1\xce\xc9\xc5", "Vnimanie"},
        // 8-bit bytes where none are declared: UTF-8 when valid, else Windows-1252
        {"us-ascii", "Caf\xc3\xa9", "Cafe"},
        {"", "Caf\xe9 Stra\xdf" "e", "Cafe Strasse"},
        {"", "\xc3\xa9 and \xe9", "e and e"},
        {"", "a broken \xe2\x82z sequence", "a broken a,z sequence"},
        {"", "cut at the end \xc3", "cut at the end A"},
        {"", "an overlong \xc0\xae slash", "an overlong A(R) slash"},
        // an unknown charset: ASCII kept, a blank for each other byte
        {"x-unknown", "a\xe9\xe9z", "a  z"},
        // two-byte families: the characters have no ASCII form, and no trail byte reads as ASCII
        {"iso-2022-jp", "\x1b$B$3$s$K$A$O\x1b(B Tokyo", "Tokyo"},
        {"shift_jis", "\x83" "A" "x", "x"},
        {"big5", "\xa4\x40ok", "ok"},
        {"gb18030", "\x81\x30\x81\x30z", "z"},
        {"euc-jp", "\x8f\xa1\xa1z", "z"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.charset) + ": " + r.text);
        EXPECT_EQ(CHARSET(r.charset, r.bytes), r.text);
    }
}

TEST(Decoders, AsciiForms)
{
    // text in UTF-8, as a reader expects it in ASCII
    struct row {
        const char *text;
        const char *ascii;
    };
    const row rows[] = {
        {"Caf\xc3\xa9", "Cafe"},
        {"M\xc3\xbcller", "Mueller"},
        {"\xc3\x84rger", "Aerger"},
        {"Stra\xc3\x9f" "e", "Strasse"},
        {"Zesp\xc3\xb3\xc5\x82", "Zespol"},
        {"\xd0\x92\xd0\xbd\xd0\xb8\xd0\xbc\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5", "Vnimanie"},
        {"\xd0\xa9\xd1\x83\xd0\xba\xd0\xb0", "Shchuka"},
        {"\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac", "Ellinika"},
        {"a \xe2\x80\x93 b \xe2\x80\x94 c", "a - b - c"},
        {"\xe2\x80\x9cquoted\xe2\x80\x9d \xe2\x80\x98single\xe2\x80\x99", "\"quoted\" 'single'"},
        {"wait\xe2\x80\xa6", "wait..."},
        {"5 \xe2\x82\xac", "5 EUR"},
        {"\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3", "ABC"},
        {"Cafe\xcc\x81", "Cafe"},
        {"no\xc2\xa0" "break", "no break"},
        {"soft\xc2\xad" "hyphen", "softhyphen"},
        {"Tonewire\xe2\x84\xa2", "TonewireTM"},
        {"25 \xe2\x84\x83", "25 C"},
        {"5 \xc2\xb5s", "5 us"},
        // no ASCII form: dropped, with one blank beside it
        {"Alert \xf0\x9f\x94\xa5 fire", "Alert fire"},
        {"\xf0\x9f\x94\xa5 Fire", "Fire"},
        {"ok\xe2\x9c\x94", "ok"},
        {"\xe2\x9c\x85\xe2\x9c\x85 two", "two"},
        {"\xe4\xb8\xad\xe6\x96\x87 text", "text"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ascii);
        EXPECT_EQ(WORDS(r.text), r.ascii);
    }
}

TEST(Decoders, EncodedWords)
{
    struct row {
        const char *raw;
        const char *text;
    };
    const row rows[] = {
        {"=?utf-8?B?Q2Fmw6k=?=", "Cafe"},
        {"=?UTF-8?Q?Caf=C3=A9?=", "Cafe"},
        {"=?iso-8859-1?q?M=FCller?=", "Mueller"},
        {"=?windows-1251?B?wu3o7ODt6OU=?=", "Vnimanie"},
        {"=?utf-8?Q?Ops_Desk?=", "Ops Desk"},
        // the blanks between adjacent words go; those beside other text stay
        {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?= \t  =?utf-8?Q?b?=", "ab"},
        {"=?utf-8?Q?a?= b", "a b"},
        {"a =?utf-8?Q?b?= c", "a b c"},
        {"(=?utf-8?Q?a?=) =?utf-8?Q?b?=", "(a) b"},
        // a character split between two words of one charset
        {"=?utf-8?Q?=C3?= =?utf-8?Q?=A4?=", "ae"},
        {"=?utf-8?B?w6Tw?= =?utf-8?B?n5Sl?= x", "ae x"},
        {"=?iso-8859-1?Q?=E9?= =?koi8-r?Q?=F7?=", "eV"},
        {"=?utf-8*en?Q?hi?=", "hi"},
        {"foo=?utf-8?Q?bar?=", "foobar"},
        // no encoded word: the text as it stands
        {"=?utf-8?X?abc?=", "=?utf-8?X?abc?="},
        {"=?utf-8?Q?not closed", "=?utf-8?Q?not closed"},
        {"=?utf-8?Q?a b?=", "=?utf-8?Q?a b?="},
        {"=??Q?x?=", "=??Q?x?="},
        {"cost =? 5", "cost =? 5"},
        // an unknown charset keeps its ASCII
        {"=?x-unknown?Q?a=E9b?=", "a b"},
        // raw 8-bit header text (RFC 6532 or an old client)
        {"Caf\xc3\xa9 / Caf\xe9", "Cafe / Cafe"},
        // ASCII control characters stay for the page to clean
        {"a\tb", "a\tb"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.raw);
        EXPECT_EQ(WORDS(r.raw), r.text);
    }
    EXPECT_EQ(WORDS("=?utf-8?Q?abcdef?= ghi", 4), "abcd");
}

TEST(Decoders, HtmlToText)
{
    struct row {
        const char *html;
        const char *text;
    };
    const row rows[] = {
        {"<p>Hello</p><p>World</p>", "Hello World "},
        {"<html><head><title>Alert</title><style>p { color: red }</style></head><body>Hi</body></html>",
         "Hi "},
        {"<head><title>t</title><body>left open", "left open"},
        {"a<br>b<br/>c<BR />d", "a b c d"},
        {"<b>bo</b>ld <span class=\"x\">text</span>", "bold text"},
        {"<table><tr><td>Host</td><td>web1</td></tr></table>", "Host web1 "},
        {"<ul><li>one</li><li>two</li></ul>", "one two "},
        {"A &amp; B &lt;x&gt; &quot;q&quot; &apos;s", "A & B <x> \"q\" 's"},
        {"&#233; &#xE9; &#XE9; &eacute; &Eacute;", "e e e e E"},
        {"x&nbsp;&nbsp;&nbsp;y", "x y"},
        {"&#150; &#8212; &euro;", "- - EUR"},
        {"&unknown; &amp &#; &", "&unknown; & &#; &"},
        {"<!-- a comment <p> with a tag -->after", "after"},
        {"<!--[if gte mso 9]><xml><o:OfficeDocumentSettings/></xml><![endif]-->x<o:p></o:p>y", "xy"},
        {"<!DOCTYPE html><?xml version=\"1.0\"?>z", "z"},
        {"<script>if (a < b) x();</script>ok", "ok"},
        {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2"},
        {"<a href=\"x>y\" title='a>b'>link</a>", "link"},
        {"  lots \n\t of\r\n   space  ", "lots of space "},
        {"<p>caf\xc3\xa9 \xf0\x9f\x94\xa5 hot</p>", "cafe hot "},
        {"<averyveryverylongelementname>x</averyveryverylongelementname>", "x"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.html);
        EXPECT_EQ(HTML(r.html), r.text);
    }
    EXPECT_EQ(HTML("<p>abcdef</p>", 3), "abc");
}

} // namespace
