// http/httpserve.cpp - the web door's requests: the route of a request, its login (HTTP
// Basic, or a bearer token "USER:PASSWORD", or WCTP's senderID and securityCode, each
// checked against ACCOUNTS_FILE by the checker thread), the responses, and the verdict of a
// page as JSON with one outcome per pager id in the words the other doors use.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/config.h"
#include "access/secrets.h"
#include "core/session.h"
#include "core/pages.h"
#include "core/text.h"
#include "core/version.h"
#include "http/http.h"
#include "http/httppage.h"
#include "http/httpwctp.h"
#include "wctp/wctp.h"
#include "platform/console.h"
#include "mail/mimecode.h"

namespace {

constexpr int RESPONSEMAX = TCP_TXMAX;    // a response: a verdict for 64 pagers, a WCTP document, a
                                          // file or the status document of the operator's page
char RESPONSE[RESPONSEMAX];               // the network task's own: one response at a time

const char *REASONPHRASE(int code)
{
    switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Error";
    }
}

// JSONTEXT - HTTPJSONTEXT into an array
template <size_t N>
const char *JSONTEXT(char (&out)[N], const char *text)
{
    return HTTPJSONTEXT(out, N, text);
}

// ISPATH - whether the target's path (up to "?") is path, or, with prefix, begins with it;
// *rest: what follows
bool ISPATH(const char *url, const char *path, bool prefix, const char **rest)
{
    size_t n = strlen(path);
    if (strncmp(url, path, n) != 0)
        return false;
    *rest = url + n;
    return prefix || url[n] == '\0' || url[n] == '?';
}

// NOROUTE, NOTPOST - the refusals of a target no route takes and of a page not posted
constexpr const char *NOROUTE =
    "no such path: POST /page, /alertmanager/ID, /grafana/ID, /wctp; GET /health, /page/TRACKING, /, /metrics";
constexpr const char *NOTPOST = "pages are sent with POST";
constexpr const char *ASKSTATE = "a page's state is asked with GET /page/TRACKING";
constexpr const char *LOGINHOW = "log in: HTTP Basic, or Bearer USER:PASSWORD";
constexpr const char *CHALLENGE = "WWW-Authenticate: Basic realm=\"tonewire\", charset=\"UTF-8\"\r\n";
constexpr const char *CLEARTEXT = "credentials only over TLS (HTTPS_PORT)";

// SCHEMED - whether the request's Authorization is Basic or Bearer, the schemes the door reads
bool SCHEMED(const httpmsg &s)
{
    return strncasecmp(s.auth, "Basic ", 6) == 0 || strncasecmp(s.auth, "Bearer ", 7) == 0;
}

// CLEARREFUSED - credentials came where they may not (in the clear, not from the loopback
// with AUTH_CLEAR_ON_LOOPBACK): 403 naming TLS, journalled without them. Result: whether
// they were refused.
bool CLEARREFUSED(httpmsg &s, int k)
{
    if (s.authlen == 0 || !SCHEMED(s) || HTTPCLEAROK(s))
        return false;
    explicit_bzero(s.auth, sizeof s.auth);
    s.authlen = 0;
    JOURNAL("HTTP %d [%s]: credentials refused, sent without TLS", k, s.peername);
    HTTPERROR(s, 403, CLEARTEXT);
    return true;
}

// CROWDED - every web session is taken and a client waits for one: a kept-alive
// connection gives its session up after its answer
bool CROWDED()
{
    for (int i = 0; i < HTTPSESSIONS; i++) {
        int16_t st = SESSSTATE(HTTP[i]->status);
        if (st == IN || st == WT)
            return false;
    }
    return HTTPSESSIONS > 0 && TCP_QUEUED(HTTPPORT());
}

