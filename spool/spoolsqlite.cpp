// spool/spoolsqlite.cpp - the spool in a SQLite 3 file (Debian's libsqlite3): WAL, so lines
// read while a door writes; synchronous=FULL, so a message is on disk before its sender is
// told it was accepted; a busy timeout, as every thread that writes has a connection of its
// own; the statements prepared once for the connection's life. The figures of the queue are
// kept by triggers in a table of their own, so the SPOOL_MAX test costs no count of the pages.
// A disk that fills stops new messages first; the writes of the pages queued have a reserve
// (spoolroom.cpp).
#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/stat.h>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/spool.h"
#include "spool/spoolsql.h"

namespace {

constexpr int BUSYMS = 10000;           // a writer waits this long for another's transaction
std::mutex SETUP;                       // a connection's opening and set-up

// The tables: a message per row of messages, a page per pager in pages; dedupe holds the
// keys that tell a duplicate; spool_counts the pages in each state, kept by the triggers
const char *SCHEMA = R"(
CREATE TABLE spool_meta (name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE messages (
    id INTEGER PRIMARY KEY,
    tracking TEXT NOT NULL UNIQUE,
    accepted INTEGER NOT NULL, holduntil INTEGER NOT NULL, expires INTEGER NOT NULL,
    priority INTEGER NOT NULL, service INTEGER NOT NULL, eachrcpt INTEGER NOT NULL,
    client TEXT NOT NULL, sender TEXT NOT NULL, text BLOB NOT NULL);
CREATE TABLE pages (
    id INTEGER PRIMARY KEY,
    message INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
    seq INTEGER NOT NULL, rcpt INTEGER NOT NULL, pagerid TEXT NOT NULL, name TEXT NOT NULL,
    length INTEGER NOT NULL, kind INTEGER NOT NULL, letters INTEGER NOT NULL,
    charset INTEGER NOT NULL, longmode INTEGER NOT NULL, parts INTEGER NOT NULL,
    route TEXT NOT NULL, hop INTEGER NOT NULL, line TEXT NOT NULL,
    state INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, again INTEGER NOT NULL DEFAULT 0,
    priority INTEGER NOT NULL, accepted INTEGER NOT NULL, expires INTEGER NOT NULL,
    nexttry INTEGER NOT NULL, reason TEXT NOT NULL DEFAULT '', updated INTEGER NOT NULL);
CREATE INDEX pages_claim ON pages(line, state, priority, accepted, id);
CREATE INDEX pages_message ON pages(message, seq);
CREATE INDEX pages_age ON pages(state, accepted);
CREATE INDEX pages_expiry ON pages(state, expires);
CREATE INDEX pages_due ON pages(line, state, nexttry);
CREATE INDEX messages_age ON messages(accepted);
CREATE TABLE dedupe (key TEXT PRIMARY KEY, message INTEGER NOT NULL, seen INTEGER NOT NULL);
CREATE INDEX dedupe_seen ON dedupe(seen);
CREATE TABLE lines (name TEXT PRIMARY KEY, holder TEXT NOT NULL DEFAULT '',
    lease_until INTEGER NOT NULL DEFAULT 0, down_until INTEGER NOT NULL DEFAULT 0);
CREATE TABLE spool_counts (state INTEGER PRIMARY KEY, n INTEGER NOT NULL);
INSERT INTO spool_counts VALUES (0,0),(1,0),(2,0),(3,0),(4,0),(5,0),(6,0);
CREATE TRIGGER pages_in AFTER INSERT ON pages BEGIN
    UPDATE spool_counts SET n = n + 1 WHERE state = NEW.state; END;
CREATE TRIGGER pages_out AFTER DELETE ON pages BEGIN
    UPDATE spool_counts SET n = n - 1 WHERE state = OLD.state; END;
CREATE TRIGGER pages_move AFTER UPDATE OF state ON pages WHEN OLD.state <> NEW.state BEGIN
    UPDATE spool_counts SET n = n - 1 WHERE state = OLD.state;
    UPDATE spool_counts SET n = n + 1 WHERE state = NEW.state; END;
)";

constexpr const char *KIND = "tonewire spool";

// The indexes a spool made before them lacks: the next page due of a line, and the messages
// by age (kept a week after they are done), each found without a walk over every row
constexpr const char *INDEXES = "CREATE INDEX IF NOT EXISTS pages_due ON pages(line, state, nexttry); "
                                "CREATE INDEX IF NOT EXISTS messages_age ON messages(accepted);";

// The statements of a connection
enum stmt : int {
    ST_BEGIN, ST_COMMIT, ST_ROLLBACK, ST_OPEN, ST_SEEN, ST_MESSAGE, ST_PAGE, ST_KEY, ST_CLAIMSEL, ST_CLAIMUPD,
    ST_DONE, ST_FINDMSG, ST_MSGPAGES, ST_CANCEL, ST_RETRY, ST_EXPIRESEL, ST_EXPIREUPD, ST_PRUNEKEYS,
    ST_PRUNEMSGS, ST_RECOVER, ST_MOVESEL, ST_BACKSEL, ST_MOVEUPD, ST_NEXT, ST_COUNTS, ST_OLDEST, ST_LIST,
    ST_LISTALL, ST_SAVEPOINT, ST_ROLLBACKTO, ST_RELEASE, ST_LEASESEL, ST_LEASEUPD, ST_LEASEDROP, ST_LINEDOWN, ST_DOWNSEL, ST_SYNCNORMAL, ST_SYNCFULL, STMTS
};

const char *const SQL[STMTS] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT COALESCE(SUM(n), 0) FROM spool_counts WHERE state < 2",
    "SELECT d.message, m.tracking FROM dedupe d JOIN messages m ON m.id = d.message WHERE d.key = ?1 AND d.seen >= ?2",
    "INSERT INTO messages (tracking, accepted, holduntil, expires, priority, service, eachrcpt, client, sender, text) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
    "INSERT INTO pages (message, seq, rcpt, pagerid, name, length, kind, letters, charset, longmode, parts, route, "
    "hop, line, state, priority, accepted, expires, nexttry, updated) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, ?15, ?16, ?17, ?18, ?16)",
    "INSERT OR REPLACE INTO dedupe (key, message, seen) VALUES (?1, ?2, ?3)",
    "SELECT p.id, m.tracking, p.seq, p.pagerid, p.name, p.length, p.kind, p.letters, p.charset, p.longmode, "
    "p.parts, p.route, p.hop, p.priority, m.service, p.attempts, p.again, p.accepted, p.expires, m.client, m.text "
    // by the index in the claim's order: the index of due times would have every queued page
    // sorted for the first few
    "FROM pages p INDEXED BY pages_claim JOIN messages m ON m.id = p.message "
    "WHERE p.line = ?1 AND p.state = 0 AND p.nexttry <= ?2 ORDER BY p.priority, p.accepted, p.id LIMIT ?3",
    "UPDATE pages SET state = 1, updated = ?2 WHERE id = ?1 AND state = 0",
    "UPDATE pages SET state = ?2, reason = ?3, hop = ?4, line = ?5, nexttry = ?6, attempts = attempts + ?8, "
    "again = 0, updated = ?7 WHERE id = ?1 AND state = 1",
    "SELECT id, tracking, accepted, holduntil, expires, priority, service, client, sender, text FROM messages "
    "WHERE tracking = ?1",
    "SELECT pagerid, name, rcpt, state, attempts, line, reason, updated FROM pages WHERE message = ?1 ORDER BY seq",
    "UPDATE pages SET state = 6, reason = 'cancelled by an operator', updated = ?2 WHERE message = ?1 AND state = 0",
    "UPDATE pages SET state = 0, hop = 0, line = substr(route || ',', 1, instr(route || ',', ',') - 1), "
    "attempts = 0, expires = ?2, nexttry = ?3, reason = 'retried by an operator', updated = ?3 "
    "WHERE message = ?1 AND state IN (4, 5, 6)",
    "SELECT p.id, m.tracking, p.seq, p.pagerid, p.name, p.attempts, p.accepted, p.expires, m.client, p.line "
    "FROM pages p JOIN messages m ON m.id = p.message WHERE p.state = 0 AND p.expires <= ?1 ORDER BY p.id "
    "LIMIT ?2",
    "UPDATE pages SET state = 5, reason = 'not paged in time', updated = ?2 WHERE id = ?1 AND state = 0",
    "DELETE FROM dedupe WHERE seen < ?1",
    "DELETE FROM messages WHERE accepted < ?1 AND NOT EXISTS "
    "(SELECT 1 FROM pages p WHERE p.message = messages.id AND p.state < 2)",
    "UPDATE pages SET state = 0, again = 1, reason = 'being sent when the gateway stopped', updated = ?2 "
    "WHERE line = ?1 AND state = 1",
    "SELECT id, route, hop FROM pages WHERE line = ?1 AND state = 0",
    "SELECT id, route, hop FROM pages WHERE state = 0 AND hop > 0 AND ',' || route || ',' LIKE '%,' || ?1 || ',%'",
    "UPDATE pages SET hop = ?2, line = ?3, updated = ?4 WHERE id = ?1 AND state = 0",
    "SELECT MIN(nexttry) FROM pages WHERE line = ?1 AND state = 0",
    "SELECT state, n FROM spool_counts",
    // each state's oldest by the index, not a walk over every page not done
    "SELECT MIN(a) FROM (SELECT MIN(accepted) AS a FROM pages WHERE state = 0 "
    "UNION ALL SELECT MIN(accepted) FROM pages WHERE state = 1)",
    "SELECT tracking FROM messages m WHERE EXISTS (SELECT 1 FROM pages p WHERE p.message = m.id AND p.state < 2) "
    "ORDER BY m.accepted, m.id LIMIT ?1",
    "SELECT tracking FROM messages ORDER BY accepted, id LIMIT ?1",
    "SAVEPOINT message",
    "ROLLBACK TO message",
    "RELEASE message",
    "SELECT holder, lease_until FROM lines WHERE name = ?1",
    "INSERT INTO lines (name, holder, lease_until) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (name) DO UPDATE SET holder = ?2, lease_until = ?3",
    "UPDATE lines SET lease_until = 0 WHERE name = ?1 AND holder = ?2",
    "INSERT INTO lines (name, down_until) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET down_until = ?2",
    "SELECT down_until FROM lines WHERE name = ?1",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA synchronous=FULL",
};

