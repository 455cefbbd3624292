// spool/spoolpg.cpp - the spool in a PostgreSQL database (Debian's libpq), one queue that
// several gateways share: pages are claimed with row locks that skip what another holds, a
// line's lease is one atomic statement, and a store, a move of pages or a line's change is
// told to the other gateways on a notification channel. Every call is bounded in time: the
// server ends a statement after statement_timeout, and the gateway waits for an answer no
// longer than that and a grace, whatever the network does. Nothing the database is told or
// says back is printed with a password in it.
#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/pqapi.h"
#include "spool/spool.h"
#include "spool/spoolsql.h"

namespace {

// The bounds of a call, where neither the URL nor libpq's environment sets them
constexpr const char *CONNECTSECONDS = "5";     // connect_timeout, for each host the URL names
constexpr const char *KEEPIDLE = "5";           // keepalives: a silent peer is probed after 5 s,
constexpr const char *KEEPINTERVAL = "2";       // every 2 s,
constexpr const char *KEEPCOUNT = "3";          // and given up after 3 probes unanswered
constexpr const char *USERTIMEOUTMS = "10000";  // tcp_user_timeout: data unacknowledged for 10 s
constexpr int STATEMENTMS = 10000;              // statement_timeout: the server ends a statement
constexpr int IDLEINTRANSACTIONMS = 30000;      // a transaction left open by a gateway that froze
constexpr int MAXSTATEMENTMS = 60000;           // the longest wait for a statement ever taken
constexpr int GRACEMS = 2000;                   // an answer's way back after statement_timeout

constexpr const char *CHANNEL = "tonewire_spool";  // what the gateways LISTEN on
constexpr int LOCKCLASS = 0x746f6e65;           // "tone": the advisory lock around the tables'
constexpr int LOCKSCHEMA = 1;                   // check-and-create, in the two-key space
constexpr int FOLDROWS = 1000;                  // change rows of the figures before they are summed
constexpr int EXPIREBATCH = 500;                // pages expired (and held in memory) at a time
constexpr int KEYHEXLEN = 64 * 1024;            // keys, in hex, sent in one statement at most
constexpr int PARAMS = 20;                      // parameters of a statement at most
constexpr int SHOWNLEN = 256;                   // the URL as why names it, its password masked
constexpr int OPTIONSLEN = 2048;                // the server options sent at connect

// The tables, as in the SQLite spool. Text that comes from outside the gateway (a message,
// its client and sender, a door's key, the terminal's reason) is bytea: a client's bytes
// need not be text in the database's encoding. The figures of the queue are rows of changes
// (a state and how many pages came or went), written by the triggers once per statement
// and summed into a row per state now and then: every writer appends, none waits for
// another's counter row, and a claim and a verdict never lock two counters in turn.
const char *SCHEMA = R"(
CREATE TABLE spool_meta (name text PRIMARY KEY, value text NOT NULL);
CREATE TABLE messages (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    tracking text NOT NULL UNIQUE,
    accepted bigint NOT NULL, holduntil bigint NOT NULL, expires bigint NOT NULL,
    priority integer NOT NULL, service integer NOT NULL, eachrcpt integer NOT NULL,
    client bytea NOT NULL, sender bytea NOT NULL, text bytea NOT NULL);
CREATE TABLE pages (
    id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    message bigint NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    seq integer NOT NULL, rcpt integer NOT NULL, pagerid text NOT NULL, name text NOT NULL,
    length integer NOT NULL, kind integer NOT NULL, letters integer NOT NULL,
    charset integer NOT NULL, longmode integer NOT NULL, parts integer NOT NULL,
    route text NOT NULL, hop integer NOT NULL, line text NOT NULL,
    state integer NOT NULL, attempts integer NOT NULL DEFAULT 0, again integer NOT NULL DEFAULT 0,
    priority integer NOT NULL, accepted bigint NOT NULL, expires bigint NOT NULL,
    nexttry bigint NOT NULL, reason bytea NOT NULL DEFAULT '', updated bigint NOT NULL);
CREATE INDEX pages_claim ON pages (line, priority, accepted, id) WHERE state = 0;
CREATE INDEX pages_next ON pages (line, nexttry) WHERE state = 0;
CREATE INDEX pages_sending ON pages (line) WHERE state = 1;
CREATE INDEX pages_later ON pages (hop) WHERE state = 0 AND hop > 0;
CREATE INDEX pages_message ON pages (message, seq);
CREATE INDEX pages_age ON pages (state, accepted);
CREATE INDEX pages_expiry ON pages (expires) WHERE state = 0;
CREATE TABLE dedupe (key bytea PRIMARY KEY, message bigint NOT NULL, seen bigint NOT NULL);
CREATE INDEX dedupe_seen ON dedupe (seen);
CREATE TABLE lines (name text PRIMARY KEY, holder text NOT NULL DEFAULT '',
    lease_until bigint NOT NULL DEFAULT 0, down_until bigint NOT NULL DEFAULT 0);
CREATE TABLE spool_counts (state integer NOT NULL, n bigint NOT NULL);
CREATE FUNCTION spool_counts_in() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
    INSERT INTO spool_counts (state, n) SELECT state, count(*) FROM new_rows GROUP BY state;
    RETURN NULL; END $$;
CREATE FUNCTION spool_counts_out() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
    INSERT INTO spool_counts (state, n) SELECT state, -count(*) FROM old_rows GROUP BY state;
    RETURN NULL; END $$;
CREATE FUNCTION spool_counts_move() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN
    INSERT INTO spool_counts (state, n)
    SELECT state, sum(d) FROM (SELECT state, -1 AS d FROM old_rows UNION ALL SELECT state, 1 FROM new_rows) x
    GROUP BY state HAVING sum(d) <> 0;
    RETURN NULL; END $$;
CREATE TRIGGER pages_in AFTER INSERT ON pages REFERENCING NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION spool_counts_in();
CREATE TRIGGER pages_out AFTER DELETE ON pages REFERENCING OLD TABLE AS old_rows
    FOR EACH STATEMENT EXECUTE FUNCTION spool_counts_out();
CREATE TRIGGER pages_move AFTER UPDATE ON pages REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION spool_counts_move();
)";

constexpr const char *KIND = "tonewire spool";
constexpr int64_t KEEPSECONDS = 7 * 24 * 3600;   // a message done with is kept a week, for
                                                 // those who ask about it

// The statements of a connection, prepared once for its life
enum stmt : int {
    ST_OPEN, ST_LOCKKEYS, ST_SEENKEYS, ST_MESSAGE, ST_PAGE, ST_KEYS, ST_CLAIM, ST_DONE, ST_FINDMSG, ST_MSGPAGES,
    ST_CANCEL, ST_RETRY, ST_EXPIRE, ST_PRUNEKEYS, ST_PRUNEMSGS, ST_FOLD, ST_RECOVER, ST_MOVE, ST_BACK, ST_NEXT,
    ST_COUNTS, ST_OLDEST, ST_LIST, ST_LISTALL, ST_LEASE, ST_HOLDER, ST_RELEASE, ST_LINEDOWN, ST_DOWNSEL, STMTS
};

