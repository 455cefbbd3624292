// core/shared_state.cpp - the shared tables and the hand-over steps
#include "core/shared_state.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/handover.h"
#include "core/text.h"
#include "platform/clock.h"

int16_t SMTPSESSIONS = MAXSMTP;
int16_t SNPPSESSIONS = MAXSNPP;
int16_t HTTPSESSIONS = 0;
httpmsg *HTTP[MAXHTTP];
smtpmsg *SMTP[MAXSMTP];
snppmsg *SNPP[MAXSNPP];
transmsg TRANSACT[MAXSESSIONS];
replymsg IXOREPLY[MAXSESSIONS];
ticker IDLETIMER[MAXSESSIONS];
std::atomic<int64_t> GOODSMTP{0}, BADSMTP{0}, SMTPADMR{0};
std::atomic<int64_t> GOODSNPP{0}, BADSNPP{0}, SNPPADMR{0};
std::atomic<int64_t> GOODHTTP{0}, BADHTTP{0}, HTTPADMR{0};
std::atomic<int64_t> WRONGCODES{0};
std::atomic<int64_t> UNSENTSMTP[UNSENTKINDS];
std::atomic<int64_t> UNSENTSNPP[UNSENTKINDS];
std::atomic<int64_t> UNSENTHTTP[UNSENTKINDS];
std::atomic<int64_t> NETBEAT{0};
std::atomic<int16_t> SYSSTATUS{STARTING};
int64_t UPSINCE = 0;
resource WATCHDOG;
std::atomic<int16_t> DEBUG{0};
char BBUF[BBUFLEN];
tcb TCB1, TCB2;

bool RETRYABLE(const char *reason)
{
    for (const char *text : {LINEPROBLEM, RETRY, NOLOGON, SHUTTINGDOWN, SPOOLBUSY})
        if (strcmp(reason, text) == 0)
            return true;
    return false;
}

const char *PAGEREASON(const replymsg &r, int i)
{
    if (r.pagestat[i] == FAILED)
        return r.pagewhy[i];
    for (int j = 0; j < MAXPAGERS; j++)
        if (r.pagestat[j] == FAILED)
            return UNTRIED;             // a pager before it failed, and it was not tried
    return RETRYABLE(r.msg) ? r.msg : UNTRIED;
}

uint8_t RCPTOUTCOME(const transmsg &tp, const replymsg &r, int j, int *pager)
{
    int refused = -1;
    const int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    for (int i = 0; i < n; i++) {
        if ((tp.pagers[i].rcpts & (1u << j)) == 0)
            continue;
        if (r.pagestat[i] == FAILED || r.pagestat[i] == NOANSWER) {
            *pager = i;
            return FAILED;
        }
        if (r.pagestat[i] == REFUSED && refused < 0)
            refused = i;
    }
    *pager = refused;
    return refused >= 0 ? REFUSED : ALLGOOD;
}

namespace {

// NOTPAGEDADD - text appended to out at *at, as far as it fits
void NOTPAGEDADD(char (&out)[NOTPAGEDLEN], size_t &at, const char *text)
{
    int n = snprintf(out + at, sizeof out - at, "%s", text);
    at += n > 0 ? std::min(size_t(n), sizeof out - 1 - at) : 0;
}

// NOTPAGEDIDS - "; " + head + the pagers of tp with outcome stat (nothing when there are none)
void NOTPAGEDIDS(char (&out)[NOTPAGEDLEN], size_t &at, const transmsg &tp, const replymsg &r, uint8_t stat,
                 const char *head)
{
    const char *sep = head;
    int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    for (int i = 0; i < n; i++) {
        if (r.pagestat[i] != stat)
            continue;
        NOTPAGEDADD(out, at, sep);
        NOTPAGEDADD(out, at, PAGERSHOWN(tp, i));
        sep = " ";
    }
}

} // namespace

void PAGEWHY(char (&out)[PAGEWHYLEN], const replymsg &r, int i)
{
    if (r.pagepart[i] > 0 && r.pageparts[i] > 1)
        snprintf(out, sizeof out, "part %d of %d: %s", r.pagepart[i], r.pageparts[i], r.pagewhy[i]);
    else
        snprintf(out, sizeof out, "%s", r.pagewhy[i]);
}

