// http/httppage.cpp - the operator's web page: its routes, who asks (a login to the page, held
// by a cookie so that the page's renewal every 2 s costs no password check; or the door's own
// login; or a client of HTTP_ALLOW, who sees without logging in), the status document, the
// acts of an operator (each a POST from the page's own origin with its login's token,
// journalled with the account), and /metrics. Texts of clients reach the document in
// printable ASCII and escaped as JSON; the page puts them in as text, never as markup.
#include "http/httppage.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <sys/random.h>

#include "core/config.h"
#include "core/lines.h"
#include "core/recent.h"
#include "core/session.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/console.h"
#include "spool/spooltask.h"

uihooks HTTPUIHOOKS = {nullptr, nullptr};

// The files of the page (http/page), built in by the build (cmake/embed.cmake)
struct uifile {
    const char *name;
    const char *type;
    const char *body;
};
extern const uifile UIFILES[];
extern const int UIFILECOUNT;

namespace {

constexpr const char *COOKIENAME = "tonewire_ui";
// The page loads nothing from elsewhere and runs no script but its own file
constexpr const char *PAGEHEADERS =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'\r\n"
    "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\nReferrer-Policy: same-origin\r\n"
    "Cache-Control: no-cache\r\n";
constexpr const char *LOGINTOACT = "log in to act: follow \"Log in\" on the page (an operator account)";

// uilogin - one login to the page: its cookie, its token, whose it is, from which accounts
struct uilogin {
    bool used;
    char id[UIIDLEN + 1];
    char token[UIIDLEN + 1];
    char user[ACCT_USERMAX + 1];
    uint64_t generation;                // ACCT_GENERATION when it was made
    int64_t made, last;                 // on the tick clock
};
uilogin LOGINS[UISESSIONS];             // the network task's alone

// What a web session's request of the page waits for
enum : uint8_t { WAITNONE = 0, WAITLIST, WAITCANCEL, WAITRETRY };

// uireq - a web session's request of the page, as far as it is read
struct uireq {
    uint8_t wait;
    int login;                          // the login to the page it came with, -1 none
    bool hastoken;
    char token[UIIDLEN + 1];
    char tracking[TRACKLEN];
    char setcookie[UIIDLEN + 128];      // the cookie of a login made with it, for its answer
};
uireq REQS[MAXHTTP];
spoollisting LISTINGS[MAXHTTP];         // each session's listing while the spool fills it
spoollisting LISTING;                   // the last listing of the queue ...
int64_t LISTEDAT = 0;                   // ... when it came (tick clock; 0: none yet)
int LISTASKER = -1;                     // the session asking for the next one, -1 none
bool LISTFAILED = false;                // the last listing could not be made
char LISTWHY[SPOOLWHYLEN];
char OUT[UISTATUSMAX];                  // a document being made (the network task's own)
char FORM[HTTPBODYMAX + 1];             // a form's values, decoded

uireq &REQ(int k)
{
    return REQS[k - SESSFIRST(HTTPSERVICE)];
}

// RANDOMHEX - UIIDLEN / 2 random bytes as hex digits into out
template <size_t N>
void RANDOMHEX(char (&out)[N])
{
    static_assert(N == UIIDLEN + 1);
    unsigned char raw[UIIDLEN / 2];
    size_t have = 0;
    while (have < sizeof raw) {
        ssize_t n = getrandom(raw + have, sizeof raw - have, 0);
        if (n > 0) {
            have += size_t(n);
        } else if (errno != EINTR) {
            fprintf(stderr, "%s:%d: getrandom: %s\n", __FILE__, __LINE__, strerror(errno));
            abort();                    // no randomness: no login can be made safely
        }
    }
    for (size_t i = 0; i < sizeof raw; i++)
        snprintf(out + 2 * i, 3, "%02x", raw[i]);
    explicit_bzero(raw, sizeof raw);
}

// SAMEID - whether a and b (UIIDLEN characters each) are equal, in time that does not depend
// on where they differ
bool SAMEID(const char *a, const char *b)
{
    unsigned diff = 0;
    for (int i = 0; i < UIIDLEN; i++)
        diff |= unsigned(uint8_t(a[i]) ^ uint8_t(b[i]));
    return diff == 0;
}

// GOOD - whether login l still holds now
bool GOOD(const uilogin &l, int64_t now)
{
    return l.used && now - l.last < UIIDLENS && now - l.made < UILIFENS && l.generation == ACCT_GENERATION() &&
           ACCT_ROLE(l.user) >= 0;
}

// ISID - whether text is UIIDLEN hex digits
bool ISID(const char *text, size_t n)
{
    if (n != size_t(UIIDLEN))
        return false;
    for (size_t i = 0; i < n; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f')))
            return false;
    return true;
}

// The document being made: appended to OUT, and never past it
struct jsonout {
    size_t at = 0;
    bool full = false;
};

void JPUT(jsonout &j, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void JPUT(jsonout &j, const char *fmt, ...)
{
    if (j.full)
        return;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(OUT + j.at, sizeof OUT - j.at, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof OUT - j.at) {
        j.full = true;
        OUT[j.at] = '\0';
        return;
    }
    j.at += size_t(n);
}

// JSTR - text as a JSON string: quotes and backslashes escaped, any byte outside printable
// ASCII as \u00XX (the texts come cleaned; this holds for whatever comes)
void JSTR(jsonout &j, const char *text)
{
    JPUT(j, "\"");
    for (size_t i = 0; text[i] != '\0' && !j.full; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            JPUT(j, "\\%c", c);
        else if (!SHOWABLE(c))
            JPUT(j, "\\u%04x", c);
        else
            JPUT(j, "%c", c);
    }
    JPUT(j, "\"");
}

// JKEY - "key": text
void JKEY(jsonout &j, const char *key, const char *text)
{
    JPUT(j, "\"%s\":", key);
    JSTR(j, text);
}

// FITS - the entry written since at ends before end: else it is taken back, and the
// document ends its list there
bool FITS(jsonout &j, size_t at, size_t end)
{
    if (!j.full && j.at <= end)
        return true;
    j.at = at;
    j.full = false;
    OUT[at] = '\0';
    return false;
}

const char *DOORNAME(uint8_t service)
{
    switch (service) {
    case SMTPSERVICE: return "SMTP";
    case SNPPSERVICE: return "SNPP";
    case HTTPSERVICE: return "HTTP";
    default: return "";
    }
}

// uiline - one line to the terminal as the page shows it
constexpr int UIDEVICELEN = 129;
struct uiline {
    char name[CFG_LINENAME];
    char device[UIDEVICELEN];           // the device, the terminal's address or the carrier
    bool simulated;                     // tonewire-sim's terminal
    bool up;                            // open (connected, in a call, the carrier answers)
    bool batch;                         // logged on, between its logon and its logoff
    int64_t since;                      // the transaction in progress began, 0 none
    bool answered;                      // the terminal answered its last logon or block
    char lastanswer[LINEANSWERLEN];     // the terminal's last answer ...
    int64_t lastanswerat;               // ... and when, 0 none yet
    int64_t lastaccepted;               // when it last accepted a page, 0 never
    int64_t downuntil;                  // down after a failure a retry may cure, until then
    int64_t sent, failed;               // pages it paged, pages that failed on it
};

// MASKED - a device or URL as the page may show it: the part before an "@" of a URL's
// host (a user and a password) as "***"
template <size_t N>
void MASKED(char (&out)[N], const char *device)
{
    char clean[N];
    CLEANTEXT(clean, device);
    const char *scheme = strstr(clean, "://");
    const char *at = scheme != nullptr ? strchr(scheme + 3, '@') : nullptr;
    const char *slash = scheme != nullptr ? strchr(scheme + 3, '/') : nullptr;
    if (at == nullptr || (slash != nullptr && slash < at)) {
        COPYTEXT(out, clean);
        return;
    }
    snprintf(out, N, "%.*s***%s", int(scheme + 3 - clean), clean, at);
}

// UILINES - the lines to terminals and carriers as the page shows them, from each line's
// record; how many
int UILINES(uiline (&out)[MAXLINES])
{
    int n = 0;
    for (int i = 0; i < NLINES && n < MAXLINES; i++) {
        linerec &r = LINES[i];
        uiline &l = out[n++];
        l = uiline{};
        COPYTEXT(l.name, r.cfg->name);
        MASKED(l.device, r.cfg->serialwctp ? r.cfg->wctpurl : r.cfg->serialport);
        l.simulated = TESTMODE;
        l.up = TESTMODE || r.up.load();
        l.batch = r.inbatch.load();
        l.since = r.procout.load();
        l.answered = TESTMODE || r.answering.load();
        {
            std::lock_guard<std::mutex> g(r.answerlock);
            CLEANTEXT(l.lastanswer, r.lastanswer);
            l.lastanswerat = r.lastanswerat;
        }
        l.lastaccepted = r.lastaccepted.load();
        l.downuntil = r.downuntil.load();
        l.sent = r.sent.load();
        l.failed = r.failed.load();
    }
    return n;
}

// LINESOF - the "lines" member
void LINESOF(jsonout &j)
{
    static uiline lines[MAXLINES];
    int n = UILINES(lines);
    JPUT(j, "\"lines\":[");
    for (int i = 0; i < n; i++) {
        const uiline &l = lines[i];
        JPUT(j, "%s{", i > 0 ? "," : "");
        JKEY(j, "name", l.name);
        JPUT(j, ",");
        JKEY(j, "device", l.device);
        JPUT(j, ",");
        JKEY(j, "lastanswer", l.lastanswer);
        JPUT(j, ",\"lastanswerat\":%" PRId64 ",\"simulated\":%s,\"up\":%s,\"batch\":%s,\"since\":%" PRId64
                ",\"answered\":%s,\"lastaccepted\":%" PRId64 ",\"downuntil\":%" PRId64 ",\"sent\":%" PRId64
                ",\"failed\":%" PRId64 "}",
             l.lastanswerat, l.simulated ? "true" : "false", l.up ? "true" : "false", l.batch ? "true" : "false",
             l.since, l.answered ? "true" : "false", l.lastaccepted, l.downuntil, l.sent, l.failed);
    }
    JPUT(j, "]");
}

// DOORSOF - the "doors" member: each service's port, sessions and pages
void DOORSOF(jsonout &j)
{
    struct door {
        const char *name;
        int service;
        uint16_t port;
        int sessions;
        int64_t paged, failed, refused, notsent;
    } doors[] = {
        {"SMTP", SMTPSERVICE, CONFIG.smtpport, SMTPSESSIONS, GOODSMTP.load(), BADSMTP.load(), SMTPADMR.load(),
         UNSENTSMTP[0].load() + UNSENTSMTP[1].load() + UNSENTSMTP[2].load()},
        {"SNPP", SNPPSERVICE, CONFIG.snppport, SNPPSESSIONS, GOODSNPP.load(), BADSNPP.load(), SNPPADMR.load(),
         UNSENTSNPP[0].load() + UNSENTSNPP[1].load() + UNSENTSNPP[2].load()},
        {"HTTP", HTTPSERVICE, HTTPPORT(), HTTPSESSIONS, GOODHTTP.load(), BADHTTP.load(), HTTPADMR.load(),
         UNSENTHTTP[0].load() + UNSENTHTTP[1].load() + UNSENTHTTP[2].load()},
    };
    JPUT(j, "\"doors\":[");
    bool first = true;
    for (const door &d : doors) {
        int inuse = HTTPUIHOOKS.inuse != nullptr ? HTTPUIHOOKS.inuse(d.service) : 0;
        JPUT(j, "%s{\"name\":\"%s\",\"port\":%u,\"sessions\":%d,\"inuse\":%d,\"paged\":%" PRId64 ",\"failed\":%" PRId64
                ",\"refused\":%" PRId64 ",\"notsent\":%" PRId64 "}",
             first ? "" : ",", d.name, unsigned(d.port), d.sessions, inuse, d.paged, d.failed, d.refused, d.notsent);
        first = false;
    }
    JPUT(j, "]");
}

// QUEUEOF - the "queue" member with a spool: pages by state, the oldest, and the listing's
// messages while they fit within budget bytes; null without a spool
void QUEUEOF(jsonout &j, size_t budget)
{
    if (!SPOOLON()) {
        JPUT(j, "\"queue\":null");
        return;
    }
    JPUT(j, "\"queue\":{\"bystate\":{");
    for (int st = 0; st < SP_STATES; st++)
        JPUT(j, "%s\"%s\":%" PRId64, st > 0 ? "," : "", SPOOLSTATENAME(uint8_t(st)), SPOOLSTATE[st].load());
    JPUT(j, "},\"oldest\":%" PRId64 ",\"expired\":%" PRId64 ",\"duplicates\":%" PRId64 ",\"writable\":%s,",
         SPOOLOLDEST.load(), SPOOLEXPIRED.load(), SPOOLDUPLICATES.load(), SPOOLWRITABLE.load() ? "true" : "false");
    char why[SPOOLWHYLEN];
    JKEY(j, "error", LISTFAILED ? CLEANTEXT(why, LISTWHY) : "");
    JPUT(j, ",\"messages\":[");
    const size_t end = j.at + budget;
    int shown = 0;
    for (int i = 0; i < LISTING.count; i++) {
        const spoollisted &m = LISTING.messages[i];
        const size_t at = j.at;
        char text[SPOOLLISTTEXT], client[SPOOLCLIENTLEN];
        PAGESPELL(text, sizeof text, m.text, PROF_ASCII, PROF_ASIS);
        JPUT(j, "%s{", shown++ > 0 ? "," : "");
        JKEY(j, "tracking", CLEANTEXT(client, m.tracking));
        JPUT(j, ",\"accepted\":%" PRId64 ",\"door\":\"%s\",", m.accepted, DOORNAME(m.service));
        JKEY(j, "client", CLEANTEXT(client, m.client));
        JPUT(j, ",");
        JKEY(j, "text", text);
        JPUT(j, ",\"npagers\":%d,\"pagers\":[", m.npagers);
        for (int p = 0; p < m.npagers && p < SPOOLLISTPAGERS; p++) {
            const spoollistpager &g = m.pagers[p];
            char id[PAGERLEN], name[NAMELEN], reason[REASONLEN];
            JPUT(j, "%s{", p > 0 ? "," : "");
            JKEY(j, "id", CLEANTEXT(id, g.id));
            JPUT(j, ",");
            JKEY(j, "name", CLEANTEXT(name, g.name));
            JPUT(j, ",\"state\":\"%s\",\"attempts\":%d,", SPOOLSTATENAME(g.state), g.attempts);
            JKEY(j, "reason", CLEANTEXT(reason, g.reason));
            JPUT(j, "}");
        }
        JPUT(j, "]}");
        if (!FITS(j, at, end)) {
            shown--;
            break;
        }
    }
    JPUT(j, "],\"listed\":%d,\"shown\":%d}", LISTING.count, shown);
}

// RECENTOF - the "recent" member: the last pages, newest first, while they fit
void RECENTOF(jsonout &j)
{
    static recentpage pages[RECENTMAX];
    uint64_t added = 0;
    int n = RECENTCOPY(pages, &added);
    JPUT(j, "\"added\":%" PRIu64 ",\"recent\":[", added);
    const size_t end = sizeof OUT - 16;      // room for the document's end
    int shown = 0;
    for (int i = 0; i < n; i++) {
        const recentpage &p = pages[i];
        const size_t at = j.at;
        JPUT(j, "%s{\"when\":%" PRId64 ",\"door\":\"%s\",", shown++ > 0 ? "," : "", p.when, DOORNAME(p.service));
        JKEY(j, "sender", p.sender);
        JPUT(j, ",");
        JKEY(j, "id", p.id);
        JPUT(j, ",");
        JKEY(j, "name", p.name);
        JPUT(j, ",");
        JKEY(j, "tracking", p.tracking);
        JPUT(j, ",");
        JKEY(j, "text", p.text);
        JPUT(j, ",");
        JKEY(j, "verdict", p.verdict);
        JPUT(j, ",");
        JKEY(j, "reason", p.reason);
        JPUT(j, "}");
        if (!FITS(j, at, end))
            break;
    }
    JPUT(j, "]");
}

// STATUSDOC - the status document for s (its user and role, the token of login n) into OUT;
// its length, 0 when it did not fit (it always does: each part keeps to its room)
size_t STATUSDOC(httpmsg &s, int n)
{
    jsonout j;
    const int16_t state = GATEWAYSTATE();
    JPUT(j, "{\"gateway\":{\"program\":\"%s\",\"version\":\"%s\",\"state\":\"%s\",\"since\":%" PRId64
            ",\"now\":%" PRId64 "},",
         TESTMODE ? "tonewire-sim" : "tonewire", VERSION,
         state == RUNNING ? "running" : state == STOPPING ? "stopping" : "starting", UPSINCE, TIMENOW());
    int role = s.user[0] != '\0' ? ACCT_ROLE(s.user) : -1;
    JPUT(j, "\"you\":{");
    JKEY(j, "user", s.user);
    JPUT(j, ",\"role\":\"%s\",", role == ACCT_OPERATOR ? "operator" : role == ACCT_SENDER ? "sender" : "");
    // the token of the request's own login, and only while it is the user's
    const bool own = n >= 0 && GOOD(LOGINS[n], CLOCKNS()) && strcmp(LOGINS[n].user, s.user) == 0;
    JKEY(j, "token", role == ACCT_OPERATOR && own ? LOGINS[n].token : "");
    JPUT(j, "},\"spool\":%s,", SPOOLON() ? "true" : "false");
    LINESOF(j);
    JPUT(j, ",");
    DOORSOF(j);
    JPUT(j, ",");
    QUEUEOF(j, sizeof OUT / 3);
    JPUT(j, ",");
    RECENTOF(j);
    JPUT(j, "}\n");
    return j.full ? 0 : j.at;
}

// LOGINOF - the login to the page that request s of session k names by its cookie, when it
// is good and the request's own credentials (if any) are of the same user: its number, else
// -1
int LOGINOF(httpmsg &s)
{
    char id[UIIDLEN + 1];
    if (s.cookielen < 0 || s.cookielen > HTTPCOOKIELEN || !UICOOKIE(s.cookie, id))
        return -1;
    int n = UILOGINFIND(id);
    if (n < 0 || s.authlen == 0)
        return n;
    // credentials of another user: that user logs in afresh
    char user[ACCT_USERMAX + 1], password[ACCT_PASSMAX + 1];
    const bool same = HTTPCREDENTIALS(s, user, password) && strcmp(user, LOGINS[n].user) == 0;
    explicit_bzero(password, sizeof password);
    return same ? n : -1;
}

// FORMVALUE - form value raw decoded (+ a blank, %XX a byte) into FORM at *at; its start
const char *FORMVALUE(const char *raw, size_t n, size_t *at)
{
    auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    char *out = FORM + *at;
    size_t o = 0;
    for (size_t i = 0; i < n; i++) {
        if (raw[i] == '+') {
            out[o++] = ' ';
        } else if (raw[i] == '%' && i + 2 < n && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
            out[o++] = char(hex(raw[i + 1]) * 16 + hex(raw[i + 2]));
            i += 2;
        } else {
            out[o++] = raw[i];
        }
    }
    out[o] = '\0';
    *at += o + 1;
    return out;
}

// READFORM - an act's form (token, and pager and text, or tracking) read from s's body into
// k's request and, for a test page, k's transaction; nullptr, or why it cannot be done
const char *READFORM(httpmsg &s, int k)
{
    static char why[160];
    uireq &q = REQ(k);
    if (s.ctypelen > 0 && strncasecmp(s.ctype, "application/x-www-form-urlencoded", 33) != 0)
        return "send the page's form (application/x-www-form-urlencoded)";
    const char *body = HTTPBODY(s);
    size_t left = size_t(s.bodylen), at = 0;
    const char *pager = nullptr, *text = nullptr, *tracking = nullptr;
    while (left > 0) {
        const char *amp = static_cast<const char *>(memchr(body, '&', left));
        size_t len = amp != nullptr ? size_t(amp - body) : left;
        const char *eq = static_cast<const char *>(memchr(body, '=', len));
        size_t keylen = eq != nullptr ? size_t(eq - body) : len;
        const char *value = FORMVALUE(eq != nullptr ? eq + 1 : body + len, eq != nullptr ? len - keylen - 1 : 0, &at);
        size_t vlen = strlen(value);
        auto is = [&](const char *key) { return keylen == strlen(key) && memcmp(body, key, keylen) == 0; };
        if (is("token")) {
            q.hastoken = vlen > 0;
            if (ISID(value, vlen))
                COPYTEXT(q.token, value);
            else
                q.token[0] = '\0';      // no token of any login: stale
        } else if (is("pager")) {
            pager = value;
        } else if (is("text")) {
            text = value;
        } else if (is("tracking")) {
            tracking = value;
        }
        if (amp == nullptr)
            break;
        left -= len + 1;
        body = amp + 1;
    }
    if (s.route == HTTPUITEST) {
        SESSRESET(k);
        TRANSACT[k].eachrcpt = 1;
        if (pager == nullptr || pager[0] == '\0')
            return "no pager: give its id or name";
        if (const char *bad = HTTPADDIDS(TRANSACT[k], pager, strlen(pager), why))
            return bad;
        if (text == nullptr || text[0] == '\0')
            return "no text: write what the pager is to show";
        HTTPPAGETEXT(TRANSACT[k], "", "", text);
        return nullptr;
    }
    if (tracking == nullptr || tracking[0] == '\0')
        return "no tracking id of a queued message";
    char clean[TRACKLEN + 8];
    CLEANTEXT(clean, tracking);
    // a tracking id is a letter and hex digits: anything else names no message, and goes
    // nowhere else (the journal, the answer)
    bool plain = strlen(tracking) < size_t(TRACKLEN);
    for (const char *c = tracking; *c != '\0' && plain; c++)
        plain = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z');
    if (!plain) {
        snprintf(why, sizeof why, "no such message: \"%.40s\"", clean);
        return why;
    }
    COPYTEXT(q.tracking, tracking);
    return nullptr;
}

// ACTNAME - what an act's route does, for the journal and the answers
const char *ACTNAME(uint8_t route)
{
    return route == HTTPUITEST ? "send a test page" : route == HTTPUICANCEL ? "cancel" : "retry";
}

// ACT - an operator's act, the request's user known: its role and token checked, then done.
// Result: the next state.
int16_t ACT(httpmsg &s, int k)
{
    uireq &q = REQ(k);
    if (s.user[0] == '\0') {
        HTTPERROR(s, 403, LOGINTOACT);
        SESSRESET(k);
        return CO;
    }
    if (ACCT_ROLE(s.user) != ACCT_OPERATOR) {
        char why[ACCT_USERMAX + 160];
        JOURNAL("HTTP %d [%s]: %s may not %s from the operator's page: not an operator account", k, s.peername,
                s.user, ACTNAME(s.route));
        snprintf(why, sizeof why,
                 "the account %s may see the page but not act: only an operator account (user:hash:operator in "
                 "ACCOUNTS_FILE) may",
                 s.user);
        HTTPERROR(s, 403, why);
        SESSRESET(k);
        return CO;
    }
    if (!q.hastoken || !UITOKENOK(s.user, q.token)) {
        JOURNAL("HTTP %d [%s]: %s refused to %s: the page's token is %s", k, s.peername, s.user, ACTNAME(s.route),
                q.hastoken ? "stale" : "missing");
        HTTPERROR(s, 403, q.hastoken ? "the page's token is stale (a new login, or the gateway started again): "
                                       "nothing was done; the page has a fresh one now, try again"
                                     : "no token with the form: nothing was done; reload the page and try again");
        SESSRESET(k);
        return CO;
    }
    if (s.route == HTTPUITEST) {
        JOURNAL("HTTP %d [%s]: %s sends a test page from the operator's page", k, s.peername, s.user);
        return SN;
    }
    if (!SPOOLON()) {
        HTTPERROR(s, 409, "the gateway has no queue (SPOOL): nothing waits to be cancelled or retried");
        return CO;
    }
    bool asked = s.route == HTTPUICANCEL ? SPOOLASKCANCEL(k, q.tracking) : SPOOLASKRETRY(k, q.tracking);
    if (!asked) {
        HTTPERROR(s, 503, "the queue is busy with this connection's last ask, try again", "Retry-After: 1\r\n");
        return CO;
    }
    q.wait = s.route == HTTPUICANCEL ? WAITCANCEL : WAITRETRY;
    return CO;
}

// ACTED - the spool's answer to k's cancel or retry, written
void ACTED(httpmsg &s, int k, const spoolask &a)
{
    uireq &q = REQ(k);
    const bool cancel = q.wait == WAITCANCEL;
    char text[SPOOLWHYLEN + 160], body[SPOOLWHYLEN + 256], why[SPOOLWHYLEN];
    if (a.result > 0) {
        JOURNAL("HTTP %d [%s]: %s %s message %s from the operator's page: %d page%s", k, s.peername, s.user,
                cancel ? "cancelled" : "queued again", q.tracking, a.result, a.result == 1 ? "" : "s");
        snprintf(text, sizeof text, "%s %d page%s of %s", cancel ? "cancelled" : "queued again", a.result,
                 a.result == 1 ? "" : "s", q.tracking);
        snprintf(body, sizeof body, "{\"status\":\"%s\",\"tracking\":\"%s\",\"pages\":%d,\"done\":\"%s\"}\n",
                 cancel ? "cancelled" : "queued", q.tracking, a.result, text);
        HTTPRESPOND(s, 200, "application/json", body, "Cache-Control: no-store\r\n");
        return;
    }
    if (a.result == 0) {
        JOURNAL("HTTP %d [%s]: %s asked to %s message %s from the operator's page: nothing to do", k, s.peername,
                s.user, cancel ? "cancel" : "retry", q.tracking);
        snprintf(text, sizeof text,
                 cancel ? "nothing to cancel: every page of %s is done already (paged, refused, failed, expired or "
                          "cancelled)"
                        : "nothing to retry: no page of %s failed, expired or was cancelled",
                 q.tracking);
        HTTPERROR(s, 409, text);
        return;
    }
    if (a.result == SPOOL_NONE) {
        snprintf(text, sizeof text, "no such message: %s", q.tracking);
        HTTPERROR(s, 404, text);
        return;
    }
    JOURNAL("HTTP %d [%s]: %s could not %s message %s: %s", k, s.peername, s.user, cancel ? "cancel" : "retry",
            q.tracking, CLEANTEXT(why, a.why));
    snprintf(text, sizeof text, "the queue cannot be changed now (%s): nothing was done, try again", why);
    HTTPERROR(s, 503, text, "Retry-After: 30\r\n");
}

// STATUS - the status document for s (login n), or the session waits for a fresh listing of
// the queue first (CO, waiting)
int16_t STATUS(httpmsg &s, int k, int n)
{
    uireq &q = REQ(k);
    const int64_t now = CLOCKNS();
    if (SPOOLON() && (LISTEDAT == 0 || now - LISTEDAT >= UILISTNS) && LISTASKER < 0 &&
        SPOOLASKLIST(k, &LISTINGS[k - SESSFIRST(HTTPSERVICE)])) {
        LISTASKER = k;
        q.wait = WAITLIST;
        q.login = n;
        return CO;                      // answered once the listing is in
    }
    size_t len = STATUSDOC(s, n);
    if (len == 0) {
        HTTPERROR(s, 500, "the status document did not fit");
        return CO;
    }
    char extra[UIIDLEN + 256];
    snprintf(extra, sizeof extra, "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%s", q.setcookie);
    HTTPRESPOND(s, 200, "application/json", OUT, extra);
    return CO;
}

// FILEOF - the built-in file name (up to "?"), nullptr when there is none
const uifile *FILEOF(const char *name)
{
    size_t n = strcspn(name, "?");
    for (int i = 0; i < UIFILECOUNT; i++)
        if (strlen(UIFILES[i].name) == n && strncmp(UIFILES[i].name, name, n) == 0)
            return &UIFILES[i];
    return nullptr;
}

// SERVE - s's request by who asks: its user (s.user, "" for a client of HTTP_ALLOW that has
// not logged in) and its login to the page (n, -1 none). fresh: the user logged in with this
// request, and is given a login to the page with its cookie.
int16_t SERVE(httpmsg &s, int k, int n, bool fresh)
{
    char (&cookie)[sizeof uireq::setcookie] = REQ(k).setcookie;
    cookie[0] = '\0';
    if (fresh && s.user[0] != '\0' && s.route != HTTPMETRICS && s.route != HTTPUITEST && s.route != HTTPUICANCEL &&
        s.route != HTTPUIRETRY) {
        char id[UIIDLEN + 1], token[UIIDLEN + 1];
        UILOGINMAKE(s.user, id, token);
        n = UILOGINFIND(id);
        snprintf(cookie, sizeof cookie, "Set-Cookie: %s=%s; Path=/; HttpOnly; SameSite=Strict%s\r\n", COOKIENAME, id,
                 SOCK_TLSSTATE(s.socket) == SOCK_TLS_ON ? "; Secure" : "");
    }
    char extra[1024];
    switch (s.route) {
    case HTTPUI:
    case HTTPUIFILE: {
        const uifile *f = FILEOF(s.route == HTTPUI ? "index.html" : s.url + 4);
        if (f == nullptr) {
            HTTPERROR(s, 404, "no such file of the operator's page");
            return CO;
        }
        snprintf(extra, sizeof extra, "%s%s", PAGEHEADERS, cookie);
        HTTPRESPOND(s, 200, f->type, f->body, extra);
        return CO;
    }
    case HTTPUILOGIN:
        snprintf(extra, sizeof extra, "Location: /\r\nCache-Control: no-store\r\n%s", cookie);
        HTTPRESPOND(s, 303, "application/json", "{\"status\":\"logged in\"}\n", extra);
        return CO;
    case HTTPUISTATUS:
        return STATUS(s, k, n);
    case HTTPMETRICS: {
        static char text[UISTATUSMAX];
        size_t len = HTTPUIHOOKS.metrics != nullptr ? HTTPUIHOOKS.metrics(text, sizeof text) : 0;
        text[len < sizeof text ? len : sizeof text - 1] = '\0';
        HTTPRESPOND(s, 200, "text/plain; version=0.0.4; charset=utf-8", text, "Cache-Control: no-store\r\n");
        return CO;
    }
    default:
        return ACT(s, k);
    }
}

} // namespace

bool HTTPUIROUTE(uint8_t route)
{
    return route >= HTTPUI && route <= HTTPMETRICS;
}

int16_t HTTPUISERVE(httpmsg &s, int k)
{
    uireq &q = REQ(k);
    q = uireq{};
    q.login = -1;
    const bool act = s.route == HTTPUITEST || s.route == HTTPUICANCEL || s.route == HTTPUIRETRY;
    s.user[0] = '\0';
    // a browser keeps the connections it is let keep: a few browsers from one address would
    // hold the address's share of the door between their renewals, so each request of the
    // page has its connection of its own
    s.keepalive = false;
    if (!CONFIG.statuspage && s.route != HTTPMETRICS) {
        HTTPERROR(s, 404, "the operator's page is off here (STATUS_PAGE = NO)");
        return CO;
    }
    if (act && s.method != HTTPMETHODPOST) {
        HTTPERROR(s, 405, "an act of the operator's page is a POST", "Allow: POST\r\n");
        return CO;
    }
    if (!act && s.method != HTTPMETHODGET && s.method != HTTPMETHODHEAD) {
        HTTPERROR(s, 405, "GET the operator's page and its documents", "Allow: GET, HEAD\r\n");
        return CO;
    }
    if (act) {
        if (GATEWAYSTATE() != RUNNING) {
            HTTPERROR(s, 503, SHUTTINGDOWN, "Retry-After: 30\r\n");
            return CO;
        }
        if (!UIORIGINOK(s, SOCK_TLSSTATE(s.socket) == SOCK_TLS_ON)) {
            JOURNAL("HTTP %d [%s]: refused to %s: the request does not come from the operator's page", k, s.peername,
                    ACTNAME(s.route));
            HTTPERROR(s, 403, "refused: the request does not come from the gateway's own page (its Origin or "
                              "Referer): nothing was done");
            return CO;
        }
        if (const char *why = READFORM(s, k)) {
            HTTPERROR(s, 400, why);
            SESSRESET(k);
            return CO;
        }
    }
    int n = LOGINOF(s);
    if (n >= 0) {
        explicit_bzero(s.auth, sizeof s.auth);
        s.authlen = 0;
        COPYTEXT(s.user, LOGINS[n].user);
        LOGINS[n].last = CLOCKNS();
        return SERVE(s, k, n, false);
    }
    // the door's own login: for a client outside HTTP_ALLOW, to log in to the page, and for an
    // act that brings credentials
    if (s.mustlogin || s.route == HTTPUILOGIN || (act && s.authlen > 0))
        return HTTPLOGIN(s, k, nullptr, nullptr);
    return SERVE(s, k, -1, false);
}

int16_t HTTPUIAUTHED(httpmsg &s, int k)
{
    return SERVE(s, k, -1, true);
}

int HTTPUIHELD(httpmsg &s, int k)
{
    uireq &q = REQ(k);
    if (q.wait == WAITNONE)
        return 0;
    const spoolask *a = SPOOLANSWERED(k);
    if (a == nullptr)
        return 1;
    if (q.wait == WAITLIST) {
        LISTASKER = -1;
        LISTEDAT = CLOCKNS();
        LISTFAILED = a->result < 0;
        if (LISTFAILED)
            COPYTEXT(LISTWHY, a->why);
        else
            LISTING = LISTINGS[k - SESSFIRST(HTTPSERVICE)];
        q.wait = WAITNONE;
        SPOOLFORGET(k);
        (void)STATUS(s, k, q.login);
        return 2;
    }
    ACTED(s, k, *a);
    q.wait = WAITNONE;
    SPOOLFORGET(k);
    return 2;
}

void HTTPUIFORGET(int k)
{
    uireq &q = REQ(k);
    if (q.wait == WAITNONE)
        return;
    if (q.wait == WAITLIST)
        LISTASKER = -1;
    q.wait = WAITNONE;
    SPOOLFORGET(k);
}

bool UIORIGINOK(const httpmsg &s, bool tls)
{
    if (s.hostlen <= 0 || s.hostlen > HTTPHOSTLEN)
        return false;
    char own[HTTPHOSTLEN + 16];
    snprintf(own, sizeof own, "%s://%s", tls ? "https" : "http", s.host);
    const size_t ownlen = strlen(own);
    if (s.originlen >= 0)
        return s.originlen <= HTTPORIGINLEN && strcasecmp(s.origin, own) == 0;
    // no Origin: the Referer begins with the page's own origin and a path
    return s.refererlen > 0 && s.refererlen <= HTTPORIGINLEN && strncasecmp(s.referer, own, ownlen) == 0 &&
           s.referer[ownlen] == '/';
}

void UILOGINMAKE(const char *user, char (&id)[UIIDLEN + 1], char (&token)[UIIDLEN + 1])
{
    const int64_t now = CLOCKNS();
    // one login per user: another of the same user's is given its cookie and its token
    for (uilogin &l : LOGINS)
        if (GOOD(l, now) && strcmp(l.user, user) == 0) {
            l.last = now;
            COPYTEXT(id, l.id);
            COPYTEXT(token, l.token);
            return;
        }
    // a slot that holds no good login, else the one used longest ago
    int slot = -1;
    for (int i = 0; i < UISESSIONS && slot < 0; i++)
        if (!GOOD(LOGINS[i], now))
            slot = i;
    if (slot < 0) {
        slot = 0;
        for (int i = 1; i < UISESSIONS; i++)
            if (LOGINS[i].last < LOGINS[slot].last)
                slot = i;
    }
    uilogin &l = LOGINS[slot];
    explicit_bzero(&l, sizeof l);
    l.used = true;
    RANDOMHEX(l.id);
    RANDOMHEX(l.token);
    COPYTEXT(l.user, user);
    l.generation = ACCT_GENERATION();
    l.made = l.last = now;
    COPYTEXT(id, l.id);
    COPYTEXT(token, l.token);
}

int UILOGINFIND(const char *id)
{
    const int64_t now = CLOCKNS();
    int found = -1;
    for (int i = 0; i < UISESSIONS; i++)       // every login compared: the time tells nothing
        if (LOGINS[i].used && SAMEID(LOGINS[i].id, id) && GOOD(LOGINS[i], now))
            found = i;
    return found;
}

bool UITOKENOK(const char *user, const char *token)
{
    if (!ISID(token, strlen(token)))
        return false;
    const int64_t now = CLOCKNS();
    bool ok = false;
    for (int i = 0; i < UISESSIONS; i++)
        if (LOGINS[i].used && SAMEID(LOGINS[i].token, token) && GOOD(LOGINS[i], now) &&
            strcmp(LOGINS[i].user, user) == 0)
            ok = true;
    return ok;
}

bool UICOOKIE(const char *cookie, char (&id)[UIIDLEN + 1])
{
    const size_t namelen = strlen(COOKIENAME);
    const char *p = cookie;
    while (*p != '\0') {
        while (*p == ' ' || *p == ';')
            p++;
        size_t len = strcspn(p, ";");
        if (len > namelen && strncmp(p, COOKIENAME, namelen) == 0 && p[namelen] == '=') {
            const char *value = p + namelen + 1;
            size_t vlen = len - namelen - 1;
            while (vlen > 0 && value[vlen - 1] == ' ')
                vlen--;
            if (!ISID(value, vlen))
                return false;
            memcpy(id, value, vlen);
            id[vlen] = '\0';
            return true;
        }
        p += len;
    }
    return false;
}

void UILOGINSCLEAR()
{
    explicit_bzero(LOGINS, sizeof LOGINS);
}
