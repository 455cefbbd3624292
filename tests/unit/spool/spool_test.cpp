// The spool's states on a temporary database: a message stored and its pages claimed by
// priority and age, verdicts, retries and their time, duplicates, the limit, expiry, the
// pages a stopped gateway was sending, routes when a line goes down and comes back, and an
// operator's cancel and retry; two connections (two gateways) claiming and leasing at once.
// The same tests run against every backend the build has.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/spool.h"
#include "tests/fakes/fake_clock.h"
#include "tests/unit/spool/spool_backends.h"

namespace {

constexpr int64_t T0 = 1800000000;      // the tests' calendar: 2027-01-15

class Spool : public ::testing::TestWithParam<const char *> {
protected:
    spoolbackend backend;
    spoolconn *c = nullptr;
    char why[SPOOLWHYLEN];

    void SetUp() override
    {
        FAKE_SETTIME(T0);
        ASSERT_TRUE(SPOOLBACKENDUP(GetParam(), backend)) << backend.skip;
        c = SPOOLCONNECT(backend.url.c_str(), why);
        ASSERT_NE(c, nullptr) << why;
    }
    void TearDown() override
    {
        SPOOLDISCONNECT(c);
        SPOOLBACKENDDOWN(backend);
    }
    // MESSAGE - a message to ids (each with route), accepted now, expiring in an hour
    static spoolmsg MESSAGE(std::vector<std::string> ids, uint8_t priority = PRIO_NORMAL, const char *route = "main")
    {
        static spoolmsg m;
        m = spoolmsg{};
        m.accepted = TIMENOW();
        m.expires = m.accepted + 3600;
        m.priority = priority;
        m.service = SNPPSERVICE;
        COPYTEXT(m.client, "127.0.0.1");
        COPYTEXT(m.sender, "ops");
        COPYTEXT(m.text, "Disk full on web-1");
        for (const std::string &id : ids) {
            spoolpager &p = m.pagers[m.npagers];
            COPYTEXT(p.id, id.c_str());
            COPYTEXT(p.route, route);
            p.rcpt = uint8_t(m.npagers);
            m.npagers++;
        }
        return m;
    }
    std::string PUT(const spoolmsg &m, std::vector<spoolkey> keys = {}, bool *duplicate = nullptr, int64_t max = 100000)
    {
        char tracking[TRACKLEN] = "";
        bool dup = false;
        int rc = SPOOLPUT(c, m, keys.data(), int(keys.size()), 600, max, tracking, &dup, why);
        EXPECT_EQ(rc, SPOOL_OK) << why;
        if (duplicate != nullptr)
            *duplicate = dup;
        return tracking;
    }
    // CLAIM - the ids of the pages line claims now
    std::vector<std::string> CLAIM(const char *line = "main", std::vector<spooljob> *jobs = nullptr)
    {
        spooljob got[SPOOLCLAIMMAX];
        int n = SPOOLCLAIM(c, line, TIMENOW(), got, SPOOLCLAIMMAX, why);
        EXPECT_GE(n, 0) << why;
        std::vector<std::string> ids;
        for (int i = 0; i < n; i++) {
            ids.push_back(got[i].id);
            if (jobs != nullptr)
                jobs->push_back(got[i]);
        }
        return ids;
    }
    std::vector<std::string> STATES(const std::string &tracking)
    {
        static spoolstatus s;
        EXPECT_EQ(SPOOLSTATUS(c, tracking.c_str(), s, why), SPOOL_OK) << why;
        std::vector<std::string> out;
        for (int i = 0; i < s.npagers; i++)
            out.push_back(std::string(s.pagers[i].id) + " " + SPOOLSTATENAME(s.pagers[i].state));
        return out;
    }
};

using strings = std::vector<std::string>;

TEST_P(Spool, PagesGoByPriorityThenAge)
{
    std::string low = PUT(MESSAGE({"1000001"}, PRIO_LOW));
    FAKE_ADVANCE_NS(NS_PER_SECOND);
    std::string first = PUT(MESSAGE({"1000002", "1000003"}));
    FAKE_ADVANCE_NS(NS_PER_SECOND);
    PUT(MESSAGE({"1000004"}, PRIO_HIGH));
    EXPECT_EQ(first.size(), size_t(TRACKLEN - 3));
    EXPECT_EQ(first[0], 'T');
    EXPECT_EQ(STATES(first), (strings{"1000002 queued", "1000003 queued"}));
    EXPECT_EQ(CLAIM(), (strings{"1000004", "1000002", "1000003", "1000001"}));
    EXPECT_EQ(STATES(first), (strings{"1000002 sending", "1000003 sending"}));
    EXPECT_EQ(CLAIM(), strings{}) << "a page being sent is not claimed twice";
    EXPECT_EQ(CLAIM("north"), strings{}) << "a line takes only the pages routed to it";
    spoolcounts n;
    ASSERT_EQ(SPOOLCOUNT(c, n, why), SPOOL_OK) << why;
    EXPECT_EQ(n.bystate[SP_SENDING], 4);
    EXPECT_EQ(n.oldest, T0);
    (void)low;
}

TEST_P(Spool, VerdictsAndRetries)
{
    std::string t = PUT(MESSAGE({"1000001", "1000002", "1000003"}));
    std::vector<spooljob> jobs;
    ASSERT_EQ(CLAIM("main", &jobs).size(), 3u);
    EXPECT_EQ(jobs[0].attempts, 0);
    EXPECT_STREQ(jobs[0].text, "Disk full on web-1");
    EXPECT_STREQ(jobs[0].tracking, t.c_str());
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_PAGED, "", 0, 0, why), SPOOL_OK) << why;
    ASSERT_EQ(SPOOLDONE(c, jobs[1], SP_REFUSED, "Illegal Pager or Message", 0, 0, why), SPOOL_OK) << why;
    ASSERT_EQ(SPOOLDONE(c, jobs[2], SP_QUEUED, "Line Problem", 0, TIMENOW() + 30, why), SPOOL_OK) << why;
    EXPECT_EQ(STATES(t), (strings{"1000001 paged", "1000002 refused", "1000003 queued"}));
    EXPECT_EQ(CLAIM(), strings{}) << "not before its next try";
    EXPECT_EQ(SPOOLNEXT(c, "main", why), T0 + 30);
    FAKE_ADVANCE_NS(30 * NS_PER_SECOND);
    jobs.clear();
    EXPECT_EQ(CLAIM("main", &jobs), strings{"1000003"});
    EXPECT_EQ(jobs[0].attempts, 1);
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_PAGED, "", 0, 0, why), SPOOL_OK) << why;
    spoolstatus s;
    ASSERT_EQ(SPOOLSTATUS(c, t.c_str(), s, why), SPOOL_OK);
    EXPECT_EQ(s.pagers[1].state, SP_REFUSED);
    EXPECT_STREQ(s.pagers[1].reason, "Illegal Pager or Message");
    EXPECT_EQ(s.pagers[2].attempts, 2);
    EXPECT_EQ(SPOOLSTATUS(c, "Tnosuchmessage", s, why), SPOOL_NONE);
}

