// bench/spoolbench.cpp - what one call of the spool costs on a backend: a store of a message
// with one pager, a claim of one page and its verdict, each timed over a loop of N on one
// connection (p50, p95, p99 in microseconds); then stores from 1 and from 4 connections at
// once (messages a second), which shows whether writers wait for each other. Run by
// bench/spoolbench.sh, which starts a PostgreSQL of its own with the server's default
// durability beside a SQLite file:
//
//     spoolbench URL [N]          # URL: a file path or postgresql://...; N: 500 by default
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: spoolbench URL [N]\n");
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
