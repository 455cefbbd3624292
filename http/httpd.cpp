// http/httpd.cpp - the web door's session service: what it adds to the shared session
// machinery. A session reads its client's bytes with the HTTP parser (libhttp-parser, which
// owns no socket and allocates nothing) straight from the socket's receive buffer, one
// request at a time: the parser pauses at the end of each, so pipelined requests are served
// and answered in order, the next one's bytes waiting in the buffer meanwhile. Credentials
// are checked by the accounts' checker thread while the session is held; a wrong one is
// answered after SECRETPAUSE and counts against the client's address, as at the other doors.
// Every request starts with no credentials, and what a request held of secrets (its body,
// its Authorization) is wiped once it is served, refused, timed out or its client is gone.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <http_parser.h>

#include "core/config.h"
#include "access/secrets.h"
#include "core/session.h"
#include "core/text.h"
#include "http/http.h"
#include "http/httppage.h"
#include "http/httpwctp.h"
#include "access/allow.h"
#include "platform/console.h"

static_assert(HTTPMETHODGET == HTTP_GET && HTTPMETHODHEAD == HTTP_HEAD && HTTPMETHODPOST == HTTP_POST);

namespace {

// The header fields the door reads (httpmsg's want)
enum : uint8_t { WANTNONE = 0, WANTCTYPE, WANTAUTH, WANTEXPECT, WANTTE, WANTHOST, WANTIDEM, WANTORIGIN,
                  WANTREFERER, WANTCOOKIE };

http_parser PARSERS[MAXHTTP];         // one per web session, beside its record
http_parser_settings SETTINGS;

// The large buffer, for one webhook body past HTTPBODYMAX at a time. Its pages are the
// kernel's zero pages until a large body is read into them.
char LARGE[HTTPLARGEMAX + HTTPPADDING];
int LARGEOWNER = -1;                  // the session that holds it, -1: none

httpmsg &RECORD(http_parser *p)
{
    return *static_cast<httpmsg *>(p->data);
}

// SESSIONOF - the session number of parser p
int SESSIONOF(http_parser *p)
{
    return SESSFIRST(HTTPSERVICE) + int(p - PARSERS);
}

// WEBHOOK - whether a route's body may be larger than the session's own buffer
bool WEBHOOK(const httpmsg &s)
{
    return s.route == HTTPALERTMANAGER || s.route == HTTPGRAFANA;
}

// LARGEFREE - the large buffer wiped and given back by session k's record s, if it holds it;
// a session that waits for it is woken
void LARGEFREE(httpmsg &s, int k)
{
    if (!s.large)
        return;
    size_t used = size_t(s.bodylen) + HTTPPADDING;
    explicit_bzero(LARGE, used < sizeof LARGE ? used : sizeof LARGE);
    s.large = false;
    if (LARGEOWNER == k)
        LARGEOWNER = -1;
    for (int i = 0; i < HTTPSESSIONS; i++)
        if (HTTP[i]->waitlarge)
            SESSLOWER(CLOCKNS());       // its turn comes before the network task sleeps
}

// LARGETAKE - session k's record s takes the large buffer, its body so far copied into it,
// when it is free and no other session has waited for it longer. Result: whether s holds it.
bool LARGETAKE(httpmsg &s, int k)
{
    if (s.large)
        return true;
    const int first = SESSFIRST(HTTPSERVICE);
    if (LARGEOWNER >= 0) {
        httpmsg &o = *HTTP[LARGEOWNER - first];
        int16_t st = SESSSTATE(o.status);
        if (o.large && st != IN && st != WT && st != CL)
            return false;
        LARGEFREE(o, LARGEOWNER);       // its holder has gone without giving it back
        o.large = false;
        LARGEOWNER = -1;
    }
    for (int i = 0; i < HTTPSESSIONS; i++) {
        const httpmsg &o = *HTTP[i];
        if (first + i != k && o.waitlarge && SESSSTATE(HTTP[i]->status) == CO &&
            (o.waitsince < s.waitsince || (o.waitsince == s.waitsince && first + i < k)))
            return false;
    }
    memcpy(LARGE, s.body, size_t(s.bodylen));
    explicit_bzero(s.body, size_t(s.bodylen));
    s.large = true;
    LARGEOWNER = k;
    return true;
}

// HTTPWIPE - the secrets session k's request held: its Authorization and its body (in the
// large buffer too, which is given back)
void HTTPWIPE(httpmsg &s, int k)
{
    explicit_bzero(s.auth, sizeof s.auth);
    s.authlen = 0;
    if (s.large) {
        LARGEFREE(s, k);
    } else {
        size_t used = size_t(s.bodylen) + HTTPPADDING;
        explicit_bzero(s.body, used < sizeof s.body ? used : sizeof s.body);
    }
    s.bodylen = 0;
    s.waitlarge = false;
}

// HTTPHEAD - count bytes of the request's head: past HTTPHEADMAX the request is 431
int HTTPHEAD(httpmsg &s, size_t n)
{
    s.headbytes += int(n);
    if (s.headbytes > HTTPHEADMAX) {
        s.refuse = 431;
        return 1;
    }
    return 0;
}

// ONBEGIN - a request begins: nothing of the one before it holds, its credentials least
int ONBEGIN(http_parser *p)
{
    httpmsg &s = RECORD(p);
    HTTPWIPE(s, SESSIONOF(p));
    s.user[0] = '\0';                  // who the request before logged in as
    s.data_stat = 1;
    s.urllen = s.fieldlen = s.ctypelen = s.telen = 0;
    s.expectlen = -1;
    s.idemlen = -1;
    s.idems = 0;
    s.url[0] = s.field[0] = s.ctype[0] = s.te[0] = s.expect[0] = '\0';
    s.hostlen = s.originlen = s.refererlen = s.cookielen = -1;
    s.host[0] = s.origin[0] = s.referer[0] = s.cookie[0] = '\0';
    s.fields = s.headbytes = s.hosts = 0;
    s.want = WANTNONE;
    s.infield = false;
    s.expect100 = s.badname = s.answered = false;
    s.headed = false;
    s.method = 0;
    s.route = HTTPNOROUTE;
    s.refuse = 0;
    s.refusal = nullptr;
    return 0;
}

int ONURL(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    s.method = uint8_t(p->method);      // a refusal before the header fields knows it
    if (HTTPHEAD(s, n))
        return 1;
    if (s.urllen + int(n) > HTTPURLMAX) {
        s.refuse = 414;
        return 1;
    }
    memcpy(s.url + s.urllen, at, n);
    s.urllen += int(n);
    s.url[s.urllen] = '\0';
    return 0;
}

// ONFIELD - a piece of a header field's name. A chunked body's trailer fields are counted
// against the head's limit and read past: none replaces a header field.
int ONFIELD(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    if (HTTPHEAD(s, n))
        return 1;
    if (s.headed)
        return 0;
    if (memchr(at, ' ', n) != nullptr || memchr(at, '\t', n) != nullptr)
        s.badname = true;               // "Name : value" (RFC 9112 5.1): a smuggler's form
    if (!s.infield) {                   // a new field begins
        if (++s.fields > HTTPMAXFIELDS) {
            s.refuse = 431;
            return 1;
        }
        s.infield = true;
        s.fieldlen = 0;
    }
    for (size_t i = 0; i < n && s.fieldlen < HTTPFIELDLEN; i++)
        s.field[s.fieldlen++] = ASCIILOWER(at[i]);
    s.field[s.fieldlen] = '\0';
    return 0;
}

// APPEND - a piece of a header's value into field (its length in len, room cap)
template <size_t N>
void APPEND(char (&field)[N], int &len, const char *at, size_t n)
{
    size_t room = N - 1 - size_t(len);
    if (n > room)
        n = room;
    memcpy(field + len, at, n);
    len += int(n);
    field[len] = '\0';
}

// LISTPART - a piece of a list-valued field into field (its length in len): one that does
// not fit sets len past the field's room, which the checks refuse
template <size_t N>
void LISTPART(char (&field)[N], int &len, const char *at, size_t n)
{
    if (len < 0 || size_t(len) + n > N - 1) {
        len = int(N);
        return;
    }
    APPEND(field, len, at, n);
}

int ONVALUE(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    if (HTTPHEAD(s, n))
        return 1;
    if (s.headed)
        return 0;                       // a trailer's value
    if (s.infield) {
        s.infield = false;
        s.want = strcmp(s.field, "content-type") == 0        ? WANTCTYPE
                 : strcmp(s.field, "authorization") == 0     ? WANTAUTH
                 : strcmp(s.field, "expect") == 0            ? WANTEXPECT
                 : strcmp(s.field, "transfer-encoding") == 0 ? WANTTE
                 : strcmp(s.field, "host") == 0              ? WANTHOST
                 : strcmp(s.field, "idempotency-key") == 0   ? WANTIDEM
                 : strcmp(s.field, "origin") == 0            ? WANTORIGIN
                 : strcmp(s.field, "referer") == 0           ? WANTREFERER
                 : strcmp(s.field, "cookie") == 0            ? WANTCOOKIE
                                                             : WANTNONE;
        if (s.want == WANTCTYPE)
            s.ctypelen = 0;
        if (s.want == WANTAUTH) {
            explicit_bzero(s.auth, sizeof s.auth);
            s.authlen = 0;
        }
        if (s.want == WANTHOST)
            s.hosts++;
        if (s.want == WANTIDEM) {
            s.idems++;
            s.idemlen = 0;
        }
        // a second Host, Origin or Referer is no value the page's checks believe: too long
        if (s.want == WANTHOST)
            s.hostlen = s.hostlen < 0 ? 0 : int(sizeof s.host);
        if (s.want == WANTORIGIN)
            s.originlen = s.originlen < 0 ? 0 : int(sizeof s.origin);
        if (s.want == WANTREFERER)
            s.refererlen = s.refererlen < 0 ? 0 : int(sizeof s.referer);
        if (s.want == WANTCOOKIE && s.cookielen > 0)
            LISTPART(s.cookie, s.cookielen, "; ", 2);
        else if (s.want == WANTCOOKIE)
            s.cookielen = 0;
        if (s.want == WANTTE && s.telen > 0)
            LISTPART(s.te, s.telen, ",", 1);
        if (s.want == WANTEXPECT)
            s.expectlen = s.expectlen < 0 ? 0 : int(sizeof s.expect);   // a second Expect: unknown
    }
    if (s.want == WANTCTYPE)
        APPEND(s.ctype, s.ctypelen, at, n);
    else if (s.want == WANTAUTH)
        APPEND(s.auth, s.authlen, at, n);
    else if (s.want == WANTTE)
        LISTPART(s.te, s.telen, at, n);
    else if (s.want == WANTEXPECT)
        LISTPART(s.expect, s.expectlen, at, n);
    else if (s.want == WANTIDEM)
        LISTPART(s.idem, s.idemlen, at, n);
    else if (s.want == WANTHOST)
        LISTPART(s.host, s.hostlen, at, n);
    else if (s.want == WANTORIGIN)
        LISTPART(s.origin, s.originlen, at, n);
    else if (s.want == WANTREFERER && s.refererlen >= 0 && s.refererlen < int(sizeof s.referer))
        APPEND(s.referer, s.refererlen, at, n);    // its start is what the check reads
    else if (s.want == WANTCOOKIE)
        LISTPART(s.cookie, s.cookielen, at, n);
    return 0;
}

// TRIMMED - text without the blanks and tabs around it: its first character, its length in *n
const char *TRIMMED(const char *text, size_t len, size_t *n)
{
    while (len > 0 && (*text == ' ' || *text == '\t')) {
        text++;
        len--;
    }
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t'))
        len--;
    *n = len;
    return text;
}

// REFUSE - the request is refused with code for why when its header fields are in; -1 for
// the parser, which stops there
int REFUSE(httpmsg &s, int code, const char *why)
{
    s.refuse = int16_t(code);
    s.refusal = why;
    return -1;
}

// FRAMING - the request's Host and Transfer-Encoding as RFC 9112 has them: Host once in
// HTTP/1.1 (at most once in HTTP/1.0), and no transfer coding but a lone "chunked" (in
// HTTP/1.1 only). Result: 0, or the refusal's status (REFUSE).
int FRAMING(httpmsg &s, const http_parser &p)
{
    const bool http11 = p.http_major > 1 || (p.http_major == 1 && p.http_minor >= 1);
    if (s.badname)
        return REFUSE(s, 400, "a header field's name holds a blank: \"Name: value\", no blank before the colon");
    if (s.hosts > 1)
        return REFUSE(s, 400, "more than one Host header field");
    if (s.hosts == 0 && http11)
        return REFUSE(s, 400, "an HTTP/1.1 request needs a Host header field");
    if (s.telen == 0 && (p.flags & F_CHUNKED) == 0)
        return 0;
    if (!http11)
        return REFUSE(s, 400, "Transfer-Encoding in an HTTP/1.0 request");
    if (s.telen > HTTPTELEN)
        return REFUSE(s, 400, "a Transfer-Encoding longer than a lone \"chunked\"");
    // the codings, last first: "chunked" must end the list (else the body's end is not
    // known), and it is the one coding the door reads
    int chunked = 0;
    const char *unknown = nullptr;
    size_t at = size_t(s.telen);
    bool last = true;
    while (true) {
        size_t start = at;
        while (start > 0 && s.te[start - 1] != ',')
            start--;
        size_t n = 0;
        const char *coding = TRIMMED(s.te + start, at - start, &n);
        if (n == 0)
            return REFUSE(s, 400, "an empty element in Transfer-Encoding");
        bool ischunked = n == 7 && strncasecmp(coding, "chunked", 7) == 0;
        if (last && !ischunked)
            return REFUSE(s, 400, "a Transfer-Encoding whose last coding is not \"chunked\"");
        if (ischunked)
            chunked++;
        else
            unknown = coding;
        last = false;
        if (start == 0)
            break;
        at = start - 1;
    }
    if (unknown != nullptr)
        return REFUSE(s, 501, "a transfer coding the gateway does not read: only \"chunked\"");
    if (chunked != 1)
        return REFUSE(s, 400, "\"chunked\" more than once in Transfer-Encoding");
    return 0;
}

// EXPECTATION - the request's Expect: none, or exactly "100-continue", which an HTTP/1.1
// client is answered (RFC 9110 10.1.1: an HTTP/1.0 client's is ignored). Result: 0, or the
// refusal's status (417 for any other expectation).
int EXPECTATION(httpmsg &s, const http_parser &p)
{
    if (s.expectlen < 0)
        return 0;
    size_t n = 0;
    const char *value = s.expectlen <= HTTPEXPECTLEN ? TRIMMED(s.expect, size_t(s.expectlen), &n) : "";
    if (n != 12 || strncasecmp(value, "100-continue", 12) != 0)
        return REFUSE(s, 417, "the one expectation the gateway meets is \"100-continue\"");
    s.expect100 = p.http_major > 1 || (p.http_major == 1 && p.http_minor >= 1);
    return 0;
}

// ONHEADERS - the header fields are in: the request's framing, its expectation and its
// length are checked (each refusal is said before the body comes: -1 stops the parser, as
// 1 would mean "no body" to it); a client waiting for "100 Continue" hears it only for a
// request the door will read; a webhook's body past the session's own buffer waits for the
// large one (the parser paused)
int ONHEADERS(http_parser *p)
{
    httpmsg &s = RECORD(p);
    s.headed = true;
    s.keepalive = http_should_keep_alive(p) != 0;
    s.method = uint8_t(p->method);
    const char *ids = "";
    s.route = HTTPROUTE(s.url, &ids);
    if (FRAMING(s, *p) != 0 || EXPECTATION(s, *p) != 0)
        return -1;
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > uint64_t(HTTPBODYMAX)) {
        if (!WEBHOOK(s))
            return REFUSE(s, 413, "the body passes the limit of 65536 bytes");
        if (p->content_length > uint64_t(HTTPLARGEMAX))
            return REFUSE(s, 413, "the body passes the limit of 1048576 bytes");
        s.waitlarge = true;
        s.waitsince = CLOCKNS();
    }
    if (s.expect100 && HTTPEARLY(s) != 0) {
        s.answered = true;              // its body is never read
        return -1;
    }
    if (s.waitlarge && !LARGETAKE(s, SESSIONOF(p))) {
        http_parser_pause(p, 1);        // INPUT goes on once the session has it
        return 0;
    }
    s.waitlarge = false;
    if (s.expect100)
        SOCK_PUTS(s.socket, "HTTP/1.1 100 Continue\r\n\r\n");
    return 0;
}

