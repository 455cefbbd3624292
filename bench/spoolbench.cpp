// bench/spoolbench.cpp - what one call of the spool costs on a backend: a store of a message
// with one pager, a claim of one page and its verdict, each timed over a loop of N on one
// connection (p50, p95, p99 in microseconds); then stores from 1 and from 4 connections at
// once (messages a second), which shows whether writers wait for each other. Run by
// bench/spoolbench.sh, which starts a PostgreSQL of its own with the server's default
// durability beside a SQLite file:
//
//     spoolbench URL [N]          # URL: a file path or postgresql://...; N: 500 by default
//
// Two more, for bench/queuebench.py:
//
//     spoolbench bare PATH [N]    # a bare SQLite insert and commit into a table of its own
//                                 # (WAL, synchronous=FULL, as the spool's stores): p50 in us
//     spoolbench fill URL N       # N messages of one pager each stored, 100 a transaction
//     spoolbench post PORT N      # POST /page to a gateway on 127.0.0.1:PORT, a connection
//                                 # each, from the connect to the 202's last byte: p50 in us
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/spool.h"

namespace {

using usclock = std::chrono::steady_clock;

double MICROSECONDS(usclock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(usclock::now() - t0).count();
}

void SHOW(const char *what, std::vector<double> &t)
{
    std::sort(t.begin(), t.end());
    auto at = [&](double q) { return t[size_t(q * double(t.size() - 1))]; };
    printf("  %-34s p50 %8.0f us   p95 %8.0f us   p99 %8.0f us   (%zu)\n", what, at(0.50), at(0.95), at(0.99),
           t.size());
}

// MESSAGE - a message to pager 1000000 + i, accepted now
void MESSAGE(spoolmsg &m, int i)
{
    m = spoolmsg{};
    m.accepted = TIMENOW();
    m.expires = m.accepted + 3600;
    m.priority = PRIO_NORMAL;
    m.service = SNPPSERVICE;
    COPYTEXT(m.client, "127.0.0.1");
    COPYTEXT(m.sender, "ops");
    COPYTEXT(m.text, "Disk full on web-1");
    snprintf(m.pagers[0].id, sizeof m.pagers[0].id, "%07d", 1000000 + i % 1000000);
    COPYTEXT(m.pagers[0].route, "main");
    m.npagers = 1;
}

// WRITERS - messages a second that writers connections store at once, n in all; 0 when one failed
double WRITERS(const char *url, int writers, int n)
{
    std::vector<std::thread> t;
    bool failed = false;
    const auto t0 = usclock::now();
    for (int w = 0; w < writers; w++)
        t.emplace_back([&, w] {
            char why[SPOOLWHYLEN];
            spoolconn *c = SPOOLCONNECT(url, why);
            static thread_local spoolmsg m;
            for (int i = w; c != nullptr && i < n; i += writers) {
                MESSAGE(m, i);
                char tracking[TRACKLEN];
                bool dup;
                if (SPOOLPUT(c, m, nullptr, 0, 600, 10000000, tracking, &dup, why) != SPOOL_OK)
                    break;
            }
            if (c == nullptr)
                failed = true;
            SPOOLDISCONNECT(c);
        });
    for (std::thread &one : t)
        one.join();
    return failed ? 0 : n / (MICROSECONDS(t0) / 1e6);
}

// BARE - a bare insert and commit timed n times on a file of its own: the p50 in microseconds
int BARE(const char *path, int n)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path, &db) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                         "CREATE TABLE IF NOT EXISTS bare (id INTEGER PRIMARY KEY, text BLOB NOT NULL)",
                     nullptr, nullptr, nullptr) != SQLITE_OK) {
        fprintf(stderr, "spoolbench: %s: %s\n", path, sqlite3_errmsg(db));
        return 1;
    }
    sqlite3_stmt *begin = nullptr, *insert = nullptr, *commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO bare (text) VALUES (?1)", -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    std::vector<double> t;
    static const char TEXT[] = "Disk full on web-1";
    for (int i = 0; i < n; i++) {
        const auto t0 = usclock::now();
        sqlite3_step(begin);
        sqlite3_reset(begin);
        sqlite3_bind_blob(insert, 1, TEXT, int(sizeof TEXT - 1), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        if (sqlite3_step(commit) != SQLITE_DONE) {
            fprintf(stderr, "spoolbench: %s: %s\n", path, sqlite3_errmsg(db));
            return 1;
        }
        sqlite3_reset(commit);
        t.push_back(MICROSECONDS(t0));
    }
    for (sqlite3_stmt *q : {begin, insert, commit})
        sqlite3_finalize(q);
    sqlite3_close(db);
    SHOW("bare insert and commit", t);
    std::sort(t.begin(), t.end());
    printf("p50 %.1f\n", t[t.size() / 2]);
    for (double us : t)
        printf("t %.1f\n", us);
    return 0;
}