constexpr int64_t KEEPSECONDS = 7 * 24 * 3600;   // a message done with is kept a week, for
                                                 // those who ask about it

} // namespace

constexpr int EXPIREBATCH = 64;         // pages expired in one transaction, told after it
constexpr int MOVEBATCH = 256;          // pages one step of a line's move reads
constexpr int LISTBATCH = 1000;         // messages one listing shows at most

// a page a line's move reads whole before it changes any
struct moverow {
    int64_t id;
    int hop;
    char route[SPOOLROUTELEN];
};

struct sqlspool {
    sqlite3 *db;
    sqlite3_stmt *st[STMTS];
    spoolroom room;                     // its room on the disk
    bool full;                          // the last failure was a full disk
    // scratch of one call, kept with the connection (one thread's) rather than in every
    // thread's storage
    spooljob expired[EXPIREBATCH];      // the pages of the expiry's transaction, until it commits
    moverow moving[MOVEBATCH];
    char listed[LISTBATCH][TRACKLEN];   // a listing's tracking ids
    spoolstatus shownmsg;               // the listing's message at hand
};

namespace {

// FAIL - why an operation failed: what was being done and the database's words
int FAIL(sqlspool *c, const char *what, char (&why)[SPOOLWHYLEN])
{
    snprintf(why, sizeof why, "spool: %s: %s", what, sqlite3_errmsg(c->db));
    c->full = (sqlite3_extended_errcode(c->db) & 0xff) == SQLITE_FULL;
    return SPOOL_ERROR;
}

// ROOMY - op, a write for pages already queued; when the disk was full, once more after the
// reserve is given up to it
template <class F>
auto ROOMY(sqlspool *c, F op) -> decltype(op())
{
    c->full = false;
    auto rc = op();
    if (rc < 0 && c->full && ROOMGIVE(c->room)) {
        c->full = false;
        rc = op();
    }
    return rc;
}

// RESET - statement s ready for its next use
sqlite3_stmt *RESET(sqlspool *c, stmt s)
{
    sqlite3_reset(c->st[s]);
    sqlite3_clear_bindings(c->st[s]);
    return c->st[s];
}

// RUN - a statement without rows to its end
bool RUN(sqlspool *c, stmt s)
{
    int rc = sqlite3_step(c->st[s]);
    sqlite3_reset(c->st[s]);
    return rc == SQLITE_DONE;
}

// ROLLBACK - end the transaction with nothing of it kept; result: SPOOL_ERROR with why
int ROLLBACK(sqlspool *c, const char *what, char (&why)[SPOOLWHYLEN])
{
    FAIL(c, what, why);
    RESET(c, ST_ROLLBACK);
    (void)RUN(c, ST_ROLLBACK);
    return SPOOL_ERROR;
}

void TEXTCOL(sqlite3_stmt *q, int col, char *out, size_t len)
{
    const unsigned char *t = sqlite3_column_text(q, col);
    snprintf(out, len, "%s", t != nullptr ? reinterpret_cast<const char *>(t) : "");
}

void BLOBCOL(sqlite3_stmt *q, int col, char *out, size_t len)
{
    const void *b = sqlite3_column_blob(q, col);
    size_t n = size_t(sqlite3_column_bytes(q, col));
    if (n > len - 1)
        n = len - 1;
    if (b != nullptr)
        memcpy(out, b, n);
    out[n] = '\0';
}

void BINDTEXT(sqlite3_stmt *q, int at, const char *text)
{
    sqlite3_bind_text(q, at, text, -1, SQLITE_TRANSIENT);
}

// EXEC - a script of statements; false with why
bool EXEC(sqlspool *c, const char *sql, const char *what, char (&why)[SPOOLWHYLEN])
{
    char *err = nullptr;
    if (sqlite3_exec(c->db, sql, nullptr, nullptr, &err) == SQLITE_OK)
        return true;
    snprintf(why, sizeof why, "spool: %s: %s", what, err != nullptr ? err : sqlite3_errmsg(c->db));
    sqlite3_free(err);
    return false;
}

// OBJECTS - how many tables, indexes and triggers the file holds; -1 when it cannot be read
int OBJECTS(sqlspool *c)
{
    sqlite3_stmt *q = nullptr;
    int objects = -1;
    if (sqlite3_prepare_v2(c->db, "SELECT count(*) FROM sqlite_master", -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
        objects = sqlite3_column_int(q, 0);
    sqlite3_finalize(q);
    return objects;
}

// SCHEMACHECK - a spool made by a gateway, of this version; a new, empty file gets the tables.
// Connections that open a new file at once (the gateway's threads at its first start) make
// them once: the first to hold the write lock makes them, the others find them made.
bool SCHEMACHECK(sqlspool *c, const char *path, char (&why)[SPOOLWHYLEN])
{
    int objects = OBJECTS(c);
    if (objects == 0) {
        if (!EXEC(c, "BEGIN IMMEDIATE", "making the tables", why))
            return false;
        objects = OBJECTS(c);
        if (objects == 0) {
            char sql[8192];
            snprintf(sql, sizeof sql, "%s INSERT INTO spool_meta VALUES ('kind', '%s'), ('version', '%d'); COMMIT;",
                     SCHEMA, KIND, SCHEMAVERSION);
            if (EXEC(c, sql, "making the tables", why))
                return true;
            char ignored[SPOOLWHYLEN];
            (void)EXEC(c, "ROLLBACK", "making the tables", ignored);
            return false;
        }
        char ignored[SPOOLWHYLEN];
        (void)EXEC(c, "COMMIT", "making the tables", ignored);
    }
    if (objects < 0) {
        snprintf(why, sizeof why, "spool %s: not a SQLite database: %s", path, sqlite3_errmsg(c->db));
        return false;
    }
    sqlite3_stmt *q = nullptr;
    char kind[64] = "", version[16] = "";
    if (sqlite3_prepare_v2(c->db, "SELECT name, value FROM spool_meta", -1, &q, nullptr) == SQLITE_OK) {
        while (sqlite3_step(q) == SQLITE_ROW) {
            const char *name = reinterpret_cast<const char *>(sqlite3_column_text(q, 0));
            if (name != nullptr && strcmp(name, "kind") == 0)
                TEXTCOL(q, 1, kind, sizeof kind);
            else if (name != nullptr && strcmp(name, "version") == 0)
                TEXTCOL(q, 1, version, sizeof version);
        }
    }
    sqlite3_finalize(q);
    if (strcmp(kind, KIND) != 0) {
        snprintf(why, sizeof why, "spool %s: a database that is not a gateway's spool", path);
        return false;
    }
    if (atoi(version) != SCHEMAVERSION) {
        snprintf(why, sizeof why, "spool %s: a spool of version %s, not %d", path, version, SCHEMAVERSION);
        return false;
    }
    return true;
}

// FOREIGN - whether the file at path that db opened holds something that is not a SQLite
// database: bytes that do not begin with SQLite's header. SQLite takes a file shorter than its
// header for an empty database (one byte even counts as none) and would write its own over
// it. The file is read through SQLite's own descriptor: a descriptor of the process's own
// closed on it would end the locks every connection of the process holds on the file.
bool FOREIGN(sqlite3 *db, const char *path)
{
    static constexpr char HEADER[] = "SQLite format 3";   // and its NUL: 16 bytes
    struct stat st{};
    if (stat(path, &st) != 0 || st.st_size == 0)
        return false;                   // empty: a new spool
    sqlite3_file *f = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &f) != SQLITE_OK || f == nullptr ||
        f->pMethods == nullptr)
        return false;
    char head[sizeof HEADER] = {};
    int rc = f->pMethods->xRead(f, head, int(sizeof head), 0);
    return (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) || memcmp(head, HEADER, sizeof head) != 0;
}

// FILLJOB - a claimed page's row into j
void FILLJOB(sqlite3_stmt *q, spooljob &j)
{
    j = spooljob{};
    j.page = sqlite3_column_int64(q, 0);
    TEXTCOL(q, 1, j.tracking, sizeof j.tracking);
    j.seq = sqlite3_column_int(q, 2);
    TEXTCOL(q, 3, j.id, sizeof j.id);
    TEXTCOL(q, 4, j.name, sizeof j.name);
    j.profile.length = uint16_t(sqlite3_column_int(q, 5));
    j.profile.kind = uint8_t(sqlite3_column_int(q, 6));
    j.profile.letters = uint8_t(sqlite3_column_int(q, 7));
    j.profile.charset = uint8_t(sqlite3_column_int(q, 8));
    j.profile.longmode = uint8_t(sqlite3_column_int(q, 9));
    j.profile.parts = uint8_t(sqlite3_column_int(q, 10));
    TEXTCOL(q, 11, j.route, sizeof j.route);
    j.hop = sqlite3_column_int(q, 12);
    j.priority = uint8_t(sqlite3_column_int(q, 13));
    j.service = uint8_t(sqlite3_column_int(q, 14));
    j.attempts = sqlite3_column_int(q, 15);
    j.again = sqlite3_column_int(q, 16) != 0;
    j.accepted = sqlite3_column_int64(q, 17);
    j.expires = sqlite3_column_int64(q, 18);
    TEXTCOL(q, 19, j.client, sizeof j.client);
    BLOBCOL(q, 20, j.text, sizeof j.text);
}

// MOVEONE - page id of route to its line hop
bool MOVEONE(sqlspool *c, int64_t id, const char *route, int hop, int64_t now)
{
    char line[SPOOLLINELEN];
    if (!SPOOLROUTEAT(route, hop, line))
        return true;
    sqlite3_stmt *u = RESET(c, ST_MOVEUPD);
    sqlite3_bind_int64(u, 1, id);
    sqlite3_bind_int(u, 2, hop);
    BINDTEXT(u, 3, line);
    sqlite3_bind_int64(u, 4, now);
    return RUN(c, ST_MOVEUPD);
}

} // namespace

