// tap/task3.cpp - the delivery task: it takes the transactions the front ends post, oldest
// first, logs on to the terminal, pages each recipient, writes the verdict into the
// session's reply and counts it, and delivers a further waiting transaction within the same
// logon while the line signals DSR. A transaction that finds the line down raises it first:
// a line lost comes back, a modem dials, and a modem's call ends with its batch. In
// tonewire-sim the line is never raised and there is no logon; the logoff sequence still
// ends each batch, on the port SERIAL_PORT names (none when it names none). A WCTP carrier
// (tap/carrier.cpp) has no line, logon or logoff: each page is a request of its own, and
// the link is up while the carrier answers.
//
// Stopping: the transaction in progress is finished and answered; no further one is taken,
// also within a batch, and one taken just as the stop came is answered as not sent; the
// batch ends with a whole logoff sequence, so the terminal is left logged off and no block
// stands half-sent on the line. What waits in the mailbox the main line answers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/pages.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/kernel.h"
#include "platform/serial.h"
#include "tap/carrier.h"
#include "tap/ixo.h"
#include "tap/modem.h"
#include "tap/delivery.h"
#include "tap/tap.h"


constexpr int64_t STARTTICKS = 1;       // the look at SYSSTATUS while the network starts

// SETPROCOUT - the start of the transaction in progress, or idle: on the calendar for the
// status displays, on the tick clock for the watchdog
void SETPROCOUT(bool busy)
{
    REQUEST_RESOURCE(WATCHDOG);
    CURLINE->procout.store(busy ? TIMENOW() : 0);
    CURLINE->procstart.store(busy ? CLOCKNS() : 0);
    RELEASE_RESOURCE(WATCHDOG);
}

// TASK3LINEUP - the line is up: open (a TCP line connected), and with a modem in a call
bool TASK3LINEUP()
{
    if (CARRIERLINE())
        return CARRIERUP();
    return V24_ISOPEN(CURLINE->siop) && (!MODEMLINE() || MODEMINCALL());
}

// TASK3LINE - CURLINE->up as the line stands; tonewire-sim has no line (its terminal is
// simulated, and the status says so)
void TASK3LINE()
{
    CURLINE->up.store(!TESTMODE && TASK3LINEUP());
}

// TASK3TAKE - the oldest posted transaction; while none is waiting, whatever the terminal
// sends is discarded as it comes, so nothing it sends between transactions reaches the next
// logon. Result: nullptr when the task is to end.
transmsg *TASK3TAKE()
{
    for (;;) {
        CURLINE->beat.store(CLOCKNS());
        TASK3LINE();
        if (TASK_ENDING() || GATEWAYSTATE() == STOPPING)
            return nullptr;
        if (void *rec = V24_IDLE(CURLINE->siop, CURLINE->mail, CLOCKNS() + BEATNS))
            return static_cast<transmsg *>(rec);
    }
}

// TASK3LOGON - the terminal logged on for a transaction; a line found down is raised first,
// and a modem dials. Result: 1 logged on, 0 not (IXOFAULT says why).
int16_t TASK3LOGON()
{
    if (CARRIERLINE())
        return 1;                       // a carrier takes each page as it comes
    TASK3LINE();
    if (!TASK3LINEUP()) {
        MDPREP();
        if (MODEMLINE() && MODEMDIAL() == 0) {
            TASK3LINE();
            return 0;
        }
    }
    TASK3LINE();
    return IDIXO();
}

// TASK3REPLY - the reply record of transaction t; a session number past the tables is a
// fault of the gateway itself
replymsg &TASK3REPLY(const transmsg &t)
{
    if (t.session >= MAXSESSIONS) {
        fprintf(stderr, "%s:%d: transaction of session %u\n", __FILE__, __LINE__, t.session);
        abort();
    }
    return IXOREPLY[t.session];
}

