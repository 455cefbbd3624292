// spool/spooltask.cpp - the spool's own thread: the sessions' asks, stores in batches, the
// expiry of what waited too long, the queue's figures, and the verdicts of pages whose
// sender still waits. It alone uses its connection; a connection that fails is opened
// again before the next ask, and the journal says once that the spool cannot be written and
// once that it can again.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/recent.h"
#include "core/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "core/handover.h"
#include "spool/spooltask.h"

std::atomic<int64_t> SPOOLSTATE[SP_STATES];
std::atomic<int64_t> SPOOLOLDEST{0};
std::atomic<int64_t> SPOOLEXPIRED{0};
std::atomic<int64_t> SPOOLDUPLICATES{0};
std::atomic<int64_t> SPOOLAGAIN{0};
std::atomic<bool> SPOOLWRITABLE{true};
std::atomic<void (*)()> SPOOLCOUNTED{nullptr};

namespace {

constexpr int64_t TICKNS = int64_t(10) * NS_PER_SECOND;   // expiry and figures, this often
constexpr int64_t RECONNECTNS = int64_t(2) * NS_PER_SECOND;
// the figures after a change (a store, a verdict, an operator's word), at most this often:
// the status screen and the metrics follow the queue within a second, and a busy queue
// costs one count a second, not one a page
constexpr int64_t COUNTNS = NS_PER_SECOND;

struct spooltask {
    std::mutex lock;                    // the asks' queue, the waiters, the stop
    std::condition_variable wake;
    std::thread thread;
    bool running;
    bool stopping;
    char url[SPOOLWHYLEN];
    spoolsettings settings;
    spoolconn *conn;
    void (*answered)(int k);
    void (*stored)();
    spoolask asks[SPOOLASKS];
    bool asked[SPOOLASKS];              // an ask waits to be taken (under lock)
    bool forgotten[SPOOLASKS];          // its asker left (under lock)
    // the stores of one batch, in the task's own memory
    spoolmsg msgs[SPOOLASKS];
    spoolput puts[SPOOLASKS];
    int putk[SPOOLASKS];
    // a sender that waits for the verdicts of its message (under lock)
    char waiting[SPOOLASKS][TRACKLEN];
    bool changed;                       // the queue changed since its last count (under lock)
    spoolstatus scratch;                // a door's status ask, before it becomes the door's
};
spooltask *TASK = nullptr;

// SAYWRITABLE - the spool's state changed: said once each way
void SAYWRITABLE(bool ok, const char *why)
{
    if (SPOOLWRITABLE.exchange(ok) == ok)
        return;
    if (ok)
        JOURNAL("Spool: it takes pages again");
    else
        JOURNAL("Spool: cannot be written (%s): pages are refused for a later try until it can", why);
}

// SAYFULL - the spool reached SPOOL_MAX (why says how many pages wait), or took a page again
// after it had: said once each way
void SAYFULL(bool full, const char *why)
{
    static bool said = false;           // the spool task's alone
    if (said == full)
        return;
    said = full;
    if (full)
        JOURNAL("Spool: %s: new pages are refused for a later try until some are done",
                strncmp(why, "spool: ", 7) == 0 ? why + 7 : why);
    else
        JOURNAL("Spool: room again, it takes pages");
}

// CONNECTED - the task's connection, opened again when it was lost; false while it cannot be
bool CONNECTED(char (&why)[SPOOLWHYLEN])
{
    if (TASK->conn != nullptr)
        return true;
    TASK->conn = SPOOLCONNECT(TASK->url, why);
    return TASK->conn != nullptr;
}

// LOST - an operation failed for the database: the connection is opened afresh next time
void LOST(const char *why)
{
    SAYWRITABLE(false, why);
    SPOOLDISCONNECT(TASK->conn);
    TASK->conn = nullptr;
}

// CHANGED - the queue changed: its figures are counted again soon (under lock)
void CHANGED()
{
    if (!TASK->changed) {
        TASK->changed = true;
        TASK->wake.notify_one();
    }
}

// OUTCOMEOF - a page's state as the reply's outcome: NOANSWER while it goes again later
uint8_t OUTCOMEOF(uint8_t state)
{
    switch (state) {
    case SP_PAGED: return ALLGOOD;
    case SP_REFUSED: return REFUSED;
    case SP_QUEUED:
    case SP_SENDING: return NOANSWER;
    default: return FAILED;
    }
}

// SPOOLROUTE - the lines a pager of profile p goes to, as the spool keeps them (their names,
// comma-separated; no route: the first line), and the one it starts on: the first that is
// not down, or its last when all of them are
void SPOOLROUTE(const pageprofile &p, char (&route)[SPOOLROUTELEN], int *hop)
{
    route[0] = '\0';
    *hop = 0;
    if (p.nroute == 0) {
        COPYTEXT(route, CONFIG.lines[0].name);
        return;
    }
    const int64_t now = TIMENOW();
    bool found = false;
    for (int h = 0; h < p.nroute && h < PROFROUTE; h++) {
        const int line = p.route[h] < CONFIG.nlines ? p.route[h] : 0;
        if (h > 0)
            APPENDTEXT(route, ",", 1);
        APPENDTEXT(route, CONFIG.lines[line].name, CFG_LINENAME);
        const int64_t down = LINES[line].downuntil.load();
        if (!found && (down == 0 || down <= now)) {
            *hop = h;
            found = true;
        }
    }
    if (!found)
        *hop = p.nroute - 1;
}

// LINESTATES - the lines this gateway does not drive (another gateway holds their lease):
// whether each is down, as the spool has it, for the routes of the pages stored here
void LINESTATES()
{
    char why[SPOOLWHYLEN];
    for (int i = 0; i < NLINES; i++) {
        const linecfg &c = *LINES[i].cfg;
        if (!(c.serialtcp || c.serialwctp) || LINES[i].held.load())
            continue;
        int64_t down = SPOOLDOWNUNTIL(TASK->conn, c.name, why);
        if (down == SPOOL_ERROR) {
            LOST(why);
            return;
        }
        LINES[i].downuntil.store(down > TIMENOW() ? down : 0);
    }
}

// ORIGINAL - session k's message was a duplicate of tracking: when every page of the
// original has its verdict, k's reply is the original's
void ORIGINAL(int k, const char *tracking)
{
    static spoolstatus s;
    char why[SPOOLWHYLEN];
    if (SPOOLSTATUS(TASK->conn, tracking, s, why) != SPOOL_OK)
        return;
    const transmsg &t = TRANSACT[k];
    REPLYBEGIN(k, ~uint64_t(0));
    for (int i = 0; i < t.npagers && i < MAXPAGERS; i++) {
        // the original's page for the same pager; one it did not have counts as paged
        uint8_t outcome = ALLGOOD;
        const char *said = "";
        for (int j = 0; j < s.npagers; j++)
            if (strcmp(s.pagers[j].id, t.pagers[i].id) == 0) {
                outcome = OUTCOMEOF(s.pagers[j].state);
                said = s.pagers[j].reason;
            }
        if (outcome == NOANSWER)
            return;                     // not all in: the duplicate is answered as queued
        IXOREPLY[k].pagestat[i] = NOANSWER;
        (void)REPLYPAGE(k, i, outcome, said);
    }
}
static_assert(int(PAGE_QUEUED) == int(SP_QUEUED) && int(PAGE_SENDING) == int(SP_SENDING) &&
                  int(PAGE_PAGED) == int(SP_PAGED) && int(PAGE_REFUSED) == int(SP_REFUSED) &&
                  int(PAGE_FAILED) == int(SP_FAILED) && int(PAGE_EXPIRED) == int(SP_EXPIRED) &&
                  int(PAGE_CANCELLED) == int(SP_CANCELLED) && int(PAGESTATES) == int(SP_STATES),
              "the doors name the spool's states");

// DOORSTATE - a message's state as the doors tell it: its times and each pager's state
void DOORSTATE(const spoolstatus &s, msgstate &out)
{
    out = msgstate{};
    COPYTEXT(out.tracking, s.tracking);
    out.accepted = s.accepted;
    out.holduntil = s.holduntil;
    out.expires = s.expires;
    out.priority = s.priority;
    out.npagers = s.npagers < MAXPAGERS ? s.npagers : MAXPAGERS;
    for (int i = 0; i < out.npagers; i++) {
        const spoolpagestate &p = s.pagers[i];
        pagestate &d = out.pagers[i];
        COPYTEXT(d.id, p.id);
        COPYTEXT(d.name, p.name);
        d.state = p.state;
        d.attempts = p.attempts;
        COPYTEXT(d.reason, p.reason);
        d.updated = p.updated;
    }
}

void FROMTRANSACT(int k, spoolmsg &m)
{
    const transmsg &t = TRANSACT[k];
    m = spoolmsg{};
    m.accepted = TIMENOW();
    m.holduntil = t.holduntil;
    m.expires = (t.holduntil > m.accepted ? t.holduntil : m.accepted) + TASK->settings.expireseconds;
    m.priority = t.priority;
    m.service = uint8_t(SESSSERVICE(k));
    m.eachrcpt = t.eachrcpt;
    COPYTEXT(m.client, t.client);
    COPYTEXT(m.sender, t.sender);
    COPYTEXT(m.text, t.message);
    m.npagers = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    for (int i = 0; i < m.npagers; i++) {
        spoolpager &p = m.pagers[i];
        COPYTEXT(p.id, t.pagers[i].id);
        COPYTEXT(p.name, t.pagers[i].name);
        p.rcpt = t.pagers[i].rcpts;
        p.profile = t.pagers[i].profile;
        SPOOLROUTE(p.profile, p.route, &p.hop);
    }
}

// ANSWER - session k's ask answered: its asker is told, unless it left
void ANSWER(int k)
{
    bool forgotten;
    {
        std::lock_guard<std::mutex> g(TASK->lock);
        forgotten = TASK->forgotten[k];
        if (forgotten) {
            TASK->forgotten[k] = false;
            TASK->asks[k].state.store(ASK_IDLE, std::memory_order_release);
        }
    }
    if (forgotten)
        return;
    TASK->asks[k].state.store(ASK_ANSWERED, std::memory_order_release);
    if (TASK->answered != nullptr)
        TASK->answered(k);
}

// STORES - every store asked, in one batch
void STORES(const int *ks, int n)
{
    char why[SPOOLWHYLEN];
    if (!CONNECTED(why)) {
        LOST(why);
        for (int i = 0; i < n; i++) {
            spoolask &a = TASK->asks[ks[i]];
            a.result = SPOOL_ERROR;
            COPYTEXT(a.why, why);
            ANSWER(ks[i]);
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        int k = ks[i];
        FROMTRANSACT(k, TASK->msgs[i]);
        spoolput &p = TASK->puts[i];
        p = spoolput{};
        p.m = &TASK->msgs[i];
        p.keys = TASK->asks[k].keys;
        p.nkeys = TASK->asks[k].nkeys;
    }
    int rc = SPOOLPUTBATCH(TASK->conn, TASK->puts, n, TASK->settings.dedupeseconds, TASK->settings.max, why);
    if (rc == SPOOL_ERROR)
        LOST(why);
    else
        SAYWRITABLE(true, "");
    bool any = false;
    for (int i = 0; i < n; i++) {
        int k = ks[i];
        spoolask &a = TASK->asks[k];
        const spoolput &p = TASK->puts[i];
        if (p.result == SPOOL_FULL)
            SAYFULL(true, p.why);
        else if (p.result == SPOOL_OK && !p.duplicate)
            SAYFULL(false, "");
        a.result = p.result;
        a.duplicate = p.duplicate;
        COPYTEXT(a.tracking, p.tracking);
        COPYTEXT(a.why, p.why);
        if (p.result == SPOOL_OK && p.duplicate) {
            SPOOLDUPLICATES++;
            ORIGINAL(k, p.tracking);
        }
        if (p.result == SPOOL_OK && !p.duplicate) {
            any = true;
            std::lock_guard<std::mutex> g(TASK->lock);
            if (!TASK->forgotten[k]) {
                REPLYBEGIN(k, p.kept);                   // duplicates of its pagers count as paged
                COPYTEXT(TASK->waiting[k], p.tracking);   // its verdicts may come at once
            }
        }
        ANSWER(k);
    }
    if (any) {
        std::lock_guard<std::mutex> g(TASK->lock);
        CHANGED();
    }
    if (any && TASK->stored != nullptr)
        TASK->stored();
}

// LISTED - one message of a listing into the asker's record (arg), cut to what it holds
void LISTED(const spoolstatus &m, void *arg)
{
    spoollisting &l = *static_cast<spoollisting *>(arg);
    if (l.count >= SPOOLLISTMAX)
        return;
    spoollisted &e = l.messages[l.count++];
    e = spoollisted{};
    COPYTEXT(e.tracking, m.tracking);
    e.accepted = m.accepted;
    e.service = m.service;
    COPYTEXT(e.client, m.client);
    COPYTEXT(e.text, m.text);
    e.npagers = m.npagers;
    for (int i = 0; i < m.npagers && i < SPOOLLISTPAGERS; i++) {
        spoollistpager &p = e.pagers[i];
        COPYTEXT(p.id, m.pagers[i].id);
        COPYTEXT(p.name, m.pagers[i].name);
        p.state = m.pagers[i].state;
        p.attempts = m.pagers[i].attempts;
        COPYTEXT(p.reason, m.pagers[i].reason);
    }
}

// ONEASK - an ask that is not a store
void ONEASK(int k)
{
    spoolask &a = TASK->asks[k];
    char why[SPOOLWHYLEN] = "";
    if (!CONNECTED(why)) {
        LOST(why);
        a.result = SPOOL_ERROR;
        COPYTEXT(a.why, why);
        ANSWER(k);
        return;
    }
    switch (a.kind) {
    case ASK_STATUS:
        a.result = SPOOLSTATUS(TASK->conn, a.tracking, a.status != nullptr ? *a.status : TASK->scratch, why);
        if (a.status == nullptr && a.door != nullptr && a.result == SPOOL_OK)
            DOORSTATE(TASK->scratch, *a.door);
        break;
    case ASK_SEEN:
        a.result = SPOOLSEEN(TASK->conn, a.keys, a.nkeys, TASK->settings.dedupeseconds, a.seen, a.tracking, why);
        break;
    case ASK_CANCEL:
        a.result = SPOOLCANCEL(TASK->conn, a.tracking, why);
        break;
    case ASK_RETRY:
        a.result = SPOOLRETRY(TASK->conn, a.tracking, TIMENOW() + TASK->settings.expireseconds, why);
        if (a.result > 0 && TASK->stored != nullptr)
            TASK->stored();
        break;
    case ASK_LIST: {
        // the figures with the listing, so the two agree on the operator's page
        spoolcounts n;
        a.listing->count = 0;
        a.result = SPOOLCOUNT(TASK->conn, n, why);
        if (a.result != SPOOL_ERROR) {
            for (int st = 0; st < SP_STATES; st++)
                SPOOLSTATE[st].store(n.bystate[st]);
            SPOOLOLDEST.store(n.oldest);
            a.result = SPOOLLIST(TASK->conn, false, SPOOLLISTMAX, LISTED, a.listing, why);
        }
        break;
    }
    default:
        a.result = SPOOL_NONE;
        break;
    }
    COPYTEXT(a.why, why);
    if (a.result == SPOOL_ERROR)
        LOST(why);
    if ((a.kind == ASK_CANCEL || a.kind == ASK_RETRY) && a.result > 0) {
        std::lock_guard<std::mutex> g(TASK->lock);
        CHANGED();
    }
    ANSWER(k);
}

// SAIDEXPIRED - the journal's line for a page that expired
void SAIDEXPIRED(const spooljob &j, void *)
{
    char name[NAMELEN + 4] = "";
    if (j.name[0] != '\0')
        snprintf(name, sizeof name, " (%s)", j.name);
    JOURNAL("Spool: %s: page %s%s expired, not paged within %lld s of its acceptance after %d tr%s", j.tracking, j.id,
            name, static_cast<long long>(j.expires - j.accepted), j.attempts, j.attempts == 1 ? "y" : "ies");
    // the expiry reads neither the door nor the text of a page
    RECENTADD(TIMENOW(), SERVICES, j.client, j.id, j.name, j.tracking, j.text, "expired", "not paged in time");
    SPOOLEXPIRED++;
}

// COUNT - the queue's figures renewed; false when the spool failed (its connection is lost)
bool COUNT()
{
    char why[SPOOLWHYLEN];
    if (!CONNECTED(why)) {
        LOST(why);
        return false;
    }
    spoolcounts n;
    if (SPOOLCOUNT(TASK->conn, n, why) == SPOOL_ERROR) {
        LOST(why);
        return false;
    }
    bool moved = SPOOLOLDEST.exchange(n.oldest) != n.oldest;
    for (int s = 0; s < SP_STATES; s++)
        moved = SPOOLSTATE[s].exchange(n.bystate[s]) != n.bystate[s] || moved;
    if (void (*told)() = SPOOLCOUNTED.load(); moved && told != nullptr)
        told();
    return true;
}

// TICK - what the task does every TICKNS (every RECONNECTNS while the spool is lost):
// expiry, and the figures
void TICK()
{
    char why[SPOOLWHYLEN];
    if (!CONNECTED(why)) {
        LOST(why);
        return;
    }
    if (SPOOLEXPIRE(TASK->conn, TIMENOW(), SAIDEXPIRED, nullptr, why) == SPOOL_ERROR) {
        LOST(why);
        return;
    }
    SAYWRITABLE(true, "");              // the expiry wrote: a spool that was lost is back
    if (COUNT())
        LINESTATES();
}

// SPOOLTASK - the thread: asks as they come, the tick between them, and a count of the
// queue at most every COUNTNS while it changes
void SPOOLTASK()
{
    int64_t nexttick = CLOCKNS();
    int64_t nextcount = CLOCKNS();
    int stores[SPOOLASKS], others[SPOOLASKS];
    for (;;) {
        int nstores = 0, nothers = 0;
        bool count = false;
        {
            std::unique_lock<std::mutex> g(TASK->lock);
            for (;;) {
                if (TASK->stopping)
                    return;
                for (int k = 0; k < SPOOLASKS; k++) {
                    if (!TASK->asked[k])
                        continue;
                    TASK->asked[k] = false;
                    if (TASK->asks[k].kind == ASK_PUT)
                        stores[nstores++] = k;
                    else
                        others[nothers++] = k;
                }
                const int64_t now = CLOCKNS();
                count = TASK->changed && now >= nextcount;
                if (nstores > 0 || nothers > 0 || count || now >= nexttick)
                    break;
                int64_t until = nexttick;
                if (TASK->changed && nextcount < until)
                    until = nextcount;
                TASK->wake.wait_for(g, std::chrono::nanoseconds(until - now));
            }
            if (count)
                TASK->changed = false;
        }
        if (nstores > 0)
            STORES(stores, nstores);
        for (int i = 0; i < nothers; i++)
            ONEASK(others[i]);
        if (CLOCKNS() >= nexttick) {
            TICK();
            nexttick = CLOCKNS() + (TASK->conn != nullptr ? TICKNS : RECONNECTNS);
            nextcount = CLOCKNS() + COUNTNS;
        } else if (count) {
            COUNT();
            nextcount = CLOCKNS() + COUNTNS;
        }
    }
}

// ASK - session k's ask of kind into the queue; false when one is still pending
bool ASK(int k, uint8_t kind, const char *tracking, const spoolkey *keys, int nkeys, bool *seen, spoolstatus *out,
         msgstate *door = nullptr, spoollisting *listing = nullptr)
{
    if (TASK == nullptr || k < 0 || k >= SPOOLASKS)
        return false;
    spoolask &a = TASK->asks[k];
    std::lock_guard<std::mutex> g(TASK->lock);
    if (a.state.load(std::memory_order_acquire) == ASK_PENDING)
        return false;
    a.kind = kind;
    a.keys = keys;
    a.nkeys = nkeys < SPOOLKEYSMAX ? nkeys : SPOOLKEYSMAX;
    a.seen = seen;
    a.status = out;
    a.door = door;
    a.listing = listing;
    a.result = SPOOL_NONE;
    a.duplicate = false;
    a.why[0] = '\0';
    COPYTEXT(a.tracking, tracking != nullptr ? tracking : "");
    TASK->forgotten[k] = false;
    TASK->asked[k] = true;
    a.state.store(ASK_PENDING, std::memory_order_release);
    TASK->wake.notify_one();
    return true;
}

// The hand-over of the sessions' transactions (core/handover.h)
bool HANDSTORE(int k, const dupkey *keys, int nkeys)
{
    return SPOOLASKPUT(k, keys, nkeys);
}

int HANDSTORED(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN])
{
    const spoolask *a = SPOOLANSWERED(k);
    if (a == nullptr)
        return STORE_PENDING;
    COPYTEXT(tracking, a->tracking);
    COPYTEXT(why, a->why);
    if (a->result != SPOOL_OK)
        return STORE_REFUSED;
    return a->duplicate ? STORE_DUPLICATE : STORE_DONE;
}

void HANDUNWAIT(int k)
{
    SPOOLUNWAIT(k);
    SPOOLFORGET(k);
}

bool HANDSEEN(int k, const dupkey *keys, int nkeys, bool *seen)
{
    return nkeys <= SPOOLKEYSMAX && SPOOLASKSEEN(k, keys, nkeys, seen);
}

bool HANDSTATUS(int k, const char *tracking, msgstate *out)
{
    return ASK(k, ASK_STATUS, tracking, nullptr, 0, nullptr, nullptr, out);
}

int HANDANSWER(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN])
{
    const spoolask *a = SPOOLANSWERED(k);
    if (a == nullptr)
        return ASKED_PENDING;
    COPYTEXT(tracking, a->tracking);
    COPYTEXT(why, a->why);
    if (a->result == SPOOL_NONE)
        return ASKED_NONE;
    return a->result < 0 ? ASKED_FAILED : ASKED_DONE;
}