// FILL - n messages of one pager each into the spool at url, 100 a transaction
int FILL(const char *url, int n)
{
    char why[SPOOLWHYLEN];
    spoolconn *c = SPOOLCONNECT(url, why);
    if (c == nullptr) {
        fprintf(stderr, "spoolbench: %s\n", why);
        return 1;
    }
    constexpr int BATCH = 100;
    static spoolmsg msgs[BATCH];
    static spoolput puts[BATCH];
    for (int done = 0; done < n;) {
        const int k = std::min(BATCH, n - done);
        for (int i = 0; i < k; i++) {
            MESSAGE(msgs[i], done + i);
            snprintf(msgs[i].text, sizeof msgs[i].text, "Queued page %d of %d", done + i + 1, n);
            puts[i] = spoolput{};
            puts[i].m = &msgs[i];
        }
        if (SPOOLPUTBATCH(c, puts, k, 600, int64_t(n) + 1000, why) != SPOOL_OK || puts[k - 1].result != SPOOL_OK) {
            fprintf(stderr, "spoolbench: %s %s\n", why, puts[k - 1].why);
            return 1;
        }
        done += k;
    }
    SPOOLDISCONNECT(c);
    printf("%d messages stored\n", n);
    return 0;
}

// POST - n requests POST /page to 127.0.0.1:port, a connection each, timed from the connect
// to the end of the answer's body: the p50 in microseconds; 202 alone is counted
int POST(int port, int n, int first)
{
    std::vector<double> t;
    for (int i = 0; i < n; i++) {
        char body[128], req[512];
        int blen = snprintf(body, sizeof body, "{\"to\": \"%07d\", \"text\": \"Queued page %d\"}",
                            1000000 + (first + i) % 1000000, first + i);
        int rlen = snprintf(req, sizeof req,
                            "POST /page HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                            "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                            blen, body);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto t0 = usclock::now();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            write(fd, req, size_t(rlen)) != rlen) {
            fprintf(stderr, "spoolbench: post: %s\n", strerror(errno));
            return 1;
        }
        // the answer is whole at the end of its body (Content-Length), not at the close
        char answer[4096];
        size_t got = 0;
        for (ssize_t r; (r = read(fd, answer + got, sizeof answer - 1 - got)) > 0;) {
            got += size_t(r);
            answer[got] = '\0';
            const char *end = strstr(answer, "\r\n\r\n");
            const char *len = strstr(answer, "Content-Length: ");
            if (end != nullptr && len != nullptr && size_t(end + 4 - answer) + size_t(atoi(len + 16)) <= got)
                break;
        }
        const double us = MICROSECONDS(t0);
        close(fd);
        answer[got] = '\0';
        if (strncmp(answer, "HTTP/1.1 202", 12) != 0) {
            fprintf(stderr, "spoolbench: post: %.200s\n", answer);
            return 1;
        }
        t.push_back(us);
    }
    SHOW("POST /page, connect to the 202", t);
    std::sort(t.begin(), t.end());
    printf("p50 %.1f\n", t[t.size() / 2]);
    for (double us : t)
        printf("t %.1f\n", us);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "bare") == 0)
        return BARE(argv[2], argc > 3 ? atoi(argv[3]) : 500);
    if (argc >= 4 && strcmp(argv[1], "fill") == 0)
        return FILL(argv[2], atoi(argv[3]));
    if (argc >= 4 && strcmp(argv[1], "post") == 0)
        return POST(atoi(argv[2]), atoi(argv[3]), argc > 4 ? atoi(argv[4]) : 0);
    if (argc < 2) {
        fprintf(stderr, "usage: spoolbench URL [N] | bare PATH [N] | fill URL N | post PORT N [FIRST]\n");
        return 2;
    }
    const int n = argc > 2 ? atoi(argv[2]) : 500;
    char why[SPOOLWHYLEN];
    spoolconn *c = SPOOLCONNECT(argv[1], why);
    if (c == nullptr) {
        fprintf(stderr, "spoolbench: %s\n", why);
        return 1;
    }
    std::vector<double> put, claim, done;
    static spoolmsg m;
    for (int i = 0; i < n; i++) {
        MESSAGE(m, i);
        char tracking[TRACKLEN];
        bool dup;
        const auto t0 = usclock::now();
        if (SPOOLPUT(c, m, nullptr, 0, 600, 1000000, tracking, &dup, why) != SPOOL_OK) {
            fprintf(stderr, "spoolbench: %s\n", why);
            return 1;
        }
        put.push_back(MICROSECONDS(t0));
    }
    for (int i = 0; i < n; i++) {
        spooljob j[1];
        auto t0 = usclock::now();
        if (SPOOLCLAIM(c, "main", TIMENOW(), j, 1, why) != 1) {
            fprintf(stderr, "spoolbench: claim: %s\n", why);
            return 1;
        }
        claim.push_back(MICROSECONDS(t0));
        t0 = usclock::now();
        if (SPOOLDONE(c, j[0], SP_PAGED, "", 0, 0, why) != SPOOL_OK) {
            fprintf(stderr, "spoolbench: %s\n", why);
            return 1;
        }
        done.push_back(MICROSECONDS(t0));
    }
    SPOOLDISCONNECT(c);
    SHOW("store (a message, 1 pager)", put);
    SHOW("claim (1 page)", claim);
    SHOW("verdict (paged)", done);
    for (int writers : {1, 4})
        printf("  stores from %d connection%s at once      %8.0f messages a second\n", writers,
               writers > 1 ? "s" : " ", WRITERS(argv[1], writers, 4 * n));
    return 0;
}