// TASK3UNSENT - count pages of a session of service sv (SESSSERVICE) that did not reach the
// terminal for a fault of the link, which reason names; a failure that is the terminal's
// verdict ("Rejected by Paging Terminal") counts nowhere here
void TASK3UNSENT(int sv, const char *reason, int pages)
{
    int kind = strcmp(reason, NOLOGON) == 0   ? UNSENT_NOLOGON
               : strcmp(reason, RETRY) == 0   ? UNSENT_NOANSWER
               : strcmp(reason, LINEPROBLEM) == 0 ? UNSENT_LINE
                                              : -1;
    if (kind >= 0 && pages > 0)
        (sv == SMTPSERVICE ? UNSENTSMTP : sv == SNPPSERVICE ? UNSENTSNPP : UNSENTHTTP)[kind] += pages;
}

// TASK3COUNT - raise the counter of result ixostat for the sessions of service sv; a
// failure's reason is treply
void TASK3COUNT(int sv, int16_t ixostat, const char *treply)
{
    std::atomic<int64_t> &good = sv == SMTPSERVICE ? GOODSMTP : sv == SNPPSERVICE ? GOODSNPP : GOODHTTP;
    std::atomic<int64_t> &bad = sv == SMTPSERVICE ? BADSMTP : sv == SNPPSERVICE ? BADSNPP : BADHTTP;
    std::atomic<int64_t> &refused = sv == SMTPSERVICE ? SMTPADMR : sv == SNPPSERVICE ? SNPPADMR : HTTPADMR;
    if (ixostat == IXO_ACCEPTED) {
        good++;
        CURLINE->sent++;
        CURLINE->lastaccepted.store(TIMENOW());
        TASK3UP();
    } else if (ixostat == IXO_REFUSED) {
        refused++;
    } else {
        bad++;
        CURLINE->failed++;
        TASK3UNSENT(sv, treply, 1);
    }
}

// TASK3LIMIT - the terminal's own limit in its answer to a page: "214 ... N characters"
// (truncated, accepted) or "517 ... N characters" (too long, refused), as the paging
// protocol's later versions carry it; the journal names the pager and the length its profile
// should have. answer: the terminal's text.
void TASK3LIMIT(const pagerref &p, const char *answer)
{
    const char *code = strstr(answer, "214");
    bool cut = code != nullptr;
    if (!cut)
        code = strstr(answer, "517");
    if (code == nullptr || (code != answer && code[-1] != ' '))
        return;
    long max = 0;
    for (const char *c = code + 3; *c != '\0'; c++)
        if (*c >= '0' && *c <= '9') {
            max = strtol(c, nullptr, 10);
            break;
        }
    char who[NAMELEN + PAGERLEN + 4], shown[LINEBUF];
    if (p.name[0] != '\0')
        snprintf(who, sizeof who, "%s (%s)", p.name, p.id);
    else
        snprintf(who, sizeof who, "%s", p.id);
    CLEANTEXT(shown, answer);
    if (max > 0)
        JOURNAL("The terminal %s the page to %s as longer than its %ld characters (\"%s\"): set length = %ld in "
                "the pager's profile", cut ? "cut" : "refused", who, max, shown, max);
    else
        JOURNAL("The terminal %s the page to %s as too long (\"%s\")", cut ? "cut" : "refused", who, shown);
}

