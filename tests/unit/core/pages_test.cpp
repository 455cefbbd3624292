// The pages a message becomes for one pager: each profile rule as a row (cut and split at
// their edges, numeric and tone pagers, letters and charsets), and the settings' own cut for
// a pager without a profile
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/pages.h"
#include "core/text.h"

namespace {

pageprofile PROFILE(uint16_t length, uint8_t kind = PROF_ALPHA, uint8_t longmode = PROF_CUT, uint8_t parts = 1,
                    uint8_t letters = PROF_ASIS, uint8_t charset = PROF_ASCII)
{
    pageprofile p{};
    p.length = length;
    p.kind = kind;
    p.longmode = longmode;
    p.parts = parts;
    p.letters = letters;
    p.charset = charset;
    return p;
}

std::vector<std::string> PAGES(const pageprofile *p, const char *message, size_t linemax = 0)
{
    pageparts out;
    std::vector<std::string> pages;
    for (int i = 0; i < PAGEMAKE(out, p, message, linemax); i++)
        pages.emplace_back(out.part[i]);
    return pages;
}

class Pages : public ::testing::Test {
protected:
    void SetUp() override
    {
        CONFIGINIT("TONEWIRE.CFG");
        COPYTEXT(CONFIG.directoryfile, "/etc/tonewire/directory.toml");
    }
};

struct pagerow {
    const char *what;
    pageprofile profile;
    const char *message;
    std::vector<std::string> pages;
};

TEST_F(Pages, EachProfileRule)
{
    const pageprofile cut20 = PROFILE(20);
    const pageprofile split20 = PROFILE(20, PROF_ALPHA, PROF_SPLIT, 3);
    const pagerow rows[] = {
        {"a text that fits goes whole", cut20, "Disk full on web-1", {"Disk full on web-1"}},
        {"exactly the length goes whole", cut20, "Disk full on web-1 !", {"Disk full on web-1 !"}},
        {"one more is cut with ...", cut20, "Disk full on web-1 !!", {"Disk full on web-..."}},
        {"the cut drops the blank before ...", cut20, "Disk full on web xyzab", {"Disk full on web..."}},
        {"split: a text that fits is one page, unnumbered", split20, "Disk full on web-1 !",
         {"Disk full on web-1 !"}},
        {"split: one more is two numbered pages, cut at the blank near the end", split20,
         "Disk full on web-1 !!", {"1/2 Disk full on", "2/2 web-1 !!"}},
        {"split: a blank right at the boundary", split20, "Disk full on web abcdefgh",
         {"1/2 Disk full on web", "2/2 abcdefgh"}},
        {"split: no blank near the end cuts the word", split20, "Diskfullonwebserver1 now",
         {"1/2 Diskfullonwebser", "2/2 ver1 now"}},
        {"split: text left after the last part ends it with ...", PROFILE(20, PROF_ALPHA, PROF_SPLIT, 2),
         "aaaa bbbb cccc dddd eeee ffff gggg hhhh", {"1/2 aaaa bbbb cccc", "2/2 dddd eeee..."}},
        {"split with a part count of 1 is a cut", PROFILE(20, PROF_ALPHA, PROF_SPLIT, 1),
         "Disk full on web-1 !!", {"Disk full on web-..."}},
        {"numeric keeps digits, dashes and one blank between", PROFILE(20, PROF_NUMERIC),
         "[ops/Disk] call 555-1234 now, room 12", {"555-1234 12"}},
        {"numeric is cut with --", PROFILE(10, PROF_NUMERIC), "555-1234 0000 1111", {"555-1234--"}},
        {"numeric parts are numbered n-N", PROFILE(13, PROF_NUMERIC, PROF_SPLIT, 3), "555-1234 0000 1111",
         {"1-2 555-1234", "2-2 0000 1111"}},
        {"a tone pager gets its id alone", PROFILE(20, PROF_TONE), "Disk full", {""}},
        {"upper letters", PROFILE(20, PROF_ALPHA, PROF_CUT, 1, PROF_UPPER), "Disk full on web-1",
         {"DISK FULL ON WEB-1"}},
        {"iso646-de shows the kept letters as its signs", PROFILE(20, PROF_ALPHA, PROF_CUT, 1, PROF_ASIS, PROF_ISO646DE),
         "K\xC3\xBChlraum \xC3\x84 \xC3\x9F", {"K}hlraum [ ~"}},
        {"iso646-de in upper case", PROFILE(20, PROF_ALPHA, PROF_CUT, 1, PROF_UPPER, PROF_ISO646DE),
         "K\xC3\xBChlraum", {"K]HLRAUM"}},
        {"iso646-de keeps ASCII signs from reading as letters", PROFILE(30, PROF_ALPHA, PROF_CUT, 1, PROF_ASIS,
                                                                        PROF_ISO646DE),
         "[ops/a{b}] x|y ~z \\", {"(ops/a(b)) x/y -z /"}},
        {"ascii spells the kept letters", PROFILE(20), "K\xC3\xBChlraum \xC3\x9F", {"Kuehlraum ss"}},
        {"ascii in upper case spells them in upper case", PROFILE(20, PROF_ALPHA, PROF_CUT, 1, PROF_UPPER),
         "K\xC3\xBChlraum \xC3\x9F", {"KUEHLRAUM SS"}},
        {"a byte outside printable ASCII is a blank", PROFILE(20), "a\x01" "b\xC3\xA9" "c", {"a b  c"}},
    };
    for (const pagerow &r : rows)
        EXPECT_EQ(PAGES(&r.profile, r.message), r.pages) << r.what;
}

TEST_F(Pages, EverySplitPartIsWithinTheLength)
{
    const pageprofile p = PROFILE(40, PROF_ALPHA, PROF_SPLIT, 9);
    std::string text;
    for (int i = 0; i < 60; i++)
        text += "word" + std::to_string(i) + (i % 7 == 0 ? "abcdefghijkl " : " ");
    std::vector<std::string> pages = PAGES(&p, text.c_str());
    ASSERT_EQ(pages.size(), 9u);
    for (size_t i = 0; i < pages.size(); i++) {
        EXPECT_LE(pages[i].size(), 40u) << pages[i];
        EXPECT_EQ(pages[i].substr(0, 4), std::to_string(i + 1) + "/9 ");
    }
    EXPECT_EQ(pages.back().substr(pages.back().size() - 3), "...");
}

TEST_F(Pages, ANumericPagerRefusesAMessageWithoutDigits)
{
    const pageprofile p = PROFILE(20, PROF_NUMERIC);
    pageparts out;
    EXPECT_EQ(PAGEMAKE(out, &p, "[ops/Disk] full", 0), 0);
    EXPECT_STREQ(out.why, NODIGITS);
}

TEST_F(Pages, TheLineLimitCutsShorter)
{
    const pageprofile p = PROFILE(120);
    EXPECT_EQ(PAGES(&p, "Disk full on web-1 and on web-2 and on web-3", 20),
              std::vector<std::string>{"Disk full on web-..."});
}

TEST_F(Pages, WithoutAProfileThePageLengthRulesAsAlways)
{
    // PAGE_LENGTH 46: the terminal gets 45 characters, a longer text 42 and "..."
    std::string fits(45, 'a'), longer = std::string(42, 'b') + "cdef";
    EXPECT_EQ(PAGES(nullptr, fits.c_str()), std::vector<std::string>{fits});
    EXPECT_EQ(PAGES(nullptr, longer.c_str()), std::vector<std::string>{std::string(42, 'b') + "..."});
    CONFIG.pagelength = 20;
    EXPECT_EQ(PAGES(nullptr, "Disk full on web-1 !!"), std::vector<std::string>{"Disk full on web..."});
    EXPECT_EQ(PAGES(nullptr, "K\xC3\xBChlraum"), std::vector<std::string>{"Kuehlraum"})
        << "kept letters are spelled for a pager without a profile";
    CONFIG.directoryfile[0] = '\0';
    EXPECT_EQ(PAGES(nullptr, "a\xC3\xBC"), std::vector<std::string>{"a\xC3\xBC"})
        << "without a directory the text goes as it came (the terminal line blanks such bytes)";
}

} // namespace