// ONBODY - a piece of the body into the session's buffer; a chunked webhook body that
// outgrows it moves to the large buffer when that is free, else it is 503
int ONBODY(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    const int cap = s.large ? HTTPLARGEMAX : HTTPBODYMAX;
    if (s.bodylen + int64_t(n) > cap) {
        if (s.large || !WEBHOOK(s) || s.bodylen + int64_t(n) > HTTPLARGEMAX) {
            REFUSE(s, 413, WEBHOOK(s) ? "the body passes the limit of 1048576 bytes"
                                      : "the body passes the limit of 65536 bytes");
            return 1;
        }
        s.waitsince = CLOCKNS();
        if (!LARGETAKE(s, SESSIONOF(p))) {
            REFUSE(s, 503, "the gateway is reading another large body, try again");
            return 1;
        }
    }
    memcpy(HTTPBODY(s) + s.bodylen, at, n);
    s.bodylen += int(n);
    return 0;
}

int ONCOMPLETE(http_parser *p)
{
    httpmsg &s = RECORD(p);
    memset(HTTPBODY(s) + s.bodylen, 0, HTTPPADDING);   // the JSON reader's padding, and an end
    s.full = true;
    http_parser_pause(p, 1);            // the next request waits in the buffer
    return 0;
}

// SESSIONOFRECORD - the session number of record s
int SESSIONOFRECORD(const httpmsg &s)
{
    for (int i = 0; i < HTTPSESSIONS; i++)
        if (HTTP[i] == &s)
            return SESSFIRST(HTTPSERVICE) + i;
    fprintf(stderr, "%s:%d: a web session record not in HTTP\n", __FILE__, __LINE__);
    abort();
}