sqlspool *SQLCONNECT(const char *path, char (&why)[SPOOLWHYLEN])
{
    sqlspool *c = static_cast<sqlspool *>(calloc(1, sizeof(sqlspool)));
    if (c == nullptr) {
        snprintf(why, sizeof why, "spool %s: no memory", path);
        return nullptr;
    }
    // the gateway's threads open their connections at once at its start: one at a time, as a
    // new file's switch to WAL is refused (not waited for) while another makes the tables,
    // and the umask is the process's
    std::lock_guard<std::mutex> one(SETUP);
    ROOMNAME(c->room, path);
    // the file is the gateway's alone: its pages can hold private text
    mode_t old = umask(077);
    int rc = sqlite3_open_v2(path, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    umask(old);
    if (rc != SQLITE_OK) {
        snprintf(why, sizeof why, "spool %s: %s", path, c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc));
        SQLDISCONNECT(c);
        return nullptr;
    }
    if (FOREIGN(c->db, path)) {
        snprintf(why, sizeof why, "spool %s: not a SQLite database (the file holds something else)", path);
        SQLDISCONNECT(c);
        return nullptr;
    }
    sqlite3_busy_timeout(c->db, BUSYMS);
    sqlite3_extended_result_codes(c->db, 1);
    // the file is known for a spool before anything is written to it: the switch to WAL
    // is a write into the file's header, which another program's database must not get
    if (!EXEC(c, "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;", "setting it up", why) ||
        !SCHEMACHECK(c, path, why) || !EXEC(c, "PRAGMA journal_mode=WAL;", "setting it up", why) ||
        !EXEC(c, INDEXES, "adding its indexes", why)) {
        char said[SPOOLWHYLEN];
        COPYTEXT(said, why);
        if (strncmp(said, "spool:", 6) == 0) {
            char both[SPOOLWHYLEN + PATH_MAX + 16];
            snprintf(both, sizeof both, "spool %s:%s", path, said + 6);
            COPYTEXT(why, both);
        }
        SQLDISCONNECT(c);
        return nullptr;
    }
    for (int i = 0; i < STMTS; i++)
        if (sqlite3_prepare_v3(c->db, SQL[i], -1, SQLITE_PREPARE_PERSISTENT, &c->st[i], nullptr) != SQLITE_OK) {
            snprintf(why, sizeof why, "spool %s: %s", path, sqlite3_errmsg(c->db));
            SQLDISCONNECT(c);
            return nullptr;
        }
    return c;
}