// HEALTH - 200 while the gateway takes pages, 503 while no terminal answers (each line's
// last logon or block went unanswered) or the gateway stops; with named lines the body
// gives each line's state
void HEALTH(httpmsg &s)
{
    const char *why = nullptr;
    bool any = false;
    for (int i = 0; i < NLINES; i++)
        any = any || TESTMODE || LINES[i].answering.load();
    if (GATEWAYSTATE() != RUNNING)
        why = "the gateway is stopping";
    else if (!any)
        why = NLINES > 1 ? "no paging terminal answered its last logon or page"
                         : "the paging terminal did not answer its last logon or page";
    char lines[MAXLINES * (CFG_LINENAME + 64) + 16] = "";
    if (LINESNAMED()) {
        size_t at = size_t(snprintf(lines, sizeof lines, ",\"lines\":["));
        for (int i = 0; i < NLINES; i++) {
            const linerec &l = LINES[i];
            const bool answering = TESTMODE || l.answering.load();
            at += size_t(snprintf(lines + at, sizeof lines - at, "%s{\"line\":\"%s\",\"up\":%s,\"answering\":%s}",
                                  i > 0 ? "," : "", l.cfg->name, TESTMODE || l.up.load() ? "true" : "false",
                                  answering ? "true" : "false"));
        }
        snprintf(lines + at, sizeof lines - at, "]");
    }
    char body[sizeof lines + 256];
    if (why == nullptr) {
        snprintf(body, sizeof body, "{\"status\":\"up\"%s}\n", lines);
        HTTPRESPOND(s, 200, "application/json", body);
        return;
    }
    snprintf(body, sizeof body, "{\"status\":\"down\",\"reason\":\"%s\"%s}\n", why, lines);
    HTTPRESPOND(s, 503, "application/json", body, "Retry-After: 30\r\n");
}

// SESSIONNUMBER - the session number of record s
int SESSIONNUMBER(const httpmsg &s)
{
    for (int i = 0; i < HTTPSESSIONS; i++)
        if (HTTP[i] == &s)
            return SESSFIRST(HTTPSERVICE) + i;
    return -1;
}

// LOGIN - a client outside HTTP_ALLOW logs in with this request: its credentials go to the
// checker (the session is held until it answers). Result: the next state; CO with the
// answer written when it cannot log in.
int16_t LOGIN(httpmsg &s, int k, const char *wctpuser, const char *wctpcode)
{
    if (CLEARREFUSED(s, k))
        return CO;
    char user[ACCT_USERMAX + 1], password[ACCT_PASSMAX + 1];
    bool have = HTTPCREDENTIALS(s, user, password);
    if (!have && wctpuser != nullptr && wctpuser[0] != '\0' && strlen(wctpuser) <= ACCT_USERMAX &&
        strlen(wctpcode) <= ACCT_PASSMAX) {
        COPYTEXT(user, wctpuser);
        COPYTEXT(password, wctpcode);
        have = true;
    }
    explicit_bzero(s.auth, sizeof s.auth);
    if (!have) {
        explicit_bzero(password, sizeof password);
        if (s.route == HTTPWCTP)
            HTTPWCTPREFUSE(s, 401, "Invalid senderID: the gateway takes pages only from its accounts");
        else
            HTTPERROR(s, 401, LOGINHOW, CHALLENGE);
        return CO;
    }
    COPYTEXT(s.user, user);
    bool asked = SESSLOGINASK(s.socket, s, k, "HTTP", "login", s.user, password);
    explicit_bzero(password, sizeof password);
    if (!asked)
        HTTPERROR(s, 503, "the accounts cannot be checked now, try again", "Retry-After: 30\r\n");
    return CO;
}

// OUTCOME - the word for pager i's outcome in reply r, as the journal says it
const char *OUTCOME(const replymsg &r, int i)
{
    switch (r.pagestat[i]) {
    case ALLGOOD: return "accepted";
    case REFUSED: return "refused";
    case FAILED: return "failed";
    default: return "not sent";
    }
}

} // namespace

