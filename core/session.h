// core/session.h - the session service the SMTP and SNPP front ends share. A session is a
// slot owning one socket; each pass gives every session one turn, and a turn is one step of
// its state machine (IN, WT, CO, SN, RC, CL) with at most one input line. A service type S
// supplies only what differs between the two:
//   record              the session record (status, data_stat, errors, peername, socket,
//                       linekind: how the line handed to PROC ended, platform/linebuf.h;
//                       effect: what PROC found the line did, LINESTEP or LINEJUNK;
//                       secret, for a line service: PROC found a password or code in it)
//   LABEL               "SMTP" or "SNPP", for the console line of a connection
//   PORT()              the listening port
//   ADMIT(t, s, k)      whether the client may stay (its address, SMTP_ALLOW / SNPP_ALLOW);
//                       when not, it has said the refusal, and the session closes
//   GREET(t)            the greeting
//   RESET(s)            the record's part of the reset at a greeting
//   READY(t, s, k)      step SN: whether the transaction may go (else it answered the client)
//   ANSWER(t, s, k)     the verdict in session k's reply, then the record's part of the
//                       reset for the next message
//   PROC(t, s, k, buf)  one command or message line; returns the next state
//   HELD(t, s, k)       a session held by a pause or a password check: true while it
//                       waits (nothing is read);
//                       when the pause is over it answers and sets the next state itself
//   DROPPING(s)         the lines now coming are read and dropped until the end of the
//                       message (its page is complete): the session takes them in bulk
//   JUNKED(t, s)        the reply that closes a session past its junk allowance
//   BYE(t, s, text)     the session is sent away ("421 ..." texts: busy, timeout, stop):
//                       a line service says text, the web door answers in its own terms
//   INPUT(s, k, stressed)  optional: a service of bytes, not lines (the web door), takes
//                       step CO itself in place of the line reader
//   PERPEER()           optional: the sessions one address may hold, in place of
//                       SESSIONS_PER_ADDRESS
//   QUEUED(t, s, k)     with a spool: the stored message's verdicts did not come within
//                       WAITSECONDS(), its door's *_WAIT_SECONDS: it is queued, and says so
//   KEYS(s, k, &keys, &nkeys)  optional, with a spool: the keys that tell a duplicate of
//                       session k's finished message (core/handover.h), in the door's
//                       memory, unchanged until the store is answered
//
// Progress. Only a line that moves the client's transaction on (PROC marks it LINESTEP: a
// greeting once, a sender, a recipient, a message and its text, a page's parts, its SEND)
// counts as the client's progress; NOOP, a reset, help, a repeated greeting and unknown
// commands are junk (LINEJUNK), and a client may send only so many of them in one
// transaction. Under stress (every session of a service taken and a client waiting for
// one) a session whose client has made no progress for STRESSIDLENS is cut, one whose
// client has sent no byte at all since it connected is cut after STRESSSILENTNS, and one
// that waits out a pause after a wrong secret is cut at once, so a waiting client is served
// within seconds however the sessions are held.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/handover.h"
#include "core/recent.h"
#include "access/secrets.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "core/version.h"
#include "access/accounts.h"
#include "access/allow.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/tcp.h"

// Under stress, a session whose client has made no progress for this long is cut, as mail
// servers do, so that a waiting client is served within seconds
constexpr int64_t STRESSIDLENS = int64_t(10) * NS_PER_SECOND;
// ... and one whose client has sent nothing at all since it connected, sooner: an honest
// client speaks within a moment of its greeting (or sends its request at once), a crowd of
// silent connections is what holds sessions against the others
constexpr int64_t STRESSSILENTNS = int64_t(2) * NS_PER_SECOND;
// Junk lines a client may send in one transaction (from its greeting or its last verdict),
// as mail servers count NOOP, RSET and VRFY: a few hundred leave room for any client that
// pages, few under stress, when each session is wanted
constexpr int JUNKLIMIT = 200;
constexpr int JUNKSTRESSED = 5;
// A burst of cuts under stress is journalled once, when no client has been cut for
// STRESSIDLENS, or once it has lasted BURSTNS, with up to BURSTADDRS addresses
constexpr int64_t BURSTNS = int64_t(60) * NS_PER_SECOND;
constexpr int BURSTADDRS = 16;

// What the session service keeps per session number beside the records (TASK1 only):
// when the client last made progress (or was greeted, or heard a verdict), its junk lines
// in this transaction, its address while it is connected (0: none, or unknown), and the
// same address while it counts against SESSIONS_PER_ADDRESS (not while it waits out a
// pause)
inline int64_t SESSLAST[MAXSESSIONS];
inline int SESSJUNK[MAXSESSIONS];
inline uint32_t SESSADDR[MAXSESSIONS];
inline uint32_t SESSPEER[MAXSESSIONS];
// SESSNEXTCUT - the soonest moment a stressed session's idle client is due to be cut, or a
// burst of cuts to be journalled (NO_DEADLINE: none), for the network task's sleep; each
// pass lowers it, TASK1 resets it
inline int64_t SESSNEXTCUT = NO_DEADLINE;

// Why a client was cut under stress
enum sesscut { CUTIDLE, CUTJUNK, CUTPAUSED, CUTKINDS };

