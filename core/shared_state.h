// core/shared_state.h - what the gateway's tasks share: the session numbering, the
// transaction and reply records, the page counters, the gateway state, and the hand-over
// of a transaction from a front end (TASK1) to the delivery task (TASK3) and back.
// Hand-over flags are touched only through the helpers below, which give the order of
// writes the hand-over rests on (the text first, then the flag). Each flag has one writer
// at each step: the front end sets used when it posts and clears it when it takes the
// verdict; the delivery task writes only the reply; in the stop, once the delivery task has
// ended, the main line answers what still waits in the mailbox (core/stop.h) and is then
// the only writer of those replies.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/pages.h"
#include "platform/kernel.h"
#include "platform/serial.h"

constexpr int MAXSMTP = 8;                     // SMTP sessions; start-up can only lower the count
constexpr int MAXSNPP = 7;                     // SNPP sessions
constexpr int MAXHTTP = 8;                     // web sessions (none unless HTTP_PORT or HTTPS_PORT)
constexpr int MAXSESSIONS = MAXSMTP + MAXSNPP + MAXHTTP; // entries of TRANSACT, IXOREPLY, IDLETIMER
constexpr int MAXRCPTS = 8;                    // recipients of one transaction, as the client names them
constexpr int MAXPAGERS = 64;                  // pagers they reach, with the groups expanded
constexpr int PAGERLEN = 8;                    // a pager id: 7 characters and the terminator
constexpr int NAMELEN = 33;                    // a pager's or group's name: 32 characters
constexpr int PAGETEXT = 46;                   // page text a front end stores by default
constexpr int MAXPAGETEXT = 240;               // ... and at most (PAGE_LENGTH)
constexpr int MAXTEXT = 1024;                  // the text of a message a front end keeps, at
                                               // most: a directory's profiles page it whole
constexpr int MESSAGELEN = MAXTEXT + 1;        // the message text field
constexpr int REPLYLEN = 256;                  // the reply text
constexpr int REASONLEN = 64;                  // the reason one recipient failed
constexpr int BBUFLEN = 1024;                  // an input line: 1023 characters and the terminator
constexpr uint32_t TIMEOUT_TICKS = 300 * 37;   // 300 s for each message or page, at 37 ticks a second

// Session state codes, shared by both front ends and shown on the status screen
enum : int16_t { IN = 0, WT = 1, CO = 2, SN = 3, RC = 4, CL = 5 };

// What a line did for the client's transaction, as the command handling of both front ends
// marks it in the session record's effect: it moved the transaction on (the client's
// progress), it was junk (counted against the junk allowance), or neither
enum : uint8_t { LINENEUTRAL = 0, LINESTEP = 1, LINEJUNK = 2 };

// Gateway states (SYSSTATUS); the value only moves forward
enum : int16_t { STARTING = 1, RUNNING = 2, STOPPING = 3 };

// Priorities of a message, the order in which queued pages go (then their age)
enum : uint8_t { PRIO_HIGH = 0, PRIO_NORMAL = 1, PRIO_LOW = 2 };

// Reply outcome codes
enum : uint8_t { NOANSWER = 0, ALLGOOD = 1, FAILED = 2, REFUSED = 4 };

// The reasons of a failed transaction (reply status FAILED), as the client reads them
constexpr const char *LINEPROBLEM = "Line Problem";
constexpr const char *REJECTED = "Rejected by Paging Terminal";
constexpr const char *ILLEGAL = "Illegal Pager or Message";
constexpr const char *RETRY = "Message Failed, Please Retry";
constexpr const char *NOLOGON = "no response from terminal, try again";
constexpr const char *SHUTTINGDOWN = "gateway shutting down, try again";
// RETRYABLE - whether a later try can cure the failure of this reason: the line, the
// logon, a page without an answer, the gateway's own stop. "Rejected by Paging Terminal"
// and refused ids are the terminal's verdict on the page itself.
bool RETRYABLE(const char *reason);

// pagerref - one pager a transaction pages: a recipient as the directory resolved it (an id,
// a pager's name, or one of a group's pagers)
struct pagerref {
    char id[PAGERLEN];
    char name[NAMELEN];              // "" when the client gave the id itself
    uint8_t rcpts;                   // the recipients that reach it, a bit each (1 << j)
    pageprofile profile;             // its pages (length 0: the settings' page length)
    // its way through the lines (no spool): the hop of its route it is on, that line, and
    // whether it has its verdict
    uint8_t hop;
    uint8_t line;
    bool done;
};

constexpr int TRACKLEN = 24;                   // a spooled message's tracking id: "T" and 20 hex digits
constexpr int CLIENTLEN = 64;                  // who sent a message, as the door tells it