// TASK3SEND - page pager p with text: each part of its pages in order, a TAP transaction
// (or a WCTP request) each, until one does not go; a pager that cannot take the text (a
// numeric one given no digits) is refused without a try. Result: the pager's outcome
// (IXO_ACCEPTED, IXO_REFUSED, IXO_FAILED) with its reason in treply; *parts: its pages,
// *failed: the part that did not go (1 on), 0 none.
int16_t TASK3SEND(const pagerref &p, const char *text, int *parts, int *failed, char (&treply)[LINEBUF])
{
    static thread_local pageparts pages;   // each line's delivery task's own
    char show1[LINEBUF], show2[LINEBUF];
    treply[0] = '\0';
    *parts = 0;
    *failed = 0;
    if (PAGEMAKE(pages, &p.profile, text, PAGELINEMAX(p.id)) == 0) {
        COPYTEXT(treply, pages.why);
        return IXO_REFUSED;
    }
    *parts = pages.count;
    int16_t ixostat = IXO_ACCEPTED;
    for (int part = 0; part < pages.count && ixostat == IXO_ACCEPTED; part++) {
        if (DEBUG)
            TSK_PRINTF("[%s] >%s<\n", CLEANTEXT(show1, p.id), CLEANTEXT(show2, pages.part[part]));
        treply[0] = '\0';
        IXOACKTEXT[0] = '\0';
        ixostat = LINKSEND(p.id, pages.part[part], treply);
        if (ixostat != IXO_ACCEPTED)
            *failed = part + 1;
        if (ixostat == IXO_ACCEPTED && IXOACKTEXT[0] != '\0')
            TASK3LIMIT(p, IXOACKTEXT);
        else if (ixostat == IXO_REFUSED && treply[0] != '\0')
            TASK3LIMIT(p, treply);
    }
    return ixostat;
}

// TASK3PAGER - page pager i of t, its pages and the part that failed into r
int16_t TASK3PAGER(transmsg &t, replymsg &r, int i, char (&treply)[LINEBUF])
{
    int parts = 0, failed = 0;
    int16_t ixostat = TASK3SEND(t.pagers[i], t.message, &parts, &failed, treply);
    r.pageparts[i] = uint8_t(parts);
    r.pagepart[i] = uint8_t(failed);
    return ixostat;
}

// TASK3FAILOVER - pager p failed on this line in a way another line may cure: it goes on to
// the next line of its route. Result: whether there is one.
bool TASK3FAILOVER(pagerref &p)
{
    if (p.hop + 1 >= p.profile.nroute)
        return false;
    p.hop++;
    p.line = p.profile.route[p.hop];
    return true;
}

// TASK3ONWARD - t's pagers waiting on other lines: t goes to the first of them. Result:
// whether one waits (t is not this line's to answer)
bool TASK3ONWARD(transmsg &t)
{
    int npagers = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    for (int i = 0; i < npagers; i++)
        if (!t.pagers[i].done && t.pagers[i].line != CURLINE->index && t.pagers[i].line < NLINES) {
            SEND_MAIL(LINES[t.pagers[i].line].mail, &t);
            return true;
        }
    return false;
}

// TASK3ANSWER - every pager of t has its verdict: the reply's status after its text
void TASK3ANSWER(transmsg &t)
{
    replymsg &r = TASK3REPLY(t);
    char show1[LINEBUF];
    uint8_t status = t.verdict;
    CARRIERNOTE(r.msg, status != FAILED && r.msg[0] != '\0');
    if (status != FAILED) {
        if (r.msg[0] == '\0') {
            status = ALLGOOD;
            if (DEBUG)
                TSK_PRINTF("All GOOD!\n");
        } else {
            status = REFUSED;
            if (DEBUG)
                TSK_PRINTF("PINs Failed: %s\n", CLEANTEXT(show1, r.msg));
        }
    }
    SETREPLY(r, status);
}

// TASK3FIRST - t as a line first has it: no pager has its verdict yet
void TASK3FIRST(transmsg &t)
{
    if (t.visits++ > 0)
        return;
    replymsg &r = TASK3REPLY(t);
    r.msg[0] = '\0';
    memset(r.pagestat, NOANSWER, sizeof r.pagestat);
    memset(r.pagepart, 0, sizeof r.pagepart);
    t.verdict = NOANSWER;
}

