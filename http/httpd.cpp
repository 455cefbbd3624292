// http/httpd.cpp - the web door's session service: what it adds to the shared session
// machinery. A session reads its client's bytes with the HTTP parser (libhttp-parser, which
// owns no socket and allocates nothing) straight from the socket's receive buffer, one
// request at a time: the parser pauses at the end of each, so pipelined requests are served
// and answered in order, the next one's bytes waiting in the buffer meanwhile. Credentials
// are checked by the accounts' checker thread while the session is held; a wrong one is
// answered after SECRETPAUSE and counts against the client's address, as at the other doors.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <http_parser.h>

#include "core/config.h"
#include "access/secrets.h"
#include "core/session.h"
#include "core/text.h"
#include "http/http.h"
#include "http/httpwctp.h"
#include "access/allow.h"
#include "platform/console.h"

static_assert(HTTPMETHODGET == HTTP_GET && HTTPMETHODHEAD == HTTP_HEAD && HTTPMETHODPOST == HTTP_POST);

namespace {

// The header fields the door reads (httpmsg's want)
enum : uint8_t { WANTNONE = 0, WANTCTYPE, WANTAUTH, WANTEXPECT };

http_parser PARSERS[MAXHTTP];         // one per web session, beside its record
http_parser_settings SETTINGS;

httpmsg &RECORD(http_parser *p)
{
    return *static_cast<httpmsg *>(p->data);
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

int ONBEGIN(http_parser *p)
{
    httpmsg &s = RECORD(p);
    s.data_stat = 1;
    s.urllen = s.fieldlen = s.ctypelen = s.authlen = 0;
    s.url[0] = s.field[0] = s.ctype[0] = '\0';
    s.fields = s.headbytes = s.bodylen = 0;
    s.want = WANTNONE;
    s.infield = false;
    s.expect100 = false;
    s.headed = false;
    s.refuse = 0;
    return 0;
}

int ONURL(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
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

int ONFIELD(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    if (HTTPHEAD(s, n))
        return 1;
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

int ONVALUE(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    if (HTTPHEAD(s, n))
        return 1;
    if (s.infield) {
        s.infield = false;
        s.want = strcmp(s.field, "content-type") == 0    ? WANTCTYPE
                 : strcmp(s.field, "authorization") == 0 ? WANTAUTH
                 : strcmp(s.field, "expect") == 0        ? WANTEXPECT
                                                         : WANTNONE;
        if (s.want == WANTCTYPE)
            s.ctypelen = 0;
        if (s.want == WANTAUTH)
            s.authlen = 0;
    }
    if (s.want == WANTCTYPE)
        APPEND(s.ctype, s.ctypelen, at, n);
    else if (s.want == WANTAUTH)
        APPEND(s.auth, s.authlen, at, n);
    else if (s.want == WANTEXPECT && n >= 12 && strncasecmp(at, "100-continue", 12) == 0)
        s.expect100 = true;
    return 0;
}

int ONHEADERS(http_parser *p)
{
    httpmsg &s = RECORD(p);
    s.headed = true;
    s.keepalive = http_should_keep_alive(p) != 0;
    s.method = uint8_t(p->method);
    if ((p->flags & F_CONTENTLENGTH) && p->content_length > uint64_t(HTTPBODYMAX)) {
        s.refuse = 413;                 // said before the body comes, not after
        return -1;                      // (1 would mean "no body" to the parser)
    }
    if (s.expect100)
        SOCK_PUTS(s.socket, "HTTP/1.1 100 Continue\r\n\r\n");
    return 0;
}

int ONBODY(http_parser *p, const char *at, size_t n)
{
    httpmsg &s = RECORD(p);
    if (s.bodylen + int(n) > HTTPBODYMAX) {
        s.refuse = 413;
        return 1;
    }
    memcpy(s.body + s.bodylen, at, n);
    s.bodylen += int(n);
    return 0;
}

int ONCOMPLETE(http_parser *p)
{
    httpmsg &s = RECORD(p);
    memset(s.body + s.bodylen, 0, HTTPPADDING);   // the JSON reader's padding, and an end
    s.full = true;
    http_parser_pause(p, 1);            // the next request waits in the buffer
    return 0;
}

// HTTPFRESH - the parser of session k, ready for a connection's first request
void HTTPFRESH(httpmsg &s, int k)
{
    http_parser &p = PARSERS[k - SESSFIRST(HTTPSERVICE)];
    http_parser_init(&p, HTTP_REQUEST);
    p.data = &s;
    s.full = false;
    s.data_stat = 0;
    s.began = 0;
    s.idlesince = CLOCKNS();
    s.asked = 0;
    s.authwrong = s.authlater = false;
    s.keepalive = true;
}

// HTTPMALFORMED - the parser found bytes that are no HTTP request: 400 naming why (or the
// limit a callback met), and the connection closes, since where the next request begins is
// not known
int16_t HTTPMALFORMED(httpmsg &s, http_parser &p)
{
    s.keepalive = false;
    char why[160];
    switch (s.refuse) {
    case 413: HTTPERROR(s, 413, "the body passes the limit of 65536 bytes"); break;
    case 414: HTTPERROR(s, 414, "the request target passes the limit of 1024 characters"); break;
    case 431: HTTPERROR(s, 431, "the header fields pass the limit of 100 fields and 8192 bytes"); break;
    default:
        if (HTTP_PARSER_ERRNO(&p) == HPE_HEADER_OVERFLOW) {
            HTTPERROR(s, 431, "the header fields pass the limit of 100 fields and 8192 bytes");
        } else {
            snprintf(why, sizeof why, "not an HTTP/1.1 request: %s", http_errno_description(HTTP_PARSER_ERRNO(&p)));
            HTTPERROR(s, 400, why);
        }
        break;
    }
    JOURNAL("HTTP [%s]: request refused (%d), the connection closes", s.peername, s.refuse != 0 ? s.refuse : 400);
    return CL;
}

// HTTPTIMELIMITS - a request that comes too slowly is 408, an idle connection between
// requests is closed; the network task wakes for the next limit. Result: the state.
int16_t HTTPTIMELIMITS(httpmsg &s)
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
        HTTPERROR(s, 408, s.headed ? "the request's body did not come in time"
                                   : "the request's header fields did not come in time");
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

namespace {

struct httpservice {
    using record = httpmsg;
    static constexpr const char *LABEL = "HTTP";

    static uint16_t PORT() { return HTTPPORT(); }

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
        if (HELD(s, k))
            return;
        if (s.data_stat == 0 && (!s.keepalive || GATEWAYSTATE() == STOPPING)) {
            SESSSET(s.status, CL);      // the answer said Connection: close
            return;
        }
        if (!s.full) {
            int16_t next = HTTPTIMELIMITS(s);
            if (next == CL) {
                SESSSET(s.status, CL);
                return;
            }
            http_parser &p = PARSERS[k - SESSFIRST(HTTPSERVICE)];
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
                    SESSSET(s.status, HTTPMALFORMED(s, p));
                    return;
                }
            } else if (TCP_TICK(&t) == 0) {
                SESSSET(s.status, CL);
                return;
            }
        }
        if (!s.full)
            return;
        s.full = false;
        SESSLAST[k] = CLOCKNS();        // a whole request is the client's progress
        int16_t next = HTTPSERVE(s, k);
        ENDREQUEST(s, k, next);
    }

    // ENDREQUEST - what follows a request's handling: the hand-over (SN), the credentials
    // check (CO, asked), or the next request (the parser goes on), or the close
    static void ENDREQUEST(httpmsg &s, int k, int16_t next)
    {
        if (next == SN || s.asked != 0 || s.authwrong) {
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
        explicit_bzero(s.auth, sizeof s.auth);
        s.authlen = 0;
        s.data_stat = 0;
        s.idlesince = CLOCKNS();
        if (GATEWAYSTATE() == STOPPING)
            s.keepalive = false;
        if (s.keepalive)
            http_parser_pause(&PARSERS[k - SESSFIRST(HTTPSERVICE)], 0);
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