// transmsg - one page order, passed from a front end to TASK3 by reference
struct transmsg {
    void *xx;                        // the mailbox's link; nothing else touches it
    uint8_t used;                    // 1 from the posting until the front end takes the verdict
    uint16_t session;                // the owning session: its reply record and its counters
    uint16_t totrcpts;               // recipients, as the client named them
    uint8_t eachrcpt;                // 1: each recipient has a verdict of its own (LMTP), so
                                     // the terminal's reject of one page stops no other
    char rcpt[MAXRCPTS][NAMELEN];    // each recipient as named: an id, a pager's or a group's name
    uint16_t npagers;                // the pagers the recipients reach, each once
    pagerref pagers[MAXPAGERS];
    uint8_t visits;                  // lines that have had it (no spool): 0 before the first
    uint8_t verdict;                 // its reply's status so far: NOANSWER, or FAILED
    // what a spool keeps of the message beside its pages
    uint8_t priority;                // PRIO_HIGH 0, PRIO_NORMAL 1 (the default), PRIO_LOW 2
    int64_t holduntil;               // not sent before this (seconds since the epoch), 0 now
    char client[CLIENTLEN];          // who sent it: the client's address and its login
    char sender[CLIENTLEN];          // the sender as the page names it
    char tracking[TRACKLEN];         // once stored: the message's tracking id
    char message[MESSAGELEN];
};

// replymsg - the answer for one session, written by TASK3
struct replymsg {
    uint8_t status;                  // NOANSWER, ALLGOOD, FAILED or REFUSED
    char msg[REPLYLEN];
    uint8_t pagestat[MAXPAGERS];     // each pager's outcome: ALLGOOD (paged), FAILED,
                                     // REFUSED, or NOANSWER (not tried)
    char pagewhy[MAXPAGERS][REASONLEN];  // the reason of each FAILED or REFUSED pager
    uint8_t pagepart[MAXPAGERS];     // the part of its message that failed (1 on), 0 none
    uint8_t pageparts[MAXPAGERS];    // the parts its message was made into
};

// PAGERSHOWN - pager i of tp as replies and the journal name it: its name, else its id
inline const char *PAGERSHOWN(const transmsg &tp, int i)
{
    return tp.pagers[i].name[0] != '\0' ? tp.pagers[i].name : tp.pagers[i].id;
}

// PAGEREASON - why pager i of reply r was not paged (FAILED or NOANSWER): its own
// failure, or for one never tried the transaction's reason when that holds for all of it
// (the logon, the stop), else UNTRIED
constexpr const char *UNTRIED = "not tried after the failure before it";
const char *PAGEREASON(const replymsg &r, int i);
// RCPTOUTCOME - recipient j of tp by the outcomes of its pagers: ALLGOOD when each was paged,
// FAILED when one failed or was not tried (*pager: the first of them), else REFUSED (*pager:
// the first refused)
uint8_t RCPTOUTCOME(const transmsg &tp, const replymsg &r, int j, int *pager);
// NOTPAGED - the text naming what of transaction tp was not paged, by reply r (FAILED):
// the pagers, blank-separated, then for each failed one its reason and whether it may be sent
// again, those not tried (which may be sent again) and those the terminal refused, e.g.
// "8888881 9999991; 8888881: Rejected by Paging Terminal; not tried, may be sent again:
// 9999991". Into out (NOTPAGEDLEN).
constexpr int NOTPAGEDLEN = 512;
void NOTPAGED(char (&out)[NOTPAGEDLEN], const transmsg &tp, const replymsg &r);
// PAGEWHY - why pager i of r failed as a client reads it: its reason, and which part of its
// message when it was split ("part 2 of 3: Line Problem")
constexpr int PAGEWHYLEN = REASONLEN + 32;
void PAGEWHY(char (&out)[PAGEWHYLEN], const replymsg &r, int i);

// TESTMODE - true in the program whose terminal is simulated (tonewire-sim); the switch of
// the build defines it (tap/ixosend.cpp or tap/simterm.cpp)
extern const bool TESTMODE;

struct smtpmsg;
struct snppmsg;
struct httpmsg;

extern int16_t SMTPSESSIONS;
extern int16_t SNPPSESSIONS;
extern smtpmsg *SMTP[MAXSMTP];
extern snppmsg *SNPP[MAXSNPP];
extern int16_t HTTPSESSIONS;                   // numbered after the SNPP sessions
extern httpmsg *HTTP[MAXHTTP];
extern transmsg TRANSACT[MAXSESSIONS];
extern replymsg IXOREPLY[MAXSESSIONS];
extern ticker IDLETIMER[MAXSESSIONS];
// Page counters: 64 bits, so they never wrap in the life of a gateway
extern std::atomic<int64_t> GOODSMTP, BADSMTP, SMTPADMR;
extern std::atomic<int64_t> GOODSNPP, BADSNPP, SNPPADMR;
extern std::atomic<int64_t> GOODHTTP, BADHTTP, HTTPADMR;
extern std::atomic<int64_t> WRONGCODES;        // STAT and EXIT refused for their access code
// The terminal link's figures beside the page counters, written by the delivery task alone
// and read by the reports without a lock.
// Pager ids whose page did not reach the terminal for a fault of the link, by the fault: its
// block had no answer (or EOT), the line was held or could not take it, the logon failed.
// Ids of a transaction that were not tried after such a fault count with it.
enum : int { UNSENT_NOANSWER = 0, UNSENT_LINE = 1, UNSENT_NOLOGON = 2, UNSENTKINDS = 3 };
extern std::atomic<int64_t> UNSENTSMTP[UNSENTKINDS];
extern std::atomic<int64_t> UNSENTSNPP[UNSENTKINDS];
extern std::atomic<int64_t> UNSENTHTTP[UNSENTKINDS];