// sessburst - the cuts of one service under stress not yet journalled
struct sessburst {
    int cuts[CUTKINDS];
    int addrs;                     // distinct addresses in addr
    bool more;                     // ... and some past BURSTADDRS
    uint32_t addr[BURSTADDRS];
    int64_t first, last;           // the first cut of the burst and the latest
};
inline sessburst SESSBURSTS[SERVICES];   // the SMTP service's, the SNPP service's, the web door's

// SESSLOWER - the network task's sleep ends by at, too
inline void SESSLOWER(int64_t at)
{
    if (SESSNEXTCUT == NO_DEADLINE || at < SESSNEXTCUT)
        SESSNEXTCUT = at;
}

// SESSDUPLICATE - session k's message was a duplicate of one stored before: it is answered
// as that one (TASK1 only; cleared with the transaction)
inline bool SESSDUPLICATE[MAXSESSIONS];

// SESSRESET - the transaction's part of the reset: empty, owned by session k
inline void SESSRESET(int k)
{
    SESSDUPLICATE[k] = false;
    transmsg &tp = TRANSACT[k];
    tp.session = uint16_t(k);
    tp.totrcpts = 0;
    tp.npagers = 0;
    tp.priority = PRIO_NORMAL;
    tp.holduntil = 0;
    tp.client[0] = '\0';
    tp.sender[0] = '\0';
    tp.tracking[0] = '\0';
    tp.eachrcpt = 0;
    tp.message[0] = '\0';
}

// SESSALIVE - the liveness check that ends most steps: a lost connection closes the session
template <class R>
void SESSALIVE(R &s)
{
    if (TCP_TICK(&s.socket) == 0)
        SESSSET(s.status, CL);
}

// SESSLOGINANSWER - the accounts checker's verdict on the password session k (record s)
// asked about: -1 when none was asked, ACCT_PENDING while it is checked (the session waits; a
// client that has gone closes it, and the close cancels the check), else the verdict, the
// ticket given back and the try counted against the client's address when it was wrong
template <class R>
int SESSLOGINANSWER(tcp_Socket &t, R &s, int k)
{
    if (s.asked == 0)
        return -1;
    int verdict = ACCT_ANSWER(s.asked - 1);
    if (verdict == ACCT_PENDING) {
        if (TCP_TICK(&t) == 0)
            SESSSET(s.status, CL);
        return ACCT_PENDING;
    }
    s.asked = 0;
    SECRETANSWERED(SESSADDR[k], verdict == ACCT_REFUSED);
    return verdict;
}

// SESSLOGINCANCEL - session k's client is gone while its password is checked: the answer is
// not wanted, and the try, never answered, is given back
template <class R>
void SESSLOGINCANCEL(R &s, int k)
{
    if (s.asked == 0)
        return;
    ACCT_CANCEL(s.asked - 1);
    s.asked = 0;
    SECRETANSWERED(SESSADDR[k], false);
}

// SESSPEERIP - the client's address in host byte order; 0 when the stack cannot tell it
inline uint32_t SESSPEERIP(tcp_Socket &t)
{
    tcp::sockaddr peer;
    return GETPEERNAME(t, &peer) == 0 ? peer.s_ip : 0;
}

// SESSLOGINASK - hand user's password to the accounts checker for session k; the session is
// held until it answers (SESSLOGINANSWER), the try counted from now. From an address locked
// out for its wrong passwords the login is refused unchecked, as wrong, after the pause a
// wrong password earns; while logins are put off (the wrong passwords of all addresses spent
// the budget) it is answered "try again later" after the same pause, never as wrong (s's
// authlater). door and verb name the session and its login in the journal. false: the
// checker has no room now, and the door tells the client in its own words.
template <class R>
bool SESSLOGINASK(tcp_Socket &t, R &s, int k, const char *door, const char *verb, const char *user,
                  const char *password)
{
    bool first = false;
    secretstate may = SECRETCHECK(SESSADDR[k], &first);
    if (may == SECRETLOCKED)
        JOURNAL("%s %d [%s]: %s for %s refused, too many wrong passwords from this address", door, k,
                s.peername, verb, user);
    else if (may == SECRETLATER && first)
        JOURNAL("%s %d [%s]: %s for %s put off, too many wrong passwords lately (try again later; not "
                "journalled again until it is over)",
                door, k, s.peername, verb, user);
    if (may != SECRETOPEN) {
        SOCK_PARK(t, CLOCKNS() + SECRETPAUSE);
        s.authwrong = true;
        s.authlater = may == SECRETLATER;
        return true;
    }
    int ticket = ACCT_ASK(user, password);
    if (ticket < 0)
        return false;
    if (!SECRETASKED(SESSADDR[k])) {
        ACCT_CANCEL(ticket);
        return false;
    }
    s.asked = int16_t(ticket + 1);
    return true;
}

// SESSLOGINWRONG - the checker found user's password wrong (SESSLOGINANSWER counted it):
// journalled, and the session paused before the door says so
template <class R>
void SESSLOGINWRONG(tcp_Socket &t, R &s, int k, const char *door, const char *user)
{
    JOURNAL("%s %d [%s]: wrong password for %s", door, k, s.peername, user);
    SOCK_PARK(t, CLOCKNS() + SECRETPAUSE);
    s.authwrong = true;
    s.authlater = false;
}