// HTTPFRESH - the parser of session k, ready for a connection's first request
void HTTPFRESH(httpmsg &s, int k)
{
    http_parser &p = PARSERS[k - SESSFIRST(HTTPSERVICE)];
    http_parser_init(&p, HTTP_REQUEST);
    p.data = &s;
    HTTPWIPE(s, k);                     // nothing of the connection before this one
    HTTPUIFORGET(k);                    // nor an ask of the operator's page it left
    s.user[0] = '\0';
    s.full = false;
    s.data_stat = 0;
    s.began = 0;
    s.idlesince = CLOCKNS();
    s.asked = 0;
    s.authwrong = s.authlater = false;
    s.keepalive = true;
    HTTPASKCANCEL(s, k);                // nothing the connection before asked of the spool
}

// HTTPMALFORMED - the parser found bytes that are no HTTP request: 400 naming why (or the
// refusal a callback found), and the connection closes, since where the next request
// begins is not known (or its body is never read)
int16_t HTTPMALFORMED(httpmsg &s, http_parser &p, int k)
{
    s.keepalive = false;
    HTTPWIPE(s, k);
    char why[160];
    switch (s.refuse) {
    case 0: break;
    case 414: HTTPERROR(s, 414, "the request target passes the limit of 1024 characters"); break;
    case 431: HTTPERROR(s, 431, "the header fields pass the limit of 100 fields and 8192 bytes"); break;
    default:
        if (s.refusal != nullptr)
            HTTPERROR(s, s.refuse, s.refusal, s.refuse == 503 ? "Retry-After: 30\r\n" : nullptr);
        break;
    }
    if (s.answered) {
        JOURNAL("HTTP [%s]: request refused before its body, the connection closes", s.peername);
        return CL;
    }
    switch (s.refuse) {
    case 0:
        if (HTTP_PARSER_ERRNO(&p) == HPE_HEADER_OVERFLOW) {
            HTTPERROR(s, 431, "the header fields pass the limit of 100 fields and 8192 bytes");
        } else {
            snprintf(why, sizeof why, "not an HTTP/1.1 request: %s", http_errno_description(HTTP_PARSER_ERRNO(&p)));
            HTTPERROR(s, 400, why);
        }
        break;
    default: break;
    }
    JOURNAL("HTTP [%s]: request refused (%d), the connection closes", s.peername, s.refuse != 0 ? s.refuse : 400);
    return CL;
}