TEST_P(Spool, AHeldPageWaitsForItsTime)
{
    spoolmsg m = MESSAGE({"1000001"});
    m.holduntil = TIMENOW() + 120;
    PUT(m);
    EXPECT_EQ(CLAIM(), strings{});
    FAKE_ADVANCE_NS(120 * NS_PER_SECOND);
    EXPECT_EQ(CLAIM(), strings{"1000001"});
}

TEST_P(Spool, ADuplicateIsAnsweredAsTheOriginalAndStoresNothing)
{
    const std::string a = "idem:abc|1000001", b = "idem:abc|1000002";
    std::vector<spoolkey> keys{{a.c_str(), 0}, {b.c_str(), 1}};
    bool dup = true;
    std::string first = PUT(MESSAGE({"1000001", "1000002"}), keys, &dup);
    EXPECT_FALSE(dup);
    std::string again = PUT(MESSAGE({"1000001", "1000002"}), keys, &dup);
    EXPECT_TRUE(dup);
    EXPECT_EQ(again, first);
    // a resend that adds a pager pages that one alone
    const std::string d = "idem:abc|1000003";
    std::vector<spoolkey> more{{a.c_str(), 0}, {b.c_str(), 1}, {d.c_str(), 2}};
    std::string third = PUT(MESSAGE({"1000001", "1000002", "1000003"}), more, &dup);
    EXPECT_FALSE(dup);
    EXPECT_NE(third, first);
    EXPECT_EQ(STATES(third), strings{"1000003 queued"});
    bool seen[3];
    char tracking[TRACKLEN];
    EXPECT_EQ(SPOOLSEEN(c, more.data(), 3, 600, seen, tracking, why), 3);
    // past the window it is a message of its own
    FAKE_ADVANCE_NS(601 * NS_PER_SECOND);
    EXPECT_EQ(SPOOLSEEN(c, more.data(), 3, 600, seen, tracking, why), 0);
    PUT(MESSAGE({"1000001", "1000002"}), keys, &dup);
    EXPECT_FALSE(dup);
}