bool HTTPCREDENTIALS(httpmsg &s, char (&user)[ACCT_USERMAX + 1], char (&password)[ACCT_PASSMAX + 1])
{
    const char *a = s.auth;
    unsigned char plain[HTTPAUTHLEN];
    size_t len = 0;
    if (strncasecmp(a, "Basic ", 6) == 0) {
        a += 6;
        while (*a == ' ')
            a++;
        mimebase64 st{};
        size_t n = strlen(a);
        if (n * 3 / 4 + 4 > sizeof plain)
            return false;
        len = MIMEBASE64(st, a, n, plain);
        len += MIMEBASE64END(st, plain + len);
    } else if (strncasecmp(a, "Bearer ", 7) == 0) {
        a += 7;
        while (*a == ' ')
            a++;
        len = strlen(a);
        memcpy(plain, a, len);
    } else {
        return false;
    }
    plain[len] = '\0';
    const char *colon = static_cast<const char *>(memchr(plain, ':', len));
    bool ok = colon != nullptr && colon > reinterpret_cast<char *>(plain) &&
              size_t(colon - reinterpret_cast<char *>(plain)) <= ACCT_USERMAX &&
              len - size_t(colon - reinterpret_cast<char *>(plain)) - 1 <= ACCT_PASSMAX &&
              strlen(reinterpret_cast<char *>(plain)) == len;
    if (ok) {
        size_t ulen = size_t(colon - reinterpret_cast<char *>(plain));
        memcpy(user, plain, ulen);
        user[ulen] = '\0';
        COPYTEXT(password, colon + 1);
    }
    explicit_bzero(plain, sizeof plain);
    return ok;
}

const char *HTTPJSONTEXT(char *out, size_t cap, const char *text)
{
    size_t o = 0;
    for (size_t i = 0; text[i] != '\0' && o + 2 < cap; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\')
            out[o++] = '\\';
        out[o++] = SHOWABLE(c) ? char(c) : ' ';
    }
    out[o] = '\0';
    return out;
}

uint8_t HTTPROUTE(const char *url, const char **ids)
{
    *ids = "";
    const char *rest = nullptr;
    if (ISPATH(url, "/health", false, &rest))
        return HTTPHEALTH;
    if (ISPATH(url, "/page", false, &rest))
        return HTTPPAGE;
    if (ISPATH(url, "/page/", true, ids))
        return HTTPPAGESTATE;
    if (ISPATH(url, "/wctp", false, &rest))
        return HTTPWCTP;
    if (ISPATH(url, "/alertmanager/", true, ids))
        return HTTPALERTMANAGER;
    if (ISPATH(url, "/grafana/", true, ids))
        return HTTPGRAFANA;
    // the operator's page (http/httppage.cpp)
    static constexpr struct {
        const char *path;
        uint8_t route;
    } UI[] = {{"/", HTTPUI},
              {"/metrics", HTTPMETRICS},
              {"/ui/status", HTTPUISTATUS},
              {"/ui/login", HTTPUILOGIN},
              {"/ui/page", HTTPUITEST},
              {"/ui/cancel", HTTPUICANCEL},
              {"/ui/retry", HTTPUIRETRY}};
    for (const auto &u : UI)
        if (ISPATH(url, u.path, false, &rest))
            return u.route;
    if (ISPATH(url, "/ui/", true, &rest))
        return HTTPUIFILE;
    return HTTPNOROUTE;
}

bool HTTPCLEAROK(httpmsg &s)
{
    return SOCK_TLSSTATE(s.socket) == SOCK_TLS_ON || (CONFIG.authclearlocal && (SESSPEERIP(s.socket) >> 24) == 127);
}