// HTTPTIMELIMITS - a request that comes too slowly is 408, an idle connection between
// requests is closed; the network task wakes for the next limit. Result: the state.
int16_t HTTPTIMELIMITS(httpmsg &s, int k)
{
    int64_t now = CLOCKNS();
    if (s.data_stat == 0) {
        if (now >= s.idlesince + HTTPKEEPALIVENS)
            return CL;
        SESSLOWER(s.idlesince + HTTPKEEPALIVENS);
        return CO;
    }
    int64_t due = s.headed ? s.began + HTTPREQUESTNS : s.began + HTTPHEADNS;
    if (now >= due) {
        s.keepalive = false;
        if (s.waitlarge)
            HTTPERROR(s, 503, "the gateway is reading other large bodies, try again", "Retry-After: 30\r\n");
        else
            HTTPERROR(s, 408, s.headed ? "the request's body did not come in time"
                                       : "the request's header fields did not come in time");
        HTTPWIPE(s, k);
        return CL;
    }
    SESSLOWER(due);
    return CO;
}

} // namespace

uint16_t HTTPPORT()
{
    return CONFIG.httpport != 0 ? CONFIG.httpport : CONFIG.httpsport;
}

char *HTTPBODY(httpmsg &s)
{
    return s.large ? LARGE : s.body;
}