// A door's keys travel as one text of hex strings separated by commas ($1), so a message's
// keys are looked up, locked and stored in one statement each, whatever bytes they hold
const char *const SQL[STMTS] = {
    "SELECT COALESCE(sum(n) FILTER (WHERE state < 2), 0), count(*) FROM spool_counts",
    // a key's check and its store are one step for every gateway: its lock is held to the
    // commit, so a resend that two gateways take at once is stored once; locks go in one
    // order, so two messages with keys in common never wait for each other in a ring
    "SELECT pg_advisory_xact_lock(h) FROM (SELECT DISTINCT ('x' || encode(substr(sha256(decode(k, 'hex')), 1, 8), "
    "'hex'))::bit(64)::bigint AS h FROM unnest(string_to_array($1, ',')) k ORDER BY h) s",
    "SELECT k.i, m.tracking FROM unnest(string_to_array($1, ',')) WITH ORDINALITY AS k(hex, i) "
    "JOIN dedupe d ON d.key = decode(k.hex, 'hex') JOIN messages m ON m.id = d.message WHERE d.seen >= $2 "
    "ORDER BY k.i",
    "INSERT INTO messages (tracking, accepted, holduntil, expires, priority, service, eachrcpt, client, sender, text) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING id",
    "INSERT INTO pages (message, seq, rcpt, pagerid, name, length, kind, letters, charset, longmode, parts, route, "
    "hop, line, state, priority, accepted, expires, nexttry, updated) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, 0, $13, 0, $14, $15, $16, $17, $15)",
    "INSERT INTO dedupe (key, message, seen) SELECT DISTINCT decode(k, 'hex'), $2::bigint, $3::bigint "
    "FROM unnest(string_to_array($1, ',')) k "
    "ON CONFLICT (key) DO UPDATE SET message = EXCLUDED.message, seen = EXCLUDED.seen",
    // a page another gateway is claiming is passed over, not waited for, and one it claimed
    // meanwhile is seen claimed: two claims never take one page
    "WITH c AS (SELECT id FROM pages WHERE line = $1 AND state = 0 AND nexttry <= $2 "
    "ORDER BY priority, accepted, id LIMIT $3 FOR UPDATE SKIP LOCKED) "
    "UPDATE pages p SET state = 1, updated = $2 FROM c, messages m WHERE p.id = c.id AND m.id = p.message "
    "RETURNING p.id, m.tracking, p.seq, p.pagerid, p.name, p.length, p.kind, p.letters, p.charset, p.longmode, "
    "p.parts, p.route, p.hop, p.priority, m.service, p.attempts, p.again, p.accepted, p.expires, m.client, m.text",
    "UPDATE pages SET state = $2, reason = $3, hop = $4, line = $5, nexttry = $6, attempts = attempts + $8, "
    "again = 0, updated = $7 WHERE id = $1 AND state = 1",
    "SELECT id, tracking, accepted, holduntil, expires, priority, service, client, sender, text FROM messages "
    "WHERE tracking = $1",
    "SELECT pagerid, name, rcpt, state, attempts, line, reason, updated FROM pages WHERE message = $1 "
    "ORDER BY seq LIMIT $2",
    "UPDATE pages SET state = 6, reason = 'cancelled by an operator', updated = $2 WHERE message = $1 AND state = 0",
    "UPDATE pages SET state = 0, hop = 0, line = split_part(route, ',', 1), attempts = 0, expires = $2, "
    "nexttry = $3, reason = 'retried by an operator', updated = $3 WHERE message = $1 AND state IN (4, 5, 6)",
    "WITH e AS (SELECT id FROM pages WHERE state = 0 AND expires <= $1 ORDER BY id LIMIT $2 FOR UPDATE SKIP LOCKED) "
    "UPDATE pages p SET state = 5, reason = 'not paged in time', updated = $1 FROM e, messages m "
    "WHERE p.id = e.id AND m.id = p.message "
    "RETURNING p.id, m.tracking, p.seq, p.pagerid, p.name, p.attempts, p.accepted, p.expires, m.client, p.line",
    "DELETE FROM dedupe WHERE seen < $1",
    "DELETE FROM messages m WHERE m.accepted < $1 AND NOT EXISTS "
    "(SELECT 1 FROM pages p WHERE p.message = m.id AND p.state < 2)",
    // the change rows summed into one per state; a fold that runs beside another sums only
    // the rows it took itself, and a writer's rows not yet committed are left for the next
    "WITH gone AS (DELETE FROM spool_counts RETURNING state, n) "
    "INSERT INTO spool_counts (state, n) SELECT state, sum(n) FROM gone GROUP BY state HAVING sum(n) <> 0",
    "UPDATE pages SET state = 0, again = 1, reason = 'being sent when the gateway stopped', updated = $2 "
    "WHERE line = $1 AND state = 1",
    // a line's name is 1 to 16 bytes (SPOOLROUTEAT): a route with anything else there ends
    "WITH moved AS (UPDATE pages SET hop = hop + 1, line = (string_to_array(route, ','))[hop + 2], updated = $2 "
    "WHERE line = $1 AND state = 0 AND octet_length(COALESCE((string_to_array(route, ','))[hop + 2], '')) "
    "BETWEEN 1 AND 16 RETURNING 1) SELECT count(*) FROM moved",
    "WITH moved AS (UPDATE pages SET hop = array_position(string_to_array(route, ','), $1) - 1, line = $1, "
    "updated = $2 WHERE state = 0 AND hop > 0 AND array_position(string_to_array(route, ','), $1) <= hop "
    "RETURNING 1) SELECT count(*) FROM moved",
    "SELECT COALESCE(min(nexttry), 0) FROM pages WHERE line = $1 AND state = 0",
    "SELECT state, sum(n) FROM spool_counts GROUP BY state",
    "SELECT COALESCE(LEAST((SELECT min(accepted) FROM pages WHERE state = 0), "
    "(SELECT min(accepted) FROM pages WHERE state = 1)), 0)",
    "SELECT tracking FROM messages m WHERE EXISTS (SELECT 1 FROM pages p WHERE p.message = m.id AND p.state < 2) "
    "ORDER BY m.accepted, m.id LIMIT $1",
    "SELECT tracking FROM messages ORDER BY accepted, id LIMIT $1",
    // taken, renewed or refused in one statement: the line's row is locked while its holder
    // and time are read, so two gateways never both take a lease that ran out
    "INSERT INTO lines AS l (name, holder, lease_until) VALUES ($1, $2, $3) "
    "ON CONFLICT (name) DO UPDATE SET holder = EXCLUDED.holder, lease_until = EXCLUDED.lease_until "
    "WHERE l.holder = '' OR l.holder = EXCLUDED.holder OR l.lease_until < $4 RETURNING holder",
    "SELECT holder FROM lines WHERE name = $1",
    "UPDATE lines SET lease_until = 0 WHERE name = $1 AND holder = $2",
    "INSERT INTO lines (name, down_until) VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET down_until = $2",
    "SELECT down_until FROM lines WHERE name = $1",
};

} // namespace

constexpr int KEYSAT = KEYHEXLEN / 4;   // keys in one batch at most (each at least a byte)
constexpr int LISTBATCH = 1000;         // messages one listing shows at most

struct pgspool {
    PGconn *conn;                       // nullptr once the connection was given up
    int boundms;                        // the longest wait for an answer
    int64_t deadline;                   // the call's: monotonic milliseconds
    bool listening;                     // LISTEN was said on this connection
    bool heard;                         // another gateway's notification came
    char lost[SPOOLWHYLEN];             // why the connection was given up
    char shown[SHOWNLEN];               // the URL with its password masked
    // scratch of one call, kept with the connection (one thread's) rather than in every
    // thread's storage
    char keytext[KEYHEXLEN];            // a message's keys in hex
    int keyidx[KEYSAT];                 // which key each of them is
    char listed[LISTBATCH][TRACKLEN];   // a listing's tracking ids
    spoolstatus shownmsg;               // the listing's message at hand
};