TEST_P(Spool, AFullSpoolRefusesRetryablyAndKeepsWhatItHolds)
{
    PUT(MESSAGE({"1000001", "1000002"}), {}, nullptr, 3);
    char tracking[TRACKLEN];
    bool dup;
    spoolmsg m = MESSAGE({"1000003", "1000004"});
    EXPECT_EQ(SPOOLPUT(c, m, nullptr, 0, 600, 3, tracking, &dup, why), SPOOL_FULL);
    EXPECT_NE(std::string(why).find("full"), std::string::npos) << why;
    EXPECT_EQ(CLAIM(), (strings{"1000001", "1000002"}));
}

TEST_P(Spool, ABatchIsStoredAsOneAndEachMessageHasItsOwnResult)
{
    spoolmsg a = MESSAGE({"1000001"});
    static spoolmsg b;
    b = MESSAGE({"1000002", "1000003"});
    a = MESSAGE({"1000001"});
    spoolput puts[2] = {};
    puts[0].m = &a;
    puts[1].m = &b;
    ASSERT_EQ(SPOOLPUTBATCH(c, puts, 2, 600, 2, why), SPOOL_OK) << why;
    EXPECT_EQ(puts[0].result, SPOOL_OK);
    EXPECT_EQ(puts[1].result, SPOOL_FULL) << "its two pages do not fit beside the first under 2";
    EXPECT_EQ(CLAIM(), strings{"1000001"});
}

struct expired {
    std::vector<std::string> ids;
};

TEST_P(Spool, APageNotSentInTimeExpires)
{
    std::string t = PUT(MESSAGE({"1000001", "1000002"}));
    std::vector<spooljob> jobs;
    CLAIM("main", &jobs);
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_QUEUED, "Line Problem", 0, TIMENOW() + 600, why), SPOOL_OK);
    ASSERT_EQ(SPOOLDONE(c, jobs[1], SP_PAGED, "", 0, 0, why), SPOOL_OK);
    FAKE_ADVANCE_NS(3600 * NS_PER_SECOND);
    expired said;
    int n = SPOOLEXPIRE(c, TIMENOW(), [](const spooljob &j, void *arg) {
        static_cast<expired *>(arg)->ids.push_back(j.id);
    }, &said, why);
    EXPECT_EQ(n, 1) << why;
    EXPECT_EQ(said.ids, strings{"1000001"});
    EXPECT_EQ(STATES(t), (strings{"1000001 expired", "1000002 paged"}));
    EXPECT_EQ(CLAIM(), strings{});
    spoolcounts figures;
    ASSERT_EQ(SPOOLCOUNT(c, figures, why), SPOOL_OK) << why;
    EXPECT_EQ(figures.bystate[SP_QUEUED] + figures.bystate[SP_SENDING], 0);
    EXPECT_EQ(figures.bystate[SP_EXPIRED], 1);
    EXPECT_EQ(figures.bystate[SP_PAGED], 1);
    EXPECT_EQ(figures.oldest, 0);
}

