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

// spoolhandover - the spool's side of the hand-over
struct spoolhandover {
    // store - session k's transaction (with the keys its door gave) asked to be stored;
    // false when it cannot be asked now
    bool (*store)(int k, const void *keys, int nkeys);
    // stored - the answer to session k's store: STORE_PENDING until it comes, then what
    // became of it; tracking and why are filled
    int (*stored)(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN]);
    // unwait - session k's sender waits no more for its message's verdicts (its wait ran
    // out, or it left); a store still being done is forgotten, its message stays stored
    void (*unwait)(int k);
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