namespace {

int64_t MONOMS()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// CALL - the bound of the call that starts now
void CALL(pgspool *c)
{
    c->deadline = MONOMS() + c->boundms;
}

// ONELINE - libpq's words (which end in a newline and may run on over several lines) as one
// line of at most len - 1 characters
void ONELINE(const char *text, char *out, size_t len)
{
    size_t o = 0;
    bool blank = false;
    for (const char *p = text != nullptr ? text : ""; *p != '\0' && o + 1 < len; p++) {
        const bool space = *p == '\n' || *p == '\r' || *p == '\t' || *p == ' ';
        if (space) {
            blank = o > 0;
            continue;
        }
        if (blank && o + 2 < len)
            out[o++] = ' ';
        blank = false;
        out[o++] = *p;
    }
    out[o] = '\0';
}

// SECRETS - the parts of url that may be (or hold) a password, as spans into it: what libpq
// takes for the password (from the first ':' to the first '@' of the authority), each piece
// of everything up to the authority's last '@' (a password with a bare '@' in it), and the
// value of each password= of the query. Result: how many (of more, the first SECRETSMAX:
// the password and the whole span are always among them).
constexpr int SECRETSMAX = 16;
struct span {
    const char *at;
    size_t n;
};
int SECRETS(const char *url, span (&out)[SECRETSMAX])
{
    int n = 0;
    auto add = [&](const char *at, size_t len) {
        if (len > 0 && n < SECRETSMAX)
            out[n++] = span{at, len};
    };
    const char *start = strstr(url, "://");
    if (start != nullptr) {
        start += 3;
        const size_t authority = strcspn(start, "/");
        const char *first = static_cast<const char *>(memchr(start, '@', authority));
        const char *last = nullptr;
        for (const char *p = start; p < start + authority; p++)
            if (*p == '@')
                last = p;
        const char *colon = first != nullptr ? static_cast<const char *>(memchr(start, ':', size_t(first - start)))
                                             : nullptr;
        if (colon != nullptr) {
            add(colon + 1, size_t(first - colon - 1));
            if (last != first)
                add(colon + 1, size_t(last - colon - 1));
            const char *piece = colon + 1;
            while (piece < last) {
                const char *end = static_cast<const char *>(memchr(piece, '@', size_t(last - piece)));
                if (end == nullptr)
                    end = last;
                add(piece, size_t(end - piece));
                piece = end + 1;
            }
        }
    }
    // libpq decodes a key's %-escapes too: a key with one may be password
    for (const char *q = strchr(url, '?'); q != nullptr; q = strchr(q + 1, '&')) {
        const char *key = q + 1;
        const size_t keylen = strcspn(key, "=&");
        if (key[keylen] == '=' && ((keylen == 8 && strncmp(key, "password", 8) == 0) ||
                                   memchr(key, '%', keylen) != nullptr))
            add(key + keylen + 1, strcspn(key + keylen + 1, "&"));
    }
    return n;
}

// MASKED - raw into out with every secret of url in it replaced by ***, cut to len - 1
// characters only once masked, so no cut leaves the start of a secret behind
void MASKED(const char *url, const char *raw, char *out, size_t len)
{
    span secrets[SECRETSMAX];
    const int n = SECRETS(url, secrets);
    size_t o = 0;
    for (const char *p = raw != nullptr ? raw : ""; *p != '\0' && o + 1 < len;) {
        size_t hit = 0;
        for (int i = 0; i < n; i++)
            if (secrets[i].n > hit && strncmp(p, secrets[i].at, secrets[i].n) == 0)
                hit = secrets[i].n;
        if (hit > 0) {
            for (const char *s = "***"; *s != '\0' && o + 1 < len; s++)
                out[o++] = *s;
            p += hit;
        } else {
            out[o++] = *p++;
        }
    }
    out[o] = '\0';
}

// SAYWHY - why = "spool: what: words" (the database's words on one line)
int SAYWHY(const char *what, const char *words, char (&why)[SPOOLWHYLEN])
{
    char said[SPOOLWHYLEN];
    ONELINE(words, said, sizeof said);
    snprintf(why, sizeof why, "spool: %s: ", what);
    APPENDTEXT(why, said, sizeof said);
    return SPOOL_ERROR;
}

// LOST - the connection given up for why: a call that follows fails at once, saying so, and
// the caller connects again
void LOST(pgspool *c, const char *why)
{
    if (c->conn == nullptr)
        return;
    const char *words = strncmp(why, "spool: ", 7) == 0 ? why + 7 : why;
    COPYTEXT(c->lost, words);
    PQfinish(c->conn);
    c->conn = nullptr;
    c->listening = false;
}

// HEAR - the notifications that came with an answer taken off the connection (so they never
// pile up in it): heard when one came from another connection than this one
void HEAR(pgspool *c)
{
    PGnotify *n;
    const int self = PQbackendPID(c->conn);
    while ((n = PQnotifies(c->conn)) != nullptr) {
        if (n->be_pid != self)
            c->heard = true;
        PQfreemem(n);
    }
}

// FAILED - whether r is the result of a statement that failed
bool FAILED(const PGresult *r)
{
    return r != nullptr && PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK;
}

// AWAIT - the results of what was sent, waited for until the call's deadline: the first
// that failed, else the last. nullptr with why when none came in time (the connection is
// given up), the connection broke, or the statement failed.
PGresult *AWAIT(pgspool *c, const char *what, char (&why)[SPOOLWHYLEN])
{
    PGresult *keep = nullptr;
    for (;;) {
        while (PQisBusy(c->conn)) {
            const int64_t left = c->deadline - MONOMS();
            if (left <= 0) {
                PQclear(keep);
                snprintf(why, sizeof why, "spool: %s: no answer from the database within %d s", what,
                         (c->boundms + 999) / 1000);
                LOST(c, why);
                return nullptr;
            }
            pollfd p{PQsocket(c->conn), POLLIN, 0};
            const int r = poll(&p, 1, int(left));
            if (r < 0 && errno != EINTR) {
                PQclear(keep);
                snprintf(why, sizeof why, "spool: %s: waiting for the database: %s", what, strerror(errno));
                LOST(c, why);
                return nullptr;
            }
            if (r > 0 && PQconsumeInput(c->conn) == 0) {
                PQclear(keep);
                SAYWHY(what, PQerrorMessage(c->conn), why);
                LOST(c, why);
                return nullptr;
            }
        }
        PGresult *r = PQgetResult(c->conn);
        if (r == nullptr)
            break;
        if (FAILED(keep)) {
            PQclear(r);                 // the first failure is the one that says why
            continue;
        }
        PQclear(keep);
        keep = r;
    }
    HEAR(c);
    if (keep == nullptr) {
        SAYWHY(what, PQerrorMessage(c->conn), why);
        if (PQstatus(c->conn) == CONNECTION_BAD)
            LOST(c, why);
        return nullptr;
    }
    if (FAILED(keep)) {
        const char *words = PQresultErrorMessage(keep);
        SAYWHY(what, words != nullptr && words[0] != '\0' ? words : PQerrorMessage(c->conn), why);
        PQclear(keep);
        if (PQstatus(c->conn) == CONNECTION_BAD)
            LOST(c, why);
        return nullptr;
    }
    return keep;
}

// GONE - why a call on a connection that was given up fails
int GONE(pgspool *c, const char *what, char (&why)[SPOOLWHYLEN])
{
    snprintf(why, sizeof why, "spool: %s: the connection to the database was lost (", what);
    APPENDTEXT(why, c->lost, sizeof c->lost);
    APPENDTEXT(why, "): connect again", 16);
    return SPOOL_ERROR;
}

// SAY - a statement of the gateway's own, without parameters (BEGIN, COMMIT, NOTIFY ...);
// false with why
bool SAY(pgspool *c, const char *sql, const char *what, char (&why)[SPOOLWHYLEN])
{
    if (c->conn == nullptr) {
        (void)GONE(c, what, why);
        return false;
    }
    if (PQsendQuery(c->conn, sql) == 0) {
        SAYWHY(what, PQerrorMessage(c->conn), why);
        if (PQstatus(c->conn) == CONNECTION_BAD)
            LOST(c, why);
        return false;
    }
    PGresult *r = AWAIT(c, what, why);
    PQclear(r);
    return r != nullptr;
}

// A statement's parameters: text and numbers in text form, bytes in binary form
struct pgargs {
    const char *val[PARAMS];
    int len[PARAMS];
    int fmt[PARAMS];
    char num[PARAMS][24];
    int n = 0;
};

void ARG(pgargs &a, const char *text)
{
    if (a.n >= PARAMS)
        abort();                        // a statement of ours with more parameters than the table
    a.val[a.n] = text;
    a.len[a.n] = 0;
    a.fmt[a.n] = 0;
    a.n++;
}

void ARG(pgargs &a, int64_t v)
{
    if (a.n >= PARAMS)
        abort();
    snprintf(a.num[a.n], sizeof a.num[a.n], "%lld", static_cast<long long>(v));
    ARG(a, a.num[a.n]);
}

void ARGBYTES(pgargs &a, const char *bytes, size_t n)
{
    if (a.n >= PARAMS)
        abort();
    a.val[a.n] = bytes;
    a.len[a.n] = int(n);
    a.fmt[a.n] = 1;
    a.n++;
}

// ASK - prepared statement s with a; its result (PQclear it), or nullptr with why
PGresult *ASK(pgspool *c, stmt s, const pgargs &a, const char *what, char (&why)[SPOOLWHYLEN])
{
    if (c->conn == nullptr) {
        GONE(c, what, why);
        return nullptr;
    }
    char name[8];
    snprintf(name, sizeof name, "tw%d", int(s));
    if (PQsendQueryPrepared(c->conn, name, a.n, a.val, a.len, a.fmt, 0) == 0) {
        SAYWHY(what, PQerrorMessage(c->conn), why);
        if (PQstatus(c->conn) == CONNECTION_BAD)
            LOST(c, why);
        return nullptr;
    }
    return AWAIT(c, what, why);
}

// ROLLBACK - the transaction ended with nothing of it kept (the why of its failure stays)
int ROLLBACK(pgspool *c)
{
    char ignored[SPOOLWHYLEN];
    if (c->conn != nullptr && PQtransactionStatus(c->conn) != PQTRANS_IDLE)
        (void)SAY(c, "ROLLBACK", "ending a transaction", ignored);
    return SPOOL_ERROR;
}

int64_t INTCOL(const PGresult *r, int row, int col)
{
    return strtoll(PQgetvalue(r, row, col), nullptr, 10);
}

void TEXTCOL(const PGresult *r, int row, int col, char *out, size_t len)
{
    snprintf(out, len, "%s", PQgetvalue(r, row, col));
}

// BYTESCOL - a bytea column into out as a terminated text (cut to len - 1 bytes)
void BYTESCOL(const PGresult *r, int row, int col, char *out, size_t len)
{
    size_t n = 0;
    unsigned char *b = PQunescapeBytea(reinterpret_cast<const unsigned char *>(PQgetvalue(r, row, col)), &n);
    if (b == nullptr)
        n = 0;
    if (n > len - 1)
        n = len - 1;
    if (n > 0)
        memcpy(out, b, n);
    out[n] = '\0';
    PQfreemem(b);
}

// KEYHEX - keys[from..] of the message's npagers pagers whose pager is wanted (want nullptr:
// each; npagers < 0: every key, whatever its pager) as hex strings with commas into out, as
// many as fit; idx[k] the index of the k-th. Result: the index of the first key not taken
// (nkeys when all were).
int KEYHEX(const spoolkey *keys, int nkeys, int from, int npagers, const bool *want, char *out, size_t len,
           int *idx, int &taken)
{
    static constexpr char HEX[] = "0123456789abcdef";
    size_t o = 0;
    taken = 0;
    out[0] = '\0';
    int i = from;
    for (; i < nkeys; i++) {
        const int p = keys[i].pager;
        if (npagers >= 0 && (p < 0 || p >= npagers || (want != nullptr && !want[p])))
            continue;
        const char *k = keys[i].key != nullptr ? keys[i].key : "";
        const size_t n = strnlen(k, SPOOLKEYLEN - 1);
        if (o + 2 * n + 2 > len) {
            if (taken == 0)
                abort();                // a buffer that holds less than one key: ours
            break;
        }
        if (taken > 0)
            out[o++] = ',';
        for (size_t b = 0; b < n; b++) {
            out[o++] = HEX[static_cast<unsigned char>(k[b]) >> 4];
            out[o++] = HEX[static_cast<unsigned char>(k[b]) & 15];
        }
        out[o] = '\0';
        idx[taken++] = i;
    }
    return i;
}


// FILLJOB - a claimed page's row into j
void FILLJOB(const PGresult *r, int row, spooljob &j)
{
    j = spooljob{};
    j.page = INTCOL(r, row, 0);
    TEXTCOL(r, row, 1, j.tracking, sizeof j.tracking);
    j.seq = int(INTCOL(r, row, 2));
    TEXTCOL(r, row, 3, j.id, sizeof j.id);
    TEXTCOL(r, row, 4, j.name, sizeof j.name);
    j.profile.length = uint16_t(INTCOL(r, row, 5));
    j.profile.kind = uint8_t(INTCOL(r, row, 6));
    j.profile.letters = uint8_t(INTCOL(r, row, 7));
    j.profile.charset = uint8_t(INTCOL(r, row, 8));
    j.profile.longmode = uint8_t(INTCOL(r, row, 9));
    j.profile.parts = uint8_t(INTCOL(r, row, 10));
    TEXTCOL(r, row, 11, j.route, sizeof j.route);
    j.hop = int(INTCOL(r, row, 12));
    j.priority = uint8_t(INTCOL(r, row, 13));
    j.service = uint8_t(INTCOL(r, row, 14));
    j.attempts = int(INTCOL(r, row, 15));
    j.again = INTCOL(r, row, 16) != 0;
    j.accepted = INTCOL(r, row, 17);
    j.expires = INTCOL(r, row, 18);
    BYTESCOL(r, row, 19, j.client, sizeof j.client);
    BYTESCOL(r, row, 20, j.text, sizeof j.text);
}

// NOTIFY - tell the other gateways that pages or a line changed (after what changed them
// committed); a notification that cannot be sent costs them only a later look
void NOTIFY(pgspool *c)
{
    char sql[64], ignored[SPOOLWHYLEN];
    snprintf(sql, sizeof sql, "NOTIFY %s", CHANNEL);
    (void)SAY(c, sql, "telling the other gateways", ignored);
}

// SETTING - a setting of the server in its unit (statement_timeout: milliseconds); -1 when
// it cannot be read
int64_t SETTING(pgspool *c, const char *name, char (&why)[SPOOLWHYLEN])
{
    pgargs a;
    ARG(a, name);
    if (PQsendQueryParams(c->conn, "SELECT setting FROM pg_settings WHERE name = $1", a.n, nullptr, a.val, a.len,
                          a.fmt, 0) == 0)
        return -1;
    PGresult *r = AWAIT(c, "reading the server's settings", why);
    const int64_t v = r != nullptr && PQntuples(r) == 1 ? INTCOL(r, 0, 0) : -1;
    PQclear(r);
    return v;
}

// ABANDON - the transaction of the tables' check rolled back; false
bool ABANDON(pgspool *c)
{
    (void)ROLLBACK(c);
    return false;
}

// SCHEMACHECK - a spool made by a gateway, of this version, in the first schema of the
// search path; a database without tables there gets ours. The check and the making are one
// transaction under an advisory lock, so two gateways that start at once make them once.
bool SCHEMACHECK(pgspool *c, char (&why)[SPOOLWHYLEN])
{
    char sql[128];
    snprintf(sql, sizeof sql, "BEGIN; SELECT pg_advisory_xact_lock(%d, %d)", LOCKCLASS, LOCKSCHEMA);
    if (!SAY(c, sql, "locking the tables' check", why))
        return false;
    if (PQsendQuery(c->conn,
                    "SELECT current_database(), current_schema(), (SELECT count(*) FROM pg_class k JOIN pg_namespace n "
                    "ON n.oid = k.relnamespace WHERE n.nspname = current_schema() AND k.relkind IN "
                    "('r', 'p', 'v', 'm', 'f')), EXISTS (SELECT 1 FROM pg_class k JOIN pg_namespace n ON n.oid = "
                    "k.relnamespace WHERE n.nspname = current_schema() AND k.relname = 'spool_meta')") == 0) {
        (void)SAYWHY("looking for the tables", PQerrorMessage(c->conn), why);
        return ABANDON(c);
    }
    PGresult *r = AWAIT(c, "looking for the tables", why);
    if (r == nullptr)
        return ABANDON(c);
    char db[128], schema[128];
    TEXTCOL(r, 0, 0, db, sizeof db);
    const bool noschema = PQgetisnull(r, 0, 1) != 0;
    TEXTCOL(r, 0, 1, schema, sizeof schema);
    const int64_t tables = INTCOL(r, 0, 2);
    const bool ours = strcmp(PQgetvalue(r, 0, 3), "t") == 0;
    PQclear(r);
    if (noschema) {
        snprintf(why, sizeof why, "spool: database %s has no schema of its search_path to hold the tables", db);
        return ABANDON(c);
    }
    if (!ours && tables > 0) {
        snprintf(why, sizeof why, "spool: database %s (schema %s) holds tables that are not a gateway's spool", db,
                 schema);
        return ABANDON(c);
    }
    if (!ours) {
        static char make[8192];
        snprintf(make, sizeof make, "%s INSERT INTO spool_meta VALUES ('kind', '%s'), ('version', '%d'); COMMIT",
                 SCHEMA, KIND, SCHEMAVERSION);
        if (!SAY(c, make, "making the tables", why))
            return ABANDON(c);
        return true;
    }
    if (PQsendQuery(c->conn, "SELECT name, value FROM spool_meta WHERE name IN ('kind', 'version')") == 0) {
        SAYWHY("reading the spool's kind", PQerrorMessage(c->conn), why);
        return ABANDON(c);
    }
    r = AWAIT(c, "reading the spool's kind", why);
    if (r == nullptr)
        return ABANDON(c);
    char kind[64] = "", version[16] = "";
    for (int i = 0; i < PQntuples(r); i++) {
        if (strcmp(PQgetvalue(r, i, 0), "kind") == 0)
            TEXTCOL(r, i, 1, kind, sizeof kind);
        else
            TEXTCOL(r, i, 1, version, sizeof version);
    }
    PQclear(r);
    if (!SAY(c, "COMMIT", "reading the spool's kind", why))
        return false;
    if (strcmp(kind, KIND) != 0) {
        snprintf(why, sizeof why, "spool: database %s (schema %s) is not a gateway's spool", db, schema);
        return false;
    }
    if (atoi(version) != SCHEMAVERSION) {
        snprintf(why, sizeof why, "spool: database %s: a spool of version %s, not %d", db, version, SCHEMAVERSION);
        return false;
    }
    return true;
}

// OPENFAIL - why a connection could not be had, naming the spool by its masked URL
pgspool *OPENFAIL(pgspool *c, char (&why)[SPOOLWHYLEN])
{
    char said[SPOOLWHYLEN];
    COPYTEXT(said, why);
    const char *rest = strncmp(said, "spool: ", 7) == 0 ? said + 7 : said;
    char both[SPOOLWHYLEN + SHOWNLEN + 8];
    snprintf(both, sizeof both, "spool %s: %s", c->shown, rest);
    COPYTEXT(why, both);
    PGDISCONNECT(c);
    return nullptr;
}

} // namespace