// Who a client is at connect, by its address against its door's allow-list
enum sessadmission {
    ADMIT_FREE,       // listed, or no list: it may page without logging in
    ADMIT_LOGIN,      // outside the list, with accounts to log in with: it must log in
    ADMIT_REFUSED     // outside the list and no accounts: it is sent away
};

// SESSADMISSION - the admission of the client at ip (0: unknown, never listed) by list
inline sessadmission SESSADMISSION(const allow_list &list, uint32_t ip)
{
    if (list.count == 0)
        return ADMIT_FREE;              // no list: anyone may page, as without the setting
    if (ip != 0 && ALLOW_MATCH(list, ALLOW_V4ADDR(ip)))
        return ADMIT_FREE;
    return CONFIG.accountsfile[0] != '\0' ? ADMIT_LOGIN : ADMIT_REFUSED;
}

// What a line door says at the end of a login it held: the password was wrong (after the
// pause), the login is granted, the accounts cannot be checked now, or logins are put off
// after too many wrong ones (after the pause: try again later)
enum sesslogin { LOGIN_WRONG, LOGIN_GRANTED, LOGIN_UNCHECKED, LOGIN_LATER };

// SESSLOGINHELD - a line door's session held by its login (the checker's answer, or the pause
// before a refusal): true while it waits, and when it has answered through say(sesslogin);
// false when no login holds it. door names the session in the journal.
template <class R, class Say>
bool SESSLOGINHELD(tcp_Socket &t, R &s, int k, const char *door, Say say)
{
    if (s.authwrong) {
        if (SOCK_PARKED(t))
            return true;
        s.authwrong = false;
        s.authuser[0] = '\0';
        say(s.authlater ? LOGIN_LATER : LOGIN_WRONG);
        s.authlater = false;
        return true;
    }
    int verdict = SESSLOGINANSWER(t, s, k);
    if (verdict < 0)
        return false;
    if (verdict == ACCT_PENDING)
        return true;
    if (verdict == ACCT_GRANTED) {
        s.authed = true;
        JOURNAL("%s %d [%s]: logged in as %s", door, k, s.peername, s.authuser);
        say(LOGIN_GRANTED);
    } else if (verdict == ACCT_REFUSED) {
        SESSLOGINWRONG(t, s, k, door, s.authuser);
    } else {
        s.authuser[0] = '\0';
        say(LOGIN_UNCHECKED);
    }
    return true;
}

// SESSADMIT - a line door's decision at connect by its allow-list (door names it, and its
// setting door_ALLOW): a client outside it must log in when accounts are set, and is sent
// away with "code GATEWAY: no service service for your address, Goodbye" when none are.
// Result: whether the client may stay.
template <class R>
bool SESSADMIT(tcp_Socket &t, R &s, int k, const allow_list &list, const char *door, const char *code,
               const char *service)
{
    sessadmission who = SESSADMISSION(list, SESSPEERIP(t));
    s.mustlogin = who == ADMIT_LOGIN;
    if (who != ADMIT_REFUSED)
        return true;
    JOURNAL("%s %d [%s]: refused, not in %s_ALLOW", door, k, s.peername, door);
    SOCK_PRINTF(t, "%s %s: no %s service for your address, Goodbye", code, GATEWAYNAME, service);
    return false;
}

// SESSLISTEN - IN: drop whatever the socket holds and wait for the next client
template <class S>
void SESSLISTEN(typename S::record &s, int k)
{
    SOCK_ABORT(s.socket);
    TCP_LISTEN(s.socket, S::PORT());
    SESSSET(s.status, WT);
    if (DEBUG)
        TSK_PRINTF("Init %d\n", k);
}

// SESSPEERS - how many other sessions of session k's service hold a client from ip
inline int SESSPEERS(int k, uint32_t ip)
{
    const int first = SESSFIRST(SESSSERVICE(k));
    const int end = first + SESSCOUNT(SESSSERVICE(k));
    int n = 0;
    for (int i = first; i < end; i++)
        if (i != k && SESSPEER[i] == ip)
            n++;
    return n;
}

// SESSPERPEER - the sessions of S's service one address may hold (0: no cap): the
// service's own PERPEER when it has one, else SESSIONS_PER_ADDRESS
template <class S>
int SESSPERPEER()
{
    if constexpr (requires { S::PERPEER(); })
        return S::PERPEER();
    else
        return CONFIG.perpeer;
}

