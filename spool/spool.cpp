// spool/spool.cpp - the spool's one door: a connection is to a SQLite file or, for a URL
// postgresql://..., to a PostgreSQL database, and every call goes to its backend; the
// helpers every backend shares (the states' words, routes, tracking ids)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

#include "core/text.h"
#include "spool/spool.h"
#include "spool/spoolsql.h"

struct spoolconn {
    sqlspool *sql;
};

const char *SPOOLSTATENAME(uint8_t state)
{
    static constexpr const char *NAMES[SP_STATES] = {"queued", "sending", "paged", "refused",
                                                     "failed", "expired", "cancelled"};
    return state < SP_STATES ? NAMES[state] : "unknown";
}

bool SPOOLROUTEAT(const char *route, int hop, char (&out)[SPOOLLINELEN])
{
    out[0] = '\0';
    if (hop < 0)
        return false;
    const char *at = route;
    for (int h = 0; h < hop; h++) {
        at = strchr(at, ',');
        if (at == nullptr)
            return false;
        at++;
    }
    size_t n = strcspn(at, ",");
    if (n == 0 || n >= SPOOLLINELEN)
        return false;
    memcpy(out, at, n);
    out[n] = '\0';
    return true;
}

void SPOOLSHOWN(const char *url, char (&out)[SPOOLWHYLEN])
{
    // scheme://user:password@host/db?password=...: each password as ***
    size_t at = 0;
    auto put = [&](const char *p, size_t n) {
        if (n > sizeof out - 1 - at)
            n = sizeof out - 1 - at;
        memcpy(out + at, p, n);
        at += n;
    };
    const char *p = url;
    const char *scheme = strstr(url, "://");
    if (scheme != nullptr) {
        const char *user = scheme + 3;
        size_t hostpart = strcspn(user, "/?");
        const char *amp = static_cast<const char *>(memchr(user, '@', hostpart));
        const char *colon = amp != nullptr ? static_cast<const char *>(memchr(user, ':', size_t(amp - user))) : nullptr;
        if (colon != nullptr) {
            put(url, size_t(colon - url));
            put(":***", 4);
            p = amp;
        }
    }
    while (*p != '\0') {
        const char *key = strstr(p, "password=");
        if (key == nullptr || (key != url && key[-1] != '?' && key[-1] != '&')) {
            if (key == nullptr) {
                put(p, strlen(p));
                break;
            }
            put(p, size_t(key - p) + 1);
            p = key + 1;
            continue;
        }
        put(p, size_t(key - p) + strlen("password="));
        put("***", 3);
        p = key + strlen("password=");
        p += strcspn(p, "&");
    }
    out[at] = '\0';
}

void SPOOLTRACKING(char (&out)[TRACKLEN])
{
    unsigned char raw[10];
    size_t have = 0;
    while (have < sizeof raw) {
        ssize_t n = getrandom(raw + have, sizeof raw - have, 0);
        if (n > 0)
            have += size_t(n);
        else if (errno != EINTR)
            abort();                    // no randomness: nothing here can go on safely
    }
    out[0] = 'T';
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(out + 1 + 2 * i, 3, "%02x", raw[i]);
}

spoolconn *SPOOLCONNECT(const char *url, char (&why)[SPOOLWHYLEN])
{
    spoolconn *c = static_cast<spoolconn *>(calloc(1, sizeof(spoolconn)));
    if (c == nullptr) {
        snprintf(why, sizeof why, "spool %s: no memory", url);
        return nullptr;
    }
    c->sql = SQLCONNECT(url, why);
    if (c->sql == nullptr) {
        free(c);
        return nullptr;
    }
    return c;
}

void SPOOLDISCONNECT(spoolconn *c)
{
    if (c == nullptr)
        return;
    SQLDISCONNECT(c->sql);
    free(c);
}

int SPOOLPUTBATCH(spoolconn *c, spoolput *puts, int n, int64_t window, int64_t max, char (&why)[SPOOLWHYLEN])
{
    return SQLPUTBATCH(c->sql, puts, n, window, max, why);
}

int SPOOLPUT(spoolconn *c, const spoolmsg &m, const spoolkey *keys, int nkeys, int64_t window, int64_t max,
             char (&tracking)[TRACKLEN], bool *duplicate, char (&why)[SPOOLWHYLEN])
{
    static thread_local spoolput one;
    one = spoolput{};
    one.m = &m;
    one.keys = keys;
    one.nkeys = nkeys;
    int rc = SPOOLPUTBATCH(c, &one, 1, window, max, why);
    *duplicate = one.duplicate;
    COPYTEXT(tracking, one.tracking);
    if (rc != SPOOL_OK)
        return rc;
    if (one.result != SPOOL_OK)
        COPYTEXT(why, one.why);
    return one.result;
}

int SPOOLSEEN(spoolconn *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen, char (&tracking)[TRACKLEN],
              char (&why)[SPOOLWHYLEN])
{
    return SQLSEEN(c->sql, keys, nkeys, window, seen, tracking, why);
}

int SPOOLCLAIM(spoolconn *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN])
{
    return SQLCLAIM(c->sql, line, now, jobs, max, why);
}

int SPOOLDONE(spoolconn *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
              char (&why)[SPOOLWHYLEN])
{
    return SQLDONE(c->sql, j, state, reason, hop, nexttry, why);
}

int SPOOLSTATUS(spoolconn *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN])
{
    return SQLSTATUS(c->sql, tracking, out, why);
}

int SPOOLCANCEL(spoolconn *c, const char *tracking, char (&why)[SPOOLWHYLEN])
{
    return SQLCANCEL(c->sql, tracking, why);
}

int SPOOLRETRY(spoolconn *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN])
{
    return SQLRETRY(c->sql, tracking, expires, why);
}

int SPOOLEXPIRE(spoolconn *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
                char (&why)[SPOOLWHYLEN])
{
    return SQLEXPIRE(c->sql, now, said, arg, why);
}

int SPOOLRECOVER(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    return SQLRECOVER(c->sql, line, why);
}

int SPOOLMOVE(spoolconn *c, const char *line, bool back, char (&why)[SPOOLWHYLEN])
{
    return SQLMOVE(c->sql, line, back, why);
}

int64_t SPOOLNEXT(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    return SQLNEXT(c->sql, line, why);
}

int SPOOLCOUNT(spoolconn *c, spoolcounts &out, char (&why)[SPOOLWHYLEN])
{
    return SQLCOUNT(c->sql, out, why);
}

int SPOOLLIST(spoolconn *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
              char (&why)[SPOOLWHYLEN])
{
    return SQLLIST(c->sql, all, limit, each, arg, why);
}

int SPOOLLEASE(spoolconn *c, const char *line, const char *holder, int64_t now, int seconds,
               char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN])
{
    return SQLLEASE(c->sql, line, holder, now, seconds, who, why);
}

int SPOOLRELEASE(spoolconn *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN])
{
    return SQLRELEASE(c->sql, line, holder, why);
}

int SPOOLLINEDOWN(spoolconn *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN])
{
    return SQLLINEDOWN(c->sql, line, downuntil, why);
}

int64_t SPOOLDOWNUNTIL(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    return SQLDOWNUNTIL(c->sql, line, why);
}

int SPOOLWAITFD(spoolconn *)
{
    return -1;
}

bool SPOOLNOTIFIED(spoolconn *)
{
    return false;
}
