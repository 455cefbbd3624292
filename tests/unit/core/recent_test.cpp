// The ring of the last pages: newest first, the oldest dropped past RECENTMAX, every text in
// printable ASCII, and whole entries while several tasks write at once
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/recent.h"

namespace {

TEST(Recent, NewestFirstAndTheOldestDropped)
{
    RECENTCLEAR();
    static recentpage out[RECENTMAX];
    uint64_t added = 99;
    EXPECT_EQ(RECENTCOPY(out, &added), 0);
    EXPECT_EQ(added, 0u);
    for (int i = 0; i < RECENTMAX + 7; i++) {
        std::string id = std::to_string(1000000 + i);
        RECENTADD(1700000000 + i, SMTPSERVICE, "192.0.2.7", id.c_str(), "", "", "text", "accepted", "");
    }
    ASSERT_EQ(RECENTCOPY(out, &added), RECENTMAX);
    EXPECT_EQ(added, uint64_t(RECENTMAX + 7));
    EXPECT_STREQ(out[0].id, "1000056");
    EXPECT_EQ(out[0].when, 1700000056);
    EXPECT_STREQ(out[RECENTMAX - 1].id, "1000007") << "the first seven went";
}

TEST(Recent, TextsInPrintableAsciiAndCut)
{
    RECENTCLEAR();
    std::string longtext(400, 'x');
    RECENTADD(1, HTTPSERVICE, "10.0.0.1 (ops\x1b[2J)", "1234567", "Dr. M\xc3\xbcller\r\n", "T00",
              ("<b>bell\x07</b> caf\xc3\xa9 " + longtext).c_str(), "failed", "Line\tProblem");
    static recentpage out[RECENTMAX];
    ASSERT_EQ(RECENTCOPY(out), 1);
    const recentpage &p = out[0];
    EXPECT_STREQ(p.sender, "10.0.0.1 (ops [2J)");
    EXPECT_STREQ(p.name, "Dr. Mueller  ") << "a kept letter spelled, the line end blanks";
    EXPECT_EQ(std::string(p.text).substr(0, 17), "<b>bell </b> caf ") << "markup is kept as text";
    EXPECT_EQ(strlen(p.text), size_t(RECENTTEXT - 1));
    EXPECT_STREQ(p.reason, "Line Problem");
    EXPECT_EQ(p.service, HTTPSERVICE);
}

TEST(Recent, SeveralWritersAtOnce)
{
    RECENTCLEAR();
    constexpr int WRITERS = 4, EACH = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; w++)
        writers.emplace_back([w] {
            std::string text(RECENTTEXT - 1, char('a' + w));
            for (int i = 0; i < EACH; i++)
                RECENTADD(i, uint8_t(w % 3), "client", "1234567", "", "", text.c_str(), "accepted", "");
        });
    for (std::thread &t : writers)
        t.join();
    static recentpage out[RECENTMAX];
    uint64_t added = 0;
    ASSERT_EQ(RECENTCOPY(out, &added), RECENTMAX);
    EXPECT_EQ(added, uint64_t(WRITERS * EACH));
    for (const recentpage &p : out)     // each entry one writer's, never a mix
        EXPECT_EQ(std::string(p.text), std::string(RECENTTEXT - 1, p.text[0]));
}

} // namespace