// SESSGREET - WT: greet a client that has connected, unless the session's previous
// transaction is still being delivered, or the client's address holds as many sessions
// of the service as SESSIONS_PER_ADDRESS allows
template <class S>
void SESSGREET(typename S::record &s, int k)
{
    tcp_Socket &t = s.socket;
    if (SOCK_ESTABLISHED(t)) {
        SOCK_MODE(t, 1);
        if (ISUSED(TRANSACT[k])) {
            S::BYE(t, s, "421 SERVER DOWN, Goodbye");
            SESSSET(s.status, CL);
            return;
        }
        uint32_t ip = SESSPEERIP(t);
        const int cap = SESSPERPEER<S>();
        if (cap > 0 && ip != 0 && SESSPEERS(k, ip) >= cap) {
            S::BYE(t, s, "421 Too many connections from your address, Goodbye");
            SESSSET(s.status, CL);
            return;
        }
        SESSRESET(k);
        S::RESET(s);
        if (ip != 0)
            INET_NTOA(s.peername, ip);
        else
            s.peername[0] = '\0';
        SESSPEER[k] = ip;
        SESSADDR[k] = ip;
        SESSLAST[k] = CLOCKNS();
        SESSJUNK[k] = 0;
        if (!S::ADMIT(t, s, k)) {
            SESSSET(s.status, CL);
            return;
        }
        S::GREET(t);
        SET_TICKER(IDLETIMER[k], TIMEOUT_TICKS);
        SESSSET(s.status, CO);
        if (DEBUG)
            TSK_PRINTF("%s %d [%s]\n", S::LABEL, k, s.peername);
    }
    SESSALIVE(s);
}

static_assert(BBUFLEN == LINE_KEEP + 1, "the line buffer holds what the line reader keeps");

// What a session reads and drops in one turn, at most, while its message's page is
// complete: a long mail goes at the speed of the socket, and the other sessions still get
// their turns within a fraction of a millisecond
constexpr int SKIPBUDGET = 256 * 1024;

// SESSBURST - the burst record of session k's service
inline sessburst &SESSBURST(int k)
{
    return SESSBURSTS[SESSSERVICE(k)];
}

// SESSCUTNOTE - session k's client is cut under stress, for why: the burst's journal line
// will name it
inline void SESSCUTNOTE(int k, sesscut why)
{
    sessburst &b = SESSBURST(k);
    int64_t now = CLOCKNS();
    int total = 0;
    for (int n : b.cuts)
        total += n;
    if (total == 0)
        b.first = now;
    b.last = now;
    b.cuts[why]++;
    uint32_t ip = SESSADDR[k];
    for (int i = 0; i < b.addrs; i++)
        if (b.addr[i] == ip)
            return;
    if (b.addrs < BURSTADDRS)
        b.addr[b.addrs++] = ip;
    else
        b.more = true;
}

// SESSBURSTSAY - the journal's line on the burst of cuts of a service (label) once it is
// over: no cut for STRESSIDLENS, or BURSTNS since its first; until then the network task
// wakes for it
inline void SESSBURSTSAY(sessburst &b, const char *label)
{
    int total = 0;
    for (int n : b.cuts)
        total += n;
    if (total == 0)
        return;
    int64_t due = b.last + STRESSIDLENS < b.first + BURSTNS ? b.last + STRESSIDLENS : b.first + BURSTNS;
    if (CLOCKNS() < due) {
        SESSLOWER(due);
        return;
    }
    char addrs[BURSTADDRS * 16 + 16];
    size_t at = 0;
    addrs[0] = '\0';
    for (int i = 0; i < b.addrs; i++) {
        char one[16];
        if (b.addr[i] == 0)
            COPYTEXT(one, "unknown");
        else
            INET_NTOA(one, b.addr[i]);
        at += size_t(snprintf(addrs + at, sizeof addrs - at, "%s%s", i > 0 ? " " : "", one));
    }
    JOURNAL("%s: %d client%s cut while every session was taken and a client waited (%d idle, %d with junk "
            "commands, %d in a pause after a wrong code), from %s%s",
            label, total, total == 1 ? "" : "s", b.cuts[CUTIDLE], b.cuts[CUTJUNK], b.cuts[CUTPAUSED], addrs,
            b.more ? " and more" : "");
    b = sessburst{};
}

// SESSEFFECT - what the line session k's PROC handled did, and the state it leaves: progress
// holds the session under stress; a junk line past the allowance (lower under stress)
// closes it with the service's JUNKED reply. next: the state PROC returned.
template <class S>
int16_t SESSEFFECT(typename S::record &s, int k, int16_t next, bool stressed)
{
    if (s.effect == LINESTEP) {
        SESSLAST[k] = CLOCKNS();
        return next;
    }
    if (s.effect != LINEJUNK || next == CL)
        return next;
    if (++SESSJUNK[k] <= (stressed ? JUNKSTRESSED : JUNKLIMIT))
        return next;
    S::JUNKED(s.socket, s);
    if (stressed)
        SESSCUTNOTE(k, CUTJUNK);
    else
        JOURNAL("%s %d [%s]: cut after %d junk commands in one transaction", S::LABEL, k, s.peername, JUNKLIMIT);
    return CL;
}