// More pages expire than one transaction takes: each is told once, and only once another
// connection (another gateway, the operator's tonewire --queue) sees it expired
TEST_P(Spool, ManyPagesExpireEachToldOnceItIsDone)
{
    std::vector<std::string> trackings;
    for (int i = 0; i < 150; i++)
        trackings.push_back(PUT(MESSAGE({std::to_string(2000000 + i)})));
    FAKE_ADVANCE_NS(3601 * NS_PER_SECOND);
    struct seen {
        spoolconn *other;
        std::set<std::string> ids;
        int told = 0, done = 0;
    } said{};
    char err[SPOOLWHYLEN];
    said.other = SPOOLCONNECT(backend.url.c_str(), err);
    ASSERT_NE(said.other, nullptr) << err;
    int n = SPOOLEXPIRE(c, TIMENOW(), [](const spooljob &j, void *arg) {
        seen &s = *static_cast<seen *>(arg);
        static spoolstatus st;
        char why[SPOOLWHYLEN];
        s.told++;
        s.ids.insert(j.id);
        if (SPOOLSTATUS(s.other, j.tracking, st, why) == SPOOL_OK && st.npagers == 1 && st.pagers[0].state == SP_EXPIRED)
            s.done++;
    }, &said, why);
    SPOOLDISCONNECT(said.other);
    EXPECT_EQ(n, 150) << why;
    EXPECT_EQ(said.told, 150);
    EXPECT_EQ(said.ids.size(), 150u);
    EXPECT_EQ(said.done, 150) << "told before its transaction committed";
    EXPECT_EQ(STATES(trackings.back()), strings{"2000149 expired"});
}

TEST_P(Spool, PagesBeingSentWhenAGatewayStoppedGoAgainMarked)
{
    PUT(MESSAGE({"1000001"}));
    EXPECT_EQ(CLAIM(), strings{"1000001"});
    EXPECT_EQ(SPOOLRECOVER(c, "main", why), 1) << why;
    std::vector<spooljob> jobs;
    EXPECT_EQ(CLAIM("main", &jobs), strings{"1000001"});
    EXPECT_TRUE(jobs[0].again);
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_PAGED, "", 0, 0, why), SPOOL_OK);
    EXPECT_EQ(SPOOLRECOVER(c, "main", why), 0);
}

TEST_P(Spool, ALineDownPassesItsPagesOnAndTakesThemBack)
{
    PUT(MESSAGE({"1000001"}, PRIO_NORMAL, "north,south"));
    PUT(MESSAGE({"1000002"}, PRIO_NORMAL, "north"));
    EXPECT_EQ(SPOOLMOVE(c, "north", false, why), 1) << why;
    EXPECT_EQ(CLAIM("north"), strings{"1000002"}) << "a page with no further line waits for its own";
    EXPECT_EQ(SPOOLMOVE(c, "north", true, why), 1) << why;
    EXPECT_EQ(CLAIM("south"), strings{});
    EXPECT_EQ(CLAIM("north"), strings{"1000001"});
    // a verdict on the next line of the route
    PUT(MESSAGE({"1000003"}, PRIO_NORMAL, "north,south"));
    std::vector<spooljob> jobs;
    CLAIM("north", &jobs);
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_QUEUED, "Line Problem", 1, TIMENOW(), why), SPOOL_OK);
    EXPECT_EQ(CLAIM("south"), strings{"1000003"});
}

TEST_P(Spool, AnOperatorCancelsAndRetries)
{
    std::string t = PUT(MESSAGE({"1000001", "1000002"}));
    std::vector<spooljob> jobs;
    EXPECT_EQ(SPOOLCANCEL(c, t.c_str(), why), 2);
    EXPECT_EQ(STATES(t), (strings{"1000001 cancelled", "1000002 cancelled"}));
    EXPECT_EQ(CLAIM(), strings{});
    EXPECT_EQ(SPOOLRETRY(c, t.c_str(), TIMENOW() + 3600, why), 2);
    EXPECT_EQ(CLAIM("main", &jobs), (strings{"1000001", "1000002"}));
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_PAGED, "", 0, 0, why), SPOOL_OK);
    EXPECT_EQ(SPOOLCANCEL(c, t.c_str(), why), 0) << "a page being sent or sent is not cancelled";
    EXPECT_EQ(SPOOLCANCEL(c, "Tnosuchmessage", why), SPOOL_NONE);
    struct seen {
        std::vector<std::string> tracking;
    } listed;
    EXPECT_EQ(SPOOLLIST(c, false, 100, [](const spoolstatus &s, void *arg) {
        static_cast<seen *>(arg)->tracking.push_back(s.tracking);
    }, &listed, why), 1);
    EXPECT_EQ(listed.tracking, strings{t});
}