// Proofs of life: the network task and each line's delivery task (core/lines.h) note the
// tick clock (CLOCKNS) each time round their loops; an idle task wakes at least every
// BEATNS to do so
constexpr int64_t BEATNS = int64_t(10) * 1000000000;
extern std::atomic<int64_t> NETBEAT;
extern std::atomic<int16_t> SYSSTATUS;
extern int64_t UPSINCE;                        // set once, before any task starts
extern resource WATCHDOG;
extern std::atomic<int16_t> DEBUG;
extern char BBUF[BBUFLEN];
extern tcb TCB1, TCB2;

// SESSSTATE / SESSSET - a session's state code; every change of state goes through SESSSET,
// since the status screen reads it from another task
inline int16_t SESSSTATE(int16_t &status)
{
    return std::atomic_ref<int16_t>(status).load(std::memory_order_relaxed);
}
inline void SESSSET(int16_t &status, int16_t to)
{
    std::atomic_ref<int16_t>(status).store(to, std::memory_order_relaxed);
}

// ISUSED / SETUSED - the transaction's used flag
inline uint8_t ISUSED(transmsg &t)
{
    return std::atomic_ref<uint8_t>(t.used).load(std::memory_order_acquire);
}
inline void SETUSED(transmsg &t, uint8_t v)
{
    std::atomic_ref<uint8_t>(t.used).store(v, std::memory_order_release);
}

// REPLYSTATUS - the reply's status; a non-zero value means msg is complete
inline uint8_t REPLYSTATUS(replymsg &r)
{
    return std::atomic_ref<uint8_t>(r.status).load(std::memory_order_acquire);
}
// SETREPLY - the delivery task's verdict: msg is already written; the status makes it
// visible, the network task is nudged to answer its client and the console to renew the
// figures it reports
void SETREPLY(replymsg &r, uint8_t status);
// CLEARREPLY - the front end's status 0 before it posts its transaction
inline void CLEARREPLY(replymsg &r)
{
    std::atomic_ref<uint8_t>(r.status).store(NOANSWER, std::memory_order_release);
}

// POSTTRANSACTION - the hand-over of session k's transaction to TASK3, in the order the
// hand-over rests on: reply status 0, then used 1, then the posting
void POSTTRANSACTION(int k);

// RUNGATEWAY - SYSSTATUS from starting to running (never back from stopping)
void RUNGATEWAY();
// Exit statuses of a stop
constexpr int EXIT_STOPPED = 0;      // the operator's stop: a key, a signal, SNPP EXIT
constexpr int EXIT_HUNG = 3;         // the watchdog found the terminal link hung
// STOPGATEWAY - SYSSTATUS to stopping; the main line is woken to shut the gateway down.
// The first request names the cause (for the journal) and the program's exit status;
// later ones change nothing.
void STOPGATEWAY(const char *cause = "stop requested", int exitcode = EXIT_STOPPED);
// STOPCAUSE / STOPEXIT - what the first stop request said, once SYSSTATUS is stopping
const char *STOPCAUSE();
int STOPEXIT();
inline int16_t GATEWAYSTATE()
{
    return SYSSTATUS.load(std::memory_order_acquire);
}

// ISSMTPSESSION - whether session number k belongs to the SMTP service
inline bool ISSMTPSESSION(int k)
{
    return k < SMTPSESSIONS;
}

// The three services, as a session number's SESSSERVICE tells them apart
enum : int { SMTPSERVICE = 0, SNPPSERVICE = 1, HTTPSERVICE = 2, SERVICES = 3 };
inline int SESSSERVICE(int k)
{
    return k < SMTPSESSIONS ? SMTPSERVICE : k < SMTPSESSIONS + SNPPSESSIONS ? SNPPSERVICE : HTTPSERVICE;
}
// SESSFIRST - the number of the first session of service sv; SESSCOUNT - its sessions
inline int SESSFIRST(int sv)
{
    return sv == SMTPSERVICE ? 0 : sv == SNPPSERVICE ? SMTPSESSIONS : SMTPSESSIONS + SNPPSESSIONS;
}
inline int SESSCOUNT(int sv)
{
    return sv == SMTPSERVICE ? SMTPSESSIONS : sv == SNPPSERVICE ? SNPPSESSIONS : HTTPSESSIONS;
}

#include "core/lines.h"