// TASK3PASSON - this line is down (a failure a retry may cure came after t was posted to
// it): t's pagers on it whose route has a further line go on to it without a try here, as
// they would have been routed now. Result: whether a pager of t is left for this line.
bool TASK3PASSON(transmsg &t)
{
    TASK3FIRST(t);
    const int64_t down = CURLINE->downuntil.load();
    const bool isdown = down != 0 && down > TIMENOW();
    const int npagers = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    bool left = false;
    char show[LINEBUF];
    for (int i = 0; i < npagers; i++) {
        pagerref &p = t.pagers[i];
        if (p.done || p.line != CURLINE->index)
            continue;
        if (isdown && TASK3FAILOVER(p)) {
            JOURNAL("%spage %s goes on to line %s: the line is down", LINEPREFIX(*CURLINE),
                    CLEANTEXT(show, PAGERSHOWN(t, i)), LINES[p.line].cfg->name);
            continue;
        }
        left = true;
    }
    return left;
}

// TASK3DELIVER - page every pager of t this line has, in order, until one fails, then hand
// the verdict over: the reply text and each pager's outcome and reason, then its status.
// Where each recipient has its own verdict (LMTP), the terminal's reject of one page (a
// failure no retry cures) stops no other; a failure of the line stops them all, but a pager
// whose route has a further line goes on to it, and t with it once this line is done. The
// front end takes t back as soon as it sees the status, so t is not touched after it.
void TASK3DELIVER(transmsg &t)
{
    TASK3FIRST(t);
    replymsg &r = TASK3REPLY(t);
    const int sv = SESSSERVICE(t.session);
    int npagers = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    bool stop = false;
    int untried = 0;
    char treply[LINEBUF], show1[LINEBUF], why[LINEBUF] = "";
    int16_t cur = 0;
    do {                                // the first pager goes before the count is read
        pagerref &p = t.pagers[cur];
        if (p.done || p.line != CURLINE->index)
            continue;
        if (stop) {                     // after the failure before it
            if (!RETRYABLE(why) || !TASK3FAILOVER(p)) {
                p.done = true;
                untried++;
            }
            continue;
        }
        int16_t ixostat = TASK3PAGER(t, r, cur, treply);
        const char *shown = PAGERSHOWN(t, cur);
        if (ixostat == IXO_FAILED && RETRYABLE(treply) && TASK3FAILOVER(p)) {
            // another line of its route takes it: not yet its verdict
            TASK3UNSENT(sv, treply, 1);
            JOURNAL("%spage %s goes on to line %s: %s", LINEPREFIX(*CURLINE), CLEANTEXT(show1, shown),
                    LINES[p.line].cfg->name, treply);
            COPYTEXT(why, treply);
            stop = true;
            continue;
        }
        p.done = true;
        TASK3COUNT(sv, ixostat, treply);
        r.pagestat[cur] = uint8_t(ixostat);
        if (ixostat == IXO_ACCEPTED) {
            if (DEBUG)
                TSK_PRINTF("Sent OK to %s\n", CLEANTEXT(show1, shown));
        } else if (ixostat == IXO_REFUSED) {
            // only the pager goes into the reply, not the terminal's reason; once a page
            // has failed the reply text is that failure's
            COPYTEXT(r.pagewhy[cur], treply);
            if (t.verdict != FAILED) {
                APPENDTEXT(r.msg, shown, NAMELEN);
                APPENDTEXT(r.msg, " ", 1);
            }
            if (DEBUG)
                TSK_PRINTF("Bad PIN: %s\n", CLEANTEXT(show1, shown));
        } else {
            COPYTEXT(r.msg, treply);
            COPYTEXT(r.pagewhy[cur], treply);
            COPYTEXT(why, treply);
            t.verdict = FAILED;
            stop = t.eachrcpt == 0 || RETRYABLE(treply);
            if (DEBUG)
                TSK_PRINTF("Send FAIL: %s\n", CLEANTEXT(show1, treply));
        }
    } while (++cur < npagers);
    if (untried > 0)                    // the pagers after the failure were not tried
        TASK3UNSENT(sv, why, untried);
    if (RETRYABLE(why) && why[0] != '\0')
        TASK3DOWN();
    if (!TASK3ONWARD(t))
        TASK3ANSWER(t);
}

