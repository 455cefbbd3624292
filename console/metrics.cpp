// console/metrics.cpp - the metrics text, the status line and the metrics file. Pages are
// counted per pager id, as the status screen counts them: accepted (Good), failed (Bad) and
// refused by the terminal (Admin Reject); beside them, the pages the link did not deliver and
// whether the terminal answers, so that a silent terminal raises an alert.
#include "console/metrics.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "directory/directory.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/outfile.h"
#include "http/http.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tap/tap.h"

namespace {

bool FAILING = false;                 // the last write of the file failed (journalled)
constexpr int LABELLEN = CFG_TEXT + 16;   // gateway="..." with every character escaped
constexpr int VALUELEN = 32;              // a sample's value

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

// GATEWAYLABEL - the label that keeps this gateway's figures apart from another's in one
// textfile folder: gateway="NAME", NAME the metrics file's name without its folder and
// ".prom" (two files in one folder never share a name). Empty without a metrics file.
void GATEWAYLABEL(char (&out)[LABELLEN])
{
    out[0] = '\0';
    if (CONFIG.metricsfile[0] == '\0')
        return;
    const char *slash = strrchr(CONFIG.metricsfile, '/');
    const char *name = slash != nullptr ? slash + 1 : CONFIG.metricsfile;
    size_t len = strlen(name);
    if (len > 5 && strcmp(name + len - 5, ".prom") == 0)
        len -= 5;
    size_t at = 0;
    const char *open = "gateway=\"";
    for (const char *o = open; *o != '\0'; o++)
        out[at++] = *o;
    for (size_t i = 0; i < len && at < sizeof out - 4; i++) {
        if (name[i] == '\\' || name[i] == '"')   // the text format escapes these two
            out[at++] = '\\';
        out[at++] = name[i];
    }
    out[at++] = '"';
    out[at] = '\0';
}

// SAMPLE - one sample: name, the gateway's label and labels (either may be empty), value
void SAMPLE(char (&out)[METRICSLEN], size_t &at, const char *gateway, const char *name,
            const char *labels, const char *value)
{
    if (gateway[0] == '\0' && labels[0] == '\0')
        METRICSPUT(out, at, "%s %s\n", name, value);
    else
        METRICSPUT(out, at, "%s{%s%s%s} %s\n", name, gateway, gateway[0] != '\0' && labels[0] != '\0' ? "," : "",
                   labels, value);
}

// LINEROWS - one sample of name for each line, with its line="NAME" label while lines are
// named (else the one line's sample stands alone, as before): value(line) gives each
template <class F>
void LINEROWS(char (&out)[METRICSLEN], size_t &at, const char *gateway, const char *name, F value)
{
    char label[CFG_LINENAME + 16];
    for (int i = 0; i < NLINES; i++) {
        if (LINESNAMED())
            snprintf(label, sizeof label, "line=\"%s\"", LINES[i].cfg->name);
        else
            label[0] = '\0';
        SAMPLE(out, at, gateway, name, label, value(LINES[i]));
    }
}

// NUMBER - v as a sample's value
const char *NUMBER(char (&buf)[VALUELEN], int64_t v)
{
    snprintf(buf, sizeof buf, "%" PRId64, v);
    return buf;
}

// SERVICEROWS - one sample of a family for each service and each of its kinds: the label of
// kind i is labels[i], its values smtp[i], snpp[i] and http[i]; the web door's rows only
// while it is in service
template <size_t N>
void SERVICEROWS(char (&out)[METRICSLEN], size_t &at, const char *gateway, const char *name,
                 const char *key, const char *const (&labels)[N], const int64_t (&smtp)[N],
                 const int64_t (&snpp)[N], const int64_t (&http)[N])
{
    static const char *const SERVICES[] = {"smtp", "snpp", "http"};
    const int64_t (*values[])[N] = {&smtp, &snpp, &http};
    char label[64], value[VALUELEN];
    int services = HTTPSESSIONS > 0 ? 3 : 2;
    for (int service = 0; service < services; service++)
        for (size_t i = 0; i < N; i++) {
            snprintf(label, sizeof label, "service=\"%s\",%s=\"%s\"", SERVICES[service], key, labels[i]);
            SAMPLE(out, at, gateway, name, label, NUMBER(value, (*values[service])[i]));
        }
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

// TRANSACTIONAGE - seconds since the delivery task took the transaction in progress, on the
// tick clock; 0 while the link is idle
double TRANSACTIONAGE(const linerec &l)
{
    int64_t start = l.procstart.load();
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
    char gw[LABELLEN], label[128], value[VALUELEN];
    GATEWAYLABEL(gw);
    METRICSHEAD(out, at, "tonewire_info", "gauge", "The program that writes these figures.");
    snprintf(label, sizeof label, "program=\"%s\",version=\"%s\"", TESTMODE ? "tonewire-sim" : "tonewire", VERSION);
    SAMPLE(out, at, gw, "tonewire_info", label, "1");
    METRICSHEAD(out, at, "tonewire_pages_total", "counter",
                "Pages (one per pager id) with their verdict, by service: accepted by the "
                "terminal, failed, refused by the terminal.");
    static const char *const VERDICTS[] = {"accepted", "failed", "refused"};
    SERVICEROWS(out, at, gw, "tonewire_pages_total", "verdict", VERDICTS,
                {GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load()},
                {GOODSNPP.load(), BADSNPP.load(), SNPPADMR.load()},
                {GOODHTTP.load(), BADHTTP.load(), HTTPADMR.load()});
    METRICSHEAD(out, at, "tonewire_pages_not_sent_total", "counter",
                "Pages (one per pager id) that did not reach the terminal for a fault of the "
                "link, by service: no answer to the block, a line problem, a failed logon.");
    static const char *const UNSENT[UNSENTKINDS] = {"no_answer", "line_problem", "logon_failed"};
    SERVICEROWS(out, at, gw, "tonewire_pages_not_sent_total", "verdict", UNSENT,
                {UNSENTSMTP[0].load(), UNSENTSMTP[1].load(), UNSENTSMTP[2].load()},
                {UNSENTSNPP[0].load(), UNSENTSNPP[1].load(), UNSENTSNPP[2].load()},
                {UNSENTHTTP[0].load(), UNSENTHTTP[1].load(), UNSENTHTTP[2].load()});
    METRICSHEAD(out, at, "tonewire_failed_logons_total", "counter",
                "Logons the paging terminal did not take.");
    LINEROWS(out, at, gw, "tonewire_failed_logons_total",
             [&](const linerec &l) { return NUMBER(value, l.failedlogons.load()); });
    METRICSHEAD(out, at, "tonewire_wrong_access_codes_total", "counter",
                "SNPP STAT and EXIT refused for a wrong access code.");
    SAMPLE(out, at, gw, "tonewire_wrong_access_codes_total", "", NUMBER(value, WRONGCODES.load()));
    METRICSHEAD(out, at, "tonewire_line_up", "gauge",
                "1 while the line to the paging terminal is open and up, else 0.");
    LINEROWS(out, at, gw, "tonewire_line_up", [](const linerec &l) { return l.up.load() ? "1" : "0"; });
    METRICSHEAD(out, at, "tonewire_terminal_answering", "gauge",
                "1 when the terminal answered its last logon or block (and before the first), 0 when not.");
    LINEROWS(out, at, gw, "tonewire_terminal_answering",
             [](const linerec &l) { return l.answering.load() ? "1" : "0"; });
    METRICSHEAD(out, at, "tonewire_last_accepted_time_seconds", "gauge",
                "When the terminal last accepted a page, in seconds since the epoch; 0 never.");
    LINEROWS(out, at, gw, "tonewire_last_accepted_time_seconds",
             [&](const linerec &l) { return NUMBER(value, l.lastaccepted.load()); });
    if (LINESNAMED()) {
        METRICSHEAD(out, at, "tonewire_line_pages_total", "counter",
                    "Pages each line paged, and pages that failed on it (refusals not counted).");
        char label[CFG_LINENAME + 32];
        for (int i = 0; i < NLINES; i++) {
            snprintf(label, sizeof label, "line=\"%s\",verdict=\"accepted\"", LINES[i].cfg->name);
            SAMPLE(out, at, gw, "tonewire_line_pages_total", label, NUMBER(value, LINES[i].sent.load()));
            snprintf(label, sizeof label, "line=\"%s\",verdict=\"failed\"", LINES[i].cfg->name);
            SAMPLE(out, at, gw, "tonewire_line_pages_total", label, NUMBER(value, LINES[i].failed.load()));
        }
    }
    METRICSHEAD(out, at, "tonewire_sessions_in_use", "gauge", "Sessions holding a client, by service.");
    SAMPLE(out, at, gw, "tonewire_sessions_in_use", "service=\"smtp\"", NUMBER(value, INUSE(SMTP, SMTPSESSIONS)));
    SAMPLE(out, at, gw, "tonewire_sessions_in_use", "service=\"snpp\"", NUMBER(value, INUSE(SNPP, SNPPSESSIONS)));
    if (HTTPSESSIONS > 0)
        SAMPLE(out, at, gw, "tonewire_sessions_in_use", "service=\"http\"", NUMBER(value, INUSE(HTTP, HTTPSESSIONS)));
    METRICSHEAD(out, at, "tonewire_sessions", "gauge", "Sessions in service, by service.");
    SAMPLE(out, at, gw, "tonewire_sessions", "service=\"smtp\"", NUMBER(value, SMTPSESSIONS));
    SAMPLE(out, at, gw, "tonewire_sessions", "service=\"snpp\"", NUMBER(value, SNPPSESSIONS));
    if (HTTPSESSIONS > 0)
        SAMPLE(out, at, gw, "tonewire_sessions", "service=\"http\"", NUMBER(value, HTTPSESSIONS));
    METRICSHEAD(out, at, "tonewire_transaction_age_seconds", "gauge",
                "Age of the terminal transaction in progress; 0 while the link is idle.");
    LINEROWS(out, at, gw, "tonewire_transaction_age_seconds", [&](const linerec &l) {
        snprintf(value, sizeof value, "%.3f", TRANSACTIONAGE(l));
        return value;
    });
    METRICSHEAD(out, at, "tonewire_watchdog_seconds", "gauge",
                "A transaction older than this stops the gateway as hung (WATCHDOG_SECONDS).");
    LINEROWS(out, at, gw, "tonewire_watchdog_seconds",
             [&](const linerec &l) { return NUMBER(value, l.cfg->watchdogsecs); });
    METRICSHEAD(out, at, "tonewire_start_time_seconds", "gauge",
                "When the gateway started, in seconds since the epoch.");
    SAMPLE(out, at, gw, "tonewire_start_time_seconds", "", NUMBER(value, UPSINCE));
    if (CONFIG.directoryfile[0] != '\0') {
        METRICSHEAD(out, at, "tonewire_directory_entries", "gauge",
                    "What the directory in use holds: pagers, groups and pager profiles.");
        SAMPLE(out, at, gw, "tonewire_directory_entries", "kind=\"pagers\"", NUMBER(value, DIRPAGERS.load()));
        SAMPLE(out, at, gw, "tonewire_directory_entries", "kind=\"groups\"", NUMBER(value, DIRGROUPS.load()));
        SAMPLE(out, at, gw, "tonewire_directory_entries", "kind=\"profiles\"", NUMBER(value, DIRPROFILECOUNT.load()));
    }
    return at;
}

void STATUSTEXT(char (&out)[STATUSLEN])
{
    int up = 0;
    for (int i = 0; i < NLINES; i++)
        up += LINES[i].up.load() ? 1 : 0;
    char lines[64];
    if (NLINES > 1)
        snprintf(lines, sizeof lines, "%d of %d lines up", up, NLINES);
    else
        snprintf(lines, sizeof lines, "%s", up > 0 ? "line up" : "line down");
    const char *line = TESTMODE ? "terminal simulated" : lines;
    char web[96] = "";                // the web door's pages, while it is in service
    if (HTTPSESSIONS > 0)
        snprintf(web, sizeof web, "HTTP pages %" PRId64 " good, %" PRId64 " bad, %" PRId64 " refused; ",
                 GOODHTTP.load(), BADHTTP.load(), HTTPADMR.load());
    snprintf(out, sizeof out,
             "SMTP pages %" PRId64 " good, %" PRId64 " bad, %" PRId64 " refused; "
             "SNPP pages %" PRId64 " good, %" PRId64 " bad, %" PRId64 " refused; %s%s",
             GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load(), GOODSNPP.load(), BADSNPP.load(),
             SNPPADMR.load(), web, line);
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