TEST_P(Spool, WhatIsStoredOutlivesTheConnection)
{
    std::string t = PUT(MESSAGE({"1000001"}));
    SPOOLDISCONNECT(c);
    c = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    EXPECT_EQ(STATES(t), strings{"1000001 queued"});
}

TEST_P(Spool, OneGatewayAtATimeHoldsALine)
{
    char who[SPOOLHOLDERLEN];
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-a", TIMENOW(), 15, who, why), 1) << why;
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-b", TIMENOW(), 15, who, why), 0);
    EXPECT_STREQ(who, "gw-a");
    FAKE_ADVANCE_NS(10 * NS_PER_SECOND);
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-a", TIMENOW(), 15, who, why), 1) << "renewed by its holder";
    FAKE_ADVANCE_NS(10 * NS_PER_SECOND);
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-b", TIMENOW(), 15, who, why), 0) << "the renewal holds";
    FAKE_ADVANCE_NS(6 * NS_PER_SECOND);
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-b", TIMENOW(), 15, who, why), 1) << "a lease that ran out is taken";
    EXPECT_EQ(SPOOLRELEASE(c, "north", "gw-b", why), SPOOL_OK);
    EXPECT_EQ(SPOOLLEASE(c, "north", "gw-a", TIMENOW(), 15, who, why), 1) << "a lease given up is free";
    EXPECT_EQ(SPOOLDOWNUNTIL(c, "north", why), 0);
    EXPECT_EQ(SPOOLLINEDOWN(c, "north", TIMENOW() + 30, why), SPOOL_OK);
    EXPECT_EQ(SPOOLDOWNUNTIL(c, "north", why), TIMENOW() + 30);
    EXPECT_EQ(SPOOLDOWNUNTIL(c, "south", why), 0);
}

TEST_P(Spool, TextThatIsNotUtf8ComesBackByteForByte)
{
    // an SNPP client's text, a door's key and a terminal's reason are bytes, not text
    spoolmsg m = MESSAGE({"1000001"});
    COPYTEXT(m.text, "caf\xe9 \xff\xfe ok");
    COPYTEXT(m.client, "10.0.0.1 \xe9t\xe9");
    const std::string key = "idem:\xff\x80|1000001";
    std::string t = PUT(m, {{key.c_str(), 0}});
    std::vector<spooljob> jobs;
    ASSERT_EQ(CLAIM("main", &jobs).size(), 1u);
    EXPECT_STREQ(jobs[0].text, "caf\xe9 \xff\xfe ok");
    EXPECT_STREQ(jobs[0].client, "10.0.0.1 \xe9t\xe9");
    ASSERT_EQ(SPOOLDONE(c, jobs[0], SP_REFUSED, "Rejet \xe9", 0, 0, why), SPOOL_OK) << why;
    spoolstatus s;
    ASSERT_EQ(SPOOLSTATUS(c, t.c_str(), s, why), SPOOL_OK) << why;
    EXPECT_STREQ(s.text, "caf\xe9 \xff\xfe ok");
    EXPECT_STREQ(s.pagers[0].reason, "Rejet \xe9");
    bool dup = false;
    EXPECT_EQ(PUT(m, {{key.c_str(), 0}}, &dup), t);
    EXPECT_TRUE(dup);
}

// Two gateways on one spool: each thread is one, with a connection of its own
TEST_P(Spool, GatewaysStartingAtOnceOnANewSpoolMakeItOnce)
{
    spoolbackend fresh;
    ASSERT_TRUE(SPOOLBACKENDUP(GetParam(), fresh)) << fresh.skip;
    constexpr int GATEWAYS = 6;
    spoolconn *g[GATEWAYS] = {};
    std::string failed[GATEWAYS];
    std::barrier start(GATEWAYS);
    std::vector<std::thread> gateways;
    for (int i = 0; i < GATEWAYS; i++)
        gateways.emplace_back([&, i] {
            char err[SPOOLWHYLEN];
            start.arrive_and_wait();
            g[i] = SPOOLCONNECT(fresh.url.c_str(), err);
            if (g[i] == nullptr)
                failed[i] = err;
        });
    for (std::thread &t : gateways)
        t.join();
    for (int i = 0; i < GATEWAYS; i++)
        EXPECT_EQ(failed[i], "") << "gateway " << i;
    if (g[0] != nullptr && g[GATEWAYS - 1] != nullptr) {
        char tracking[TRACKLEN];
        bool dup;
        EXPECT_EQ(SPOOLPUT(g[0], MESSAGE({"1000001"}), nullptr, 0, 600, 100000, tracking, &dup, why), SPOOL_OK) << why;
        spooljob jobs[SPOOLCLAIMMAX];
        EXPECT_EQ(SPOOLCLAIM(g[GATEWAYS - 1], "main", TIMENOW(), jobs, SPOOLCLAIMMAX, why), 1) << why;
    }
    for (spoolconn *one : g)
        SPOOLDISCONNECT(one);
    SPOOLBACKENDDOWN(fresh);
}

