// tap/task3spool.cpp - the delivery task while a spool holds the pages (SPOOL): it claims
// the pages held for its line, highest priority and oldest first, logs on, sends each
// pager's pages and reports each verdict to the spool, which tells a sender that still
// waits. A failure a later try may cure (the line, the logon, no answer) puts the page back
// for a try 30 s later, doubling to 10 minutes, until it expires; it is never sent late. A
// page the gateway was sending when it stopped goes again, and the journal says the
// terminal may have it already. The task has a connection to the spool of its own; one that
// is lost is opened again, and what the task holds meanwhile waits in the spool.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/handover.h"
#include "core/recent.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "spool/spool.h"
#include "spool/spooltask.h"
#include "tap/delivery.h"
#include "tap/ixo.h"

namespace {

constexpr const char *LINENAME = "main";        // the line's name in the spool
constexpr int64_t FIRSTRETRY = 30;               // seconds before the first try again ...
constexpr int64_t LASTRETRY = 600;               // ... doubling to this
constexpr int64_t RECONNECTNS = int64_t(2) * NS_PER_SECOND;   // a lost spool, tried again

spoolconn *CONN = nullptr;
spooljob JOBS[SPOOLCLAIMMAX];
bool SAIDLOST = false;                           // the journal said the spool is lost

// BACKOFF - the seconds before the next try of a page tried attempts times
int64_t BACKOFF(int attempts)
{
    int64_t d = FIRSTRETRY;
    for (int i = 1; i < attempts && d < LASTRETRY; i++)
        d *= 2;
    return d < LASTRETRY ? d : LASTRETRY;
}

// CONNECTED - the task's connection to the spool, opened again when it was lost
bool CONNECTED()
{
    if (CONN != nullptr)
        return true;
    char why[SPOOLWHYLEN];
    CONN = SPOOLCONNECT(CONFIG.spool, why);
    if (CONN == nullptr && !SAIDLOST)
        JOURNAL("Delivery: the spool cannot be reached (%s): its pages wait until it can", why);
    else if (CONN != nullptr && SAIDLOST)
        JOURNAL("Delivery: the spool is reached again");
    SAIDLOST = CONN == nullptr;
    return CONN != nullptr;
}

// DROP - the connection failed: said, and opened afresh next time
void DROP(const char *why)
{
    JOURNAL("Delivery: %s", why);
    SPOOLDISCONNECT(CONN);
    CONN = nullptr;
    SAIDLOST = true;
}

// WHO - job j's pager as the journal names it
const char *WHO(const spooljob &j, char (&out)[NAMELEN + PAGERLEN + 4])
{
    char name[NAMELEN], id[PAGERLEN];
    if (j.name[0] != '\0')
        snprintf(out, sizeof out, "%s (%s)", CLEANTEXT(name, j.name), CLEANTEXT(id, j.id));
    else
        snprintf(out, sizeof out, "%s", CLEANTEXT(id, j.id));
    return out;
}

// REPORT - job j's verdict to the spool (state, why, its next try when queued again), and
// to a sender that waits for it; tried: whether it was sent at all
void REPORT(const spooljob &j, uint8_t state, const char *why, int64_t nexttry, int tried)
{
    char err[SPOOLWHYLEN];
    if (CONN != nullptr && SPOOLDONE(CONN, j, state, why, j.hop, nexttry, err, tried) != SPOOL_OK)
        DROP(err);                      // the page stays in sending: it goes again, marked
    SPOOLVERDICT(j.tracking, j.seq, state, why);
}

// LASTPAGES - job j's outcome into the ring of the last pages, beside its journal line
void LASTPAGES(const spooljob &j, const char *verdict, const char *why)
{
    RECENTADD(TIMENOW(), j.service, j.client, j.id, j.name, j.tracking, j.text, verdict, why);
}

// PUTBACK - jobs from..n back in the queue untried, for a try at nexttry
void PUTBACK(int from, int n, const char *why, int64_t nexttry)
{
    for (int i = from; i < n; i++)
        REPORT(JOBS[i], SP_QUEUED, why, nexttry, 0);
}

// DELIVERJOB - job j to the terminal, and its verdict. Result: whether the line failed it
// in a way a later try may cure (the batch ends there)
bool DELIVERJOB(spooljob &j)
{
    char who[NAMELEN + PAGERLEN + 4], shown[REASONLEN];
    const int64_t now = TIMENOW();
    WHO(j, who);
    if (j.expires <= now) {
        REPORT(j, SP_EXPIRED, "not paged in time", 0, 0);
        JOURNAL("Spool %s: page %s expired before its turn: not sent late", j.tracking, who);
        LASTPAGES(j, "expired", "not paged in time");
        SPOOLEXPIRED++;
        return false;
    }
    if (j.again) {
        SPOOLAGAIN++;
        JOURNAL("Spool %s: page %s goes again: it was being sent when the gateway stopped, and the terminal "
                "may have it already",
                j.tracking, who);
    }
    pagerref p{};
    COPYTEXT(p.id, j.id);
    COPYTEXT(p.name, j.name);
    p.profile = j.profile;
    int parts = 0, failed = 0;
    char treply[LINEBUF];
    int16_t ixostat = TASK3SEND(p, j.text, &parts, &failed, treply);
    CLEANTEXT(shown, treply);
    if (ixostat == IXO_ACCEPTED) {
        TASK3COUNT(j.service, ixostat, treply);
        REPORT(j, SP_PAGED, "", 0, 1);
        JOURNAL("Spool %s: page %s accepted", j.tracking, who);
        LASTPAGES(j, "accepted", "");
        return false;
    }
    char why[PAGEWHYLEN];
    if (failed > 0 && parts > 1)
        snprintf(why, sizeof why, "part %d of %d: %s", failed, parts, shown);
    else
        COPYTEXT(why, shown);
    if (ixostat == IXO_REFUSED) {
        TASK3COUNT(j.service, ixostat, treply);
        REPORT(j, SP_REFUSED, treply[0] != '\0' ? treply : "refused by the terminal", 0, 1);
        JOURNAL("Spool %s: page %s refused%s%s", j.tracking, who, strcmp(treply, NODIGITS) == 0 ? ": " : " by the terminal",
                strcmp(treply, NODIGITS) == 0 ? NODIGITS : "");
        LASTPAGES(j, "refused", strcmp(treply, NODIGITS) == 0 ? NODIGITS : "refused by the terminal");
        return false;
    }
    if (!RETRYABLE(treply)) {
        TASK3COUNT(j.service, ixostat, treply);
        REPORT(j, SP_FAILED, why, 0, 1);
        JOURNAL("Spool %s: page %s failed: %s", j.tracking, who, why);
        LASTPAGES(j, "failed", why);
        return false;
    }
    // the line's fault: the page goes again later, and nothing of it was paged for good
    TASK3UNSENT(j.service, treply, 1);
    const int64_t wait = BACKOFF(j.attempts + 1);
    REPORT(j, SP_QUEUED, why, now + wait, 1);
    JOURNAL("Spool %s: page %s not sent (%s): tried again in %lld s", j.tracking, who, why,
            static_cast<long long>(wait));
    LASTPAGES(j, "not sent", why);
    return true;
}

// CLAIM - the pages held for the line now, at most SPOOLCLAIMMAX; -1 when the spool failed
int CLAIM()
{
    if (!CONNECTED())
        return -1;
    char why[SPOOLWHYLEN];
    int n = SPOOLCLAIM(CONN, LINENAME, TIMENOW(), JOBS, SPOOLCLAIMMAX, why);
    if (n < 0) {
        DROP(why);
        return -1;
    }
    return n;
}

// IDLE - nothing to send now: the line is left alone until a page is stored (the spool's
// task nudges this one), the next page held for a later try is due, or a beat passes
void IDLE()
{
    int64_t wake = CLOCKNS() + (CONN != nullptr ? BEATNS : RECONNECTNS);
    if (CONN != nullptr) {
        char why[SPOOLWHYLEN];
        int64_t next = SPOOLNEXT(CONN, LINENAME, why);
        if (next > 0) {
            int64_t in = (next - TIMENOW()) * NS_PER_SECOND;
            if (CLOCKNS() + in < wake)
                wake = CLOCKNS() + (in > 0 ? in : 0);
        }
    }
    (void)V24_IDLE(SIOP, TRANSMAIL, wake);
}

// BATCH - the claimed pages, n of them, and those claimed after them within the logon
void BATCH(int n)
{
    const int stalls = V24_STALLS(SIOP);
    for (;;) {
        bool linefailed = false;
        for (int i = 0; i < n; i++) {
            if (TASK3STOPPING()) {
                PUTBACK(i, n, SHUTTINGDOWN, TIMENOW());
                n = 0;
                break;
            }
            SETPROCOUT(true);           // each page starts the watchdog's measure again
            if (DELIVERJOB(JOBS[i])) {
                PUTBACK(i + 1, n, UNTRIED, TIMENOW() + BACKOFF(1));
                linefailed = true;
                break;
            }
        }
        TASK3LINE();
        (void)T_DELAY(AFTERTICKS);
        if (linefailed || !TASK3BATCHGOES(stalls))
            break;
        n = CLAIM();
        if (n <= 0)
            break;
    }
    TASK3LOGOFF();
}

} // namespace