// SESSLINE - CO: hand one waiting line to the service's command handling, with how it
// ended in the record's linekind, and weigh what it did. The lines of a message that the
// page no longer needs are dropped in bulk first (the client's progress); the line that
// may end the message is always handed over alone.
template <class S>
void SESSLINE(typename S::record &s, int k, bool stressed)
{
    tcp_Socket &t = s.socket;
    if (S::HELD(t, s, k))
        return;
    if (S::DROPPING(s) && SOCK_SKIPLINES(t, SKIPBUDGET) > 0)
        SESSLAST[k] = CLOCKNS();
    if (SOCK_DATAREADY(t)) {
        SOCK_GETS(t, BBUF, BBUFLEN);
        RIP(BBUF);
        s.linekind = SOCK_LINEKIND(t);
        s.effect = LINENEUTRAL;
        s.secret = false;
        int16_t next = S::PROC(t, s, k, BBUF);
        // a password or code is served: no copy of it stays where it was read, in the line
        // buffer or the receive buffer the line was taken from
        if (s.secret) {
            explicit_bzero(BBUF, sizeof BBUF);
            SOCK_WIPE(t);
        }
        if (next < IN || next > CL) {
            fprintf(stderr, "%s:%d: state %d from the command handling\n", __FILE__, __LINE__, next);
            abort();
        }
        SESSSET(s.status, SESSEFFECT<S>(s, k, next, stressed));
        if (SOCK_PARKED(t))
            SESSPEER[k] = 0;            // a client in a pause keeps no other out of its address
    }
    // A finished message goes to the delivery task even when its client has already left:
    // the hand-over step checks the connection after posting.
    if (SESSSTATE(s.status) != CL && SESSSTATE(s.status) != SN)
        SESSALIVE(s);
}

// Where a session's stored transaction stands while it is in RC with a spool (TASK1 only)
enum : uint8_t { SPOOLNONE = 0, SPOOLSTORING = 1, SPOOLWAITING = 2 };
inline uint8_t SESSSPOOL[MAXSESSIONS];
inline int64_t SESSWAITEND[MAXSESSIONS];   // when its sender stops waiting for the verdicts

// SESSWAITNS - how long the sender of a session of service S waits for the verdicts of a
// stored message (its door's *_WAIT_SECONDS)
template <class S>
int64_t SESSWAITNS()
{
    return int64_t(S::WAITSECONDS()) * NS_PER_SECOND;
}

// SESSSTORE - the finished transaction of session k to the spool: the transaction is the
// spool's to read until it answers (used stays 1), and the sender waits for that answer
template <class S>
void SESSSTORE(typename S::record &s, int k)
{
    const dupkey *keys = nullptr;
    int nkeys = 0;
    if constexpr (requires { S::KEYS(s, k, &keys, &nkeys); })
        S::KEYS(s, k, &keys, &nkeys);
    replymsg &r = IXOREPLY[k];
    CLEARREPLY(r);
    SETUSED(TRANSACT[k], 1);
    SESSSPOOL[k] = SPOOLSTORING;
    if (!SPOOLHANDOVER->store(k, keys, nkeys)) {
        // cannot be asked now: the sender hears so at once, and may send it again
        COPYTEXT(r.msg, SPOOLBUSY);
        memset(r.pagestat, NOANSWER, sizeof r.pagestat);
        SETREPLY(r, FAILED);
        SESSSPOOL[k] = SPOOLNONE;
    }
}

// SESSCLIENT - who sent session k's transaction, as the spool and the last pages name it:
// the client's address, and the account it logged in as
template <class R>
void SESSCLIENT(R &s, int k)
{
    transmsg &tp = TRANSACT[k];
    const char *user = "";
    if constexpr (requires { s.authuser; })
        user = s.authed ? s.authuser : "";
    else if constexpr (requires { s.user; })
        user = s.user;
    COPYTEXT(tp.client, s.peername);
    if (user[0] != '\0') {
        APPENDTEXT(tp.client, " (", 2);
        APPENDTEXT(tp.client, user, sizeof tp.client);
        APPENDTEXT(tp.client, ")", 1);
    }
}

// SESSHANDOVER - SN: post the finished transaction to the delivery task, or store it in the
// spool when there is one
template <class S>
void SESSHANDOVER(typename S::record &s, int k)
{
    if (S::READY(s.socket, s, k)) {
        SESSCLIENT(s, k);
        if (SPOOLHANDOVER != nullptr)
            SESSSTORE<S>(s, k);
        else
            POSTTRANSACTION(k);
        SESSSET(s.status, RC);
    } else {
        SESSSET(s.status, CO);
    }
    SESSALIVE(s);
}

