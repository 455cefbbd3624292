// spool/spoolsql.h - the spool's backends behind spool/spool.h: SQLite (spoolsqlite.cpp) and
// PostgreSQL (spoolpg.cpp), each with its own connection record; spool.cpp picks one by what
// the URL names and hands every call on. Only the spool room includes this.
#pragma once
#include <climits>

#include "spool/spool.h"

// spoolroom - the room a spool file keeps on its disk (spoolroom.cpp)
struct spoolroom {
    char reserve[PATH_MAX + 16];        // PATH-reserve, beside the spool
    char dir[PATH_MAX];                 // the spool's folder, whose disk it is
};
// ROOMNAME - r for the spool at path (nothing is made yet)
void ROOMNAME(spoolroom &r, const char *path);
// ROOMFORSTORE - whether new messages may be stored: the disk has room beyond a whole
// reserve (made again first when the disk has room for it); false with why
bool ROOMFORSTORE(spoolroom &r, char (&why)[SPOOLWHYLEN]);
// ROOMGIVE - a write for pages queued found the disk full: the reserve is given up to it
// (journalled). Result: whether there was one to give, so the write may go again.
bool ROOMGIVE(spoolroom &r);

struct sqlspool;
sqlspool *SQLCONNECT(const char *path, char (&why)[SPOOLWHYLEN]);
void SQLDISCONNECT(sqlspool *c);
int SQLPUTBATCH(sqlspool *c, spoolput *puts, int n, int64_t window, int64_t max, char (&why)[SPOOLWHYLEN]);
int SQLSEEN(sqlspool *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen, char (&tracking)[TRACKLEN],
            char (&why)[SPOOLWHYLEN]);
int SQLCLAIM(sqlspool *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN]);
int SQLDONE(sqlspool *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
            char (&why)[SPOOLWHYLEN], int tried);
int SQLSTATUS(sqlspool *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN]);
int SQLCANCEL(sqlspool *c, const char *tracking, char (&why)[SPOOLWHYLEN]);
int SQLRETRY(sqlspool *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN]);
int SQLEXPIRE(sqlspool *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
              char (&why)[SPOOLWHYLEN]);
int SQLRECOVER(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN]);
int SQLMOVE(sqlspool *c, const char *line, bool back, char (&why)[SPOOLWHYLEN]);
int64_t SQLNEXT(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN]);
int SQLCOUNT(sqlspool *c, spoolcounts &out, char (&why)[SPOOLWHYLEN]);
int SQLLIST(sqlspool *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
            char (&why)[SPOOLWHYLEN]);
int SQLLEASE(sqlspool *c, const char *line, const char *holder, int64_t now, int seconds,
             char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN]);
int SQLRELEASE(sqlspool *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN]);
int SQLLINEDOWN(sqlspool *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN]);
int64_t SQLDOWNUNTIL(sqlspool *c, const char *line, char (&why)[SPOOLWHYLEN]);

struct pgspool;
pgspool *PGCONNECT(const char *url, char (&why)[SPOOLWHYLEN]);
void PGDISCONNECT(pgspool *c);
int PGPUT(pgspool *c, const spoolmsg &m, const spoolkey *keys, int nkeys, int64_t window, int64_t max,
          char (&tracking)[TRACKLEN], bool *duplicate, char (&why)[SPOOLWHYLEN], uint64_t *kept = nullptr);
int PGSEEN(pgspool *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen, char (&tracking)[TRACKLEN],
           char (&why)[SPOOLWHYLEN]);
int PGCLAIM(pgspool *c, const char *line, int64_t now, spooljob *jobs, int max, char (&why)[SPOOLWHYLEN]);
int PGDONE(pgspool *c, const spooljob &j, uint8_t state, const char *reason, int hop, int64_t nexttry,
           char (&why)[SPOOLWHYLEN], int tried);
int PGSTATUS(pgspool *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN]);
int PGCANCEL(pgspool *c, const char *tracking, char (&why)[SPOOLWHYLEN]);
int PGRETRY(pgspool *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN]);
int PGEXPIRE(pgspool *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
             char (&why)[SPOOLWHYLEN]);
int PGRECOVER(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN]);
int PGMOVE(pgspool *c, const char *line, bool back, char (&why)[SPOOLWHYLEN]);
int64_t PGNEXT(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN]);
int PGCOUNT(pgspool *c, spoolcounts &out, char (&why)[SPOOLWHYLEN]);
int PGLIST(pgspool *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg), void *arg,
           char (&why)[SPOOLWHYLEN]);
int PGLEASE(pgspool *c, const char *line, const char *holder, int64_t now, int seconds,
            char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN]);
int PGRELEASE(pgspool *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN]);
int PGLINEDOWN(pgspool *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN]);
int64_t PGDOWNUNTIL(pgspool *c, const char *line, char (&why)[SPOOLWHYLEN]);
int PGWAITFD(pgspool *c);
bool PGNOTIFIED(pgspool *c);