void TASK3SPOOL()
{
    if (CONNECTED()) {
        char why[SPOOLWHYLEN];
        int again = SPOOLRECOVER(CONN, LINENAME, why);
        if (again < 0)
            DROP(why);
        else if (again > 0)
            JOURNAL("Spool: %d page%s %s being sent when the gateway stopped: %s again, and the terminal may have "
                    "%s already",
                    again, again == 1 ? "" : "s", again == 1 ? "was" : "were", again == 1 ? "it goes" : "they go",
                    again == 1 ? "it" : "them");
    }
    while (!TASK3STOPPING()) {
        LINKBEAT.store(CLOCKNS());
        SETPROCOUT(false);
        TASK3LINE();
        int n = CLAIM();
        if (n <= 0) {
            IDLE();
            continue;
        }
        SETPROCOUT(true);
        if (TASK3STOPPING()) {
            PUTBACK(0, n, SHUTTINGDOWN, TIMENOW());
            break;
        }
        if (!TESTMODE && TASK3LOGON() == 0) {
            TASK3LOGONFAILED();
            for (int i = 0; i < n; i++)
                TASK3UNSENT(JOBS[i].service, NOLOGON, 1);
            // the logon's failure is the line's: every page of the batch waits its next try
            for (int i = 0; i < n; i++)
                REPORT(JOBS[i], SP_QUEUED, NOLOGON, TIMENOW() + BACKOFF(JOBS[i].attempts + 1), 1);
            TASK3RECOVER();
            continue;
        }
        BATCH(n);
    }
    SETPROCOUT(false);
    SPOOLDISCONNECT(CONN);
    CONN = nullptr;
}