namespace {

struct httpservice {
    using record = httpmsg;
    static constexpr const char *LABEL = "HTTP";

    static uint16_t PORT() { return HTTPPORT(); }

    // PERPEER - the sessions one address may hold: SESSIONS_PER_ADDRESS when it is set,
    // else the door's own cap
    static int PERPEER() { return CONFIG.perpeergiven ? CONFIG.perpeer : HTTPPERADDRESS; }

    static void GREET(tcp_Socket &) {}

    static void RESET(httpmsg &s)
    {
        s.errors = 0;
        s.data_stat = 0;
    }

    // ADMIT - the client's address against HTTP_ALLOW: one outside it must log in with
    // each request when accounts are set, and is refused (403) when none are
    static bool ADMIT(tcp_Socket &t, httpmsg &s, int k)
    {
        SOCK_MODE(t, SOCK_BYTES);
        HTTPFRESH(s, k);
        // with accounts and no list every web client logs in (the manual's HTTP_ALLOW);
        // the mail and SNPP doors then still serve anyone
        sessadmission who = CONFIG.httpallow.count == 0 && CONFIG.accountsfile[0] != '\0'
                                ? ADMIT_LOGIN
                                : SESSADMISSION(CONFIG.httpallow, SESSPEERIP(t));
        s.mustlogin = who == ADMIT_LOGIN;
        if (who != ADMIT_REFUSED)
            return true;
        JOURNAL("HTTP %d [%s]: refused, not in HTTP_ALLOW", k, s.peername);
        s.keepalive = false;
        HTTPERROR(s, 403, "no paging service for your address");
        return false;
    }