void SQLDISCONNECT(sqlspool *c)
{
    if (c == nullptr)
        return;
    for (sqlite3_stmt *s : c->st)
        sqlite3_finalize(s);
    sqlite3_close(c->db);
    free(c);
}

int SQLSEEN(sqlspool *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen, char (&tracking)[TRACKLEN],
            char (&why)[SPOOLWHYLEN])
{
    const int64_t since = TIMENOW() - window;
    int n = 0;
    tracking[0] = '\0';
    for (int i = 0; i < nkeys; i++) {
        sqlite3_stmt *q = RESET(c, ST_SEEN);
        BINDTEXT(q, 1, keys[i].key);
        sqlite3_bind_int64(q, 2, since);
        int rc = sqlite3_step(q);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            sqlite3_reset(q);
            return FAIL(c, "looking for a duplicate", why);
        }
        seen[i] = rc == SQLITE_ROW;
        if (seen[i]) {
            TEXTCOL(q, 1, tracking, sizeof tracking);
            n++;
        }
        sqlite3_reset(q);
    }
    return n;
}

namespace {

// PUTONE - message p.m stored within the open transaction: its pages, less those that are
// duplicates, and its keys; *open counts the pages not done, this message's with them
void PUTONE(sqlspool *c, spoolput &p, int64_t window, int64_t max, int64_t now, int64_t *open)
{
    const spoolmsg &m = *p.m;
    p.duplicate = false;
    p.tracking[0] = '\0';
    // a pager is a duplicate when it has keys and each was stored within the window
    bool keep[MAXPAGERS];
    int haskeys[MAXPAGERS] = {}, seenkeys[MAXPAGERS] = {};
    char original[TRACKLEN] = "";
    for (int i = 0; i < p.nkeys; i++) {
        if (p.keys[i].pager < 0 || p.keys[i].pager >= m.npagers)
            continue;
        haskeys[p.keys[i].pager]++;
        sqlite3_stmt *q = RESET(c, ST_SEEN);
        BINDTEXT(q, 1, p.keys[i].key);
        sqlite3_bind_int64(q, 2, now - window);
        int rc = sqlite3_step(q);
        if (rc == SQLITE_ROW) {
            seenkeys[p.keys[i].pager]++;
            TEXTCOL(q, 1, original, sizeof original);
        }
        sqlite3_reset(q);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            p.result = FAIL(c, "looking for a duplicate", p.why);
            return;
        }
    }
    int pages = 0;
    p.kept = 0;
    for (int i = 0; i < m.npagers; i++) {
        keep[i] = haskeys[i] == 0 || seenkeys[i] < haskeys[i];
        pages += keep[i] ? 1 : 0;
        if (keep[i])
            p.kept |= uint64_t(1) << i;
    }
    if (pages == 0 && m.npagers > 0) {
        p.duplicate = true;
        COPYTEXT(p.tracking, original);
        p.result = SPOOL_OK;
        return;
    }
    if (*open + pages > max) {
        snprintf(p.why, sizeof p.why, "spool: full, %lld pages wait (SPOOL_MAX %lld)",
                 static_cast<long long>(*open), static_cast<long long>(max));
        p.result = SPOOL_FULL;
        return;
    }
    if (!RUN(c, ST_SAVEPOINT)) {
        p.result = FAIL(c, "storing a message", p.why);
        return;
    }
    SPOOLTRACKING(p.tracking);
    sqlite3_stmt *q = RESET(c, ST_MESSAGE);
    BINDTEXT(q, 1, p.tracking);
    sqlite3_bind_int64(q, 2, m.accepted);
    sqlite3_bind_int64(q, 3, m.holduntil);
    sqlite3_bind_int64(q, 4, m.expires);
    sqlite3_bind_int(q, 5, m.priority);
    sqlite3_bind_int(q, 6, m.service);
    sqlite3_bind_int(q, 7, m.eachrcpt);
    BINDTEXT(q, 8, m.client);
    BINDTEXT(q, 9, m.sender);
    sqlite3_bind_blob(q, 10, m.text, int(strlen(m.text)), SQLITE_TRANSIENT);
    bool ok = RUN(c, ST_MESSAGE);
    const int64_t message = sqlite3_last_insert_rowid(c->db);
    const int64_t due = m.holduntil > m.accepted ? m.holduntil : m.accepted;
    for (int i = 0; ok && i < m.npagers; i++) {
        if (!keep[i])
            continue;
        const spoolpager &g = m.pagers[i];
        const char *route = g.route[0] != '\0' ? g.route : "main";
        char line[SPOOLLINELEN];
        int hop = g.hop;
        if (!SPOOLROUTEAT(route, hop, line)) {
            hop = 0;
            if (!SPOOLROUTEAT(route, 0, line))
                COPYTEXT(line, "main");
        }
        q = RESET(c, ST_PAGE);
        sqlite3_bind_int64(q, 1, message);
        sqlite3_bind_int(q, 2, i);
        sqlite3_bind_int(q, 3, g.rcpt);
        BINDTEXT(q, 4, g.id);
        BINDTEXT(q, 5, g.name);
        sqlite3_bind_int(q, 6, g.profile.length);
        sqlite3_bind_int(q, 7, g.profile.kind);
        sqlite3_bind_int(q, 8, g.profile.letters);
        sqlite3_bind_int(q, 9, g.profile.charset);
        sqlite3_bind_int(q, 10, g.profile.longmode);
        sqlite3_bind_int(q, 11, g.profile.parts);
        BINDTEXT(q, 12, route);
        sqlite3_bind_int(q, 13, hop);
        BINDTEXT(q, 14, line);
        sqlite3_bind_int(q, 15, m.priority);
        sqlite3_bind_int64(q, 16, m.accepted);
        sqlite3_bind_int64(q, 17, m.expires);
        sqlite3_bind_int64(q, 18, due);
        ok = RUN(c, ST_PAGE);
    }
    for (int i = 0; ok && i < p.nkeys; i++) {
        if (p.keys[i].pager < 0 || p.keys[i].pager >= m.npagers || !keep[p.keys[i].pager])
            continue;
        q = RESET(c, ST_KEY);
        BINDTEXT(q, 1, p.keys[i].key);
        sqlite3_bind_int64(q, 2, message);
        sqlite3_bind_int64(q, 3, now);
        ok = RUN(c, ST_KEY);
    }
    if (!ok) {
        p.result = FAIL(c, "storing a message", p.why);
        p.tracking[0] = '\0';
        (void)RUN(c, ST_ROLLBACKTO);
        (void)RUN(c, ST_RELEASE);
        return;
    }
    (void)RUN(c, ST_RELEASE);
    *open += pages;
    p.result = SPOOL_OK;
}

} // namespace

