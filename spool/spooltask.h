// spool/spooltask.h - the doors' way to the spool: each session asks (store a message, tell
// a message's state, say which keys were seen, cancel, retry) and takes the answer on a later
// turn, as with the accounts' checker; a thread of the spool's own does the work on its own
// connection, so the network task never waits for the disk or for a database across the
// network, and stores that come together are written in one transaction. The spool task also
// expires what waited too long, keeps the queue's figures for the reports, and writes the
// verdicts of the pages of a message whose sender still waits into that session's reply.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/shared_state.h"
#include "spool/spool.h"

// What a session asked
enum : uint8_t { ASK_PUT = 1, ASK_STATUS = 2, ASK_SEEN = 3, ASK_CANCEL = 4, ASK_RETRY = 5, ASK_LIST = 6 };
// Where an ask stands
enum : int { ASK_IDLE = 0, ASK_PENDING = 1, ASK_ANSWERED = 2 };

constexpr int SPOOLASKS = MAXSESSIONS;  // one ask per session at a time
constexpr int SPOOLKEYSMAX = DUPKEYSMAX;   // keys one message may bring (a storm of alerts)

// A listing of the queue, as the operator's page shows it: the oldest messages with a page not
// yet done, each with its first pagers, in the asker's memory
constexpr int SPOOLLISTMAX = 15;        // messages a listing holds
constexpr int SPOOLLISTPAGERS = 8;      // pagers of each message it names
constexpr int SPOOLLISTTEXT = 101;      // the start of each message's text: 100 characters
struct spoollistpager {
    char id[PAGERLEN];
    char name[NAMELEN];
    uint8_t state;
    int attempts;
    char reason[REASONLEN];
};
struct spoollisted {
    char tracking[TRACKLEN];
    int64_t accepted;
    uint8_t service;
    char client[SPOOLCLIENTLEN];
    char text[SPOOLLISTTEXT];
    int npagers;                        // all of its pagers; the first SPOOLLISTPAGERS named
    spoollistpager pagers[SPOOLLISTPAGERS];
};
struct spoollisting {
    int count;
    spoollisted messages[SPOOLLISTMAX];
};

// spoolask - one session's ask and its answer; the asker writes the ask before ASK_PENDING,
// the spool task the answer before ASK_ANSWERED
struct spoolask {
    std::atomic<int> state;
    uint8_t kind;
    const spoolkey *keys;               // the asker's, held unchanged while pending
    int nkeys;
    bool *seen;                         // ASK_SEEN: one per key
    char tracking[TRACKLEN];            // STATUS, CANCEL, RETRY: the message; PUT: its answer
    int result;                         // SPOOL_OK, SPOOL_FULL, SPOOL_ERROR, SPOOL_NONE, or a count
    bool duplicate;                     // PUT: every pager was a duplicate of tracking
    char why[SPOOLWHYLEN];
    spoolstatus *status;                // STATUS: the asker's record, filled
    msgstate *door;                     // ... or a door's, when the ask came by the hand-over
    spoollisting *listing;              // LIST: the asker's listing, filled
};

// The settings of the spool in force (from TONEWIRE.CFG)
struct spoolsettings {
    int64_t expireseconds;              // SPOOL_EXPIRE_SECONDS
    int64_t dedupeseconds;              // DEDUPE_SECONDS
    int64_t max;                        // SPOOL_MAX
};

// SPOOLSTART - the spool at url opened (its tables made or checked) and its task started;
// answered(k) is called (from the task) when session k's ask is answered, stored() after
// messages were stored (the lines have work). Result: true, or false with why.
[[nodiscard]] bool SPOOLSTART(const char *url, const spoolsettings &s, void (*answered)(int k), void (*stored)(),
                              char (&why)[SPOOLWHYLEN]);
// SPOOLSTOP - the task ended, after what it was doing; asks still pending get SPOOL_ERROR
void SPOOLSTOP();
// SPOOLON - whether a spool is in use
bool SPOOLON();

// SPOOLASKPUT - session k's transaction (TRANSACT[k], unchanged until answered) to be stored,
// with keys (nkeys of them, the asker's); false when an ask of k is still pending
bool SPOOLASKPUT(int k, const spoolkey *keys, int nkeys);
// SPOOLASKSTATUS / SPOOLASKSEEN / SPOOLASKCANCEL / SPOOLASKRETRY - the other asks
bool SPOOLASKSTATUS(int k, const char *tracking, spoolstatus *out);
bool SPOOLASKSEEN(int k, const spoolkey *keys, int nkeys, bool *seen);
bool SPOOLASKCANCEL(int k, const char *tracking);
bool SPOOLASKRETRY(int k, const char *tracking);
// SPOOLASKLIST - the oldest messages with a page not yet done into out (the asker's, held
// unchanged while pending), the queue's figures renewed with them; the answer's result is
// their count, or SPOOL_ERROR
bool SPOOLASKLIST(int k, spoollisting *out);
// SPOOLANSWERED - session k's ask, once answered (nullptr while pending or none asked)
const spoolask *SPOOLANSWERED(int k);
// SPOOLFORGET - session k is done with its ask (taken, or its client left: an answer still to
// come is dropped); a message it stored is no more waited for
void SPOOLFORGET(int k);

// SPOOLWAITFOR - session k's sender waits for the verdicts of message tracking (stored from
// TRANSACT[k]); SPOOLUNWAIT - it waits no more (its wait ran out, or it left). While it waits,
// each verdict of the message's pages goes into IXOREPLY[k], and once none is left to come
// the reply's status is set.
void SPOOLWAITFOR(int k, const char *tracking);
void SPOOLUNWAIT(int k);
// SPOOLVERDICT - a line's verdict on page seq of message tracking (after SPOOLDONE):
// SP_PAGED, SP_REFUSED, SP_FAILED, or SP_QUEUED (it goes again later), with why
void SPOOLVERDICT(const char *tracking, int seq, uint8_t state, const char *why);

// The queue's figures, renewed by the spool task (for the status screen and the metrics)
extern std::atomic<int64_t> SPOOLSTATE[SP_STATES];
extern std::atomic<int64_t> SPOOLOLDEST;      // when the oldest page not done was accepted
extern std::atomic<int64_t> SPOOLEXPIRED;     // pages expired since the start
extern std::atomic<int64_t> SPOOLDUPLICATES;  // messages answered as duplicates since the start
extern std::atomic<int64_t> SPOOLAGAIN;       // pages sent again after a stop, possibly twice
extern std::atomic<bool> SPOOLWRITABLE;       // the last store or state change succeeded
// SPOOLCOUNTED - told (from the spool's task) when the queue's figures moved, so that what
// reports them follows; nullptr: nobody is told
extern std::atomic<void (*)()> SPOOLCOUNTED;
