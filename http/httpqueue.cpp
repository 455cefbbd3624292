// http/httpqueue.cpp - the web door and the spool: the keys that tell a duplicate (a page's
// Idempotency-Key, a notification's alerts, a WCTP message's ids), the spool's answer on
// which of them it has seen, and the state of a stored message that GET /page/ID or a WCTP
// ClientQuery asks for. The spool is reached through the hand-over (core/handover.h): a
// request that asks it waits in its session, holding nothing of the network task, and goes
// on when the answer comes.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/handover.h"
#include "core/session.h"
#include "core/text.h"
#include "http/http.h"
#include "http/httpwctp.h"
#include "platform/console.h"

namespace {

// A store of keys: their records, whether the spool has seen each, and their texts one
// after another in text
struct keystore {
    dupkey *keys;
    bool *seen;
    char *text;
    int cap;                            // keys it has room for
    size_t textcap;
};

// Each web session's own store: a key for each pager
struct smallstore {
    dupkey keys[HTTPSMALLKEYS];
    bool seen[HTTPSMALLKEYS];
    char text[HTTPSMALLKEYS * DUPKEYLEN];
};
smallstore SMALL[MAXHTTP];

// The door's large store, for a notification with many alerts: one session holds it at a
// time. Its pages are the kernel's zero pages until a storm of alerts is read into them.
struct largestore {
    dupkey keys[DUPKEYSMAX];
    bool seen[DUPKEYSMAX];
    char text[size_t(DUPKEYSMAX) * DUPKEYLEN];
};
largestore LARGEKEYS;
int LARGEKEYOWNER = -1;                 // the session that holds it, -1: none

// The state a session asked for, written by the spool's task while the ask is pending
msgstate STATES[MAXHTTP];

int INDEX(int k)
{
    return k - SESSFIRST(HTTPSERVICE);
}

keystore STORE(const httpmsg &s, int k)
{
    if (s.largekeys)
        return {LARGEKEYS.keys, LARGEKEYS.seen, LARGEKEYS.text, DUPKEYSMAX, sizeof LARGEKEYS.text};
    smallstore &m = SMALL[INDEX(k)];
    return {m.keys, m.seen, m.text, HTTPSMALLKEYS, sizeof m.text};
}

// KEYSNEEDED - whether session o still needs the large store: its keys wait for the
// client's login, the spool's seen ask or its store (a session whose client left, or that
// went on to its next request, gave them up)
bool KEYSNEEDED(int o)
{
    const httpmsg &r = *HTTP[INDEX(o)];
    if (!r.largekeys)
        return false;
    switch (SESSSTATE(const_cast<int16_t &>(r.status))) {
    case CO: return r.asking != HTTPWAITNONE || r.asked != 0 || r.authwrong || r.keepbody;
    case SN: return true;
    case RC: return SESSSPOOL[o] == SPOOLSTORING;
    default: return false;
    }
}

// ISOTIME - seconds since the epoch as RFC 3339 in UTC, "2027-01-04T17:05:03Z"
const char *ISOTIME(int64_t t, char (&out)[32])
{
    time_t tt = time_t(t);
    tm utc{};
    if (t <= 0 || gmtime_r(&tt, &utc) == nullptr)
        COPYTEXT(out, "");
    else
        strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return out;
}

constexpr const char *STATEWORDS[PAGESTATES] = {"queued", "sending", "paged", "refused",
                                                "failed", "expired", "cancelled"};

// MESSAGEWORD - a message's state by its pagers': "queued" while any is not done, "paged"
// when each was, "partial" when some were, else the state its pagers share, or "failed"
const char *MESSAGEWORD(const msgstate &m)
{
    int paged = 0, done = 0;
    bool same = true;
    for (int i = 0; i < m.npagers; i++) {
        const uint8_t st = m.pagers[i].state;
        paged += st == PAGE_PAGED;
        done += st >= PAGE_PAGED;
        same = same && st == m.pagers[0].state;
    }
    if (done < m.npagers)
        return "queued";
    if (paged == m.npagers)
        return "paged";
    if (paged > 0)
        return "partial";
    return same && m.npagers > 0 && m.pagers[0].state < PAGESTATES ? STATEWORDS[m.pagers[0].state] : "failed";
}

// STATEJSON - GET /page/ID's answer: the message's times and priority, and each pager's
// state, tries, last change and reason
void STATEJSON(httpmsg &s, const msgstate &m)
{
    static char body[MAXPAGERS * (NAMELEN + PAGERLEN + 2 * REASONLEN + 160) + 512];
    char when[32], held[32], expires[32], reason[2 * REASONLEN];
    size_t at = size_t(snprintf(body, sizeof body,
                                "{\"tracking\":\"%s\",\"status\":\"%s\",\"accepted\":\"%s\",%s%s%s\"expires\":\"%s\","
                                "\"priority\":\"%s\",\"pagers\":[",
                                m.tracking, MESSAGEWORD(m), ISOTIME(m.accepted, when),
                                m.holduntil > 0 ? "\"held_until\":\"" : "", ISOTIME(m.holduntil, held),
                                m.holduntil > 0 ? "\"," : "", ISOTIME(m.expires, expires),
                                m.priority == PRIO_HIGH  ? "high"
                                : m.priority == PRIO_LOW ? "low"
                                                         : "normal"));
    for (int i = 0; i < m.npagers && at < sizeof body; i++) {
        const pagestate &p = m.pagers[i];
        char name[NAMELEN + 16] = "", shown[2 * NAMELEN];
        if (p.name[0] != '\0')
            snprintf(name, sizeof name, ",\"name\":\"%s\"", HTTPJSONTEXT(shown, sizeof shown, p.name));
        at += size_t(snprintf(body + at, sizeof body - at,
                              "%s{\"id\":\"%s\"%s,\"state\":\"%s\",\"tries\":%d,\"updated\":\"%s\"%s%s%s}",
                              i > 0 ? "," : "", p.id, name, p.state < PAGESTATES ? STATEWORDS[p.state] : "?",
                              p.attempts, ISOTIME(p.updated, when), p.reason[0] != '\0' ? ",\"reason\":\"" : "",
                              HTTPJSONTEXT(reason, sizeof reason, p.reason), p.reason[0] != '\0' ? "\"" : ""));
    }
    if (at < sizeof body)
        snprintf(body + at, sizeof body - at, "]}\n");
    HTTPRESPOND(s, 200, "application/json", body);
}

// STATEANSWER - the answer to a request for a message's state: asked is what the spool said
// (ASKED_DONE with m, ASKED_NONE, ASKED_FAILED with why)
void STATEANSWER(httpmsg &s, int asked, const msgstate &m, const char *why)
{
    if (s.route == HTTPWCTP) {
        HTTPWCTPSTATE(s, asked, m);
        return;
    }
    char text[TRACKLEN + 64];
    switch (asked) {
    case ASKED_DONE:
        STATEJSON(s, m);
        return;
    case ASKED_NONE:
        snprintf(text, sizeof text, "no message %s in the queue", HTTPTRACKED(s.tracking) ? s.tracking : "of this id");
        HTTPERROR(s, 404, text);
        return;
    default:
        JOURNAL("HTTP [%s]: the state of %s not told: %s", s.peername, s.tracking, why);
        HTTPERROR(s, 503, "the queue cannot be read now, try again", "Retry-After: 30\r\n");
        return;
    }
}

} // namespace