constexpr spoolhandover HANDOVER = {HANDSTORE, HANDSTORED, HANDUNWAIT, HANDSEEN, HANDSTATUS, HANDANSWER, SPOOLFORGET};

} // namespace

bool SPOOLSTART(const char *url, const spoolsettings &s, void (*answered)(int k), void (*stored)(),
                char (&why)[SPOOLWHYLEN])
{
    TASK = new spooltask{};
    COPYTEXT(TASK->url, url);
    TASK->settings = s;
    TASK->answered = answered;
    TASK->stored = stored;
    TASK->conn = SPOOLCONNECT(url, why);
    if (TASK->conn == nullptr) {
        delete TASK;
        TASK = nullptr;
        return false;
    }
    TICK();
    TASK->running = true;
    TASK->thread = std::thread(SPOOLTASK);
    SPOOLHANDOVER = &HANDOVER;
    return true;
}

void SPOOLSTOP()
{
    if (TASK == nullptr)
        return;
    SPOOLHANDOVER = nullptr;
    {
        std::lock_guard<std::mutex> g(TASK->lock);
        TASK->stopping = true;
        TASK->wake.notify_one();
    }
    if (TASK->running)
        TASK->thread.join();
    for (int k = 0; k < SPOOLASKS; k++)
        if (TASK->asks[k].state.load() == ASK_PENDING) {
            TASK->asks[k].result = SPOOL_ERROR;
            COPYTEXT(TASK->asks[k].why, "spool: the gateway stops");
            TASK->asks[k].state.store(ASK_ANSWERED, std::memory_order_release);
        }
    SPOOLDISCONNECT(TASK->conn);
    delete TASK;
    TASK = nullptr;
}