// SESSJOURNAL - the journal's line for each pager of session k's answered transaction:
// the service, the session, the client's address, the pager (by name and id when it has a
// name) and the page's outcome, with the text it got only when LOG_PAGE_TEXT asks for it (a
// page can hold private data); each goes into the ring of the last pages too
inline void SESSJOURNAL(const char *label, int k, const char *peername)
{
    const transmsg &tp = TRANSACT[k];
    const replymsg &r = IXOREPLY[k];
    char pager[NAMELEN + PAGERLEN + 4], text[PARTLEN], why[PAGEWHYLEN + 16], shown[PAGEWHYLEN];
    static pageparts pages;                      // the network task's alone
    int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    for (int i = 0; i < n; i++) {
        const pagerref &p = tp.pagers[i];
        const char *outcome = "not sent";
        why[0] = '\0';
        switch (r.pagestat[i]) {
        case ALLGOOD: outcome = "accepted"; break;
        case REFUSED:
            outcome = strcmp(r.pagewhy[i], NODIGITS) == 0 ? "refused"
                      : CONFIG.lines[0].serialwctp                ? "refused by the carrier"
                                                         : "refused by the terminal";
            if (strcmp(r.pagewhy[i], NODIGITS) == 0)
                snprintf(why, sizeof why, ": %s", NODIGITS);
            break;
        case FAILED: outcome = "failed"; break;
        default: break;
        }
        if (r.pagestat[i] == FAILED) {
            PAGEWHY(shown, r, i);
            snprintf(why, sizeof why, ": %s", CLEANTEXT(shown, shown));
        } else if (r.pagestat[i] == NOANSWER) {
            snprintf(why, sizeof why, ": %s", CLEANTEXT(shown, PAGEREASON(r, i)));
        }
        if (p.name[0] != '\0') {
            char name[NAMELEN], id[PAGERLEN];
            snprintf(pager, sizeof pager, "%s (%s)", CLEANTEXT(name, p.name), CLEANTEXT(id, p.id));
        } else {
            char id[PAGERLEN];
            snprintf(pager, sizeof pager, "%s", CLEANTEXT(id, p.id));
        }
        text[0] = '\0';
        if (CONFIG.logpagetext && PAGEMAKE(pages, &p.profile, tp.message, PAGELINEMAX(p.id)) > 0)
            CLEANTEXT(text, pages.part[0]);      // the text as the terminal got it (its first part)
        JOURNAL("%s %d [%s]: page %s %s%s%s%s%s", label, k, peername, pager, outcome, why,
                CONFIG.logpagetext ? " \"" : "", text, CONFIG.logpagetext ? "\"" : "");
        RECENTADD(TIMENOW(), uint8_t(SESSSERVICE(k)), tp.client[0] != '\0' ? tp.client : peername, p.id, p.name,
                  tp.tracking, tp.message, outcome, why[0] != '\0' ? why + 2 : "");
    }
}

// SESSTAKE - the front end takes session k's verdict: the journal hears it, and the
// transaction is free for the session's next page (its one writer at this step)
template <class S>
void SESSTAKE(typename S::record &s, int k)
{
    SESSJOURNAL(S::LABEL, k, s.peername);
    SETUSED(TRANSACT[k], 0);
}

// SESSRECLAIM - a session that closed while its transaction was with the delivery task
// (the client left right after its message) takes the verdict as soon as it comes, so the
// transaction is freed for the session's next client; a stored one is freed once the spool
// has it, the client being gone that would wait for its verdicts
template <class S>
void SESSRECLAIM(typename S::record &s, int k)
{
    if (SESSSPOOL[k] != SPOOLNONE) {
        char tracking[TRACKLEN], why[REPLYLEN];
        if (SESSSPOOL[k] == SPOOLSTORING && SPOOLHANDOVER->stored(k, tracking, why) == STORE_PENDING)
            return;
        SPOOLHANDOVER->unwait(k);
        SESSSPOOL[k] = SPOOLNONE;
        SETUSED(TRANSACT[k], 0);
        return;
    }
    if (ISUSED(TRANSACT[k]) && REPLYSTATUS(IXOREPLY[k]) != NOANSWER)
        SESSTAKE<S>(s, k);
}

// SESSNEXT - the answer to session k's message is given: the client's next transaction begins
template <class S>
void SESSNEXT(typename S::record &s, int k)
{
    SESSRESET(k);
    SET_TICKER(IDLETIMER[k], TIMEOUT_TICKS);
    SESSLAST[k] = CLOCKNS();            // a verdict begins the client's next transaction
    SESSJUNK[k] = 0;
    SESSSET(s.status, CO);
    SESSALIVE(s);
}

// SESSSTORED - RC with a spool: the store's answer, then the wait for the verdicts; true
// when the verdicts are in (or the spool refused the message) and the reply is to be
// answered as the delivery task's, false while the session waits or once it has answered
// that the message is queued. over: the wait is over now (the gateway stops).
template <class S>
bool SESSSTORED(typename S::record &s, int k, bool over)
{
    transmsg &tp = TRANSACT[k];
    replymsg &r = IXOREPLY[k];
    if (SESSSPOOL[k] == SPOOLSTORING) {
        char why[REPLYLEN];
        int st = SPOOLHANDOVER->stored(k, tp.tracking, why);
        if (st == STORE_PENDING)
            return false;
        if (st == STORE_REFUSED) {
            JOURNAL("%s %d [%s]: message not stored: %s", S::LABEL, k, s.peername, why);
            SPOOLHANDOVER->unwait(k);
            COPYTEXT(r.msg, SPOOLBUSY);
            memset(r.pagestat, NOANSWER, sizeof r.pagestat);
            SETREPLY(r, FAILED);
            SESSSPOOL[k] = SPOOLNONE;
            return true;
        }
        if (st == STORE_DUPLICATE) {
            JOURNAL("%s %d [%s]: message a duplicate of %s: nothing is paged again", S::LABEL, k, s.peername,
                    tp.tracking);
            SESSDUPLICATE[k] = true;
            SPOOLHANDOVER->unwait(k);
            SESSSPOOL[k] = SPOOLNONE;
            if (REPLYSTATUS(r) != NOANSWER)
                return true;            // answered as the original was
            S::QUEUED(s.socket, s, k);
            SETUSED(tp, 0);
            SESSNEXT<S>(s, k);
            return false;
        }
        JOURNAL("%s %d [%s]: message %s stored for %d pager%s", S::LABEL, k, s.peername, tp.tracking, tp.npagers,
                tp.npagers == 1 ? "" : "s");
        SESSSPOOL[k] = SPOOLWAITING;
        // a page held for later (SNPP HOLDuntil) is not waited for: its sender hears at once
        SESSWAITEND[k] = CLOCKNS() + (tp.holduntil > TIMENOW() ? 0 : SESSWAITNS<S>());
    }
    if (REPLYSTATUS(r) == NOANSWER && !over && CLOCKNS() < SESSWAITEND[k]) {
        SESSLOWER(SESSWAITEND[k]);
        return false;
    }
    SPOOLHANDOVER->unwait(k);           // after it, no verdict is written into the reply
    SESSSPOOL[k] = SPOOLNONE;
    if (REPLYSTATUS(r) != NOANSWER)
        return true;
    JOURNAL("%s %d [%s]: message %s queued: its pages go as the line can take them", S::LABEL, k, s.peername,
            tp.tracking);
    S::QUEUED(s.socket, s, k);
    SETUSED(tp, 0);
    SESSNEXT<S>(s, k);
    return false;
}

