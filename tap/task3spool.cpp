// tap/task3spool.cpp - the delivery task while a spool holds the pages (SPOOL): it claims
// the pages held for its line, highest priority and oldest first, logs on, sends each
// pager's pages and reports each verdict to the spool, which tells a sender that still
// waits. A failure a later try may cure (the line, the logon, no answer) puts the page back
// for a try 30 s later, doubling to 10 minutes, until it expires; it is never sent late. A
// page the gateway was sending when it stopped goes again, and the journal says the
// terminal may have it already. The task has a connection to the spool of its own; one that
// is lost is opened again: the pages the task holds are sent meanwhile, their verdicts told
// to the spool once it is reached again, and what is queued waits in the spool.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unistd.h>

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
#include "tap/carrier.h"
#include "tap/delivery.h"
#include "tap/ixo.h"

namespace {

constexpr int64_t RECONNECTNS = int64_t(2) * NS_PER_SECOND;   // a lost spool, tried again
constexpr int LEASESECONDS = 10;        // a line's lease runs this long unless renewed ...
constexpr int64_t RENEWNS = int64_t(3) * NS_PER_SECOND;        // ... which it is this often: a
                                        // gateway that dies has its lines taken within 13 s

// Each line's task has its own connection and pages (a thread each)
thread_local spoolconn *CONN = nullptr;
thread_local spooljob JOBS[SPOOLCLAIMMAX];
thread_local bool SAIDLOST = false;     // the journal said the spool is lost
thread_local int64_t RENEWED = 0;       // when the lease was last renewed (tick clock), 0 never
// The connection is new, or the lease newly taken: the verdicts the spool missed are told,
// then the line's pages left in sending go again, before the line claims any
thread_local bool FRESH = false;
thread_local const char *ENDED = "";    // ... and what ended their sending, for the journal

// unsaid - a verdict the spool could not be told, its connection lost: told again once it is
// reached. A line holds one claim's pages at a time, and claims none while any is unsaid.
struct unsaid {
    spooljob job;
    uint8_t state;
    char why[REASONLEN];
    int hop;
    int64_t nexttry;
    int tried;
};
thread_local unsaid UNSAID[SPOOLCLAIMMAX];
thread_local int NUNSAID = 0;

// LINENAME - the line's name in the spool
const char *LINENAME()
{
    return CURLINE->cfg->name;
}

// LEASED - whether the line needs a lease to be driven: a TCP terminal or a WCTP carrier,
// which another gateway can reach too; a serial line is its machine's own
bool LEASED()
{
    return CURLINE->cfg->serialtcp || CURLINE->cfg->serialwctp;
}

// HOLDER - this gateway's name for its leases: the host, the process and its start
const char *HOLDER()
{
    static char holder[SPOOLHOLDERLEN];
    static std::once_flag once;
    std::call_once(once, [] {
        char host[64] = "";
        gethostname(host, sizeof host - 1);
        snprintf(holder, sizeof holder, "%s:%d:%lld", host, int(getpid()), static_cast<long long>(UPSINCE));
    });
    return holder;
}


// CONNECTED - the task's connection to the spool, opened again when it was lost (then it is
// FRESH); the journal says once that it is lost and once that it is back
bool CONNECTED()
{
    if (CONN != nullptr)
        return true;
    char why[SPOOLWHYLEN];
    CONN = SPOOLCONNECT(CONFIG.spool, why);
    if (CONN == nullptr && !SAIDLOST)
        JOURNAL("%sDelivery: the spool cannot be reached (%s): its pages wait until it can", LINEPREFIX(*CURLINE),
                why);
    else if (CONN != nullptr && SAIDLOST)
        JOURNAL("%sDelivery: the spool is reached again", LINEPREFIX(*CURLINE));
    SAIDLOST = CONN == nullptr;
    if (CONN != nullptr) {
        if (!FRESH)                     // else what is still to be taken back stands
            ENDED = ENDED[0] == '\0' ? "the gateway stopped" : "the spool was lost";
        FRESH = true;
    }
    return CONN != nullptr;
}

// DROP - the connection failed: said, and opened afresh next time
void DROP(const char *why)
{
    if (!SAIDLOST)
        JOURNAL("%sDelivery: %s: the pages in hand are sent, and the spool is told once it is reached again",
                LINEPREFIX(*CURLINE), why);
    SPOOLDISCONNECT(CONN);
    CONN = nullptr;
    SAIDLOST = true;
}

// KEEP - job j's verdict, which the spool could not be told, kept for when it can be
void KEEP(const spooljob &j, uint8_t state, const char *why, int hop, int64_t nexttry, int tried)
{
    if (NUNSAID >= SPOOLCLAIMMAX) {
        fprintf(stderr, "%s:%d: more verdicts to tell than one claim's pages\n", __FILE__, __LINE__);
        abort();
    }
    unsaid &u = UNSAID[NUNSAID++];
    u.job = j;
    u.state = state;
    COPYTEXT(u.why, why != nullptr ? why : "");
    u.hop = hop;
    u.nexttry = nexttry;
    u.tried = tried;
}

// TELL - the verdicts kept, told to the spool in the order they came (each applies only to a
// page still in sending). Result: false when the connection failed again (what is left waits).
bool TELL()
{
    char err[SPOOLWHYLEN];
    int told = 0;
    for (; told < NUNSAID; told++) {
        const unsaid &u = UNSAID[told];
        if (SPOOLDONE(CONN, u.job, u.state, u.why, u.hop, u.nexttry, err, u.tried) != SPOOL_OK)
            break;
    }
    for (int i = told; i < NUNSAID; i++)
        UNSAID[i - told] = UNSAID[i];
    NUNSAID -= told;
    if (told > 0)
        JOURNAL("%sSpool: %d verdict%s told now that the spool is reached again", LINEPREFIX(*CURLINE), told,
                told == 1 ? "" : "s");
    if (NUNSAID > 0) {
        DROP(err);
        return false;
    }
    return true;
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
void REPORT(const spooljob &j, uint8_t state, const char *why, int64_t nexttry, int tried, int hop = -1)
{
    char err[SPOOLWHYLEN];
    const int h = hop < 0 ? j.hop : hop;
    if (CONN == nullptr || SPOOLDONE(CONN, j, state, why, h, nexttry, err, tried) != SPOOL_OK) {
        if (CONN != nullptr)
            DROP(err);
        KEEP(j, state, why, h, nexttry, tried);   // the page stays in sending until then
    }
    SPOOLVERDICT(j.tracking, j.seq, state, why);
}

// LASTPAGES - job j's outcome into the ring of the last pages, beside its journal line
void LASTPAGES(const spooljob &j, const char *verdict, const char *why)
{
    RECENTADD(TIMENOW(), j.service, j.client, j.id, j.name, j.tracking, j.text, verdict, why);
}

// NEXTHOP - the hop of j's route after its line, or -1 when this line is its last
int NEXTHOP(const spooljob &j)
{
    char next[SPOOLLINELEN];
    return SPOOLROUTEAT(j.route, j.hop + 1, next) ? j.hop + 1 : -1;
}

// ONWARD - pages went on to other lines: this gateway's tasks of them look at once (another
// gateway's hear of it from the spool)
void ONWARD()
{
    for (int i = 0; i < NLINES; i++)
        if (&LINES[i] != CURLINE)
            TASK_NUDGE(LINES[i].task);
}

// AGAINLATER - j back in the queue, tried or not, for the next line of its route at once or,
// when it has none, for this line once its back-off is over
void AGAINLATER(const spooljob &j, const char *why, int tried)
{
    int next = NEXTHOP(j);
    if (next >= 0) {
        REPORT(j, SP_QUEUED, why, TIMENOW(), tried, next);
        ONWARD();
    } else {
        REPORT(j, SP_QUEUED, why, TIMENOW() + TASK3BACKOFF(tried ? j.attempts + 1 : CURLINE->failures), tried);
    }
}

// PUTBACK - jobs from..n back in the queue untried, for a try at nexttry
void PUTBACK(int from, int n, const char *why, int64_t nexttry)
{
    for (int i = from; i < n; i++)
        REPORT(JOBS[i], SP_QUEUED, why, nexttry, 0);
}

// LINEDOWN - the line failed in a way a retry may cure: it is down for its back-off, every
// gateway learns it, and its queued pages with a further line go on to it at once
void LINEDOWN()
{
    TASK3DOWN();
    char why[SPOOLWHYLEN];
    if (CONN != nullptr && (SPOOLLINEDOWN(CONN, LINENAME(), CURLINE->downuntil.load(), why) != SPOOL_OK ||
                            SPOOLMOVE(CONN, LINENAME(), false, why) < 0))
        DROP(why);
    ONWARD();
}

// LINEBACK - the line's back-off is over, or it took a page: its pages come back to it
void LINEBACK()
{
    char why[SPOOLWHYLEN];
    if (CONN != nullptr && (SPOOLLINEDOWN(CONN, LINENAME(), 0, why) != SPOOL_OK || SPOOLMOVE(CONN, LINENAME(), true, why) < 0))
        DROP(why);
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
        JOURNAL("%sSpool %s: page %s expired before its turn: not sent late", LINEPREFIX(*CURLINE), j.tracking, who);
        LASTPAGES(j, "expired", "not paged in time");
        SPOOLEXPIRED++;
        return false;
    }
    if (j.again) {
        SPOOLAGAIN++;
        JOURNAL("%sSpool %s: page %s goes again: it was being sent when the gateway stopped, and the terminal "
                "may have it already",
                LINEPREFIX(*CURLINE), j.tracking, who);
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
        const bool wasdown = CURLINE->downuntil.load() != 0;
        TASK3COUNT(j.service, ixostat, treply);
        REPORT(j, SP_PAGED, "", 0, 1);
        if (wasdown)
            LINEBACK();
        JOURNAL("%sSpool %s: page %s accepted", LINEPREFIX(*CURLINE), j.tracking, who);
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
        JOURNAL("%sSpool %s: page %s refused%s%s", LINEPREFIX(*CURLINE), j.tracking, who, strcmp(treply, NODIGITS) == 0 ? ": " : " by the terminal",
                strcmp(treply, NODIGITS) == 0 ? NODIGITS : "");
        LASTPAGES(j, "refused", strcmp(treply, NODIGITS) == 0 ? NODIGITS : "refused by the terminal");
        return false;
    }
    if (!RETRYABLE(treply)) {
        TASK3COUNT(j.service, ixostat, treply);
        REPORT(j, SP_FAILED, why, 0, 1);
        JOURNAL("%sSpool %s: page %s failed: %s", LINEPREFIX(*CURLINE), j.tracking, who, why);
        LASTPAGES(j, "failed", why);
        return false;
    }
    // the line's fault: the page goes again, on the next line of its route at once or here
    // after its back-off, and nothing of it was paged for good
    TASK3UNSENT(j.service, treply, 1);
    LINEDOWN();
    const int next = NEXTHOP(j);
    if (next >= 0) {
        char line[SPOOLLINELEN];
        (void)SPOOLROUTEAT(j.route, next, line);
        JOURNAL("%sSpool %s: page %s not sent (%s): it goes on to line %s", LINEPREFIX(*CURLINE), j.tracking, who,
                why, line);
    } else {
        JOURNAL("%sSpool %s: page %s not sent (%s): tried again in %lld s", LINEPREFIX(*CURLINE), j.tracking, who,
                why, static_cast<long long>(TASK3BACKOFF(j.attempts + 1)));
    }
    LASTPAGES(j, "not sent", why);
    AGAINLATER(j, why, 1);
    return true;
}

// CLAIM - the pages held for the line now, at most SPOOLCLAIMMAX; -1 when the spool failed.
// Only after DRIVES, on the connection it found: a connection opened anew goes through it.
int CLAIM()
{
    if (CONN == nullptr)
        return -1;
    char why[SPOOLWHYLEN];
    int n = SPOOLCLAIM(CONN, LINENAME(), TIMENOW(), JOBS, SPOOLCLAIMMAX, why);
    if (n < 0) {
        DROP(why);
        return -1;
    }
    return n;
}

// IDLE - nothing to send now: the line is left alone until a page is stored (the spool's
// task nudges this one, another gateway's notification comes on the connection), the next
// page held for a later try is due, or a beat passes
void IDLE()
{
    int64_t wake = CLOCKNS() + (CONN != nullptr ? BEATNS : RECONNECTNS);
    if (CONN != nullptr) {
        char why[SPOOLWHYLEN];
        int64_t next = SPOOLNEXT(CONN, LINENAME(), why);
        if (next > 0) {
            int64_t in = (next - TIMENOW()) * NS_PER_SECOND;
            if (CLOCKNS() + in < wake)
                wake = CLOCKNS() + (in > 0 ? in : 0);
        }
    }
    const int64_t down = CURLINE->downuntil.load();
    if (down > 0) {
        int64_t in = (down - TIMENOW()) * NS_PER_SECOND;
        if (CLOCKNS() + in < wake)
            wake = CLOCKNS() + (in > 0 ? in : 0);
    }
    if (LEASED() && CLOCKNS() + RENEWNS < wake)
        wake = CLOCKNS() + RENEWNS;     // the lease is renewed, or looked for, meanwhile
    // another gateway's word (a page stored, pages moved, a lease given up) ends the wait too;
    // what came before it is taken now, so a wait never starts on a word already there
    const int fd = CONN != nullptr ? SPOOLWAITFD(CONN) : -1;
    if (fd >= 0 && SPOOLNOTIFIED(CONN))
        return;
    (void)V24_IDLE(CURLINE->siop, CURLINE->mail, wake, fd);
}

// RECOVER - the pages left in sending on this line (by this gateway before it stopped or lost
// the spool, or by the gateway that held the line before) go again, marked; when: what
// ended their sending, for the journal
void RECOVER(const char *when)
{
    char why[SPOOLWHYLEN];
    int again = SPOOLRECOVER(CONN, LINENAME(), why);
    if (again < 0)
        DROP(why);
    else if (again > 0)
        JOURNAL("%sSpool: %d page%s %s being sent when %s: %s again, and the terminal may have %s already",
                LINEPREFIX(*CURLINE), again, again == 1 ? "" : "s", again == 1 ? "was" : "were", when,
                again == 1 ? "it goes" : "they go", again == 1 ? "it" : "them");
}

// LEASELOST - another gateway holds the line's lease now, or the spool cannot be reached:
// the line is dropped, and the verdicts not yet told are the new holder's to find (it sends
// those pages again, marked)
void LEASELOST(int rc, const char *who)
{
    linerec &l = *CURLINE;
    if (l.held.load()) {
        JOURNAL("%sthe line's lease is lost (%s): another gateway may drive it", LINEPREFIX(l),
                rc == 0 ? who : "the spool cannot be reached");
        l.held.store(false);
        if (!TESTMODE && !CARRIERLINE())
            MDDOWN();
    }
    if (rc == 0 && NUNSAID > 0) {       // also when the spool was lost before the lease
        JOURNAL("%sSpool: %d verdict%s not told: the gateway that drives the line sends %s again", LINEPREFIX(l),
                NUNSAID, NUNSAID == 1 ? "" : "s", NUNSAID == 1 ? "that page" : "those pages");
        NUNSAID = 0;
    }
}

// RENEW - a leased line's lease renewed when it is due, on the connection in hand. Result:
// false once another gateway holds it (the line is dropped); a spool that fails meanwhile
// leaves the lease to run on, and the batch to finish what it holds.
bool RENEW()
{
    linerec &l = *CURLINE;
    if (!LEASED() || !l.held.load() || CONN == nullptr || (RENEWED != 0 && CLOCKNS() - RENEWED < RENEWNS))
        return true;
    char who[SPOOLHOLDERLEN], why[SPOOLWHYLEN];
    const int rc = SPOOLLEASE(CONN, LINENAME(), HOLDER(), TIMENOW(), LEASESECONDS, who, why);
    if (rc == 1) {
        RENEWED = CLOCKNS();
        return true;
    }
    if (rc == SPOOL_ERROR) {
        DROP(why);
        return true;
    }
    LEASELOST(0, who);
    return false;
}

// DRIVES - whether the line may claim pages now: the spool reached, a line that needs a lease
// holding it (taken or renewed when due; false while another gateway drives it), and, when the
// connection is new or the lease newly taken, the verdicts the spool missed told and the
// pages left in sending on the line taken back. A lease newly taken raises the line; one lost
// drops it.
bool DRIVES()
{
    linerec &l = *CURLINE;
    if (!CONNECTED()) {
        if (LEASED())
            LEASELOST(SPOOL_ERROR, "");
        return false;
    }
    if (LEASED() && (!l.held.load() || FRESH || RENEWED == 0 || CLOCKNS() - RENEWED >= RENEWNS)) {
        char who[SPOOLHOLDERLEN], why[SPOOLWHYLEN];
        const int rc = SPOOLLEASE(CONN, LINENAME(), HOLDER(), TIMENOW(), LEASESECONDS, who, why);
        if (rc == SPOOL_ERROR) {
            DROP(why);
            LEASELOST(rc, "");
            return false;
        }
        if (rc == 0) {
            LEASELOST(rc, who);
            FRESH = false;              // this gateway has nothing on the line to take back
            return false;
        }
        RENEWED = CLOCKNS();
        if (!l.held.load()) {
            JOURNAL("%sthis gateway drives the line", LINEPREFIX(l));
            l.held.store(true);
            FRESH = true;
            ENDED = "the gateway that held the line stopped";
            if (!TESTMODE && !CARRIERLINE())
                MDPREP();
        }
    }
    if (FRESH) {
        if (!TELL())
            return false;
        RECOVER(ENDED);
        if (CONN == nullptr)
            return false;
        FRESH = false;
    }
    return true;
}

// BATCH - the claimed pages, n of them, and those claimed after them within the logon
void BATCH(int n)
{
    const int stalls = V24_STALLS(CURLINE->siop);
    for (;;) {
        bool linefailed = false;
        for (int i = 0; i < n; i++) {
            if (TASK3STOPPING()) {
                PUTBACK(i, n, SHUTTINGDOWN, TIMENOW());
                n = 0;
                break;
            }
            if (!RENEW()) {             // another gateway drives the line now: the pages
                n = 0;                  // not yet sent are its to take back
                break;
            }
            SETPROCOUT(true);           // each page starts the watchdog's measure again
            if (DELIVERJOB(JOBS[i])) {
                for (int j = i + 1; j < n; j++)
                    AGAINLATER(JOBS[j], UNTRIED, 0);
                linefailed = true;
                break;
            }
        }
        TASK3LINE();
        (void)T_DELAY(AFTERTICKS);
        if (linefailed || n == 0 || !TASK3BATCHGOES(stalls) || !DRIVES())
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
    while (!TASK3STOPPING()) {
        CURLINE->beat.store(CLOCKNS());
        SETPROCOUT(false);
        TASK3LINE();
        if (!DRIVES()) {
            IDLE();
            continue;
        }
        const int64_t down = CURLINE->downuntil.load();
        if (down > 0 && down <= TIMENOW()) {
            CURLINE->downuntil.store(0);    // its back-off is over: it takes its pages again
            LINEBACK();
        }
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
            // the logon's failure is the line's: every page of the batch goes on to its next
            // line, or waits its next try here
            LINEDOWN();
            for (int i = 0; i < n; i++)
                AGAINLATER(JOBS[i], NOLOGON, 1);
            TASK3RECOVER();
            continue;
        }
        BATCH(n);
    }
    SETPROCOUT(false);
    char why[SPOOLWHYLEN];
    if (NUNSAID > 0 && (CONN != nullptr || CONNECTED()) && !TELL())
        JOURNAL("%sSpool: %d verdict%s not told: %s again, marked, when the line is next driven",
                LINEPREFIX(*CURLINE), NUNSAID, NUNSAID == 1 ? "" : "s", NUNSAID == 1 ? "its page goes" : "their pages go");
    if (LEASED() && CURLINE->held.load() && CONN != nullptr)
        (void)SPOOLRELEASE(CONN, LINENAME(), HOLDER(), why);   // another may take it at once
    SPOOLDISCONNECT(CONN);
    CONN = nullptr;
}
