// core/metrics.cpp - the metrics text, the status line and the metrics file. Pages are
// counted per pager id, as the status screen counts them: accepted (Good), failed (Bad) and
// refused by the terminal (Admin Reject).
#include "core/metrics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/outfile.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tap/tap.h"

namespace {

bool FAILING = false;                 // the last write of the file failed (journalled)

// METRICSPUT - append a formatted piece to out at *at; a piece that does not fit is cut,
// and *at never passes the end
void METRICSPUT(char (&out)[METRICSLEN], size_t &at, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void METRICSPUT(char (&out)[METRICSLEN], size_t &at, const char *fmt, ...)
{
    if (at >= sizeof out - 1)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out + at, sizeof out - at, fmt, ap);
    va_end(ap);
    if (n > 0)
        at += size_t(n) < sizeof out - at ? size_t(n) : sizeof out - at - 1;
}

// METRICSHEAD - the HELP and TYPE lines of a metric
void METRICSHEAD(char (&out)[METRICSLEN], size_t &at, const char *name, const char *type,
                 const char *help)
{
    METRICSPUT(out, at, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// INUSE - sessions of a table that hold a client (in dialogue, handing over, waiting for
// the verdict or closing)
template <class R>
int INUSE(R *const *table, int count)
{
    int n = 0;
    for (int i = 0; i < count; i++) {
        int16_t code = SESSSTATE(table[i]->status);
        if (code != IN && code != WT)
            n++;
    }
    return n;
}

// PAGESROWS - the page counters of one service
void PAGESROWS(char (&out)[METRICSLEN], size_t &at, const char *service, int64_t good,
               int64_t bad, int64_t refused)
{
    const char *name = "tonewire_pages_total";
    METRICSPUT(out, at, "%s{service=\"%s\",verdict=\"accepted\"} %" PRId64 "\n", name, service, good);
    METRICSPUT(out, at, "%s{service=\"%s\",verdict=\"failed\"} %" PRId64 "\n", name, service, bad);
    METRICSPUT(out, at, "%s{service=\"%s\",verdict=\"refused\"} %" PRId64 "\n", name, service, refused);
}

// TRANSACTIONAGE - seconds since the delivery task took the transaction in progress, on the
// tick clock; 0 while the link is idle
double TRANSACTIONAGE()
{
    int64_t start = PROCSTART.load();
    if (start == 0)
        return 0.0;
    int64_t age = CLOCKNS() - start;
    return age > 0 ? double(age) / double(NS_PER_SECOND) : 0.0;
}

} // namespace

size_t METRICSTEXT(char (&out)[METRICSLEN])
{
    size_t at = 0;
    out[0] = '\0';
    METRICSHEAD(out, at, "tonewire_info", "gauge", "The program that writes these figures.");
    METRICSPUT(out, at, "tonewire_info{program=\"%s\",version=\"%s\"} 1\n",
               TESTMODE ? "tonewire-sim" : "tonewire", VERSION);
    METRICSHEAD(out, at, "tonewire_pages_total", "counter",
                "Pages (one per pager id) with their verdict, by service: accepted by the "
                "terminal, failed, refused by the terminal.");
    PAGESROWS(out, at, "smtp", GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load());
    PAGESROWS(out, at, "snpp", GOODSNPP.load(), BADSNPP.load(), SNPPADMR.load());
    METRICSHEAD(out, at, "tonewire_failed_logons_total", "counter",
                "Logons the paging terminal did not take.");
    METRICSPUT(out, at, "tonewire_failed_logons_total %" PRId64 "\n", FAILEDLOGONS.load());
    METRICSHEAD(out, at, "tonewire_wrong_access_codes_total", "counter",
                "SNPP STAT and EXIT refused for a wrong access code.");
    METRICSPUT(out, at, "tonewire_wrong_access_codes_total %" PRId64 "\n", WRONGCODES.load());
    METRICSHEAD(out, at, "tonewire_line_up", "gauge",
                "1 while the line to the paging terminal is open and up, else 0.");
    METRICSPUT(out, at, "tonewire_line_up %d\n", LINEUP.load() ? 1 : 0);
    METRICSHEAD(out, at, "tonewire_sessions_in_use", "gauge", "Sessions holding a client, by service.");
    METRICSPUT(out, at, "tonewire_sessions_in_use{service=\"smtp\"} %d\n", INUSE(SMTP, SMTPSESSIONS));
    METRICSPUT(out, at, "tonewire_sessions_in_use{service=\"snpp\"} %d\n", INUSE(SNPP, SNPPSESSIONS));
    METRICSHEAD(out, at, "tonewire_sessions", "gauge", "Sessions in service, by service.");
    METRICSPUT(out, at, "tonewire_sessions{service=\"smtp\"} %d\n", int(SMTPSESSIONS));
    METRICSPUT(out, at, "tonewire_sessions{service=\"snpp\"} %d\n", int(SNPPSESSIONS));
    METRICSHEAD(out, at, "tonewire_transaction_age_seconds", "gauge",
                "Age of the terminal transaction in progress; 0 while the link is idle.");
    METRICSPUT(out, at, "tonewire_transaction_age_seconds %.3f\n", TRANSACTIONAGE());
    METRICSHEAD(out, at, "tonewire_watchdog_seconds", "gauge",
                "A transaction older than this stops the gateway as hung (WATCHDOG_SECONDS).");
    METRICSPUT(out, at, "tonewire_watchdog_seconds %" PRIu32 "\n", CONFIG.watchdogsecs);
    METRICSHEAD(out, at, "tonewire_start_time_seconds", "gauge",
                "When the gateway started, in seconds since the epoch.");
    METRICSPUT(out, at, "tonewire_start_time_seconds %" PRId64 "\n", UPSINCE);
    return at;
}

void STATUSTEXT(char (&out)[STATUSLEN])
{
    const char *line = TESTMODE ? "terminal simulated" : LINEUP.load() ? "line up" : "line down";
    snprintf(out, sizeof out,
             "SMTP pages %" PRId64 " good, %" PRId64 " bad, %" PRId64 " refused; "
             "SNPP pages %" PRId64 " good, %" PRId64 " bad, %" PRId64 " refused; %s",
             GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load(), GOODSNPP.load(), BADSNPP.load(),
             SNPPADMR.load(), line);
}

void METRICSWRITE()
{
    if (CONFIG.metricsfile[0] == '\0')
        return;
    static char text[METRICSLEN];     // only the console task writes the file
    size_t n = METRICSTEXT(text);
    int err = FILE_REPLACE(CONFIG.metricsfile, text, n);
    if (err != 0 && !FAILING)
        JOURNAL("Metrics: cannot write %s: %s", CONFIG.metricsfile, strerror(err));
    else if (err == 0 && FAILING)
        JOURNAL("Metrics: %s is written again", CONFIG.metricsfile);
    FAILING = err != 0;
}