pgspool *PGCONNECT(const char *url, char (&why)[SPOOLWHYLEN])
{
    pgspool *c = static_cast<pgspool *>(calloc(1, sizeof(pgspool)));
    if (c == nullptr) {
        snprintf(why, sizeof why, "spool: no memory");
        return nullptr;
    }
    MASKED(url, url, c->shown, sizeof c->shown);
    c->boundms = STATEMENTMS + GRACEMS;
    if (!PQLOAD(why))
        return OPENFAIL(c, why);
    char *err = nullptr;
    PQconninfoOption *opts = PQconninfoParse(url, &err);
    char words[SPOOLWHYLEN];
    if (opts == nullptr) {
        MASKED(url, err != nullptr ? err : "no memory", words, sizeof words);
        SAYWHY("not a connection URL libpq takes", words, why);
        PQfreemem(err);
        return OPENFAIL(c, why);
    }
    // every setting the URL makes, then the bounds of a call where neither it nor libpq's
    // environment sets them; the server options are the gateway's first, so the URL's and
    // PGOPTIONS's own come later and win
    constexpr int KEYWORDS = 96;
    const char *kw[KEYWORDS], *val[KEYWORDS];
    int n = 0;
    bool has[5] = {};
    static constexpr const char *BOUNDS[5] = {"connect_timeout", "keepalives_idle", "keepalives_interval",
                                              "keepalives_count", "tcp_user_timeout"};
    static constexpr const char *DEFAULTS[5] = {CONNECTSECONDS, KEEPIDLE, KEEPINTERVAL, KEEPCOUNT, USERTIMEOUTMS};
    char options[OPTIONSLEN];
    const char *urloptions = nullptr;
    for (PQconninfoOption *o = opts; o->keyword != nullptr && n < KEYWORDS - 8; o++) {
        if (o->val == nullptr)
            continue;
        if (strcmp(o->keyword, "options") == 0) {
            urloptions = o->val;
            continue;
        }
        for (int b = 0; b < 5; b++)
            if (strcmp(o->keyword, BOUNDS[b]) == 0)
                has[b] = true;
        kw[n] = o->keyword;
        val[n] = o->val;
        n++;
    }
    if (getenv("PGCONNECT_TIMEOUT") != nullptr)
        has[0] = true;
    for (int b = 0; b < 5; b++)
        if (!has[b]) {
            kw[n] = BOUNDS[b];
            val[n] = DEFAULTS[b];
            n++;
        }
    const char *envoptions = getenv("PGOPTIONS");
    const int wrote = snprintf(options, sizeof options,
                               "-c statement_timeout=%d -c idle_in_transaction_session_timeout=%d %s %s", STATEMENTMS, IDLEINTRANSACTIONMS, envoptions != nullptr ? envoptions : "",
                               urloptions != nullptr ? urloptions : "");
    if (wrote < 0 || size_t(wrote) >= sizeof options) {
        PQconninfoFree(opts);
        snprintf(why, sizeof why, "spool: the server options of the URL and PGOPTIONS are longer than %d characters",
                 OPTIONSLEN - 64);
        return OPENFAIL(c, why);
    }
    kw[n] = "options";
    val[n] = options;
    n++;
    kw[n] = nullptr;
    val[n] = nullptr;
    c->conn = PQconnectdbParams(kw, val, 0);
    PQconninfoFree(opts);
    if (c->conn == nullptr) {
        snprintf(why, sizeof why, "spool: no memory");
        return OPENFAIL(c, why);
    }
    if (PQstatus(c->conn) != CONNECTION_OK) {
        MASKED(url, PQerrorMessage(c->conn), words, sizeof words);
        SAYWHY("cannot connect", words, why);
        return OPENFAIL(c, why);
    }
    CALL(c);
    // the wait for an answer: the statement_timeout in force (the URL's, the database's or
    // the role's, else the gateway's), at most a minute, and the grace
    const int64_t statement = SETTING(c, "statement_timeout", why);
    if (statement < 0)
        return OPENFAIL(c, why);
    c->boundms = int((statement > 0 && statement < MAXSTATEMENTMS ? statement : statement == 0 ? STATEMENTMS
                                                                                               : MAXSTATEMENTMS) +
                     GRACEMS);
    CALL(c);
    if (!SCHEMACHECK(c, why))
        return OPENFAIL(c, why);
    for (int i = 0; i < STMTS; i++) {
        char name[8];
        snprintf(name, sizeof name, "tw%d", i);
        if (PQsendPrepare(c->conn, name, SQL[i], 0, nullptr) == 0) {
            SAYWHY("preparing the statements", PQerrorMessage(c->conn), why);
            return OPENFAIL(c, why);
        }
        PGresult *r = AWAIT(c, "preparing the statements", why);
        if (r == nullptr)
            return OPENFAIL(c, why);
        PQclear(r);
    }
    return c;
}