TEST_P(Spool, TwoConnectionsClaimingAtOnceNeverTakeOnePageTwice)
{
    constexpr int MESSAGES = 40;
    std::set<std::string> all;
    for (int i = 0; i < MESSAGES; i++) {
        std::vector<std::string> ids;
        for (int p = 0; p < 5; p++)
            ids.push_back(std::to_string(2000000 + i * 5 + p));
        all.insert(ids.begin(), ids.end());
        PUT(MESSAGE(ids, uint8_t(i % 3)));
    }
    std::vector<std::string> got[2];
    std::string failed[2];
    std::barrier start(2);
    auto gateway = [&](int g) {
        char err[SPOOLWHYLEN];
        spoolconn *mine = SPOOLCONNECT(backend.url.c_str(), err);
        start.arrive_and_wait();
        if (mine == nullptr) {
            failed[g] = err;
            return;
        }
        for (;;) {
            spooljob jobs[SPOOLCLAIMMAX];
            int n = SPOOLCLAIM(mine, "main", TIMENOW(), jobs, 3, err);
            if (n < 0)
                failed[g] = err;
            if (n <= 0)
                break;
            for (int i = 0; i < n; i++)
                got[g].push_back(jobs[i].id);
        }
        SPOOLDISCONNECT(mine);
    };
    std::thread a(gateway, 0), b(gateway, 1);
    a.join();
    b.join();
    EXPECT_EQ(failed[0], "");
    EXPECT_EQ(failed[1], "");
    std::vector<std::string> both = got[0];
    both.insert(both.end(), got[1].begin(), got[1].end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(std::adjacent_find(both.begin(), both.end()), both.end()) << "a page claimed twice";
    EXPECT_EQ(std::set<std::string>(both.begin(), both.end()), all) << "a page not claimed";
    spoolcounts n;
    ASSERT_EQ(SPOOLCOUNT(c, n, why), SPOOL_OK) << why;
    EXPECT_EQ(n.bystate[SP_SENDING], MESSAGES * 5);
    EXPECT_EQ(n.bystate[SP_QUEUED], 0);
}

TEST_P(Spool, OneResendStoredByTwoConnectionsAtOnceIsStoredOnce)
{
    // two gateways each get the same notification (an alert manager's peers resend it)
    constexpr int ROUNDS = 20;
    int stored[2][ROUNDS] = {};
    std::string failed[2];
    std::barrier round(2);
    const spoolmsg m = MESSAGE({"1000001"});
    auto gateway = [&](int g) {
        char err[SPOOLWHYLEN];
        spoolconn *mine = SPOOLCONNECT(backend.url.c_str(), err);
        if (mine == nullptr)
            failed[g] = err;
        for (int r = 0; r < ROUNDS; r++) {
            const std::string key = "am:group" + std::to_string(r) + "|1000001";
            spoolkey keys[] = {{key.c_str(), 0}};
            round.arrive_and_wait();
            if (mine == nullptr)
                continue;
            char tracking[TRACKLEN];
            bool dup = false;
            if (SPOOLPUT(mine, m, keys, 1, 600, 100000, tracking, &dup, err) != SPOOL_OK)
                failed[g] = err;
            stored[g][r] = dup ? 0 : 1;
        }
        SPOOLDISCONNECT(mine);
    };
    std::thread a(gateway, 0), b(gateway, 1);
    a.join();
    b.join();
    ASSERT_EQ(failed[0], "");
    ASSERT_EQ(failed[1], "");
    for (int r = 0; r < ROUNDS; r++)
        EXPECT_EQ(stored[0][r] + stored[1][r], 1) << "round " << r;
    spoolcounts n;
    ASSERT_EQ(SPOOLCOUNT(c, n, why), SPOOL_OK) << why;
    EXPECT_EQ(n.bystate[SP_QUEUED], ROUNDS);
}

TEST_P(Spool, TwoConnectionsRacingForALeaseNeverBothHoldIt)
{
    // each round a line of its own; every other one with a lease that ran out an hour ago
    constexpr int ROUNDS = 40;
    char who[SPOOLHOLDERLEN];
    for (int r = 1; r < ROUNDS; r += 2)
        ASSERT_EQ(SPOOLLEASE(c, ("race" + std::to_string(r)).c_str(), "gw-dead", TIMENOW() - 3600, 15, who, why), 1)
            << why;
    int held[2][ROUNDS] = {};
    std::string holder[2][ROUNDS];
    std::string failed[2];
    std::barrier round(2);
    auto gateway = [&](int g) {
        char err[SPOOLWHYLEN], whom[SPOOLHOLDERLEN];
        spoolconn *mine = SPOOLCONNECT(backend.url.c_str(), err);
        if (mine == nullptr)
            failed[g] = err;
        const char *name = g == 0 ? "gw-a" : "gw-b";
        for (int r = 0; r < ROUNDS; r++) {
            round.arrive_and_wait();
            if (mine == nullptr)
                continue;
            held[g][r] = SPOOLLEASE(mine, ("race" + std::to_string(r)).c_str(), name, TIMENOW(), 15, whom, err);
            holder[g][r] = whom;
            if (held[g][r] < 0)
                failed[g] = err;
        }
        SPOOLDISCONNECT(mine);
    };
    std::thread a(gateway, 0), b(gateway, 1);
    a.join();
    b.join();
    ASSERT_EQ(failed[0], "");
    ASSERT_EQ(failed[1], "");
    for (int r = 0; r < ROUNDS; r++) {
        EXPECT_EQ(held[0][r] + held[1][r], 1) << "round " << r;
        EXPECT_EQ(holder[0][r], holder[1][r]) << "round " << r << ": both name the one holder";
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, Spool, ::testing::ValuesIn(SPOOLBACKENDS()),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST(SpoolFile, ADatabaseNotOursIsRefused)
{
    char why[SPOOLWHYLEN];
    char path[] = "/tmp/tw-spool-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a database at all, just text", 32), 32);
    close(fd);
    EXPECT_EQ(SPOOLCONNECT(path, why), nullptr);
    EXPECT_NE(std::string(why).find(path), std::string::npos) << why;
    unlink(path);
    std::string other = std::string(path) + ".db";
    std::string cmd = "sqlite3 " + other + " 'CREATE TABLE t (x)'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    auto contents = [](const std::string &file) {
        std::string out;
        if (FILE *f = fopen(file.c_str(), "rb")) {
            for (int ch; (ch = fgetc(f)) != EOF;)
                out += char(ch);
            fclose(f);
        }
        return out;
    };
    const std::string before = contents(other);
    EXPECT_EQ(SPOOLCONNECT(other.c_str(), why), nullptr);
    EXPECT_NE(std::string(why).find("not a gateway's spool"), std::string::npos) << why;
    EXPECT_TRUE(contents(other) == before) << "another program's database is left as it was (its journal mode too)";
    unlink(other.c_str());
    EXPECT_EQ(SPOOLCONNECT("/nonexistent/dir/spool.db", why), nullptr);
    EXPECT_NE(std::string(why).find("/nonexistent/dir/spool.db"), std::string::npos) << why;
    // a file shorter than SQLite's header is no empty database: it stays as it is
    for (const char *text : {"x", "SQLite format"}) {
        SCOPED_TRACE(text);
        char shortfile[] = "/tmp/tw-spool-XXXXXX";
        fd = mkstemp(shortfile);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
        close(fd);
        EXPECT_EQ(SPOOLCONNECT(shortfile, why), nullptr);
        EXPECT_NE(std::string(why).find("not a SQLite database"), std::string::npos) << why;
        struct stat st{};
        ASSERT_EQ(stat(shortfile, &st), 0);
        EXPECT_EQ(st.st_size, off_t(strlen(text))) << "nothing written over it";
        unlink(shortfile);
    }
}