int SQLPUTBATCH(sqlspool *c, spoolput *puts, int n, int64_t window, int64_t max, char (&why)[SPOOLWHYLEN])
{
    const int64_t now = TIMENOW();
    for (int i = 0; i < n; i++)
        puts[i].result = SPOOL_ERROR;
    // new messages leave the disk's last room to the pages queued
    if (!ROOMFORSTORE(c->room, why)) {
        for (int i = 0; i < n; i++)
            COPYTEXT(puts[i].why, why);
        return SPOOL_ERROR;
    }
    if (!RUN(c, ST_BEGIN)) {
        FAIL(c, "storing messages", why);
        for (int i = 0; i < n; i++)
            COPYTEXT(puts[i].why, why);
        return SPOOL_ERROR;
    }
    sqlite3_stmt *q = RESET(c, ST_OPEN);
    int64_t open = 0;
    if (sqlite3_step(q) == SQLITE_ROW)
        open = sqlite3_column_int64(q, 0);
    sqlite3_reset(q);
    for (int i = 0; i < n; i++)
        PUTONE(c, puts[i], window, max, now, &open);
    if (!RUN(c, ST_COMMIT)) {
        ROLLBACK(c, "storing messages", why);
        for (int i = 0; i < n; i++) {
            puts[i].result = SPOOL_ERROR;
            puts[i].duplicate = false;
            COPYTEXT(puts[i].why, why);
        }
        return SPOOL_ERROR;
    }
    return SPOOL_OK;
}