void PGDISCONNECT(pgspool *c)
{
    if (c == nullptr)
        return;
    LOST(c, "disconnected");
    free(c);
}

int PGSEEN(pgspool *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen, char (&tracking)[TRACKLEN],
           char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    tracking[0] = '\0';
    for (int i = 0; i < nkeys; i++)
        seen[i] = false;
    int found = 0;
    for (int from = 0; from < nkeys;) {
        int taken = 0;
        const int next = KEYHEX(keys, nkeys, from, -1, nullptr, c->keytext, sizeof c->keytext, c->keyidx, taken);
        from = next;
        if (taken == 0)
            continue;
        pgargs a;
        ARG(a, c->keytext);
        ARG(a, TIMENOW() - window);
        PGresult *r = ASK(c, ST_SEENKEYS, a, "looking for a duplicate", why);
        if (r == nullptr)
            return SPOOL_ERROR;
        for (int row = 0; row < PQntuples(r); row++) {
            const int64_t k = INTCOL(r, row, 0) - 1;
            if (k < 0 || k >= taken || seen[c->keyidx[k]])
                continue;
            seen[c->keyidx[k]] = true;
            TEXTCOL(r, row, 1, tracking, sizeof tracking);
            found++;
        }
        PQclear(r);
    }
    return found;
}