bool HTTPTRACKED(const char *text)
{
    size_t n = 0;
    for (; text[n] != '\0'; n++)
        if (!((text[n] >= '0' && text[n] <= '9') || (text[n] >= 'a' && text[n] <= 'z') ||
              (text[n] >= 'A' && text[n] <= 'Z')) ||
            n + 1 >= size_t(TRACKLEN))
            return false;
    return n > 0;
}

bool HTTPKEYSBEGIN(httpmsg &s, int k, int n)
{
    HTTPKEYSFREE(s, k);
    if (n > DUPKEYSMAX || n < 0)
        return false;
    if (n > HTTPSMALLKEYS) {
        if (LARGEKEYOWNER >= 0 && LARGEKEYOWNER != k && KEYSNEEDED(LARGEKEYOWNER))
            return false;
        if (LARGEKEYOWNER >= 0)
            HTTP[INDEX(LARGEKEYOWNER)]->largekeys = false;   // its holder gave it up unsaid
        LARGEKEYOWNER = k;
        s.largekeys = true;
    }
    s.nkeys = 0;
    return true;
}

bool HTTPKEYADD(httpmsg &s, int k, int pager, const char *const *parts, const int *lens, int nparts, bool cutlast)
{
    keystore st = STORE(s, k);
    if (s.nkeys >= st.cap || nparts <= 0)
        return false;
    // the texts are taken in turn: the next one goes after the last
    size_t used = 0;
    if (s.nkeys > 0)
        used = size_t(st.keys[s.nkeys - 1].key - st.text) + strlen(st.keys[s.nkeys - 1].key) + 1;
    char *out = st.text + used;
    size_t room = st.textcap - used;
    if (room > size_t(DUPKEYLEN))
        room = DUPKEYLEN;
    size_t n = 0;
    for (int i = 0; i < nparts; i++) {
        const size_t len = size_t(lens[i]);
        if (memchr(parts[i], '\0', len) != nullptr)
            return false;
        if (n + (i > 0) + len + 1 > room) {
            if (!cutlast || i + 1 < nparts || n + (i > 0) + 1 >= room)
                return false;
        }
        if (i > 0)
            out[n++] = '|';
        const size_t take = n + len + 1 > room ? room - 1 - n : len;
        memcpy(out + n, parts[i], take);
        n += take;
    }
    out[n] = '\0';
    st.keys[s.nkeys] = dupkey{out, pager};
    st.seen[s.nkeys] = false;
    s.nkeys++;
    return true;
}