static int CLAIMWRITE(sqlspool *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN])
{
    if (max > SPOOLCLAIMMAX)
        max = SPOOLCLAIMMAX;
    if (!RUN(c, ST_BEGIN))
        return FAIL(c, "claiming pages", why);
    sqlite3_stmt *q = RESET(c, ST_CLAIMSEL);
    BINDTEXT(q, 1, line);
    sqlite3_bind_int64(q, 2, now);
    sqlite3_bind_int(q, 3, max);
    int n = 0, rc;
    while (n < max && (rc = sqlite3_step(q)) == SQLITE_ROW)
        FILLJOB(q, jobs[n++]);
    sqlite3_reset(q);
    for (int i = 0; i < n; i++) {
        sqlite3_stmt *u = RESET(c, ST_CLAIMUPD);
        sqlite3_bind_int64(u, 1, jobs[i].page);
        sqlite3_bind_int64(u, 2, now);
        if (!RUN(c, ST_CLAIMUPD))
            return ROLLBACK(c, "claiming pages", why);
    }
    if (!RUN(c, ST_COMMIT))
        return ROLLBACK(c, "claiming pages", why);
    return n;
}

static int DONEWRITE(sqlspool *c, const spooljob &j, uint8_t state, const char *reason, int hop,
                     int64_t nexttry, char (&why)[SPOOLWHYLEN], int tried)
{
    char line[SPOOLLINELEN];
    if (!SPOOLROUTEAT(j.route, hop, line) && !SPOOLROUTEAT(j.route, 0, line))
        COPYTEXT(line, "main");
    sqlite3_stmt *q = RESET(c, ST_DONE);
    sqlite3_bind_int64(q, 1, j.page);
    sqlite3_bind_int(q, 2, state);
    BINDTEXT(q, 3, reason != nullptr ? reason : "");
    sqlite3_bind_int(q, 4, hop);
    BINDTEXT(q, 5, line);
    sqlite3_bind_int64(q, 6, nexttry);
    sqlite3_bind_int64(q, 7, TIMENOW());
    sqlite3_bind_int(q, 8, tried);
    // A verdict needs no wait for the disk: lost with a power cut (a crash of the gateway
    // loses nothing of it), it leaves its page in "sending", which the next start sends
    // again, saying the terminal may have it; the claim before it waited for the disk, so
    // a page sent is never found merely queued. The terminal waits for no verdict's fsync.
    (void)RUN(c, ST_SYNCNORMAL);
    const bool done = RUN(c, ST_DONE);
    if (!done)
        FAIL(c, "recording a verdict", why);
    (void)RUN(c, ST_SYNCFULL);
    return done ? SPOOL_OK : SPOOL_ERROR;
}

// FINDMESSAGE - message tracking's row into out (pagers too); its id, or SPOOL_NONE / ERROR
static int64_t FINDMESSAGE(sqlspool *c, const char *tracking, spoolstatus *out, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_FINDMSG);
    BINDTEXT(q, 1, tracking);
    int rc = sqlite3_step(q);
    if (rc == SQLITE_DONE) {
        sqlite3_reset(q);
        return SPOOL_NONE;
    }
    if (rc != SQLITE_ROW) {
        sqlite3_reset(q);
        return FAIL(c, "finding a message", why);
    }
    const int64_t id = sqlite3_column_int64(q, 0);
    if (out != nullptr) {
        *out = spoolstatus{};
        TEXTCOL(q, 1, out->tracking, sizeof out->tracking);
        out->accepted = sqlite3_column_int64(q, 2);
        out->holduntil = sqlite3_column_int64(q, 3);
        out->expires = sqlite3_column_int64(q, 4);
        out->priority = uint8_t(sqlite3_column_int(q, 5));
        out->service = uint8_t(sqlite3_column_int(q, 6));
        TEXTCOL(q, 7, out->client, sizeof out->client);
        TEXTCOL(q, 8, out->sender, sizeof out->sender);
        BLOBCOL(q, 9, out->text, sizeof out->text);
    }
    sqlite3_reset(q);
    if (out == nullptr)
        return id;
    q = RESET(c, ST_MSGPAGES);
    sqlite3_bind_int64(q, 1, id);
    while ((rc = sqlite3_step(q)) == SQLITE_ROW && out->npagers < MAXPAGERS) {
        spoolpagestate &p = out->pagers[out->npagers++];
        TEXTCOL(q, 0, p.id, sizeof p.id);
        TEXTCOL(q, 1, p.name, sizeof p.name);
        p.rcpt = uint8_t(sqlite3_column_int(q, 2));
        p.state = uint8_t(sqlite3_column_int(q, 3));
        p.attempts = sqlite3_column_int(q, 4);
        TEXTCOL(q, 5, p.line, sizeof p.line);
        TEXTCOL(q, 6, p.reason, sizeof p.reason);
        p.updated = sqlite3_column_int64(q, 7);
    }
    sqlite3_reset(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return FAIL(c, "reading a message's pages", why);
    return id;
}