// SESSVERDICT - RC: once the delivery task has answered, tell the client
template <class S>
void SESSVERDICT(typename S::record &s, int k)
{
    if (SESSSPOOL[k] != SPOOLNONE && !SESSSTORED<S>(s, k, false))
        return;
    uint8_t st = REPLYSTATUS(IXOREPLY[k]);
    if (st == NOANSWER)
        return;   // no input, no liveness check and no time limit while delivering
    S::ANSWER(s.socket, s, k);
    if (SPOOLHANDOVER != nullptr)
        SETUSED(TRANSACT[k], 0);        // the spool's lines journalled each verdict
    else
        SESSTAKE<S>(s, k);
    SESSNEXT<S>(s, k);
}

// SESSLABEL - the name of session k's service, for the journal
inline const char *SESSLABEL(int k)
{
    static constexpr const char *LABELS[SERVICES] = {"SMTP", "SNPP", "HTTP"};
    return LABELS[SESSSERVICE(k)];
}

// SESSCLOSE - CL: close the connection in order: the replies still queued (a QUIT's 221,
// a verdict) reach the client before our side shuts, within the close's short time limit;
// the session stays in CL meanwhile, and the next turn's IN step listens again
template <class R>
void SESSCLOSE(R &s, int k)
{
    tcp_Socket &t = s.socket;
    if (!SOCK_CLOSING(t)) {
        SESSLOGINCANCEL(s, k);          // its client is gone: the answer is not wanted
        if (const char *why = SOCK_TLSFAILED(t))
            JOURNAL("%s %d [%s]: TLS handshake failed: %s", SESSLABEL(k), k, s.peername, why);
        if (TCP_TICK(&t))
            SOCK_FLUSH(t);
        SOCK_CLOSE(t);
        SOCK_MODE(t, 0);
        SOCK_FASTREAD(t, BBUF, BBUFLEN);
        SESSPEER[k] = 0;                // its client counts no more against its address
    }
    if (!SOCK_CLOSED(t))
        return;
    SESSSET(s.status, IN);
}

// SESSIDLECUT - under stress, whether session k's client (on t) has made no progress for
// STRESSIDLENS, or has sent nothing at all for STRESSSILENTNS: counted from its greeting,
// or from its connect for a client that speaks first (speaksfirst: a web client, one on a
// port of implicit TLS), whose silence in the queue was its own. The soonest cut to come
// is kept in SESSNEXTCUT.
inline bool SESSIDLECUT(int k, const tcp_Socket &t, bool speaksfirst)
{
    int64_t due = SOCK_HEARD(t)  ? SESSLAST[k] + STRESSIDLENS
                  : speaksfirst ? SOCK_CONNECTED(t) + STRESSSILENTNS
                                : SESSLAST[k] + STRESSSILENTNS;
    if (CLOCKNS() >= due)
        return true;
    SESSLOWER(due);
    return false;
}