int PGPUT(pgspool *c, const spoolmsg &m, const spoolkey *keys, int nkeys, int64_t window, int64_t max,
          char (&tracking)[TRACKLEN], bool *duplicate, char (&why)[SPOOLWHYLEN], uint64_t *kept)
{
    *duplicate = false;
    if (kept != nullptr)
        *kept = 0;
    CALL(c);
    const int64_t now = TIMENOW();
    if (!SAY(c, "BEGIN", "storing a message", why))
        return SPOOL_ERROR;
    // a pager is a duplicate when it has keys and each was stored within the window
    bool keep[MAXPAGERS];
    int haskeys[MAXPAGERS] = {}, seenkeys[MAXPAGERS] = {};
    char original[TRACKLEN] = "";
    for (int from = 0; from < nkeys;) {
        int taken = 0;
        from = KEYHEX(keys, nkeys, from, m.npagers, nullptr, c->keytext, sizeof c->keytext, c->keyidx, taken);
        if (taken == 0)
            continue;
        pgargs a;
        ARG(a, c->keytext);
        PGresult *r = ASK(c, ST_LOCKKEYS, a, "looking for a duplicate", why);
        if (r == nullptr)
            return ROLLBACK(c);
        PQclear(r);
        ARG(a, now - window);
        if ((r = ASK(c, ST_SEENKEYS, a, "looking for a duplicate", why)) == nullptr)
            return ROLLBACK(c);
        for (int k = 0; k < taken; k++)
            haskeys[keys[c->keyidx[k]].pager]++;
        for (int row = 0; row < PQntuples(r); row++) {
            const int64_t k = INTCOL(r, row, 0) - 1;
            if (k < 0 || k >= taken)
                continue;
            seenkeys[keys[c->keyidx[k]].pager]++;
            TEXTCOL(r, row, 1, original, sizeof original);
        }
        PQclear(r);
    }
    int pages = 0;
    for (int p = 0; p < m.npagers; p++) {
        keep[p] = haskeys[p] == 0 || seenkeys[p] < haskeys[p];
        pages += keep[p] ? 1 : 0;
        if (kept != nullptr && keep[p])
            *kept |= uint64_t(1) << p;
    }
    if (pages == 0 && m.npagers > 0) {
        (void)ROLLBACK(c);
        *duplicate = true;
        COPYTEXT(tracking, original);
        return SPOOL_OK;
    }
    pgargs none;
    PGresult *r = ASK(c, ST_OPEN, none, "counting the queue", why);
    if (r == nullptr)
        return ROLLBACK(c);
    const int64_t open = INTCOL(r, 0, 0), changes = INTCOL(r, 0, 1);
    PQclear(r);
    if (open + pages > max) {
        (void)ROLLBACK(c);
        snprintf(why, sizeof why, "spool: full, %lld pages wait (SPOOL_MAX %lld)", static_cast<long long>(open),
                 static_cast<long long>(max));
        return SPOOL_FULL;
    }
    SPOOLTRACKING(tracking);
    pgargs a;
    ARG(a, tracking);
    ARG(a, m.accepted);
    ARG(a, m.holduntil);
    ARG(a, m.expires);
    ARG(a, int64_t(m.priority));
    ARG(a, int64_t(m.service));
    ARG(a, int64_t(m.eachrcpt));
    ARGBYTES(a, m.client, strnlen(m.client, sizeof m.client));
    ARGBYTES(a, m.sender, strnlen(m.sender, sizeof m.sender));
    ARGBYTES(a, m.text, strnlen(m.text, sizeof m.text));
    if ((r = ASK(c, ST_MESSAGE, a, "storing a message", why)) == nullptr)
        return ROLLBACK(c);
    const int64_t message = INTCOL(r, 0, 0);
    PQclear(r);
    const int64_t due = m.holduntil > m.accepted ? m.holduntil : m.accepted;
    for (int p = 0; p < m.npagers; p++) {
        if (!keep[p])
            continue;
        const spoolpager &g = m.pagers[p];
        char line[SPOOLLINELEN];
        if (!SPOOLROUTEAT(g.route, 0, line))
            COPYTEXT(line, "main");
        pgargs q;
        ARG(q, message);
        ARG(q, int64_t(p));
        ARG(q, int64_t(g.rcpt));
        ARG(q, g.id);
        ARG(q, g.name);
        ARG(q, int64_t(g.profile.length));
        ARG(q, int64_t(g.profile.kind));
        ARG(q, int64_t(g.profile.letters));
        ARG(q, int64_t(g.profile.charset));
        ARG(q, int64_t(g.profile.longmode));
        ARG(q, int64_t(g.profile.parts));
        ARG(q, g.route[0] != '\0' ? g.route : "main");
        ARG(q, line);
        ARG(q, int64_t(m.priority));
        ARG(q, m.accepted);
        ARG(q, m.expires);
        ARG(q, due);
        if ((r = ASK(c, ST_PAGE, q, "storing a page", why)) == nullptr)
            return ROLLBACK(c);
        PQclear(r);
    }
    for (int from = 0; from < nkeys;) {
        int taken = 0;
        from = KEYHEX(keys, nkeys, from, m.npagers, keep, c->keytext, sizeof c->keytext, c->keyidx, taken);
        if (taken == 0)
            continue;
        pgargs k;
        ARG(k, c->keytext);
        ARG(k, message);
        ARG(k, now);
        if ((r = ASK(c, ST_KEYS, k, "storing a message's key", why)) == nullptr)
            return ROLLBACK(c);
        PQclear(r);
    }
    char commit[64];
    snprintf(commit, sizeof commit, "NOTIFY %s; COMMIT", CHANNEL);
    if (!SAY(c, commit, "storing a message", why))
        return ROLLBACK(c);
    if (changes > FOLDROWS) {
        char ignored[SPOOLWHYLEN];
        PQclear(ASK(c, ST_FOLD, none, "summing the queue's figures", ignored));
    }
    return SPOOL_OK;
}

