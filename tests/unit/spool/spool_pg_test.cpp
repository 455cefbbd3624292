// What only the spool on PostgreSQL does: the URLs libpq takes (a password never shown), a
// database that is not ours, a server that stops or stops answering (an error within the call's bound, and a connection again after
// a restart), and the notifications that wake another gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/stat.h>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/spool.h"
#include "tests/fakes/fake_clock.h"
#include "tests/unit/spool/spool_backends.h"

namespace {

constexpr int64_t T0 = 1800000000;

class SpoolPostgres : public ::testing::Test {
protected:
    spoolbackend backend;
    spoolpg pg;
    char why[SPOOLWHYLEN] = "";

    void SetUp() override
    {
        FAKE_SETTIME(T0);
        ASSERT_TRUE(SPOOLBACKENDUP("postgresql", backend)) << backend.skip;
        std::string err;
        ASSERT_TRUE(SPOOLPG(pg, err)) << err;
    }
    void TearDown() override { SPOOLBACKENDDOWN(backend); }
    std::string SQL(const std::string &sql)
    {
        std::string value, err;
        EXPECT_TRUE(SPOOLPGSQL(backend.database, sql, &value, err)) << err;
        return value;
    }
    static spoolmsg MESSAGE(const char *id)
    {
        spoolmsg m{};
        m.accepted = TIMENOW();
        m.expires = m.accepted + 3600;
        m.priority = PRIO_NORMAL;
        m.service = SNPPSERVICE;
        COPYTEXT(m.text, "Disk full on web-1");
        COPYTEXT(m.pagers[0].id, id);
        COPYTEXT(m.pagers[0].route, "main");
        m.npagers = 1;
        return m;
    }
    int PUT(spoolconn *c, const char *id)
    {
        char tracking[TRACKLEN];
        bool dup;
        return SPOOLPUT(c, MESSAGE(id), nullptr, 0, 600, 100000, tracking, &dup, why);
    }
};

double SECONDSSINCE(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(SpoolPostgres, URLsAreTakenAsLibpqTakesThemAndNoPasswordIsShown)
{
    const std::string port = std::to_string(pg.port), db = backend.database;
    const std::string passfile = backend.url.empty() ? "" : "/tmp/tw-pgpass-" + db;
    FILE *f = fopen(passfile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "127.0.0.1:%s:*:%s:%s\n", port.c_str(), pg.user.c_str(), pg.password.c_str());
    fclose(f);
    ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
    struct row {
        const char *label;
        std::string url;
        bool passfile;
        bool connects;
        std::string said;               // in why when it does not
        std::string secret;             // never in why
    } rows[] = {
        {"the short scheme", "postgres://" + pg.user + ":" + pg.password + "@127.0.0.1:" + port + "/" + db, false, true,
         "", ""},
        {"a password from PGPASSFILE", SPOOLPGURL(db, false), true, true, "", ""},
        {"a wrong password", "postgresql://" + pg.user + ":wrong-secret-123@127.0.0.1:" + port + "/" + db, false,
         false, "password authentication failed", "wrong-secret-123"},
        {"a broken escape in the password", "postgresql://" + pg.user + ":se%zzcret-456@127.0.0.1:" + port + "/" + db,
         false, false, "postgresql://" + pg.user + ":***@127.0.0.1", "cret-456"},
        {"a password with a bare @", "postgresql://" + pg.user + ":at@secret-789@127.0.0.1:" + port + "/" + db, false,
         false, "postgresql://" + pg.user + ":***", "secret-789"},
        {"a password where the URL is cut for why",
         "postgresql://" + std::string(240, 'u') + ":longsecret-135@127.0.0.1:" + port + "/" + db, false, false,
         "cannot connect", "longsec"},
        {"a password in the query", SPOOLPGURL(db, false, "?password=qsecret-246&sslmode=bogus"), false, false,
         "sslmode", "qsecret-246"},
        {"TLS asked of a server without it", SPOOLPGURL(db, true, "?sslmode=require"), false, false, "SSL",
         pg.password},
        {"a parameter libpq does not know", SPOOLPGURL(db, true, "?nosuch=1"), false, false, "nosuch", pg.password},
    };
    for (const row &r : rows) {
        if (r.passfile)
            setenv("PGPASSFILE", passfile.c_str(), 1);
        spoolconn *c = SPOOLCONNECT(r.url.c_str(), why);
        unsetenv("PGPASSFILE");
        EXPECT_EQ(c != nullptr, r.connects) << r.label << ": " << why;
        if (c == nullptr) {
            EXPECT_NE(std::string(why).find(r.said), std::string::npos) << r.label << ": " << why;
            EXPECT_EQ(std::string(why).find(r.secret), std::string::npos) << r.label << ": " << why;
            EXPECT_EQ(std::string(why).find("\n"), std::string::npos) << r.label << ": " << why;
        }
        SPOOLDISCONNECT(c);
    }
    unlink(passfile.c_str());
}

TEST_F(SpoolPostgres, ADatabaseNotOursIsRefusedNamingIt)
{
    SQL("CREATE TABLE invoices (x integer)");
    EXPECT_EQ(SPOOLCONNECT(backend.url.c_str(), why), nullptr);
    EXPECT_NE(std::string(why).find(backend.database), std::string::npos) << why;
    EXPECT_NE(std::string(why).find("not a gateway's spool"), std::string::npos) << why;
    EXPECT_EQ(std::string(why).find(pg.password), std::string::npos) << why;
    SQL("DROP TABLE invoices");
    spoolconn *c = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    SPOOLDISCONNECT(c);
    SQL("UPDATE spool_meta SET value = '99' WHERE name = 'version'");
    EXPECT_EQ(SPOOLCONNECT(backend.url.c_str(), why), nullptr);
    EXPECT_NE(std::string(why).find("version 99"), std::string::npos) << why;
    SQL("UPDATE spool_meta SET value = 'an invoice book' WHERE name = 'kind'");
    EXPECT_EQ(SPOOLCONNECT(backend.url.c_str(), why), nullptr);
    EXPECT_NE(std::string(why).find("not a gateway's spool"), std::string::npos) << why;
}

TEST_F(SpoolPostgres, AStoppedServerIsAnErrorAtOnceAndAConnectionWorksAgainAfterItsRestart)
{
    spoolconn *c = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    ASSERT_EQ(PUT(c, "1000001"), SPOOL_OK) << why;
    std::string err;
    ASSERT_TRUE(SPOOLPGSTOP(err)) << err;
    const auto t0 = std::chrono::steady_clock::now();
    spooljob jobs[SPOOLCLAIMMAX];
    EXPECT_EQ(SPOOLCLAIM(c, "main", TIMENOW(), jobs, SPOOLCLAIMMAX, why), SPOOL_ERROR);
    EXPECT_NE(std::string(why).find("claiming pages"), std::string::npos) << why;
    EXPECT_EQ(PUT(c, "1000002"), SPOOL_ERROR);
    EXPECT_NE(std::string(why).find("connect again"), std::string::npos) << why;
    EXPECT_EQ(SPOOLCONNECT(backend.url.c_str(), why), nullptr) << "the server is down";
    EXPECT_NE(std::string(why).find("127.0.0.1"), std::string::npos) << why;
    EXPECT_EQ(std::string(why).find(pg.password), std::string::npos) << why;
    EXPECT_LT(SECONDSSINCE(t0), 10.0) << "a server that is gone is said at once, not at a time limit";
    SPOOLDISCONNECT(c);
    ASSERT_TRUE(SPOOLPGSTART(err)) << err;
    c = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    EXPECT_EQ(SPOOLCLAIM(c, "main", TIMENOW(), jobs, SPOOLCLAIMMAX, why), 1) << "the page stored before";
    SPOOLDISCONNECT(c);
}

TEST_F(SpoolPostgres, AServerThatStopsAnsweringIsGivenUpWithinTheCallsBound)
{
    // statement_timeout 1 s: the gateway waits 1 s and the grace of 2 s for an answer
    const std::string url = SPOOLPGURL(backend.database, true, "?options=-c%20statement_timeout%3D1000");
    spoolconn *c = SPOOLCONNECT(url.c_str(), why);
    ASSERT_NE(c, nullptr) << why;
    const std::string pid = SQL("SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
                                "AND pid <> pg_backend_pid()");
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(kill(pid_t(atoi(pid.c_str())), SIGSTOP), 0);
    const auto t0 = std::chrono::steady_clock::now();
    spooljob jobs[SPOOLCLAIMMAX];
    const int n = SPOOLCLAIM(c, "main", TIMENOW(), jobs, SPOOLCLAIMMAX, why);
    const double took = SECONDSSINCE(t0);
    kill(pid_t(atoi(pid.c_str())), SIGCONT);
    EXPECT_EQ(n, SPOOL_ERROR);
    EXPECT_NE(std::string(why).find("no answer from the database within 3 s"), std::string::npos) << why;
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 8.0);
    EXPECT_EQ(SPOOLWAITFD(c), -1) << "a connection given up has nothing to wait on";
    SPOOLDISCONNECT(c);
    c = SPOOLCONNECT(url.c_str(), why);
    EXPECT_NE(c, nullptr) << why;
    SPOOLDISCONNECT(c);
}

TEST_F(SpoolPostgres, WhatAnotherGatewayChangesWakesTheOneThatWaits)
{
    spoolconn *waits = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(waits, nullptr) << why;
    spoolconn *other = SPOOLCONNECT(backend.url.c_str(), why);
    ASSERT_NE(other, nullptr) << why;
    const int fd = SPOOLWAITFD(waits);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(SPOOLNOTIFIED(waits));
    EXPECT_EQ(PUT(waits, "1000001"), SPOOL_OK) << why;
    EXPECT_FALSE(SPOOLNOTIFIED(waits)) << "a gateway's own store does not wake it";
    char tracking[TRACKLEN], who[SPOOLHOLDERLEN];
    bool dup;
    spoolmsg routed = MESSAGE("1000002");
    COPYTEXT(routed.pagers[0].route, "north,south");
    ASSERT_EQ(SPOOLPUT(waits, routed, nullptr, 0, 600, 100000, tracking, &dup, why), SPOOL_OK) << why;
    ASSERT_EQ(SPOOLLEASE(other, "north", "gw-b", TIMENOW(), 15, who, why), 1) << why;
    (void)SPOOLNOTIFIED(waits);
    struct row {
        const char *label;
        bool (*act)(spoolconn *other, char (&why)[SPOOLWHYLEN]);
    } rows[] = {
        {"a store", [](spoolconn *o, char (&w)[SPOOLWHYLEN]) {
             char t[TRACKLEN];
             bool d;
             return SPOOLPUT(o, MESSAGE("1000003"), nullptr, 0, 600, 100000, t, &d, w) == SPOOL_OK;
         }},
        {"a line down", [](spoolconn *o, char (&w)[SPOOLWHYLEN]) {
             return SPOOLLINEDOWN(o, "north", TIMENOW() + 30, w) == SPOOL_OK;
         }},
        {"pages moved on", [](spoolconn *o, char (&w)[SPOOLWHYLEN]) { return SPOOLMOVE(o, "north", false, w) == 1; }},
        {"pages moved back", [](spoolconn *o, char (&w)[SPOOLWHYLEN]) { return SPOOLMOVE(o, "north", true, w) == 1; }},
        {"a lease given up", [](spoolconn *o, char (&w)[SPOOLWHYLEN]) {
             return SPOOLRELEASE(o, "north", "gw-b", w) == SPOOL_OK;
         }},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(r.act(other, why)) << r.label << ": " << why;
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 10000), 1) << r.label << ": the socket wakes the poll";
        EXPECT_TRUE(SPOOLNOTIFIED(waits)) << r.label;
        EXPECT_FALSE(SPOOLNOTIFIED(waits)) << r.label << ": taken once";
    }
    SPOOLDISCONNECT(other);
    SPOOLDISCONNECT(waits);
}

} // namespace
