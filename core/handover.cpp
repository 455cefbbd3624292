// core/handover.cpp - the reply of a stored transaction, built verdict by verdict as the
// spool's lines give them
#include "core/handover.h"

#include <cstring>

#include "core/text.h"

const spoolhandover *SPOOLHANDOVER = nullptr;

void REPLYBEGIN(int k, uint64_t keep)
{
    replymsg &r = IXOREPLY[k];
    r.msg[0] = '\0';
    for (int i = 0; i < MAXPAGERS; i++) {
        r.pagestat[i] = (keep >> i) & 1 ? uint8_t(NOANSWER) : uint8_t(ALLGOOD);
        r.pagewhy[i][0] = '\0';
        r.pagepart[i] = 0;
        r.pageparts[i] = 0;
    }
}

bool REPLYPAGE(int k, int i, uint8_t outcome, const char *why)
{
    const transmsg &t = TRANSACT[k];
    replymsg &r = IXOREPLY[k];
    const int n = t.npagers < MAXPAGERS ? t.npagers : MAXPAGERS;
    if (i < 0 || i >= n || REPLYSTATUS(r) != NOANSWER)
        return false;
    COPYTEXT(r.pagewhy[i], why != nullptr ? why : "");
    if (outcome == NOANSWER)
        return false;                   // it goes again later: not its verdict yet
    r.pagestat[i] = outcome;
    int failed = -1;
    bool refused = false;
    for (int j = 0; j < n; j++) {
        if (r.pagestat[j] == NOANSWER)
            return false;
        if (r.pagestat[j] == FAILED && failed < 0)
            failed = j;
        refused = refused || r.pagestat[j] == REFUSED;
    }
    // every pager has its verdict: the reply as the delivery task would have made it
    r.msg[0] = '\0';
    if (failed >= 0) {
        COPYTEXT(r.msg, r.pagewhy[failed]);
        SETREPLY(r, FAILED);
        return true;
    }
    if (refused) {
        for (int j = 0; j < n; j++)
            if (r.pagestat[j] == REFUSED) {
                APPENDTEXT(r.msg, PAGERSHOWN(t, j), NAMELEN);
                APPENDTEXT(r.msg, " ", 1);
            }
        SETREPLY(r, REFUSED);
        return true;
    }
    SETREPLY(r, ALLGOOD);
    return true;
}