// TASK3PASS - t as this line takes it: delivered, or (nothing of it left here) sent on to
// the line that has its pagers, or answered when none has
void TASK3PASS(transmsg &t)
{
    if (TASK3PASSON(t))
        TASK3DELIVER(t);
    else if (!TASK3ONWARD(t))
        TASK3ANSWER(t);
}

// TASK3NOLOGON - the terminal did not take the logon: the client hears so at once (but
// for pagers whose route has a further line, which go on to it), the operator reads why, and
// the line is dropped for a while before the next transaction tries a fresh logon. A modem
// hangs up; the next transaction dials again.
void TASK3NOLOGON(transmsg &t)
{
    TASK3LOGONFAILED();
    TASK3FIRST(t);
    replymsg &r = TASK3REPLY(t);
    int npagers = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS, untried = 0;
    char show[LINEBUF];
    for (int i = 0; i < npagers; i++) {
        pagerref &p = t.pagers[i];
        if (p.done || p.line != CURLINE->index)
            continue;
        if (TASK3FAILOVER(p)) {
            JOURNAL("%spage %s goes on to line %s: %s", LINEPREFIX(*CURLINE), CLEANTEXT(show, PAGERSHOWN(t, i)),
                    LINES[p.line].cfg->name, NOLOGON);
            continue;
        }
        p.done = true;                  // not one page was tried
        untried++;
    }
    TASK3UNSENT(SESSSERVICE(t.session), NOLOGON, untried);
    if (untried > 0) {
        COPYTEXT(r.msg, NOLOGON);
        t.verdict = FAILED;
    }
    TASK3DOWN();
    if (!TASK3ONWARD(t))
        TASK3ANSWER(t);
    TASK3RECOVER();
}

void TASK3LOGONFAILED()
{
    if (!MODEMLINE() || MODEMINCALL())
        (void)IXOBYE();
    CURLINE->failedlogons++;
    JOURNAL("%sLogon failed: %s", LINEPREFIX(*CURLINE), IXOFAULT);
}

void TASK3RECOVER()
{
    if (MODEMLINE()) {
        MODEMHANGUP();
        (void)T_DELAY(RECOVERTICKS);
    } else {
        MDDOWN();
        (void)T_DELAY(RECOVERTICKS);
        MDPREP();
    }
    TASK3LINE();
}

int64_t TASK3BACKOFF(int failures)
{
    int64_t d = FIRSTRETRY;
    for (int i = 1; i < failures && d < LASTRETRY; i++)
        d *= 2;
    return d < LASTRETRY ? d : LASTRETRY;
}

void TASK3DOWN()
{
    linerec &l = *CURLINE;
    l.failures++;
    const int64_t until = TIMENOW() + TASK3BACKOFF(l.failures);
    if (l.downuntil.exchange(until) == 0 && LINESNAMED())
        JOURNAL("%sdown: pages routed past it go to their next line until %lld s from now", LINEPREFIX(l),
                static_cast<long long>(until - TIMENOW()));
}

void TASK3UP()
{
    linerec &l = *CURLINE;
    l.failures = 0;
    if (l.downuntil.exchange(0) != 0 && LINESNAMED())
        JOURNAL("%sup again", LINEPREFIX(l));
}

// TASK3NOTSENT - a transaction taken as the gateway stops: its client hears that what this
// line had of it was not sent and that it may try again; pages a line before this one sent
// keep their verdicts, so the retry does not page them twice
void TASK3NOTSENT(transmsg &t)
{
    replymsg &r = TASK3REPLY(t);
    COPYTEXT(r.msg, SHUTTINGDOWN);
    if (t.visits == 0) {
        memset(r.pagestat, NOANSWER, sizeof r.pagestat);
        memset(r.pagepart, 0, sizeof r.pagepart);
    }
    SETREPLY(r, FAILED);
}

// TASK3STOPPING - the gateway is stopping, or the task is to end
bool TASK3STOPPING()
{
    return GATEWAYSTATE() != RUNNING || TASK_ENDING();
}