TEST(SpoolFile, AnotherProgramBesideTheGatewaysConnectionsSeesEveryStore)
{
    // the gateway's threads each have a connection; a program that reads the spool beside
    // them (tonewire --queue, sqlite3) and ends must not take the log from under them
    char why[SPOOLWHYLEN];
    char dir[] = "/tmp/tw-spooldir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/spool.db";
    spoolconn *a = SPOOLCONNECT(path.c_str(), why);
    ASSERT_NE(a, nullptr) << why;
    spoolconn *b = SPOOLCONNECT(path.c_str(), why);
    ASSERT_NE(b, nullptr) << why;
    auto store = [&] {
        static spoolmsg m;
        m = spoolmsg{};
        m.accepted = TIMENOW();
        m.expires = m.accepted + 3600;
        COPYTEXT(m.text, "Disk full on web-1");
        COPYTEXT(m.pagers[0].id, "1234567");
        COPYTEXT(m.pagers[0].route, "main");
        m.npagers = 1;
        char tracking[TRACKLEN];
        bool dup = false;
        ASSERT_EQ(SPOOLPUT(a, m, nullptr, 0, 600, 1000, tracking, &dup, why), SPOOL_OK) << why;
    };
    auto outside = [&] {
        const std::string cmd = "sqlite3 " + path + " 'SELECT count(*) FROM messages'";
        FILE *p = popen(cmd.c_str(), "r");
        char line[32] = "";
        if (p == nullptr || fgets(line, sizeof line, p) == nullptr)
            line[0] = '\0';
        if (p != nullptr)
            pclose(p);
        return atoi(line);
    };
    store();
    EXPECT_EQ(outside(), 1);
    store();
    EXPECT_EQ(outside(), 2) << "a store after the other program ended went where nobody sees it";
    SPOOLDISCONNECT(b);
    SPOOLDISCONNECT(a);
    const std::string cmd = "rm -rf " + std::string(dir);
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(SpoolFile, ItsReserveIsMadeAtTheFirstStoreAndAFolderThatTakesNoneStoresOn)
{
    char why[SPOOLWHYLEN];
    char dir[] = "/tmp/tw-spooldir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    auto store = [&](const std::string &path) -> int {
        spoolconn *c = SPOOLCONNECT(path.c_str(), why);
        EXPECT_NE(c, nullptr) << why;
        if (c == nullptr)
            return SPOOL_ERROR;
        static spoolmsg m;
        m = spoolmsg{};
        m.accepted = TIMENOW();
        m.expires = m.accepted + 3600;
        COPYTEXT(m.pagers[0].id, "1234567");
        m.npagers = 1;
        char tracking[TRACKLEN];
        bool dup = false;
        int rc = SPOOLPUT(c, m, nullptr, 0, 600, 1000, tracking, &dup, why);
        SPOOLDISCONNECT(c);
        return rc;
    };
    const std::string kept = std::string(dir) + "/kept.db";
    EXPECT_EQ(store(kept), SPOOL_OK) << why;
    struct stat st{};
    ASSERT_EQ(stat((kept + "-reserve").c_str(), &st), 0) << "the first store makes the reserve";
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_GE(int64_t(st.st_blocks) * 512, int64_t(8) << 20) << "its blocks, not a hole";
    // a reserve that cannot be made for another cause than room: the stores go on
    const std::string none = std::string(dir) + "/none.db";
    ASSERT_EQ(mkdir((none + "-reserve").c_str(), 0700), 0);
    EXPECT_EQ(store(none), SPOOL_OK) << why;
    const std::string cmd = "rm -rf " + std::string(dir);
    ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(SpoolFile, ANewSpoolIsTheGatewaysAlone)
{
    char why[SPOOLWHYLEN];
    char dir[] = "/tmp/tw-spooldir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/spool.db";
    spoolconn *c = SPOOLCONNECT(path.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "pages can hold private text";
    EXPECT_EQ(SPOOLWAITFD(c), -1) << "one gateway on a file wakes its own lines";
    EXPECT_FALSE(SPOOLNOTIFIED(c));
    SPOOLDISCONNECT(c);
    std::string cmd = "rm -rf " + std::string(dir);
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