int HTTPEARLY(httpmsg &s)
{
    int k = SESSIONNUMBER(s);
    if (s.route == HTTPNOROUTE) {
        HTTPERROR(s, 404, NOROUTE);
        return 404;
    }
    const bool get = s.method == HTTPMETHODGET || s.method == HTTPMETHODHEAD;
    if (HTTPUIROUTE(s.route) && s.method != HTTPMETHODPOST)
        return 0;                       // its answer: once the (empty) body is in
    if (s.route == HTTPPAGESTATE && !get) {
        HTTPERROR(s, 405, ASKSTATE, "Allow: GET, HEAD\r\n");
        return 405;
    }
    if (s.route == HTTPHEALTH || (s.route != HTTPPAGESTATE && s.method != HTTPMETHODPOST)) {
        HTTPERROR(s, 405, s.route == HTTPHEALTH ? "GET /health" : NOTPOST,
                  s.route == HTTPHEALTH ? "Allow: GET, HEAD\r\n" : "Allow: POST\r\n");
        return 405;
    }
    if (GATEWAYSTATE() != RUNNING) {
        HTTPERROR(s, 503, SHUTTINGDOWN, "Retry-After: 30\r\n");
        return 503;
    }
    if (!s.mustlogin)
        return 0;
    if (CLEARREFUSED(s, k))
        return 403;
    // a WCTP client logs in with the document's sender id and security code
    if (s.route != HTTPWCTP && !SCHEMED(s)) {
        HTTPERROR(s, 401, LOGINHOW, CHALLENGE);
        return 401;
    }
    return 0;
}

void HTTPRESPOND(httpmsg &s, int code, const char *ctype, const char *body, const char *extra)
{
    if (s.keepalive && CROWDED())
        s.keepalive = false;            // the session goes to a client that waits for one
    size_t blen = body != nullptr ? strlen(body) : 0;
    int n = snprintf(RESPONSE, sizeof RESPONSE,
                     "HTTP/1.1 %d %s\r\nServer: Tonewire/%s\r\nContent-Length: %zu\r\n%s%s%s%s%s\r\n", code,
                     REASONPHRASE(code), VERSION, blen, ctype != nullptr ? "Content-Type: " : "",
                     ctype != nullptr ? ctype : "", ctype != nullptr ? "\r\n" : "", extra != nullptr ? extra : "",
                     s.keepalive ? "" : "Connection: close\r\n");
    if (n < 0 || size_t(n) + blen >= sizeof RESPONSE) {
        fprintf(stderr, "%s:%d: a response of %zu bytes\n", __FILE__, __LINE__, blen);
        abort();
    }
    if (blen > 0 && s.method != HTTPMETHODHEAD)   // HEAD: the header fields GET would have
        memcpy(RESPONSE + n, body, blen + 1);
    SOCK_PUTS(s.socket, RESPONSE);
}

void HTTPERROR(httpmsg &s, int code, const char *why, const char *extra)
{
    char text[512], body[600];
    snprintf(body, sizeof body, "{\"error\":\"%s\"}\n", JSONTEXT(text, why));
    HTTPRESPOND(s, code, "application/json", body, extra);
}

int16_t HTTPSERVE(httpmsg &s, int k)
{
    const char *ids = "";
    s.route = HTTPROUTE(s.url, &ids);
    const bool get = s.method == HTTPMETHODGET || s.method == HTTPMETHODHEAD;
    if (s.route == HTTPNOROUTE) {
        HTTPERROR(s, 404, NOROUTE);
        return CO;
    }
    if (HTTPUIROUTE(s.route))
        return HTTPUISERVE(s, k);
    if (s.route == HTTPHEALTH) {
        if (!get) {
            HTTPERROR(s, 405, "GET /health", "Allow: GET, HEAD\r\n");
            return CO;
        }
        HEALTH(s);
        return CO;
    }
    if (s.route == HTTPPAGESTATE) {
        if (!get) {
            HTTPERROR(s, 405, ASKSTATE, "Allow: GET, HEAD\r\n");
            return CO;
        }
        // the tracking id: the path's last part, up to a query
        size_t n = strcspn(ids, "?");
        if (n < sizeof s.tracking) {
            memcpy(s.tracking, ids, n);
            s.tracking[n] = '\0';
        } else {
            COPYTEXT(s.tracking, "-");
        }
        s.user[0] = '\0';
        return s.mustlogin ? LOGIN(s, k, nullptr, nullptr) : HTTPAUTHED(s, k);
    }
    if (s.method != HTTPMETHODPOST) {
        HTTPERROR(s, 405, NOTPOST, "Allow: POST\r\n");
        return CO;
    }
    if (GATEWAYSTATE() != RUNNING) {
        HTTPERROR(s, 503, SHUTTINGDOWN, "Retry-After: 30\r\n");
        return CO;
    }
    SESSRESET(k);
    TRANSACT[k].eachrcpt = 1;           // each id has its own verdict
    s.user[0] = '\0';
    if (s.route == HTTPWCTP)
        return HTTPWCTPSERVE(s, k);
    int code = 400;
    const char *why = HTTPPAGEREAD(s, k, ids);
    if (why == nullptr && s.route == HTTPPAGE)
        why = HTTPIDEMKEYS(s, k);
    if (why != nullptr && (strncmp(why, "415 ", 4) == 0 || strncmp(why, "503 ", 4) == 0)) {
        code = atoi(why);
        why += 4;
    }
    if (why != nullptr) {
        HTTPERROR(s, code, why, code == 503 ? "Retry-After: 30\r\n" : nullptr);
        HTTPKEYSFREE(s, k);
        s.keepbody = false;
        SESSRESET(k);
        return CO;
    }
    return s.mustlogin ? LOGIN(s, k, nullptr, nullptr) : HTTPAUTHED(s, k);
}

