// spool/spoolcli.cpp - tonewire --queue: the operator's look at the spool of the settings in
// force, and a word on a message (cancel, retry), safe while the gateway runs: it takes its
// own connection, changes a page only in the states the gateway allows it from, and never
// makes a spool where there is none. Answers go to standard output, errors to standard
// error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "core/text.h"
#include "platform/clock.h"
#include "spool/spool.h"
#include "spool/spooltask.h"

namespace {

constexpr int LISTMAX = 1000;           // messages one list shows

// OR - text, or "-" when it is empty
const char *OR(const char *text)
{
    return text[0] != '\0' ? text : "-";
}

// WHEN - a calendar time as the journal's readers expect it, in local time
const char *WHEN(int64_t t, char (&out)[32])
{
    if (t <= 0) {
        COPYTEXT(out, "-");
        return out;
    }
    time_t tt = time_t(t);
    struct tm tm{};
    localtime_r(&tt, &tm);
    strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &tm);
    return out;
}

// WHO - pager p as the operator reads it: its name and id, or the id
const char *WHO(const spoolpagestate &p, char (&out)[NAMELEN + PAGERLEN + 4])
{
    if (p.name[0] != '\0')
        snprintf(out, sizeof out, "%s (%s)", p.name, p.id);
    else
        COPYTEXT(out, p.id);
    return out;
}

// LISTONE - one line per message: its tracking id, when it came, and each pager's state
void LISTONE(const spoolstatus &s, void *)
{
    char when[32], shown[NAMELEN + PAGERLEN + 4];
    static constexpr const char *SERVICES[] = {"smtp", "snpp", "http"};
    printf("%s  %s  %-4s %-6s", s.tracking, WHEN(s.accepted, when), s.service < 3 ? SERVICES[s.service] : "?",
           s.priority == PRIO_HIGH ? "high" : s.priority == PRIO_LOW ? "low" : "normal");
    for (int i = 0; i < s.npagers; i++)
        printf(" %s:%s", WHO(s.pagers[i], shown), SPOOLSTATENAME(s.pagers[i].state));
    printf("\n");
}

// SHOWONE - a message whole: its times, sender, text, and each pager with its tries
void SHOWONE(const spoolstatus &s)
{
    char when[32], shown[NAMELEN + PAGERLEN + 4], text[MESSAGELEN], clean[REASONLEN];
    printf("tracking  %s\n", s.tracking);
    printf("accepted  %s\n", WHEN(s.accepted, when));
    if (s.holduntil > 0)
        printf("held      until %s\n", WHEN(s.holduntil, when));
    printf("expires   %s\n", WHEN(s.expires, when));
    printf("priority  %s\n", s.priority == PRIO_HIGH ? "high" : s.priority == PRIO_LOW ? "low" : "normal");
    printf("client    %s\n", OR(CLEANTEXT(text, s.client)));
    printf("sender    %s\n", OR(CLEANTEXT(text, s.sender)));
    printf("text      %s\n", CLEANTEXT(text, s.text));
    for (int i = 0; i < s.npagers; i++) {
        const spoolpagestate &p = s.pagers[i];
        printf("pager     %-28s %-9s tries %d, line %s, %s%s%s\n", WHO(p, shown), SPOOLSTATENAME(p.state), p.attempts,
               p.line[0] != '\0' ? p.line : "-", WHEN(p.updated, when), p.reason[0] != '\0' ? ": " : "",
               CLEANTEXT(clean, p.reason));
    }
}

int USAGE()
{
    fprintf(stderr, "usage: tonewire --queue list [all] | show ID | cancel ID | retry ID\n");
    return 2;
}

// NOSPOOL - whether url names a spool file that is not there (or is not a file): the command
// says so rather than make one, which the gateway does at its first start
bool NOSPOOL(const char *url)
{
    if (strncmp(url, "postgresql://", 13) == 0 || strncmp(url, "postgres://", 11) == 0)
        return false;
    struct stat st{};
    if (stat(url, &st) != 0) {
        if (errno != ENOENT)
            return false;               // SQLite names what keeps it from the file
        fprintf(stderr, "tonewire --queue: spool %s: no such file (the gateway makes it when it starts)\n", url);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "tonewire --queue: spool %s: not a file\n", url);
        return true;
    }
    return false;
}

// MORE - after a list of LISTMAX messages: how many pages wait in all, as it was cut
void MORE(spoolconn *c, bool all)
{
    spoolcounts n{};
    char why[SPOOLWHYLEN];
    if (SPOOLCOUNT(c, n, why) != SPOOL_OK)
        return;
    printf("(the oldest %d messages shown; %lld pages wait%s)\n", LISTMAX,
           static_cast<long long>(n.bystate[SP_QUEUED] + n.bystate[SP_SENDING]), all ? ", and done ones are kept" : "");
}

} // namespace

int SPOOLCLI(const char *url, int expireseconds, int argc, char **argv)
{
    if (argc < 1)
        return USAGE();
    const char *verb = argv[0];
    const bool list = strcmp(verb, "list") == 0;
    if (list ? argc > 2 || (argc == 2 && strcmp(argv[1], "all") != 0)
             : argc != 2 || (strcmp(verb, "show") != 0 && strcmp(verb, "cancel") != 0 && strcmp(verb, "retry") != 0))
        return USAGE();
    if (url[0] == '\0') {
        fprintf(stderr, "tonewire --queue: no SPOOL in the settings: pages are not queued\n");
        return 1;
    }
    if (NOSPOOL(url))
        return 1;
    char why[SPOOLWHYLEN];
    spoolconn *c = SPOOLCONNECT(url, why);
    if (c == nullptr) {
        fprintf(stderr, "tonewire --queue: %s\n", why);
        return 1;
    }
    int rc = 0;
    if (list) {
        int n = SPOOLLIST(c, argc == 2, LISTMAX, LISTONE, nullptr, why);
        if (n < 0) {
            fprintf(stderr, "tonewire --queue: %s\n", why);
            rc = 1;
        } else if (n == 0) {
            printf("%s\n", argc == 2 ? "the spool holds no message" : "no page waits");
        } else if (n == LISTMAX) {
            MORE(c, argc == 2);
        }
    } else {
        const char *tracking = argv[1];
        static spoolstatus s;
        int n = SPOOL_NONE;
        if (strcmp(verb, "show") == 0)
            n = SPOOLSTATUS(c, tracking, s, why);
        else if (strcmp(verb, "cancel") == 0)
            n = SPOOLCANCEL(c, tracking, why);
        else
            n = SPOOLRETRY(c, tracking, TIMENOW() + expireseconds, why);
        char shown[TRACKLEN + 8];
        CLEANTEXT(shown, tracking);
        if (n == SPOOL_NONE) {
            fprintf(stderr, "tonewire --queue: no message %s in the spool\n", shown);
            rc = 1;
        } else if (n < 0) {
            fprintf(stderr, "tonewire --queue: %s\n", why);
            rc = 1;
        } else if (strcmp(verb, "show") == 0) {
            SHOWONE(s);
        } else if (n == 0) {
            fprintf(stderr, "tonewire --queue: %s: no page of it could be %s (%s)\n", shown,
                    strcmp(verb, "cancel") == 0 ? "cancelled" : "retried",
                    strcmp(verb, "cancel") == 0 ? "only a queued page can be"
                                                : "only a failed, expired or cancelled page can be");
            rc = 1;
        } else {
            printf("%s: %d page%s %s\n", shown, n, n == 1 ? "" : "s", strcmp(verb, "cancel") == 0 ? "cancelled" : "queued again");
        }
    }
    SPOOLDISCONNECT(c);
    return rc;
}
