// core/recent.h - the last pages the gateway handled, for the operator's web page: a ring of
// RECENTMAX in memory, written where the journal's page lines are written (the network task
// for a page delivered while its sender waits, the delivery task and the spool's task for a
// queued one), under a lock since several tasks write it. Every text is kept in printable
// ASCII, so nothing a client sent reaches the page as a control byte.
#pragma once
#include <cstdint>

#include "core/shared_state.h"

constexpr int RECENTMAX = 50;           // pages the ring holds: the newest 50
constexpr int RECENTTEXT = 161;         // a page's text as the ring keeps it: 160 characters
constexpr int RECENTVERDICT = 16;       // "accepted", "refused", "failed", "not sent", ...

// recentpage - one page to one pager and what became of it
struct recentpage {
    int64_t when;                       // seconds since the epoch
    uint8_t service;                    // SMTPSERVICE, SNPPSERVICE, HTTPSERVICE; SERVICES: not known
    char sender[CLIENTLEN];             // who sent it: the client's address and its login
    char id[PAGERLEN];
    char name[NAMELEN];                 // "" when the client gave the id
    char tracking[TRACKLEN];            // its message's tracking id with a spool, else ""
    char text[RECENTTEXT];
    char verdict[RECENTVERDICT];
    char reason[PAGEWHYLEN];            // why it was not paged, "" when it was
};

// RECENTADD - a page's outcome into the ring, the oldest dropped when it is full; every
// text cleaned (a kept letter spelled in ASCII, any other byte outside printable ASCII a
// blank) and cut to its field
void RECENTADD(int64_t when, uint8_t service, const char *sender, const char *id, const char *name,
               const char *tracking, const char *text, const char *verdict, const char *reason);
// RECENTCOPY - the pages of the ring into out, newest first; how many. *added: pages added
// since the start (it changes when the ring does).
int RECENTCOPY(recentpage (&out)[RECENTMAX], uint64_t *added = nullptr);
// RECENTCLEAR - the ring emptied (the start-up state)
void RECENTCLEAR();