void NOTPAGED(char (&out)[NOTPAGEDLEN], const transmsg &tp, const replymsg &r)
{
    size_t at = 0;
    out[0] = '\0';
    const char *sep = "";
    int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    for (int i = 0; i < n; i++) {
        if (r.pagestat[i] == ALLGOOD)
            continue;
        NOTPAGEDADD(out, at, sep);
        NOTPAGEDADD(out, at, PAGERSHOWN(tp, i));
        sep = " ";
    }
    for (int i = 0; i < n; i++) {
        if (r.pagestat[i] != FAILED)
            continue;
        char why[PAGEWHYLEN], one[NAMELEN + PAGEWHYLEN + 32];
        PAGEWHY(why, r, i);
        snprintf(one, sizeof one, "; %s: %s%s", PAGERSHOWN(tp, i), why,
                 RETRYABLE(r.pagewhy[i]) ? ", may be sent again" : "");
        NOTPAGEDADD(out, at, one);
    }
    NOTPAGEDIDS(out, at, tp, r, NOANSWER, "; not tried, may be sent again: ");
    NOTPAGEDIDS(out, at, tp, r, REFUSED, "; refused: ");
}

void SETREPLY(replymsg &r, uint8_t status)
{
    std::atomic_ref<uint8_t>(r.status).store(status, std::memory_order_release);
    TASK_NUDGE(TCB1);
    TASK_NUDGE(TCB2);                // the console renews the figures it reports
}

// ROUTEPAGERS - each pager of t on the first line of its route that is not down (its last
// line when all of them are: without a spool it is tried anyway), none of them done; the
// line of the first pager is where t goes first. Result: that line.
int ROUTEPAGERS(transmsg &t)
{
    const int64_t now = TIMENOW();
    const int n = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    for (int i = 0; i < n; i++) {
        pagerref &p = t.pagers[i];
        p.done = false;
        p.hop = 0;
        p.line = 0;                         // no route: the first line
        for (int h = 0; h < p.profile.nroute; h++) {
            p.hop = uint8_t(h);
            p.line = p.profile.route[h];
            const int64_t down = p.line < NLINES ? LINES[p.line].downuntil.load() : 0;
            if (down == 0 || down <= now)
                break;
        }
        if (p.line >= NLINES)
            p.line = 0;
    }
    return n > 0 ? t.pagers[0].line : 0;
}

void POSTTRANSACTION(int k)
{
    transmsg &t = TRANSACT[k];
    CLEARREPLY(IXOREPLY[k]);
    t.visits = 0;
    const int line = ROUTEPAGERS(t);
    SETUSED(t, 1);
    SEND_MAIL(LINES[line].mail, &t);
}

void RUNGATEWAY()
{
    int16_t from = STARTING;
    SYSSTATUS.compare_exchange_strong(from, RUNNING);
}

namespace {
constexpr int CAUSELEN = 128;
char STOPWHY[CAUSELEN] = "stop requested";
int STOPCODE = EXIT_STOPPED;
std::mutex STOPLOCK;           // the cause is written once, before SYSSTATUS says stopping
} // namespace

void STOPGATEWAY(const char *cause, int exitcode)
{
    // Honoured once: a later request (a signal during shutdown) finds tasks being ended.
    {
        std::lock_guard<std::mutex> g(STOPLOCK);
        if (SYSSTATUS.load(std::memory_order_acquire) == STOPPING)
            return;
        snprintf(STOPWHY, sizeof STOPWHY, "%s", cause);
        STOPCODE = exitcode;
        SYSSTATUS.store(STOPPING, std::memory_order_release);
    }
    TASK_NUDGE(TCB1);                // the network task and the console look at once,
    TASK_NUDGE(TCB2);
    for (int i = 0; i < NLINES; i++)
        TASK_NUDGE(LINES[i].task);   // and an idle delivery task; one at work goes on
    WAKE_TASK(nullptr);
}

const char *STOPCAUSE()
{
    std::lock_guard<std::mutex> g(STOPLOCK);
    return STOPWHY;
}

int STOPEXIT()
{
    std::lock_guard<std::mutex> g(STOPLOCK);
    return STOPCODE;
}