// SESSTURN - give session k one step of its state machine; stressed: every session of
// the service is taken and a client waits. Under stress a pause after a wrong secret is
// over at once (its refusal is said now), and a client that has made no progress for
// STRESSIDLENS, even with the line it sent in this turn, is cut, as one that has sent
// nothing at all for STRESSSILENTNS.
template <class S>
void SESSTURN(typename S::record &s, int k, bool stressed)
{
    TCP_TICK(nullptr);
    if (SESSSTATE(s.status) != RC)
        SESSRECLAIM<S>(s, k);
    if (SESSSTATE(s.status) == CO && GET_TICKER(IDLETIMER[k]) == 0) {
        S::BYE(s.socket, s, "421 Timeout, Goodbye");
        SESSSET(s.status, CL);            // closed within this same turn
    }
    if (SESSSTATE(s.status) == CO && stressed && SOCK_PARKED(s.socket)) {
        SOCK_UNPARK(s.socket);
        SESSCUTNOTE(k, CUTPAUSED);
    }
    switch (SESSSTATE(s.status)) {
    case IN: SESSLISTEN<S>(s, k); break;
    case WT: SESSGREET<S>(s, k); break;
    case CO:
        if constexpr (requires { S::INPUT(s, k, stressed); })
            S::INPUT(s, k, stressed);
        else
            SESSLINE<S>(s, k, stressed);
        break;
    case SN: SESSHANDOVER<S>(s, k); break;
    case RC: SESSVERDICT<S>(s, k); break;
    case CL: SESSCLOSE(s, k); break;
    default:
        fprintf(stderr, "%s:%d: session %d in state %d\n", __FILE__, __LINE__, k, SESSSTATE(s.status));
        abort();
    }
    constexpr bool bytes = requires { S::INPUT(s, k, stressed); };
    if (SESSSTATE(s.status) == CO && stressed &&
        SESSIDLECUT(k, s.socket, bytes || SOCK_TLSSTATE(s.socket) != SOCK_TLS_NONE)) {
        S::BYE(s.socket, s, "421 Timeout, Goodbye");
        SESSCUTNOTE(k, CUTIDLE);
        SESSSET(s.status, CL);
        SESSCLOSE(s, k);
    }
}

// SESSNOTSENT - the gateway stops before session k's finished message went to the
// delivery task: the session writes the reply itself (the transaction is still its own),
// and the client hears that nothing was sent and that it may try again
template <class S>
void SESSNOTSENT(typename S::record &s, int k)
{
    replymsg &r = IXOREPLY[k];
    COPYTEXT(r.msg, SHUTTINGDOWN);
    memset(r.pagestat, NOANSWER, sizeof r.pagestat);
    memset(r.pagepart, 0, sizeof r.pagepart);
    SETREPLY(r, FAILED);
    S::ANSWER(s.socket, s, k);
    SESSJOURNAL(S::LABEL, k, s.peername);
    SESSRESET(k);
}

// SESSSTOPTURN - session k's turn while the gateway stops: no client is taken and no line
// read; a finished message that was not handed over is answered as not sent, a verdict
// still to come is awaited and answered, every client then hears that the gateway goes down
// (whatever it sent meanwhile is not taken), and its connection is closed in order.
// Result: whether the session still has work to do.
template <class S>
bool SESSSTOPTURN(typename S::record &s, int k)
{
    TCP_TICK(nullptr);
    if (SESSSTATE(s.status) != RC)
        SESSRECLAIM<S>(s, k);
    switch (SESSSTATE(s.status)) {
    case IN:
    case WT:
        return ISUSED(TRANSACT[k]) != 0;     // a verdict for a client that left may come
    case CO:
        S::BYE(s.socket, s, "421 SERVER DOWN, Goodbye");
        break;
    case SN:
        SESSNOTSENT<S>(s, k);
        S::BYE(s.socket, s, "421 SERVER DOWN, Goodbye");
        break;
    case RC:
        // a stored message's sender waits no more: its pages go after a restart
        if (SESSSPOOL[k] != SPOOLNONE && !SESSSTORED<S>(s, k, true) && SESSSTATE(s.status) == RC)
            return true;                // its store is not yet answered
        if (SESSSTATE(s.status) == RC && REPLYSTATUS(IXOREPLY[k]) == NOANSWER)
            return true;
        if (SESSSTATE(s.status) == RC)
            SESSVERDICT<S>(s, k);
        if (SESSSTATE(s.status) == CO)
            S::BYE(s.socket, s, "421 SERVER DOWN, Goodbye");
        break;
    case CL:
        break;
    default:
        fprintf(stderr, "%s:%d: session %d in state %d\n", __FILE__, __LINE__, k, SESSSTATE(s.status));
        abort();
    }
    SESSSET(s.status, CL);
    SESSCLOSE(s, k);
    return SESSSTATE(s.status) != IN;
}

// SESSSTOPPASS - one stopping turn for each session; result: 1 while any session still has
// a client to answer or to close, 0 once every one is done
template <class S>
int16_t SESSSTOPPASS(typename S::record *const *table, int count, int first)
{
    int16_t busy = 0;
    for (int i = 0; i < count; i++)
        if (SESSSTOPTURN<S>(*table[i], first + i))
            busy = 1;
    return busy;
}

// SESSSTRESSED - every session of the service is taken, and a client waits for one
template <class S>
bool SESSSTRESSED(typename S::record *const *table, int count)
{
    for (int i = 0; i < count; i++)
        if (SESSSTATE(table[i]->status) == WT || SESSSTATE(table[i]->status) == IN)
            return false;
    return count > 0 && TCP_QUEUED(S::PORT());
}

// SESSPASS - one turn for each of count sessions numbered from first; -1 as soon as the
// gateway is stopping, leaving the later sessions without a turn
template <class S>
int16_t SESSPASS(typename S::record *const *table, int count, int first)
{
    const bool stressed = SESSSTRESSED<S>(table, count);
    for (int i = 0; i < count; i++) {
        SESSTURN<S>(*table[i], first + i, stressed);
        if (GATEWAYSTATE() == STOPPING)
            return -1;
    }
    SESSBURSTSAY(SESSBURST(first), S::LABEL);
    return 0;
}