void HTTPKEYSFREE(httpmsg &s, int k)
{
    if (s.largekeys && LARGEKEYOWNER == k)
        LARGEKEYOWNER = -1;
    s.largekeys = false;
    s.nkeys = 0;
    s.hookalerts = 0;
}

void HTTPKEYSOF(httpmsg &s, int k, const dupkey **keys, int *nkeys)
{
    *keys = STORE(s, k).keys;
    *nkeys = s.nkeys;
}

bool HTTPKEYSEEN(const httpmsg &s, int k, int i)
{
    return i >= 0 && i < s.nkeys && STORE(s, k).seen[i];
}

void HTTPKEYSKEEP(httpmsg &s, int k, const bool *keep)
{
    keystore st = STORE(s, k);
    int n = 0;
    for (int i = 0; i < s.nkeys; i++)
        if (keep[i])
            st.keys[n++] = st.keys[i];      // the texts stay where they are
    s.nkeys = n;
}

bool HTTPASKSEEN(httpmsg &s, int k)
{
    if (SPOOLHANDOVER == nullptr || s.nkeys == 0)
        return false;
    keystore st = STORE(s, k);
    memset(st.seen, 0, size_t(s.nkeys) * sizeof *st.seen);
    if (!SPOOLHANDOVER->seen(k, st.keys, s.nkeys, st.seen))
        return false;
    s.asking = HTTPWAITSEEN;
    return true;
}

int16_t HTTPASKSTATE(httpmsg &s, int k)
{
    msgstate &m = STATES[INDEX(k)];
    if (SPOOLHANDOVER == nullptr) {
        if (s.route == HTTPWCTP)
            HTTPWCTPSTATE(s, ASKED_NONE, m);
        else
            HTTPERROR(s, 404, "the gateway keeps no queue (SPOOL): a page lives while its sender waits");
        return CO;
    }
    if (!HTTPTRACKED(s.tracking)) {
        STATEANSWER(s, ASKED_NONE, m, "");
        return CO;
    }
    if (!SPOOLHANDOVER->status(k, s.tracking, &m)) {
        STATEANSWER(s, ASKED_FAILED, m, "the spool is busy with the session's ask before");
        return CO;
    }
    s.asking = HTTPWAITSTATE;
    return CO;
}

int16_t HTTPASKED(httpmsg &s, int k)
{
    char tracking[TRACKLEN], why[REPLYLEN];
    int asked = SPOOLHANDOVER != nullptr ? SPOOLHANDOVER->answer(k, tracking, why) : ASKED_FAILED;
    if (asked == ASKED_PENDING) {
        if (TCP_TICK(&s.socket) != 0)
            return -1;
        HTTPASKCANCEL(s, k);
        return CL;
    }
    if (SPOOLHANDOVER != nullptr)
        SPOOLHANDOVER->forget(k);
    const uint8_t what = s.asking;
    s.asking = HTTPWAITNONE;
    if (what == HTTPWAITSTATE) {
        STATEANSWER(s, asked, STATES[INDEX(k)], why);
        return CO;
    }
    // which alerts the spool has seen: the page is of the others; without an answer it is of
    // them all, and the store still tells each pager that is a duplicate
    if (asked == ASKED_DONE)
        HTTPHOOKAGAIN(s, k);
    s.keepbody = false;
    return SN;
}

void HTTPASKCANCEL(httpmsg &s, int k)
{
    if (s.asking != HTTPWAITNONE && SPOOLHANDOVER != nullptr)
        SPOOLHANDOVER->forget(k);
    s.asking = HTTPWAITNONE;
    s.keepbody = false;
    HTTPKEYSFREE(s, k);
}