int SQLSTATUS(sqlspool *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN])
{
    int64_t id = FINDMESSAGE(c, tracking, &out, why);
    return id < 0 ? int(id) : SPOOL_OK;
}

static int CANCELWRITE(sqlspool *c, const char *tracking, char (&why)[SPOOLWHYLEN])
{
    int64_t id = FINDMESSAGE(c, tracking, nullptr, why);
    if (id < 0)
        return int(id);
    sqlite3_stmt *q = RESET(c, ST_CANCEL);
    sqlite3_bind_int64(q, 1, id);
    sqlite3_bind_int64(q, 2, TIMENOW());
    if (!RUN(c, ST_CANCEL))
        return FAIL(c, "cancelling a message", why);
    return sqlite3_changes(c->db);
}

static int RETRYWRITE(sqlspool *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN])
{
    int64_t id = FINDMESSAGE(c, tracking, nullptr, why);
    if (id < 0)
        return int(id);
    sqlite3_stmt *q = RESET(c, ST_RETRY);
    sqlite3_bind_int64(q, 1, id);
    sqlite3_bind_int64(q, 2, expires);
    sqlite3_bind_int64(q, 3, TIMENOW());
    if (!RUN(c, ST_RETRY))
        return FAIL(c, "retrying a message", why);
    return sqlite3_changes(c->db);
}

int SQLEXPIRE(sqlspool *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
              char (&why)[SPOOLWHYLEN])
{
    // a batch at a time, each told once its transaction has committed: the journal never
    // names a page expired that a failed commit left queued
    int n = 0;
    for (;;) {
        if (!RUN(c, ST_BEGIN))
            return FAIL(c, "expiring pages", why);
        int got = 0, rc;
        sqlite3_stmt *q = RESET(c, ST_EXPIRESEL);
        sqlite3_bind_int64(q, 1, now);
        sqlite3_bind_int(q, 2, EXPIREBATCH);
        while ((rc = sqlite3_step(q)) == SQLITE_ROW && got < EXPIREBATCH) {
            spooljob &j = c->expired[got];
            j = spooljob{};
            j.page = sqlite3_column_int64(q, 0);
            TEXTCOL(q, 1, j.tracking, sizeof j.tracking);
            j.seq = sqlite3_column_int(q, 2);
            TEXTCOL(q, 3, j.id, sizeof j.id);
            TEXTCOL(q, 4, j.name, sizeof j.name);
            j.attempts = sqlite3_column_int(q, 5);
            j.accepted = sqlite3_column_int64(q, 6);
            j.expires = sqlite3_column_int64(q, 7);
            TEXTCOL(q, 8, j.client, sizeof j.client);
            TEXTCOL(q, 9, j.route, sizeof j.route);
            sqlite3_stmt *u = RESET(c, ST_EXPIREUPD);
            sqlite3_bind_int64(u, 1, j.page);
            sqlite3_bind_int64(u, 2, now);
            if (!RUN(c, ST_EXPIREUPD)) {
                sqlite3_reset(q);
                return ROLLBACK(c, "expiring pages", why);
            }
            got++;
        }
        sqlite3_reset(q);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW)
            return ROLLBACK(c, "expiring pages", why);
        const bool last = got < EXPIREBATCH;
        if (last) {
            sqlite3_stmt *d = RESET(c, ST_PRUNEKEYS);
            sqlite3_bind_int64(d, 1, now - KEEPSECONDS);
            sqlite3_stmt *m = RESET(c, ST_PRUNEMSGS);
            sqlite3_bind_int64(m, 1, now - KEEPSECONDS);
            if (!RUN(c, ST_PRUNEKEYS) || !RUN(c, ST_PRUNEMSGS))
                return ROLLBACK(c, "expiring pages", why);
        }
        if (!RUN(c, ST_COMMIT))
            return ROLLBACK(c, "expiring pages", why);
        for (int i = 0; i < got && said != nullptr; i++)
            said(c->expired[i], arg);
        n += got;
        if (last)
            return n;
    }
}

static int RECOVERWRITE(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_RECOVER);
    BINDTEXT(q, 1, line);
    sqlite3_bind_int64(q, 2, TIMENOW());
    if (!RUN(c, ST_RECOVER))
        return FAIL(c, "taking back the pages being sent", why);
    return sqlite3_changes(c->db);
}

static int MOVEWRITE(sqlspool *c, const char *line, bool back, char (&why)[SPOOLWHYLEN])
{
    const int64_t now = TIMENOW();
    if (!RUN(c, ST_BEGIN))
        return FAIL(c, "moving pages", why);
    // the rows are read whole before any is changed: an update under an open read would
    // see its own changes
    constexpr int BATCH = MOVEBATCH;
    moverow (&rows)[MOVEBATCH] = c->moving;
    int moved = 0;
    for (;;) {
        sqlite3_stmt *q = RESET(c, back ? ST_BACKSEL : ST_MOVESEL);
        BINDTEXT(q, 1, line);
        int n = 0, rc;
        while (n < BATCH && (rc = sqlite3_step(q)) == SQLITE_ROW) {
            rows[n].id = sqlite3_column_int64(q, 0);
            TEXTCOL(q, 1, rows[n].route, sizeof rows[n].route);
            rows[n].hop = sqlite3_column_int(q, 2);
            n++;
        }
        sqlite3_reset(q);
        int changed = 0;
        for (int i = 0; i < n; i++) {
            int to = -1;
            if (back) {
                char name[SPOOLLINELEN];
                for (int h = 0; h < rows[i].hop && SPOOLROUTEAT(rows[i].route, h, name); h++)
                    if (strcmp(name, line) == 0) {
                        to = h;
                        break;
                    }
            } else {
                char name[SPOOLLINELEN];
                if (SPOOLROUTEAT(rows[i].route, rows[i].hop + 1, name))
                    to = rows[i].hop + 1;
            }
            if (to < 0)
                continue;
            if (!MOVEONE(c, rows[i].id, rows[i].route, to, now))
                return ROLLBACK(c, "moving pages", why);
            changed++;
        }
        moved += changed;
        if (n < BATCH || changed == 0)
            break;
    }
    if (!RUN(c, ST_COMMIT))
        return ROLLBACK(c, "moving pages", why);
    return moved;
}

