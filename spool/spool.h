// spool/spool.h - the durable queue of pages (SPOOL): each message a door accepted, with a
// page per pager, and each page's state (queued, sending, paged, refused, failed, expired,
// cancelled). The spool owns the states: a door stores a message and asks about it, a line
// claims the pages routed to it and reports each verdict, and nothing outside this room sees
// SQL. A connection belongs to one thread; every thread that writes has its own. Backends:
// SQLite (a file) and PostgreSQL (postgresql://...), chosen by what SPOOL names.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/handover.h"
#include "core/pages.h"
#include "core/shared_state.h"

constexpr int SPOOLKEYLEN = 256;        // a key that tells a duplicate (a door's own words)
constexpr int SPOOLWHYLEN = 512;        // why the spool cannot do something
constexpr int SPOOLLINELEN = 17;        // a line's name: 16 characters
constexpr int SPOOLROUTELEN = PROFROUTE * SPOOLLINELEN;   // a route: line names and commas
constexpr int SPOOLCLIENTLEN = 64;      // who sent a message: the door's words
constexpr int SPOOLCLAIMMAX = 8;        // pages one claim takes at most
constexpr int SCHEMAVERSION = 1;        // the tables' version; a spool of another is refused

// A page's state
enum spoolstate : uint8_t {
    SP_QUEUED = 0,                      // waiting for its line (or its time, or a retry)
    SP_SENDING = 1,                     // a line has it
    SP_PAGED = 2,                       // the terminal (or carrier) took every part
    SP_REFUSED = 3,                     // the terminal refused it, or its pager cannot take it
    SP_FAILED = 4,                      // a failure no retry cures
    SP_EXPIRED = 5,                     // not paged within SPOOL_EXPIRE_SECONDS
    SP_CANCELLED = 6,                   // an operator cancelled it
    SP_STATES = 7
};
// SPOOLSTATENAME - the state's word: "queued", "sending", "paged", ...
const char *SPOOLSTATENAME(uint8_t state);
// SPOOLFINAL - whether a page in state is done with (no line will take it again)
inline bool SPOOLFINAL(uint8_t state)
{
    return state >= SP_PAGED;
}


// spoolpager - one pager of a message as it is stored
struct spoolpager {
    char id[PAGERLEN];
    char name[NAMELEN];                 // "" when the client gave the id
    uint8_t rcpt;                       // the recipient (as the client named it) it came from
    pageprofile profile;                // length 0: no profile
    char route[SPOOLROUTELEN];          // its lines in order, comma-separated
    int hop;                            // the line of its route it starts on (those before
                                        // it are down)
};

// spoolkey - what tells a duplicate: a door's key for one pager of the message
// (core/handover.h); a message whose pager has every one of its keys stored within the
// window is not paged again for that pager
using spoolkey = dupkey;
static_assert(SPOOLKEYLEN == DUPKEYLEN, "a door's key fits the spool's");

// spoolmsg - a message as a door hands it over
struct spoolmsg {
    int64_t accepted;                   // seconds since the epoch
    int64_t holduntil;                  // not sent before this (SNPP HOLDuntil), 0 at once
    int64_t expires;                    // not sent after this
    uint8_t priority;
    uint8_t service;                    // SMTPSERVICE, SNPPSERVICE or HTTPSERVICE
    uint8_t eachrcpt;                   // each recipient has a verdict of its own
    char client[SPOOLCLIENTLEN];        // the client: its address, and its login if any
    char sender[SPOOLCLIENTLEN];        // the sender's short name, as the page shows it
    char text[MESSAGELEN];
    int npagers;
    spoolpager pagers[MAXPAGERS];
};

// spooljob - one page a line delivers
struct spooljob {
    int64_t page;                       // its row
    char tracking[TRACKLEN];
    int seq;                            // the pager's place in its message
    char id[PAGERLEN];
    char name[NAMELEN];
    pageprofile profile;
    char route[SPOOLROUTELEN];
    int hop;                            // which line of its route holds it
    uint8_t priority;
    uint8_t service;
    int attempts;                       // tries so far (this one not counted)
    bool again;                         // it was being sent when a gateway stopped: the
                                        // terminal may have it already
    int64_t accepted, expires;
    char client[SPOOLCLIENTLEN];
    char text[MESSAGELEN];
};

// spoolpagestate - one pager of a message as the spool has it
struct spoolpagestate {
    char id[PAGERLEN];
    char name[NAMELEN];
    uint8_t rcpt;
    uint8_t state;
    int attempts;
    char line[SPOOLLINELEN];            // the line that holds it, or last tried it
    char reason[REASONLEN];             // why it was refused, failed or is queued again
    int64_t updated;                    // its last change, seconds since the epoch
};