// TASK3SIMLINE - tonewire-sim's line for its logoff, which goes only to a port the settings
// name (SERIAL_PORT): one found closed (lost, or a TCP line not yet connected) is opened
// again, and its RTS left off as the simulator leaves the line
void TASK3SIMLINE()
{
    if (CURLINE->cfg->serialgiven && !V24_ISOPEN(CURLINE->siop)) {
        V24_CHANGE_RTS(CURLINE->siop, 1);
        V24_CHANGE_RTS(CURLINE->siop, 0);
    }
}

// TASK3BATCH - deliver tp and then every further waiting transaction within this logon
// (while DSR is on, and a modem's call lasts; in tonewire-sim whenever one waits), then log
// off; a modem's call ends with the batch. Each transaction starts the watchdog's measure
// again: a long batch of healthy pages is no hang.
void TASK3BATCH(transmsg *tp)
{
    const int stalls = V24_STALLS(CURLINE->siop);
    for (;;) {
        TASK3PASS(*tp);
        TASK3LINE();
        (void)T_DELAY(AFTERTICKS);
        if (!TASK3BATCHGOES(stalls))
            break;
        if (CHECK_MAILBOX(CURLINE->mail) == 0)
            break;
        tp = static_cast<transmsg *>(WAIT_MAIL(CURLINE->mail, AFTERTICKS));
        if (tp == nullptr)
            break;
        if (TASK3STOPPING()) {
            TASK3NOTSENT(*tp);          // taken as the stop came: not sent
            break;
        }
        SETPROCOUT(true);
    }
    TASK3LOGOFF();
}


void TASK3LOGOFF()
{
    if (TESTMODE)
        TASK3SIMLINE();
    if (!CARRIERLINE() && (!MODEMLINE() || MODEMINCALL()))
        (void)IXOBYE();
    (void)T_DELAY(AFTERTICKS);
    if (MODEMLINE())
        MODEMHANGUP();
    TASK3LINE();
}

bool TASK3BATCHGOES(int stalls)
{
    if (TASK3STOPPING() || V24_STALLS(CURLINE->siop) != stalls)
        return false;                   // the terminal held the line: what waits logs on anew
    if (!TESTMODE && !CARRIERLINE() && (V24_MODEM_STATUS(CURLINE->siop) & MS_DSR) == 0)
        return false;
    return !MODEMLINE() || MODEMINCALL();   // a call lost: what waits goes in the next
}

void TASK3()
{
    // The port is not touched before the gateway runs
    while (GATEWAYSTATE() == STARTING && !TASK_ENDING())
        (void)T_DELAY(STARTTICKS);
    // a line another gateway may drive is raised only once its lease is held
    const bool leased = CONFIG.spool[0] != '\0' && (CURLINE->cfg->serialtcp || CURLINE->cfg->serialwctp);
    if (!TESTMODE && !CARRIERLINE()) {
        MDDOWN();
        if (!MODEMLINE() && !leased)
            MDPREP();                   // a modem's line is raised when it dials
    }
    if (CONFIG.spool[0] != '\0') {
        TASK3SPOOL();                   // the pages come from the spool
        return;
    }
    while (!TASK3STOPPING()) {
        CURLINE->beat.store(CLOCKNS());
        SETPROCOUT(false);
        transmsg *tp = TASK3TAKE();
        if (tp == nullptr)
            return;
        SETPROCOUT(true);
        if (TASK3STOPPING()) {
            TASK3NOTSENT(*tp);          // nothing goes to the terminal after the stop
            return;
        }
        if (!TASK3PASSON(*tp)) {        // the line went down after tp was posted to it
            if (!TASK3ONWARD(*tp))
                TASK3ANSWER(*tp);
            continue;
        }
        if (!TESTMODE && TASK3LOGON() == 0) {
            TASK3NOLOGON(*tp);
            continue;
        }
        TASK3BATCH(tp);
    }
}