    static bool READY(tcp_Socket &, httpmsg &, int) { return true; }

    // ANSWER - the verdict; the machinery then sets CO, and the next turn closes the
    // connection or reads the next request
    static void ANSWER(tcp_Socket &, httpmsg &s, int k)
    {
        HTTPANSWER(s, k);
        NEXTREQUEST(s, k);
    }

    // QUEUED - the stored page's verdicts did not come within HTTP_WAIT_SECONDS: 202 with its
    // tracking id, or WCTP's success with its trackingNumber
    static void QUEUED(tcp_Socket &, httpmsg &s, int k)
    {
        HTTPQUEUED(s, k);
        NEXTREQUEST(s, k);
    }

    static uint32_t WAITSECONDS() { return CONFIG.httpwait; }

    // KEYS - what tells the request's page sent again (an Idempotency-Key, its alerts, its
    // WCTP ids), one key or more for each pager
    static void KEYS(httpmsg &s, int k, const dupkey **keys, int *nkeys) { HTTPKEYSOF(s, k, keys, nkeys); }

    static int16_t PROC(tcp_Socket &, httpmsg &s, int, char *) { return s.status; }
    static bool HELD(tcp_Socket &, httpmsg &, int) { return false; }
    static bool DROPPING(httpmsg &) { return false; }
    static void JUNKED(tcp_Socket &, httpmsg &) {}