int64_t SQLNEXT(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_NEXT);
    BINDTEXT(q, 1, line);
    int rc = sqlite3_step(q);
    int64_t at = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_reset(q);
    if (rc != SQLITE_ROW)
        return FAIL(c, "looking for the next page", why);
    return at;
}

int SQLCOUNT(sqlspool *c, spoolcounts &out, char (&why)[SPOOLWHYLEN])
{
    out = spoolcounts{};
    sqlite3_stmt *q = RESET(c, ST_COUNTS);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
        int state = sqlite3_column_int(q, 0);
        if (state >= 0 && state < SP_STATES)
            out.bystate[state] = sqlite3_column_int64(q, 1);
    }
    sqlite3_reset(q);
    if (rc != SQLITE_DONE)
        return FAIL(c, "counting the queue", why);
    q = RESET(c, ST_OLDEST);
    rc = sqlite3_step(q);
    out.oldest = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_reset(q);
    return rc == SQLITE_ROW ? SPOOL_OK : FAIL(c, "counting the queue", why);
}

int SQLLIST(sqlspool *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
            char (&why)[SPOOLWHYLEN])
{
    // the tracking ids first, then each message: a message's read is a statement of its own
    char (&ids)[LISTBATCH][TRACKLEN] = c->listed;
    if (limit > LISTBATCH)
        limit = LISTBATCH;
    sqlite3_stmt *q = RESET(c, all ? ST_LISTALL : ST_LIST);
    sqlite3_bind_int(q, 1, limit);
    int n = 0, rc;
    while (n < limit && (rc = sqlite3_step(q)) == SQLITE_ROW)
        TEXTCOL(q, 0, ids[n++], TRACKLEN);
    sqlite3_reset(q);
    spoolstatus &s = c->shownmsg;
    for (int i = 0; i < n; i++) {
        int64_t id = FINDMESSAGE(c, ids[i], &s, why);
        if (id == SPOOL_ERROR)
            return SPOOL_ERROR;
        if (id >= 0)
            each(s, arg);
    }
    return n;
}

static int LEASEWRITE(sqlspool *c, const char *line, const char *holder, int64_t now, int seconds,
                      char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN])
{
    who[0] = '\0';
    if (!RUN(c, ST_BEGIN))
        return FAIL(c, "taking a line's lease", why);
    sqlite3_stmt *q = RESET(c, ST_LEASESEL);
    BINDTEXT(q, 1, line);
    int rc = sqlite3_step(q);
    if (rc == SQLITE_ROW) {
        TEXTCOL(q, 0, who, sizeof who);
        const int64_t until = sqlite3_column_int64(q, 1);
        if (who[0] != '\0' && strcmp(who, holder) != 0 && until >= now) {
            sqlite3_reset(q);
            RESET(c, ST_ROLLBACK);
            (void)RUN(c, ST_ROLLBACK);
            return 0;
        }
    }
    sqlite3_reset(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return ROLLBACK(c, "taking a line's lease", why);
    q = RESET(c, ST_LEASEUPD);
    BINDTEXT(q, 1, line);
    BINDTEXT(q, 2, holder);
    sqlite3_bind_int64(q, 3, now + seconds);
    if (!RUN(c, ST_LEASEUPD) || !RUN(c, ST_COMMIT))
        return ROLLBACK(c, "taking a line's lease", why);
    COPYTEXT(who, holder);
    return 1;
}

static int RELEASEWRITE(sqlspool *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_LEASEDROP);
    BINDTEXT(q, 1, line);
    BINDTEXT(q, 2, holder);
    return RUN(c, ST_LEASEDROP) ? SPOOL_OK : FAIL(c, "giving a line's lease up", why);
}

static int LINEDOWNWRITE(sqlspool *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_LINEDOWN);
    BINDTEXT(q, 1, line);
    sqlite3_bind_int64(q, 2, downuntil);
    return RUN(c, ST_LINEDOWN) ? SPOOL_OK : FAIL(c, "recording a line's state", why);
}

int64_t SQLDOWNUNTIL(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    sqlite3_stmt *q = RESET(c, ST_DOWNSEL);
    BINDTEXT(q, 1, line);
    int rc = sqlite3_step(q);
    int64_t at = rc == SQLITE_ROW ? sqlite3_column_int64(q, 0) : 0;
    sqlite3_reset(q);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return FAIL(c, "reading a line's state", why);
    return at;
}

// The writes of pages already queued, and of the lines' states: on a full disk they take the
// reserve (ROOMY)
int SQLCLAIM(sqlspool *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return CLAIMWRITE(c, line, now, jobs, max, why); });
}

int SQLDONE(sqlspool *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
            char (&why)[SPOOLWHYLEN], int tried)
{
    return ROOMY(c, [&] { return DONEWRITE(c, j, state, reason, hop, nexttry, why, tried); });
}

int SQLCANCEL(sqlspool *c, const char *tracking, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return CANCELWRITE(c, tracking, why); });
}

int SQLRETRY(sqlspool *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return RETRYWRITE(c, tracking, expires, why); });
}

int SQLRECOVER(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return RECOVERWRITE(c, line, why); });
}

int SQLMOVE(sqlspool *c, const char *line, bool back, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return MOVEWRITE(c, line, back, why); });
}

int SQLLEASE(sqlspool *c, const char *line, const char *holder, int64_t now, int seconds,
             char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return LEASEWRITE(c, line, holder, now, seconds, who, why); });
}

int SQLRELEASE(sqlspool *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return RELEASEWRITE(c, line, holder, why); });
}

int SQLLINEDOWN(sqlspool *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN])
{
    return ROOMY(c, [&] { return LINEDOWNWRITE(c, line, downuntil, why); });
}
