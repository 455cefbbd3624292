// A spool in the test's hands, in the place of the spool's task (core/handover.h): it keeps
// what each session asked of it (the keys of a store or of a seen ask, the tracking id of a
// status ask) and answers only when the test says so. FAKESPOOLON() puts it in place,
// FAKESPOOLOFF() takes it away (no spool).
#pragma once
#include <cstring>
#include <string>
#include <vector>

#include "core/handover.h"
#include "core/shared_state.h"
#include "core/text.h"

// fakeask - what session k asked last
struct fakeask {
    std::string kind;                   // "store", "seen" or "status"; "" none
    std::vector<std::string> keys;      // the keys, in order ...
    std::vector<int> pagers;            // ... and the pager of each
    std::string tracking;               // a status ask's message
    bool *seen = nullptr;               // where a seen ask's answer goes
    msgstate *state = nullptr;          // where a status ask's answer goes
    int stored = STORE_PENDING;         // the store's answer, once given
    int answered = ASKED_PENDING;       // the other asks' answer, once given
    std::string answertracking;
    int forgets = 0;
};
inline fakeask FAKEASKS[MAXSESSIONS];

inline void FAKEKEEP(fakeask &a, const dupkey *keys, int n)
{
    a.keys.clear();
    a.pagers.clear();
    for (int i = 0; i < n; i++) {
        a.keys.push_back(keys[i].key);
        a.pagers.push_back(keys[i].pager);
    }
}

inline bool FAKESTORE(int k, const dupkey *keys, int n)
{
    fakeask &a = FAKEASKS[k];
    a.kind = "store";
    FAKEKEEP(a, keys, n);
    a.stored = STORE_PENDING;
    return true;
}

inline int FAKESTORED(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN])
{
    COPYTEXT(tracking, FAKEASKS[k].answertracking.c_str());
    COPYTEXT(why, "the fake spool says no");
    return FAKEASKS[k].stored;
}

inline void FAKEUNWAIT(int) {}

inline bool FAKESEEN(int k, const dupkey *keys, int n, bool *seen)
{
    fakeask &a = FAKEASKS[k];
    a.kind = "seen";
    FAKEKEEP(a, keys, n);
    a.seen = seen;
    a.answered = ASKED_PENDING;
    return true;
}

inline bool FAKESTATUS(int k, const char *tracking, msgstate *out)
{
    fakeask &a = FAKEASKS[k];
    a.kind = "status";
    a.tracking = tracking;
    a.state = out;
    a.answered = ASKED_PENDING;
    return true;
}

inline int FAKEANSWER(int k, char (&tracking)[TRACKLEN], char (&why)[REPLYLEN])
{
    COPYTEXT(tracking, FAKEASKS[k].answertracking.c_str());
    COPYTEXT(why, "the fake spool cannot be read");
    return FAKEASKS[k].answered;
}

inline void FAKEFORGET(int k)
{
    FAKEASKS[k].forgets++;
}

inline constexpr spoolhandover FAKEHANDOVER = {FAKESTORE, FAKESTORED, FAKEUNWAIT, FAKESEEN,
                                               FAKESTATUS, FAKEANSWER, FAKEFORGET};

inline void FAKESPOOLON()
{
    for (fakeask &a : FAKEASKS)
        a = fakeask{};
    SPOOLHANDOVER = &FAKEHANDOVER;
}

inline void FAKESPOOLOFF()
{
    SPOOLHANDOVER = nullptr;
}

// FAKESEENANSWER - session k's seen ask answered: seen[i] for key i
inline void FAKESEENANSWER(int k, const std::vector<bool> &seen, const std::string &tracking = "")
{
    fakeask &a = FAKEASKS[k];
    for (size_t i = 0; i < seen.size() && i < a.keys.size(); i++)
        a.seen[i] = seen[i];
    a.answertracking = tracking;
    a.answered = ASKED_DONE;
}

// FAKESTATEANSWER - session k's status ask answered with m, or with how (ASKED_NONE ...)
inline void FAKESTATEANSWER(int k, const msgstate &m, int how = ASKED_DONE)
{
    fakeask &a = FAKEASKS[k];
    if (how == ASKED_DONE)
        *a.state = m;
    a.answered = how;
}

// FAKESTOREANSWER - session k's store answered: STORE_DONE (then every pager is waited
// for), or STORE_DUPLICATE of tracking with the original's pages all paged (paged true) or
// not yet
inline void FAKESTOREANSWER(int k, int how, const std::string &tracking, bool paged = true)
{
    fakeask &a = FAKEASKS[k];
    a.answertracking = tracking;
    if (how == STORE_DONE)
        REPLYBEGIN(k, ~uint64_t(0));
    if (how == STORE_DUPLICATE && paged) {
        REPLYBEGIN(k, ~uint64_t(0));
        for (int i = 0; i < TRANSACT[k].npagers; i++)
            (void)REPLYPAGE(k, i, ALLGOOD, "");
    }
    a.stored = how;
}