    // BYE - a client sent away: in the middle of a request it hears 408 (its time limit) or
    // 503 (busy, stopping); between requests the connection just closes
    static void BYE(tcp_Socket &t, httpmsg &s, const char *text)
    {
        SOCK_MODE(t, SOCK_BYTES);
        s.keepalive = false;
        HTTPASKCANCEL(s, SESSIONOFRECORD(s));
        HTTPWIPE(s, SESSIONOFRECORD(s));
        bool timeout = strstr(text, "Timeout") != nullptr;
        if (s.data_stat == 0 && SESSSTATE(s.status) != WT)
            return;
        if (timeout)
            HTTPERROR(s, 408, "the request did not come in time");
        else
            HTTPERROR(s, 503, strstr(text, "many") != nullptr ? "too many connections from your address"
                                                               : "the gateway is busy or stopping, try again",
                      "Retry-After: 30\r\n");
    }

    // INPUT - CO: a credentials check or its pause, then the time limits, then the bytes
    // the client has sent, through the parser up to the end of one request, which is served
    static void INPUT(httpmsg &s, int k, bool)
    {
        tcp_Socket &t = s.socket;
        if (UIHELD(s, k))
            return;
        if (HELD(s, k)) {
            if (SESSSTATE(s.status) == CL)
                HTTPWIPE(s, k);         // its client left during the check
            return;
        }
        if (s.asking != HTTPWAITNONE) {
            int16_t next = HTTPASKED(s, k);
            if (next < 0)
                return;                 // the spool's answer is still to come
            ENDREQUEST(s, k, next);
            return;
        }
        if (s.data_stat == 0 && (!s.keepalive || GATEWAYSTATE() == STOPPING)) {
            SESSSET(s.status, CL);      // the answer said Connection: close
            return;
        }
        if (!s.full) {
            int16_t next = HTTPTIMELIMITS(s, k);
            if (next == CL) {
                SESSSET(s.status, CL);
                return;
            }
            http_parser &p = PARSERS[k - SESSFIRST(HTTPSERVICE)];
            if (s.waitlarge && !LARGEWAIT(s, k, p))
                return;
            const char *data = nullptr;
            int n = SOCK_PEEK(t, &data);
            if (n > 0) {
                if (s.data_stat == 0) {
                    s.began = CLOCKNS();
                    SET_TICKER(IDLETIMER[k], TIMEOUT_TICKS);
                }
                size_t used = http_parser_execute(&p, &SETTINGS, data, size_t(n));
                SOCK_TAKE(t, int(used));
                enum http_errno e = HTTP_PARSER_ERRNO(&p);
                if (e != HPE_OK && e != HPE_PAUSED) {
                    SESSSET(s.status, HTTPMALFORMED(s, p, k));
                    return;
                }
            } else if (TCP_TICK(&t) == 0) {
                HTTPWIPE(s, k);
                SESSSET(s.status, CL);
                return;
            }
        }
        if (!s.full)
            return;
        s.full = false;
        SESSLAST[k] = CLOCKNS();        // a whole request is the client's progress
        ENDREQUEST(s, k, HTTPSERVE(s, k));
    }

    // LARGEWAIT - a body that waits for the large buffer: true once the session holds it
    // (the parser goes on, and a client that waits for it hears "100 Continue"), false
    // while it waits; past the request's time limit HTTPTIMELIMITS answers 503
    static bool LARGEWAIT(httpmsg &s, int k, http_parser &p)
    {
        if (!LARGETAKE(s, k)) {
            if (TCP_TICK(&s.socket) == 0) {
                HTTPWIPE(s, k);
                SESSSET(s.status, CL);
            }
            return false;
        }
        s.waitlarge = false;
        if (s.expect100)
            SOCK_PUTS(s.socket, "HTTP/1.1 100 Continue\r\n\r\n");
        http_parser_pause(&p, 0);
        return true;
    }

    // ENDREQUEST - what follows a request's handling: the hand-over (SN), the credentials
    // check (CO, asked), or the next request (the parser goes on), or the close
    static void ENDREQUEST(httpmsg &s, int k, int16_t next)
    {
        if (!s.keepbody)
            HTTPWIPE(s, k);             // what the request needed of its body is read
        if (next == CL) {
            HTTPASKCANCEL(s, k);
            HTTPWIPE(s, k);
            SESSSET(s.status, CL);
            return;
        }
        if (next == SN || s.asked != 0 || s.authwrong || s.asking != HTTPWAITNONE
            || HTTPUIHELD(s, k) == 1) {
            SESSSET(s.status, next);
            return;
        }
        NEXTREQUEST(s, k);
        SESSSET(s.status, s.keepalive ? CO : CL);
    }

