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

// a connection is to one backend: the other's record is nullptr
struct spoolconn {
    sqlspool *sql;
    pgspool *pg;
};

namespace {

// POSTGRESURL - whether url names a PostgreSQL database (libpq's two URL schemes)
bool POSTGRESURL(const char *url)
{
    return strncmp(url, "postgresql://", 13) == 0 || strncmp(url, "postgres://", 11) == 0;
}

} // namespace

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
    if (POSTGRESURL(url))
        c->pg = PGCONNECT(url, why);
    else
        c->sql = SQLCONNECT(url, why);
    if (c->sql == nullptr && c->pg == nullptr) {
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
    PGDISCONNECT(c->pg);
    free(c);
}

int SPOOLPUTBATCH(spoolconn *c, spoolput *puts, int n, int64_t window, int64_t max, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr) {
        // the server groups the commits of several gateways itself: one transaction each
        for (int i = 0; i < n; i++) {
            spoolput &p = puts[i];
            p.duplicate = false;
            p.result = PGPUT(c->pg, *p.m, p.keys, p.nkeys, window, max, p.tracking, &p.duplicate, p.why, &p.kept);
            if (p.result == SPOOL_ERROR) {
                COPYTEXT(why, p.why);
                for (int j = i + 1; j < n; j++) {
                    puts[j].result = SPOOL_ERROR;
                    COPYTEXT(puts[j].why, p.why);
                }
                return i == 0 ? SPOOL_ERROR : SPOOL_OK;
            }
        }
        return SPOOL_OK;
    }
    return SQLPUTBATCH(c->sql, puts, n, window, max, why);
}

int SPOOLPUT(spoolconn *c, const spoolmsg &m, const spoolkey *keys, int nkeys, int64_t window, int64_t max,
             char (&tracking)[TRACKLEN], bool *duplicate, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGPUT(c->pg, m, keys, nkeys, window, max, tracking, duplicate, why);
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
    if (c->pg != nullptr)
        return PGSEEN(c->pg, keys, nkeys, window, seen, tracking, why);
    return SQLSEEN(c->sql, keys, nkeys, window, seen, tracking, why);
}

int SPOOLCLAIM(spoolconn *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGCLAIM(c->pg, line, now, jobs, max, why);
    return SQLCLAIM(c->sql, line, now, jobs, max, why);
}

int SPOOLDONE(spoolconn *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
              char (&why)[SPOOLWHYLEN], int tried)
{
    if (c->pg != nullptr)
        return PGDONE(c->pg, j, state, reason, hop, nexttry, why, tried);
    return SQLDONE(c->sql, j, state, reason, hop, nexttry, why, tried);
}

int SPOOLSTATUS(spoolconn *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGSTATUS(c->pg, tracking, out, why);
    return SQLSTATUS(c->sql, tracking, out, why);
}

int SPOOLCANCEL(spoolconn *c, const char *tracking, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGCANCEL(c->pg, tracking, why);
    return SQLCANCEL(c->sql, tracking, why);
}

int SPOOLRETRY(spoolconn *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGRETRY(c->pg, tracking, expires, why);
    return SQLRETRY(c->sql, tracking, expires, why);
}

int SPOOLEXPIRE(spoolconn *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
                char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGEXPIRE(c->pg, now, said, arg, why);
    return SQLEXPIRE(c->sql, now, said, arg, why);
}

int SPOOLRECOVER(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGRECOVER(c->pg, line, why);
    return SQLRECOVER(c->sql, line, why);
}

int SPOOLMOVE(spoolconn *c, const char *line, bool back, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGMOVE(c->pg, line, back, why);
    return SQLMOVE(c->sql, line, back, why);
}

int64_t SPOOLNEXT(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGNEXT(c->pg, line, why);
    return SQLNEXT(c->sql, line, why);
}

int SPOOLCOUNT(spoolconn *c, spoolcounts &out, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGCOUNT(c->pg, out, why);
    return SQLCOUNT(c->sql, out, why);
}

int SPOOLLIST(spoolconn *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
              char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGLIST(c->pg, all, limit, each, arg, why);
    return SQLLIST(c->sql, all, limit, each, arg, why);
}

int SPOOLLEASE(spoolconn *c, const char *line, const char *holder, int64_t now, int seconds,
               char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGLEASE(c->pg, line, holder, now, seconds, who, why);
    return SQLLEASE(c->sql, line, holder, now, seconds, who, why);
}

int SPOOLRELEASE(spoolconn *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGRELEASE(c->pg, line, holder, why);
    return SQLRELEASE(c->sql, line, holder, why);
}

int SPOOLLINEDOWN(spoolconn *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGLINEDOWN(c->pg, line, downuntil, why);
    return SQLLINEDOWN(c->sql, line, downuntil, why);
}

int64_t SPOOLDOWNUNTIL(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    if (c->pg != nullptr)
        return PGDOWNUNTIL(c->pg, line, why);
    return SQLDOWNUNTIL(c->sql, line, why);
}

int SPOOLWAITFD(spoolconn *c)
{
    return c->pg != nullptr ? PGWAITFD(c->pg) : -1;
}

bool SPOOLNOTIFIED(spoolconn *c)
{
    return c->pg != nullptr && PGNOTIFIED(c->pg);
}