int PGCLAIM(pgspool *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN])
{
    if (max > SPOOLCLAIMMAX)
        max = SPOOLCLAIMMAX;
    if (max <= 0)
        return 0;
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, now);
    ARG(a, int64_t(max));
    PGresult *r = ASK(c, ST_CLAIM, a, "claiming pages", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    int n = PQntuples(r);
    if (n > max)
        n = max;
    for (int i = 0; i < n; i++)
        FILLJOB(r, i, jobs[i]);
    PQclear(r);
    // the rows of an UPDATE come in no order: highest priority, then oldest, first
    std::sort(jobs, jobs + n, [](const spooljob &x, const spooljob &y) {
        if (x.priority != y.priority)
            return x.priority < y.priority;
        if (x.accepted != y.accepted)
            return x.accepted < y.accepted;
        return x.page < y.page;
    });
    return n;
}

int PGDONE(pgspool *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
           char (&why)[SPOOLWHYLEN], int tried)
{
    char line[SPOOLLINELEN];
    if (!SPOOLROUTEAT(j.route, hop, line) && !SPOOLROUTEAT(j.route, 0, line))
        COPYTEXT(line, "main");
    CALL(c);
    const char *said = reason != nullptr ? reason : "";
    pgargs a;
    ARG(a, j.page);
    ARG(a, int64_t(state));
    ARGBYTES(a, said, strnlen(said, REASONLEN - 1));
    ARG(a, int64_t(hop));
    ARG(a, line);
    ARG(a, nexttry);
    ARG(a, TIMENOW());
    ARG(a, int64_t(tried));
    PGresult *r = ASK(c, ST_DONE, a, "recording a verdict", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    PQclear(r);
    if (state == SP_QUEUED && hop != j.hop)
        NOTIFY(c);                      // the page waits on another line now, maybe another gateway's
    return SPOOL_OK;
}

namespace {

// FINDMESSAGE - message tracking's row into out (pagers too); its id, or SPOOL_NONE / ERROR
int64_t FINDMESSAGE(pgspool *c, const char *tracking, spoolstatus *out, char (&why)[SPOOLWHYLEN])
{
    pgargs a;
    ARG(a, tracking);
    PGresult *r = ASK(c, ST_FINDMSG, a, "finding a message", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    if (PQntuples(r) == 0) {
        PQclear(r);
        return SPOOL_NONE;
    }
    const int64_t id = INTCOL(r, 0, 0);
    if (out != nullptr) {
        *out = spoolstatus{};
        TEXTCOL(r, 0, 1, out->tracking, sizeof out->tracking);
        out->accepted = INTCOL(r, 0, 2);
        out->holduntil = INTCOL(r, 0, 3);
        out->expires = INTCOL(r, 0, 4);
        out->priority = uint8_t(INTCOL(r, 0, 5));
        out->service = uint8_t(INTCOL(r, 0, 6));
        BYTESCOL(r, 0, 7, out->client, sizeof out->client);
        BYTESCOL(r, 0, 8, out->sender, sizeof out->sender);
        BYTESCOL(r, 0, 9, out->text, sizeof out->text);
    }
    PQclear(r);
    if (out == nullptr)
        return id;
    pgargs p;
    ARG(p, id);
    ARG(p, int64_t(MAXPAGERS));
    if ((r = ASK(c, ST_MSGPAGES, p, "reading a message's pages", why)) == nullptr)
        return SPOOL_ERROR;
    for (int row = 0; row < PQntuples(r) && out->npagers < MAXPAGERS; row++) {
        spoolpagestate &s = out->pagers[out->npagers++];
        TEXTCOL(r, row, 0, s.id, sizeof s.id);
        TEXTCOL(r, row, 1, s.name, sizeof s.name);
        s.rcpt = uint8_t(INTCOL(r, row, 2));
        s.state = uint8_t(INTCOL(r, row, 3));
        s.attempts = int(INTCOL(r, row, 4));
        TEXTCOL(r, row, 5, s.line, sizeof s.line);
        BYTESCOL(r, row, 6, s.reason, sizeof s.reason);
        s.updated = INTCOL(r, row, 7);
    }
    PQclear(r);
    return id;
}

// CHANGED - the rows statement s changed (or counted) for a, or SPOOL_ERROR; counted: the
// count is the result's first column (a statement that counts what it moved)
int CHANGED(pgspool *c, stmt s, const pgargs &a, bool counted, const char *what, char (&why)[SPOOLWHYLEN])
{
    PGresult *r = ASK(c, s, a, what, why);
    if (r == nullptr)
        return SPOOL_ERROR;
    const int n = counted ? int(PQntuples(r) == 1 ? INTCOL(r, 0, 0) : 0) : atoi(PQcmdTuples(r));
    PQclear(r);
    return n;
}

} // namespace

int PGSTATUS(pgspool *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    const int64_t id = FINDMESSAGE(c, tracking, &out, why);
    return id < 0 ? int(id) : SPOOL_OK;
}

int PGCANCEL(pgspool *c, const char *tracking, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    const int64_t id = FINDMESSAGE(c, tracking, nullptr, why);
    if (id < 0)
        return int(id);
    pgargs a;
    ARG(a, id);
    ARG(a, TIMENOW());
    return CHANGED(c, ST_CANCEL, a, false, "cancelling a message", why);
}

int PGRETRY(pgspool *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    const int64_t id = FINDMESSAGE(c, tracking, nullptr, why);
    if (id < 0)
        return int(id);
    pgargs a;
    ARG(a, id);
    ARG(a, expires);
    ARG(a, TIMENOW());
    const int n = CHANGED(c, ST_RETRY, a, false, "retrying a message", why);
    if (n > 0)
        NOTIFY(c);
    return n;
}

int PGEXPIRE(pgspool *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
             char (&why)[SPOOLWHYLEN])
{
    int n = 0;
    spooljob j;
    for (;;) {
        CALL(c);
        pgargs a;
        ARG(a, now);
        ARG(a, int64_t(EXPIREBATCH));
        PGresult *r = ASK(c, ST_EXPIRE, a, "expiring pages", why);
        if (r == nullptr)
            return SPOOL_ERROR;
        const int rows = PQntuples(r);
        for (int row = 0; row < rows; row++) {
            j = spooljob{};
            j.page = INTCOL(r, row, 0);
            TEXTCOL(r, row, 1, j.tracking, sizeof j.tracking);
            j.seq = int(INTCOL(r, row, 2));
            TEXTCOL(r, row, 3, j.id, sizeof j.id);
            TEXTCOL(r, row, 4, j.name, sizeof j.name);
            j.attempts = int(INTCOL(r, row, 5));
            j.accepted = INTCOL(r, row, 6);
            j.expires = INTCOL(r, row, 7);
            BYTESCOL(r, row, 8, j.client, sizeof j.client);
            TEXTCOL(r, row, 9, j.route, sizeof j.route);
            if (said != nullptr)
                said(j, arg);
        }
        PQclear(r);
        n += rows;
        if (rows < EXPIREBATCH)
            break;
    }
    CALL(c);
    pgargs old, none;
    ARG(old, now - KEEPSECONDS);
    if (CHANGED(c, ST_PRUNEKEYS, old, false, "forgetting old keys", why) < 0 ||
        CHANGED(c, ST_PRUNEMSGS, old, false, "forgetting old messages", why) < 0 ||
        CHANGED(c, ST_FOLD, none, false, "summing the queue's figures", why) < 0)
        return SPOOL_ERROR;
    return n;
}

int PGRECOVER(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, TIMENOW());
    return CHANGED(c, ST_RECOVER, a, false, "taking back the pages being sent", why);
}

int PGMOVE(pgspool *c, const char *line, bool back, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, TIMENOW());
    const int n = CHANGED(c, back ? ST_BACK : ST_MOVE, a, true, "moving pages", why);
    if (n > 0)
        NOTIFY(c);
    return n;
}