bool SPOOLON()
{
    return TASK != nullptr;
}

bool SPOOLASKPUT(int k, const spoolkey *keys, int nkeys)
{
    return ASK(k, ASK_PUT, nullptr, keys, nkeys, nullptr, nullptr);
}

bool SPOOLASKSTATUS(int k, const char *tracking, spoolstatus *out)
{
    return ASK(k, ASK_STATUS, tracking, nullptr, 0, nullptr, out);
}

bool SPOOLASKSEEN(int k, const spoolkey *keys, int nkeys, bool *seen)
{
    return ASK(k, ASK_SEEN, nullptr, keys, nkeys, seen, nullptr);
}

bool SPOOLASKCANCEL(int k, const char *tracking)
{
    return ASK(k, ASK_CANCEL, tracking, nullptr, 0, nullptr, nullptr);
}

bool SPOOLASKRETRY(int k, const char *tracking)
{
    return ASK(k, ASK_RETRY, tracking, nullptr, 0, nullptr, nullptr);
}

bool SPOOLASKLIST(int k, spoollisting *out)
{
    return ASK(k, ASK_LIST, nullptr, nullptr, 0, nullptr, nullptr, nullptr, out);
}

const spoolask *SPOOLANSWERED(int k)
{
    if (TASK == nullptr || k < 0 || k >= SPOOLASKS)
        return nullptr;
    const spoolask &a = TASK->asks[k];
    return a.state.load(std::memory_order_acquire) == ASK_ANSWERED ? &a : nullptr;
}