// spoolstatus - a message and the state of each of its pagers
struct spoolstatus {
    char tracking[TRACKLEN];
    int64_t accepted, holduntil, expires;
    uint8_t priority, service;
    char client[SPOOLCLIENTLEN];
    char sender[SPOOLCLIENTLEN];
    char text[MESSAGELEN];
    int npagers;
    spoolpagestate pagers[MAXPAGERS];
};

// spoolcounts - the figures of the queue
struct spoolcounts {
    int64_t bystate[SP_STATES];         // pages in each state now
    int64_t oldest;                     // when the oldest page not yet done was accepted, 0 none
};

// Results of the operations
enum : int {
    SPOOL_OK = 0,
    SPOOL_FULL = -1,                    // SPOOL_MAX pages wait already: try again later
    SPOOL_ERROR = -2,                   // the database failed (why says how): try again later
    SPOOL_NONE = -3,                    // no such message, or nothing to do
};

struct spoolconn;

// SPOOLCONNECT - a connection to the spool that url names: a file path, or a PostgreSQL URL
// (postgresql://USER@HOST/DB or postgres://..., in any form libpq takes, TLS and password as
// it takes them); its tables made when the spool is new and their version checked when it
// is not; nullptr with why (never with a password in it) when it cannot be opened or is not
// a gateway's spool. Each call on a PostgreSQL connection waits for the database no longer
// than its statement_timeout (10 s unless the URL, the database or the role sets one, at
// most 60 s) and 2 s more; after SPOOL_ERROR from a connection that was lost, the caller
// disconnects it and connects again.
[[nodiscard]] spoolconn *SPOOLCONNECT(const char *url, char (&why)[SPOOLWHYLEN]);
void SPOOLDISCONNECT(spoolconn *c);
// SPOOLPUT - store m, durably before it returns, with its keys; a pager that has keys, every
// one of them stored within window seconds, is not stored again. *duplicate: no pager was
// left, and tracking is the original message's. max: pages not yet done that the spool may
// hold. Result: SPOOL_OK, SPOOL_FULL or SPOOL_ERROR.
[[nodiscard]] int SPOOLPUT(spoolconn *c, const spoolmsg &m, const spoolkey *keys, int nkeys, int64_t window,
                           int64_t max, char (&tracking)[TRACKLEN], bool *duplicate, char (&why)[SPOOLWHYLEN]);
// spoolput - one message of a batch: what is stored, and what became of it
struct spoolput {
    const spoolmsg *m;
    const spoolkey *keys;
    int nkeys;
    int result;                         // SPOOL_OK, SPOOL_FULL or SPOOL_ERROR
    bool duplicate;                     // no pager was left: tracking is the original's
    uint64_t kept;                      // the pagers stored, a bit each (1 << i): those not
                                        // were duplicates
    char tracking[TRACKLEN];
    char why[SPOOLWHYLEN];
};
// SPOOLPUTBATCH - n messages stored in one transaction, so that many cost one write to the
// disk; each is stored as SPOOLPUT stores it, and each result is its own (one that does not
// fit under max is refused alone). Result: SPOOL_OK, or SPOOL_ERROR when none was stored.
[[nodiscard]] int SPOOLPUTBATCH(spoolconn *c, spoolput *puts, int n, int64_t window, int64_t max,
                                char (&why)[SPOOLWHYLEN]);
// SPOOLSEEN - which of keys were stored within window seconds (seen[i]); tracking: the
// message of the last one seen. Result: how many were seen, or SPOOL_ERROR.
[[nodiscard]] int SPOOLSEEN(spoolconn *c, const spoolkey *keys, int nkeys, int64_t window, bool *seen,
                            char (&tracking)[TRACKLEN], char (&why)[SPOOLWHYLEN]);
// SPOOLCLAIM - up to max queued pages held for line (by name), due by now, highest
// priority and oldest first, taken into sending. Result: pages claimed, or SPOOL_ERROR.
[[nodiscard]] int SPOOLCLAIM(spoolconn *c, const char *line, int64_t now, spooljob *jobs, int max,
                             char (&why)[SPOOLWHYLEN]);
// SPOOLDONE - the verdict of a claimed page: SP_PAGED, SP_REFUSED or SP_FAILED (final), or
// SP_QUEUED (to be tried again no sooner than nexttry, on its route's line hop)
// tried: 0 when the page was given back untried (the logon failed, the gateway stops)
[[nodiscard]] int SPOOLDONE(spoolconn *c, const spooljob &j, uint8_t state, const char *reason, int hop,
                            int64_t nexttry, char (&why)[SPOOLWHYLEN], int tried = 1);