int16_t HTTPLOGIN(httpmsg &s, int k, const char *senderid, const char *securitycode)
{
    return LOGIN(s, k, senderid, securitycode);
}

int16_t HTTPAUTHED(httpmsg &s, int k)
{
    if (HTTPUIROUTE(s.route))
        return HTTPUIAUTHED(s, k);      // the operator's page serves it (a test page goes on)
    if (s.route == HTTPPAGESTATE || (s.route == HTTPWCTP && s.wctpop == WCTPOP_CLIENTQUERY))
        return HTTPASKSTATE(s, k);
    // a notification with keys: the spool says which of its alerts it has seen before the
    // page is made of the others
    if (s.keepbody && HTTPASKSEEN(s, k))
        return CO;
    s.keepbody = false;
    return SN;                          // the page goes to the delivery task, or the spool
}

// MAYRETRY - whether a later try may page pager i of reply r: one not tried, or one that
// failed for a reason a retry can cure (the line, the logon, no answer, the stop); the
// terminal's refusal and its rejection are its verdict on the page itself
bool MAYRETRY(const replymsg &r, int i)
{
    if (r.pagestat[i] == NOANSWER)
        return true;
    return r.pagestat[i] == FAILED && RETRYABLE(PAGEREASON(r, i));
}

int HTTPVERDICT(const transmsg &tp, replymsg &r)
{
    int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    int paged = 0, retry = 0;
    for (int i = 0; i < n; i++) {
        if (r.pagestat[i] == ALLGOOD)
            paged++;
        else if (MAYRETRY(r, i))
            retry++;
    }
    if (n == 0)
        return REPLYSTATUS(r) == FAILED && RETRYABLE(r.msg) ? 503 : 422;
    if (retry > 0)
        return 503;
    return paged > 0 ? 200 : 422;
}

void HTTPQUEUED(httpmsg &s, int k)
{
    if (s.route == HTTPWCTP) {
        HTTPWCTPQUEUED(s, k);
        return;
    }
    const transmsg &tp = TRANSACT[k];
    static char body[64 * 80 + 256];
    size_t at = size_t(snprintf(body, sizeof body, "{\"status\":\"queued\",\"tracking\":\"%s\",%s\"pagers\":[",
                                tp.tracking, SESSDUPLICATE[k] ? "\"duplicate\":true," : ""));
    for (int i = 0; i < tp.npagers && i < MAXPAGERS && at < sizeof body; i++)
        at += size_t(snprintf(body + at, sizeof body - at, "%s\"%s\"", i > 0 ? "," : "", PAGERSHOWN(tp, i)));
    if (at < sizeof body)
        snprintf(body + at, sizeof body - at, "]}\n");
    char location[TRACKLEN + 32];
    snprintf(location, sizeof location, "Location: /page/%s\r\n", tp.tracking);
    HTTPRESPOND(s, 202, "application/json", body, location);
}