void SPOOLFORGET(int k)
{
    if (TASK == nullptr || k < 0 || k >= SPOOLASKS)
        return;
    std::lock_guard<std::mutex> g(TASK->lock);
    spoolask &a = TASK->asks[k];
    if (a.state.load(std::memory_order_acquire) == ASK_PENDING) {
        if (TASK->asked[k]) {             // not yet taken: never done
            TASK->asked[k] = false;
            a.state.store(ASK_IDLE, std::memory_order_release);
        } else {
            TASK->forgotten[k] = true;    // being done: its answer is dropped
        }
    } else {
        a.state.store(ASK_IDLE, std::memory_order_release);
    }
}

void SPOOLWAITFOR(int k, const char *tracking)
{
    if (TASK == nullptr || k < 0 || k >= SPOOLASKS)
        return;
    std::lock_guard<std::mutex> g(TASK->lock);
    COPYTEXT(TASK->waiting[k], tracking);
}

void SPOOLUNWAIT(int k)
{
    if (TASK == nullptr || k < 0 || k >= SPOOLASKS)
        return;
    std::lock_guard<std::mutex> g(TASK->lock);
    TASK->waiting[k][0] = '\0';
}

void SPOOLVERDICT(const char *tracking, int seq, uint8_t state, const char *why)
{
    if (TASK == nullptr || tracking[0] == '\0')
        return;
    std::lock_guard<std::mutex> g(TASK->lock);
    CHANGED();
    for (int k = 0; k < SPOOLASKS; k++) {
        if (strcmp(TASK->waiting[k], tracking) != 0)
            continue;
        // the reply of a waiting sender is written under the lock, so its wait cannot end
        // between this verdict and the reply's status
        if (!REPLYPAGE(k, seq, OUTCOMEOF(state), why))
            continue;
        TASK->waiting[k][0] = '\0';       // every verdict has come: the reply is whole
    }
}