// SPOOLSTATUS - message tracking and its pagers' states; SPOOL_NONE when there is none
[[nodiscard]] int SPOOLSTATUS(spoolconn *c, const char *tracking, spoolstatus &out, char (&why)[SPOOLWHYLEN]);
// SPOOLCANCEL / SPOOLRETRY - an operator's word on message tracking: its pages not yet done
// are cancelled; its pages that failed, expired or were cancelled are queued again (a retry
// has SPOOL_EXPIRE_SECONDS afresh from now, expires). Result: pages changed (0: none could
// be), SPOOL_NONE or SPOOL_ERROR.
[[nodiscard]] int SPOOLCANCEL(spoolconn *c, const char *tracking, char (&why)[SPOOLWHYLEN]);
[[nodiscard]] int SPOOLRETRY(spoolconn *c, const char *tracking, int64_t expires, char (&why)[SPOOLWHYLEN]);
// SPOOLEXPIRE - pages not done whose time ran out by now become SP_EXPIRED; each is handed
// to said (for the journal). Result: how many, or SPOOL_ERROR.
[[nodiscard]] int SPOOLEXPIRE(spoolconn *c, int64_t now, void (*said)(const spooljob &j, void *arg), void *arg,
                              char (&why)[SPOOLWHYLEN]);
// SPOOLRECOVER - pages left in sending on line (a gateway that stopped while it had them)
// are queued again, marked as possibly sent. Result: how many, or SPOOL_ERROR.
[[nodiscard]] int SPOOLRECOVER(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN]);
// SPOOLMOVE - queued pages held for line go on to the next line of their route (line is
// down), or come back to it from a later line of their route (back = true: it is up again)
[[nodiscard]] int SPOOLMOVE(spoolconn *c, const char *line, bool back, char (&why)[SPOOLWHYLEN]);
// SPOOLNEXT - when the soonest queued page held for line is due (0: none waits)
[[nodiscard]] int64_t SPOOLNEXT(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN]);
// SPOOLCOUNT - the figures of the queue
[[nodiscard]] int SPOOLCOUNT(spoolconn *c, spoolcounts &out, char (&why)[SPOOLWHYLEN]);
// SPOOLLIST - each message with a page not done (all: every message), oldest first, at most
// limit, handed to each. Result: how many, or SPOOL_ERROR.
[[nodiscard]] int SPOOLLIST(spoolconn *c, bool all, int limit, void (*each)(const spoolstatus &s, void *arg),
                            void *arg, char (&why)[SPOOLWHYLEN]);

// Who drives a line: one gateway at a time holds its lease, renewed while it drives it; a
// lease that runs out (its holder died, or lost the database) may be taken by another
constexpr int SPOOLHOLDERLEN = 128;     // a gateway's name for its leases: host, process, start
// SPOOLLEASE - hold line's lease for holder until now + seconds: taken when nobody holds it or
// its holder's ran out, renewed when holder has it. Result: 1 held; 0 another holds it (who
// names it); SPOOL_ERROR.
[[nodiscard]] int SPOOLLEASE(spoolconn *c, const char *line, const char *holder, int64_t now, int seconds,
                             char (&who)[SPOOLHOLDERLEN], char (&why)[SPOOLWHYLEN]);
// SPOOLRELEASE - holder gives line's lease up (an orderly stop), so another may take it now
[[nodiscard]] int SPOOLRELEASE(spoolconn *c, const char *line, const char *holder, char (&why)[SPOOLWHYLEN]);
// SPOOLLINEDOWN - line is down until downuntil (0: up), for every gateway that routes to it
[[nodiscard]] int SPOOLLINEDOWN(spoolconn *c, const char *line, int64_t downuntil, char (&why)[SPOOLWHYLEN]);
// SPOOLDOWNUNTIL - until when line is down (0: up, or not known); SPOOL_ERROR
[[nodiscard]] int64_t SPOOLDOWNUNTIL(spoolconn *c, const char *line, char (&why)[SPOOLWHYLEN]);
// SPOOLWAITFD - a descriptor that is readable when another gateway stored a page, moved pages,
// passed a page on to another line, or changed a line's state or gave its lease up
// (PostgreSQL's notifications: the connection listens from its first SPOOLWAITFD on), -1
// when the backend has none (one gateway: the process wakes its own lines) or the connection
// was lost; SPOOLNOTIFIED takes what came, also what a call on the connection read on its
// way, so the caller asks it before each wait: true when anything came, or when the
// connection broke (the next call says why)
[[nodiscard]] int SPOOLWAITFD(spoolconn *c);
bool SPOOLNOTIFIED(spoolconn *c);

// SPOOLROUTEAT - the name of line hop of route into out; false past its end
bool SPOOLROUTEAT(const char *route, int hop, char (&out)[SPOOLLINELEN]);
// SPOOLSHOWN - url as the journal may show it: a password in it as "***"
void SPOOLSHOWN(const char *url, char (&out)[SPOOLWHYLEN]);
// SPOOLTRACKING - a fresh tracking id
void SPOOLTRACKING(char (&out)[TRACKLEN]);