void HTTPANSWER(httpmsg &s, int k)
{
    if (s.route == HTTPWCTP) {
        HTTPWCTPANSWER(s, k);
        return;
    }
    const transmsg &tp = TRANSACT[k];
    replymsg &r = IXOREPLY[k];
    int n = tp.npagers < MAXPAGERS ? tp.npagers : MAXPAGERS;
    int paged = 0;
    for (int i = 0; i < n; i++)
        paged += r.pagestat[i] == ALLGOOD;
    // 200 every pager paged, or each one not paged refused for good, so the sender does not
    // send the whole again; 503 a later try may page what was not (senders such as
    // Alertmanager retry it): the body names the pagers already paged; 422 nothing paged and
    // nothing a retry would page
    int code = HTTPVERDICT(tp, r);
    const char *overall = paged == n ? "paged" : paged > 0 ? "partial" : code == 503 ? "failed" : "refused";
    static pageparts sent;
    static char text[2 * PARTLEN], body[64 * 320 + 2 * PARTLEN + 256];
    if (PAGEMAKE(sent, nullptr, tp.message, 0) == 0)
        sent.part[0][0] = '\0';
    char tracking[TRACKLEN + 40] = "";
    if (tp.tracking[0] != '\0')                 // stored: the sender may ask about it later
        snprintf(tracking, sizeof tracking, "\"tracking\":\"%s\",%s", tp.tracking,
                 SESSDUPLICATE[k] ? "\"duplicate\":true," : "");
    // a duplicate's text is the original's, which the door does not have
    size_t at = size_t(snprintf(body, sizeof body, "{\"status\":\"%s\",%s%s%s%s\"paged\":[", overall, tracking,
                                SESSDUPLICATE[k] ? "" : "\"text\":\"", SESSDUPLICATE[k] ? "" : JSONTEXT(text, sent.part[0]),
                                SESSDUPLICATE[k] ? "" : "\","));
    for (int i = 0, listed = 0; i < n; i++)
        if (r.pagestat[i] == ALLGOOD)
            at += size_t(snprintf(body + at, sizeof body - at, "%s\"%s\"", listed++ > 0 ? "," : "", PAGERSHOWN(tp, i)));
    at += size_t(snprintf(body + at, sizeof body - at, "],\"results\":["));
    for (int i = 0; i < n && at < sizeof body; i++) {
        bool reason = r.pagestat[i] != ALLGOOD;
        char why[2 * PAGEWHYLEN + 8], said[PAGEWHYLEN];
        if (r.pagestat[i] == REFUSED)
            JSONTEXT(why, strcmp(r.pagewhy[i], NODIGITS) == 0 ? NODIGITS : "refused by the terminal");
        else if (r.pagestat[i] == FAILED)
            JSONTEXT(why, (PAGEWHY(said, r, i), said));
        else if (reason)
            JSONTEXT(why, PAGEREASON(r, i));
        char name[NAMELEN + 16] = "";
        if (tp.pagers[i].name[0] != '\0')
            snprintf(name, sizeof name, ",\"name\":\"%s\"", tp.pagers[i].name);
        at += size_t(snprintf(body + at, sizeof body - at, "%s{\"id\":\"%s\"%s,\"verdict\":\"%s\"%s%s%s%s}",
                              i > 0 ? "," : "", tp.pagers[i].id, name, OUTCOME(r, i), reason ? ",\"reason\":\"" : "",
                              reason ? why : "", reason ? "\"" : "",
                              reason ? (MAYRETRY(r, i) ? ",\"retry\":true" : ",\"retry\":false") : ""));
    }
    if (at < sizeof body)
        snprintf(body + at, sizeof body - at, "]}\n");
    HTTPRESPOND(s, code, "application/json", body, code == 503 ? "Retry-After: 30\r\n" : nullptr);
}