int64_t PGNEXT(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    PGresult *r = ASK(c, ST_NEXT, a, "looking for the next page", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    const int64_t at = INTCOL(r, 0, 0);
    PQclear(r);
    return at;
}

int PGCOUNT(pgspool *c, spoolcounts &out, char (&why)[SPOOLWHYLEN])
{
    out = spoolcounts{};
    CALL(c);
    pgargs none;
    PGresult *r = ASK(c, ST_COUNTS, none, "counting the queue", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    for (int row = 0; row < PQntuples(r); row++) {
        const int64_t state = INTCOL(r, row, 0);
        if (state >= 0 && state < SP_STATES)
            out.bystate[state] = INTCOL(r, row, 1);
    }
    PQclear(r);
    if ((r = ASK(c, ST_OLDEST, none, "counting the queue", why)) == nullptr)
        return SPOOL_ERROR;
    out.oldest = INTCOL(r, 0, 0);
    PQclear(r);
    return SPOOL_OK;
}

int PGLIST(pgspool *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
           char (&why)[SPOOLWHYLEN])
{
    // the tracking ids first, then each message
    char (&ids)[LISTBATCH][TRACKLEN] = c->listed;
    if (limit > LISTBATCH)
        limit = LISTBATCH;
    if (limit <= 0)
        return 0;
    CALL(c);
    pgargs a;
    ARG(a, int64_t(limit));
    PGresult *r = ASK(c, all ? ST_LISTALL : ST_LIST, a, "listing the queue", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    int n = PQntuples(r);
    if (n > limit)
        n = limit;
    for (int i = 0; i < n; i++)
        TEXTCOL(r, i, 0, ids[i], TRACKLEN);
    PQclear(r);
    spoolstatus &s = c->shownmsg;
    for (int i = 0; i < n; i++) {
        CALL(c);
        const int64_t id = FINDMESSAGE(c, ids[i], &s, why);
        if (id == SPOOL_ERROR)
            return SPOOL_ERROR;
        if (id >= 0)
            each(s, arg);
    }
    return n;
}

int PGLEASE(pgspool *c, const char *line, const char *holder, int64_t now, int seconds,
            char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN])
{
    who[0] = '\0';
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, holder);
    ARG(a, now + seconds);
    ARG(a, now);
    PGresult *r = ASK(c, ST_LEASE, a, "taking a line's lease", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    const bool held = PQntuples(r) == 1;
    PQclear(r);
    if (held) {
        COPYTEXT(who, holder);
        return 1;
    }
    pgargs h;
    ARG(h, line);
    if ((r = ASK(c, ST_HOLDER, h, "taking a line's lease", why)) == nullptr)
        return SPOOL_ERROR;
    if (PQntuples(r) == 1)
        TEXTCOL(r, 0, 0, who, sizeof who);
    PQclear(r);
    return 0;
}

int PGRELEASE(pgspool *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, holder);
    const int n = CHANGED(c, ST_RELEASE, a, false, "giving a line's lease up", why);
    if (n < 0)
        return SPOOL_ERROR;
    if (n > 0)
        NOTIFY(c);                      // another gateway may take the line at once
    return SPOOL_OK;
}

int PGLINEDOWN(pgspool *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    ARG(a, downuntil);
    if (CHANGED(c, ST_LINEDOWN, a, false, "recording a line's state", why) < 0)
        return SPOOL_ERROR;
    NOTIFY(c);
    return SPOOL_OK;
}

int64_t PGDOWNUNTIL(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    CALL(c);
    pgargs a;
    ARG(a, line);
    PGresult *r = ASK(c, ST_DOWNSEL, a, "reading a line's state", why);
    if (r == nullptr)
        return SPOOL_ERROR;
    const int64_t at = PQntuples(r) == 1 ? INTCOL(r, 0, 0) : 0;
    PQclear(r);
    return at;
}

int PGWAITFD(pgspool *c)
{
    if (c->conn == nullptr)
        return -1;
    if (!c->listening) {
        char sql[64], why[SPOOLWHYLEN];
        snprintf(sql, sizeof sql, "LISTEN %s", CHANNEL);
        CALL(c);
        if (!SAY(c, sql, "listening for the other gateways", why))
            return -1;
        c->listening = true;
    }
    return PQsocket(c->conn);
}

bool PGNOTIFIED(pgspool *c)
{
    if (c->conn == nullptr)
        return true;                    // the next call says why
    if (PQconsumeInput(c->conn) == 0) {
        char why[SPOOLWHYLEN];
        SAYWHY("listening for the other gateways", PQerrorMessage(c->conn), why);
        LOST(c, why);
        return true;
    }
    HEAR(c);
    const bool heard = c->heard;
    c->heard = false;
    return heard;
}
