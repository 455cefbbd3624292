// core/handover.h - where a finished transaction goes when a spool holds the pages: it is
// stored first (durably, before its sender hears anything), and its sender then waits for
// the verdicts as long as its door lets it, else hears that the page is queued, with the
// message's tracking id. The spool room fills this table at start-up; while it is empty
// (no SPOOL) a transaction goes to the delivery task's mailbox as it always did.
#pragma once
#include <cstdint>

#include "core/shared_state.h"

// What became of a store that session k asked for
enum : int {
    STORE_PENDING = 0,              // not yet answered
    STORE_DONE = 1,                 // stored: tracking names it, the sender may wait for it
    STORE_DUPLICATE = 2,            // a duplicate: tracking is the original's, and the reply
                                    // holds the original's verdicts when they are all in
    STORE_REFUSED = 3,              // not stored (the spool is full, or cannot be written):
                                    // why says it, and the sender may try again later
};

// dupkey - what tells a duplicate: a door's key (an Idempotency-Key, a Message-ID, an
// alert's fingerprint and status ...) for one pager of the message; a message whose pager
// has every one of its keys stored within DEDUPE_SECONDS is not paged again for that pager.
// The door holds the text unchanged while its ask is pending.
constexpr int DUPKEYLEN = 256;          // a key's room: 255 characters and the terminator
constexpr int DUPKEYSMAX = 4096;        // keys one message may bring (a storm of alerts)
struct dupkey {
    const char *key;                    // at most DUPKEYLEN - 1 characters
    int pager;                          // index into the message's pagers
};

// A page's state as the doors tell a sender (the spool's own states, in its order)
enum : uint8_t {
    PAGE_QUEUED = 0, PAGE_SENDING = 1, PAGE_PAGED = 2, PAGE_REFUSED = 3, PAGE_FAILED = 4, PAGE_EXPIRED = 5,
    PAGE_CANCELLED = 6, PAGESTATES = 7
};

// pagestate - one pager of a stored message, as a sender may ask about it
struct pagestate {
    char id[PAGERLEN];
    char name[NAMELEN];                 // "" when the client gave the id
    uint8_t state;                      // PAGE_QUEUED ...
    int attempts;                       // tries so far
    char reason[REASONLEN];             // why it was refused, failed or is queued again
    int64_t updated;                    // its last change, seconds since the epoch
};

// msgstate - a stored message and the state of each of its pagers
struct msgstate {
    char tracking[TRACKLEN];
    int64_t accepted, holduntil, expires;   // seconds since the epoch; holduntil 0: not held
    uint8_t priority;                   // PRIO_HIGH, PRIO_NORMAL, PRIO_LOW
    int npagers;
    pagestate pagers[MAXPAGERS];
};

// What became of a door's ask that is not a store
enum : int {
    ASKED_PENDING = 0,              // not yet answered
    ASKED_DONE = 1,                 // answered: what was asked is filled in
    ASKED_NONE = 2,                 // no message of that tracking id
    ASKED_FAILED = 3,               // the spool cannot answer now: why says it
};

// spoolhandover - the spool's side of the hand-over
struct spoolhandover {
    // store - session k's transaction (with the keys its door gave) asked to be stored;
    // false when it cannot be asked now
    bool (*store)(int k, const dupkey *keys, int nkeys);
    // stored - the answer to session k's store: STORE_PENDING until it comes, then what
    // became of it; tracking and why are filled
    int (*stored)(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN]);
    // unwait - session k's sender waits no more for its message's verdicts (its wait ran
    // out, or it left); a store still being done is forgotten, its message stays stored
    void (*unwait)(int k);
    // seen - which of session k's keys were stored within DEDUPE_SECONDS, into seen (one
    // per key, the door's, like the keys held unchanged until answered); false when it
    // cannot be asked now
    bool (*seen)(int k, const dupkey *keys, int nkeys, bool *seen);
    // status - the state of message tracking, into out (the door's, held until answered);
    // false when it cannot be asked now
    bool (*status)(int k, const char *tracking, msgstate *out);
    // answer - session k's seen or status ask: ASKED_PENDING until it comes; tracking is
    // the message of the last key seen, why the reason of ASKED_FAILED
    int (*answer)(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN]);
    // forget - session k is done with its seen or status ask (answered and taken, or its
    // client left: an answer still to come is dropped)
    void (*forget)(int k);
};
// SPOOLHANDOVER - the spool's table, nullptr without a spool
extern const spoolhandover *SPOOLHANDOVER;

// The reason of a message the spool could not take now: a later try may succeed
constexpr const char *SPOOLBUSY = "the queue cannot take the page now, try again later";

// REPLYPAGE - pager i of session k's stored transaction has its verdict: outcome ALLGOOD,
// REFUSED or FAILED (why says why), or NOANSWER when it is queued to go again later; once
// every pager has a final verdict the reply is whole and its status is set. Called by the
// spool alone, while the session waits. Result: whether the reply is now whole.
bool REPLYPAGE(int k, int i, uint8_t outcome, const char *why);
// REPLYBEGIN - session k's reply before its stored transaction's verdicts come: every pager
// without one, but those of keep's bits that are clear (duplicates of a message stored
// before, which count as paged)
void REPLYBEGIN(int k, uint64_t keep);
