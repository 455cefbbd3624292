// console/reports.cpp - the console task's reports to the world around the gateway: the
// status line and the proofs of life for systemd, and the metrics file for a monitoring
// system. The status line and the file are renewed when the gateway runs, whenever a
// counter has moved (the delivery task nudges the console after each transaction) and at
// least every REFRESHNS. A proof of life goes at half of the interval systemd's watchdog
// asks for, and only while both working tasks show progress within their own bounds.
#include "console/console.h"
#include "console/metrics.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "platform/clock.h"
#include "platform/notify.h"

namespace {

constexpr int64_t REFRESHNS = int64_t(60) * NS_PER_SECOND;  // the figures are never older
constexpr int64_t FRESHNS = 2 * BEATNS;        // a task that missed two beats is held up
constexpr int64_t RETRYNS = NS_PER_SECOND;     // the next look after a withheld proof of life

// counters - what the reports show that can move, to tell whether a report is due
struct counters {
    int64_t pages, unsent, logons, codes, accepted;
    bool line, answering;
    bool operator==(const counters &) const = default;
};

int64_t PINGNS = 0;                   // between two proofs of life; 0: systemd wants none
int64_t NEXTPING = 0;                 // when the next proof of life is due (tick clock)
int64_t NEXTREFRESH = 0;              // when the figures are due at the latest
counters SEEN{};                      // the counters of the last report

// CONCOUNTERS - the counters as they stand
counters CONCOUNTERS()
{
    int64_t unsent = 0;
    for (int k = 0; k < UNSENTKINDS; k++)
        unsent += UNSENTSMTP[k].load() + UNSENTSNPP[k].load() + UNSENTHTTP[k].load();
    int64_t logons = 0, accepted = 0;
    bool up = true, answering = true;
    for (int i = 0; i < NLINES; i++) {
        logons += LINES[i].failedlogons.load();
        accepted = LINES[i].lastaccepted.load() > accepted ? LINES[i].lastaccepted.load() : accepted;
        up = up && LINES[i].up.load();
        answering = answering && LINES[i].answering.load();
    }
    return {GOODSMTP.load() + BADSMTP.load() + SMTPADMR.load() + GOODSNPP.load() + BADSNPP.load() +
                SNPPADMR.load() + GOODHTTP.load() + BADHTTP.load() + HTTPADMR.load(),
            unsent, logons, WRONGCODES.load(), accepted, up, answering};
}

// CONRENEW - the status line to systemd and the metrics file, as they stand
void CONRENEW(int64_t now)
{
    // the counters are read before the figures are: a page counted while they go out moves
    // the counters past SEEN, and the next turn renews them
    SEEN = CONCOUNTERS();
    char line[STATUSLEN];
    STATUSTEXT(line);
    NOTIFY_STATUS(line);
    METRICSWRITE();
    NEXTREFRESH = now + REFRESHNS;
}

// CONTICKS - a wait of ns nanoseconds in whole ticks, rounded up
int64_t CONTICKS(int64_t ns)
{
    return ns <= 0 ? 0 : (ns * TICKS_PER_SECOND + NS_PER_SECOND - 1) / NS_PER_SECOND;
}

} // namespace

bool CONLIVELY(int64_t now)
{
    int64_t net = NETBEAT.load();
    if (net == 0 || now - net >= FRESHNS)
        return false;              // the network task has not come round its loop
    for (int i = 0; i < NLINES; i++) {
        int64_t link = LINES[i].beat.load(), start = LINES[i].procstart.load();
        if (start != 0) {          // delivering: the transaction in progress is young enough
            if (now - start >= int64_t(LINES[i].cfg->watchdogsecs) * NS_PER_SECOND)
                return false;
        } else if (link == 0 || now - link >= FRESHNS) {
            return false;
        }
    }
    return true;
}

void CONREPORTSTART()
{
    int64_t now = CLOCKNS();
    PINGNS = NOTIFY_WATCHDOGNS() / 2;
    NEXTPING = now;
    CONRENEW(now);
}

int64_t CONREPORTWAIT()
{
    int64_t now = CLOCKNS();
    int64_t due = NEXTREFRESH;
    if (PINGNS > 0 && NEXTPING < due)
        due = NEXTPING;
    return CONTICKS(due - now);
}

void CONREPORTS()
{
    int64_t now = CLOCKNS();
    if (PINGNS > 0 && now >= NEXTPING) {
        bool lively = CONLIVELY(now);
        if (lively)
            NOTIFY_WATCHDOG();
        NEXTPING = now + (lively || PINGNS < RETRYNS ? PINGNS : RETRYNS);
    }
    if (now >= NEXTREFRESH || !(CONCOUNTERS() == SEEN))
        CONRENEW(now);
}