    // NEXTREQUEST - the answer has been written: the parser goes on to the next request
    // (already in the buffer when the client pipelines), unless the connection is to close
    static void NEXTREQUEST(httpmsg &s, int k)
    {
        HTTPASKCANCEL(s, k);            // its keys too: the spool has them, or never will
        HTTPWIPE(s, k);
        s.user[0] = '\0';
        s.data_stat = 0;
        s.idlesince = CLOCKNS();
        if (GATEWAYSTATE() == STOPPING)
            s.keepalive = false;
        if (s.keepalive)
            http_parser_pause(&PARSERS[k - SESSFIRST(HTTPSERVICE)], 0);
    }

    // UIHELD - a request of the operator's page that waits for the spool's answer: true while
    // it waits (a client that leaves drops the ask), and when the answer is written
    static bool UIHELD(httpmsg &s, int k)
    {
        switch (HTTPUIHELD(s, k)) {
        case 0: return false;
        case 1:
            if (TCP_TICK(&s.socket) == 0) {
                HTTPUIFORGET(k);
                SESSSET(s.status, CL);
            }
            return true;
        default:
            NEXTREQUEST(s, k);
            SESSSET(s.status, s.keepalive ? CO : CL);
            return true;
        }
    }

    // HELD - a request whose credentials are being checked, or whose refusal waits out its
    // pause: true while it waits, and when it answers
    static bool HELD(httpmsg &s, int k)
    {
        tcp_Socket &t = s.socket;
        if (s.authwrong) {
            if (SOCK_PARKED(t))
                return true;
            s.authwrong = false;
            SESSRESET(k);               // nothing of the request goes
            if (s.authlater && s.route == HTTPWCTP)
                HTTPWCTPREFUSE(s, 604, "too many wrong logins lately, try again later");
            else if (s.authlater)
                HTTPERROR(s, 503, "too many wrong logins lately, try again later", "Retry-After: 30\r\n");
            else if (s.route == HTTPWCTP)
                HTTPWCTPREFUSE(s, 402, "Invalid securityCode for this senderID");
            else
                HTTPERROR(s, 401, "the credentials are not those of an account",
                          "WWW-Authenticate: Basic realm=\"tonewire\", charset=\"UTF-8\"\r\n");
            s.authlater = false;
            NEXTREQUEST(s, k);
            SESSSET(s.status, s.keepalive ? CO : CL);
            return true;
        }
        int verdict = SESSLOGINANSWER(t, s, k);
        if (verdict < 0)
            return false;
        if (verdict == ACCT_PENDING)
            return true;
        if (verdict == ACCT_GRANTED) {
            JOURNAL("HTTP %d [%s]: logged in as %s", k, s.peername, s.user);
            ENDREQUEST(s, k, HTTPAUTHED(s, k));
        } else if (verdict == ACCT_REFUSED) {
            SESSLOGINWRONG(t, s, k, "HTTP", s.user);
        } else {
            SESSRESET(k);
            if (s.route == HTTPWCTP)
                HTTPWCTPREFUSE(s, 604, "the accounts cannot be checked now, try again");
            else
                HTTPERROR(s, 503, "the accounts cannot be checked now, try again", "Retry-After: 30\r\n");
            ENDREQUEST(s, k, CO);
        }
        return true;
    }
};

} // namespace

int HTTPINIT()
{
    http_parser_settings_init(&SETTINGS);
    SETTINGS.on_message_begin = ONBEGIN;
    SETTINGS.on_url = ONURL;
    SETTINGS.on_header_field = ONFIELD;
    SETTINGS.on_header_value = ONVALUE;
    SETTINGS.on_headers_complete = ONHEADERS;
    SETTINGS.on_body = ONBODY;
    SETTINGS.on_message_complete = ONCOMPLETE;
    return HTTPJSONINIT();
}

int16_t HTTPD()
{
    return SESSPASS<httpservice>(HTTP, HTTPSESSIONS, SESSFIRST(HTTPSERVICE));
}

int16_t HTTPSTOP()
{
    return SESSSTOPPASS<httpservice>(HTTP, HTTPSESSIONS, SESSFIRST(HTTPSERVICE));
}
