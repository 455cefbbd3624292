// http/http.h - the web door: a third service of the session machinery (core/session.h) that
// takes pages as HTTP/1.1 requests (POST /page, /alertmanager/ID,..., /grafana/ID,..., /wctp;
// GET /health) and answers each with the terminal's verdict. The HTTP parser, the JSON reader
// and the WCTP room are used inside http/ only; no type of theirs is named here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/shared_state.h"
#include "access/accounts.h"
#include "platform/clock.h"
#include "platform/tcp.h"

constexpr int HTTPBODYMAX = 64 * 1024;    // a request's body in its session's own buffer
// An Alertmanager or Grafana body may be larger, up to HTTPLARGEMAX (1,000 alerts of a storm
// take 71-218 KB): it is read into the door's one large buffer, which the web sessions take
// in turn; any other body past HTTPBODYMAX, and a webhook's past HTTPLARGEMAX, is 413
constexpr int HTTPLARGEMAX = 1024 * 1024;
constexpr int HTTPPADDING = 64;           // room past the body the JSON reader may read ahead in
constexpr int HTTPHEADMAX = 8 * 1024;     // the request line and header fields: more is 431
constexpr int HTTPMAXFIELDS = 100;        // header fields of one request: more is 431
constexpr int HTTPURLMAX = 1024;          // the request target: a longer one is 414
constexpr int HTTPFIELDLEN = 32;          // the header names the door reads are shorter
constexpr int HTTPCTYPELEN = 128;         // Content-Type
constexpr int HTTPAUTHLEN = 512;          // Authorization (its credentials, base64)
constexpr int HTTPTELEN = 64;             // Transfer-Encoding: a lone "chunked" is all the door takes
constexpr int HTTPEXPECTLEN = 16;         // Expect: "100-continue" is the one expectation
constexpr int HTTPPEERLEN = 20;           // a dotted address: 15 characters
constexpr int HTTPTRACKLEN = TRACKLEN;  // a WCTP tracking number: the spool's, or the door's own
constexpr int HTTPWCTPIDLEN = 129;        // a WCTP id echoed in an answer (messageID, inquirer)
// Time limits: the header fields must be in within HTTPHEADNS of the request's first byte,
// the whole request within HTTPREQUESTNS (408 otherwise); a connection idle between requests
// is closed after HTTPKEEPALIVENS, as web servers do
constexpr int64_t HTTPHEADNS = int64_t(10) * NS_PER_SECOND;
constexpr int64_t HTTPREQUESTNS = int64_t(30) * NS_PER_SECOND;
constexpr int64_t HTTPKEEPALIVENS = int64_t(60) * NS_PER_SECOND;
constexpr int HTTPRETRYAFTER = 30;        // Retry-After of a 503, in seconds
// Web sessions one address may hold unless SESSIONS_PER_ADDRESS says otherwise, as web
// servers limit connections per address: half the door, so one address cannot take it all
constexpr int HTTPPERADDRESS = MAXHTTP / 2;

// The methods the door tells apart (the parser's own codes, checked in http/httpd.cpp)
constexpr uint8_t HTTPMETHODGET = 1, HTTPMETHODHEAD = 2, HTTPMETHODPOST = 3;

// What a request asks for (httpmsg's route): the pages, the health, and the operator's web
// page with its files, its status document and its acts, and the metrics (http/httppage.cpp)
enum : uint8_t {
    HTTPNOROUTE = 0, HTTPHEALTH, HTTPPAGE, HTTPALERTMANAGER, HTTPGRAFANA, HTTPWCTP,
    HTTPUI, HTTPUIFILE, HTTPUISTATUS, HTTPUILOGIN, HTTPUITEST, HTTPUICANCEL, HTTPUIRETRY, HTTPMETRICS
};
constexpr int HTTPHOSTLEN = 255;          // Host: a name and a port
constexpr int HTTPORIGINLEN = 300;        // Origin, and the part of Referer the check reads
constexpr int HTTPCOOKIELEN = 1024;       // Cookie: longer, and none of it is read

// httpmsg - one web session. Byte mode: the request is read by the HTTP parser straight from
// the socket's receive buffer, its body kept in body (its own buffer, bounded by HTTPBODYMAX).
struct httpmsg {
    int16_t status;                   // session state code
    int16_t data_stat;                // 0 between requests, 1 a request is coming in
    int16_t errors;
    char peername[HTTPPEERLEN];
    uint8_t linekind;                 // unused by a byte service; the machinery resets them
    uint8_t effect;
    int16_t asked;                    // the checker's ticket + 1 while credentials are checked
    bool mustlogin;                   // the client is outside HTTP_ALLOW: each request logs in
    bool authwrong;                   // refused credentials wait out their pause, then 401 ...
    bool authlater;                   // ... or 503 (WCTP 604) when logins are put off
    bool full;                        // a whole request is in, waiting to be served
    bool keepalive;                   // the connection stays after this request's answer
    bool expect100;                   // the client waits for "100 Continue" before its body
    bool badname;                     // a header field's name holds a blank (or a tab)
    bool large;                       // the body goes to the door's large buffer, held
    bool waitlarge;                   // the body waits for the large buffer (the parser paused)
    bool answered;                    // the request was answered before its body (no 100)
    bool headed;                      // the request's header fields are all in
    bool infield;                     // the parser is inside a header's name (else its value)
    uint8_t want;                     // the header whose value is being read (httpd.cpp)
    uint8_t route;                    // what the request asks for
    uint8_t method;                   // the parser's method code
    int16_t refuse;                   // a status the parser's callbacks found (413, 414, 431, ...)
    const char *refusal;              // ... and why, when the callbacks name it
    int fields, headbytes;            // header fields and bytes of the request so far
    int hosts;                        // Host fields of the request
    int64_t waitsince;                // when the body began to wait for the large buffer
    int64_t began;                    // when the request's first byte came; 0: none yet
    int64_t idlesince;                // when the connection last finished a request
    int urllen, fieldlen, ctypelen, authlen, telen, expectlen;
    int hostlen, originlen, refererlen, cookielen;   // -1: the field is not there
    char url[HTTPURLMAX + 1];
    char field[HTTPFIELDLEN + 1];
    char ctype[HTTPCTYPELEN + 1];
    char auth[HTTPAUTHLEN + 1];       // a secret: wiped once the request is served
    char te[HTTPTELEN + 1];           // Transfer-Encoding, every field of it joined by commas
    char expect[HTTPEXPECTLEN + 1];   // Expect
    char host[HTTPHOSTLEN + 1];       // Host
    char origin[HTTPORIGINLEN + 1];   // Origin
    char referer[HTTPORIGINLEN + 1];  // Referer, its start
    char cookie[HTTPCOOKIELEN + 1];   // Cookie, every field of it joined by "; "
    char user[ACCT_USERMAX + 1];      // who the request logged in as
    uint8_t wctpop;                   // the WCTP operation being answered (wctp/wctp.h)
    char wctpid[HTTPWCTPIDLEN];       // its messageID, echoed
    char tracking[HTTPTRACKLEN];      // the tracking number a client message is answered with
    int bodylen;
    tcp_Socket socket;
    char body[HTTPBODYMAX + HTTPPADDING];   // a secret while it holds a request (a security code)
};

// HTTPBODY - the buffer that holds s's body: its own, or the large one while s holds it
char *HTTPBODY(httpmsg &s);

// HTTPINIT - the web door's readers, made once at start-up (the JSON reader's memory for the
// largest body); 0, or -1 when the memory is not there
[[nodiscard]] int HTTPINIT();
void HTTPEND();
// HTTPD - one turn for every web session: 0, or -1 when the gateway is stopping
int16_t HTTPD();
// HTTPSTOP - one turn for every web session while the gateway stops: 1 while a session
// still has a client to answer or close, 0 once all are done
int16_t HTTPSTOP();
// HTTPPORT - the port the web sessions listen on: HTTP_PORT, or HTTPS_PORT alone
uint16_t HTTPPORT();

// The door's requests (http/httpserve.cpp). HTTPSERVE - session k's whole request is in:
// answer it now (health, refusals, a malformed body) or fill k's transaction and go on to
// the login and the hand-over. Result: the next state. HTTPANSWER - the verdict of k's
// delivered transaction, in the request's own terms.
int16_t HTTPSERVE(httpmsg &s, int k);
// HTTPROUTE - what the request target url asks for; *ids: the pager ids of a webhook's path
uint8_t HTTPROUTE(const char *url, const char **ids);
// HTTPEARLY - the header fields of s are in and its client waits for "100 Continue": 0 when
// the door will read the body (the route takes it, a login can be tried), else the status
// of the refusal it has written (the body is then never read)
int HTTPEARLY(httpmsg &s);
// HTTPCLEAROK - whether s's connection may carry credentials: TLS, or a loopback client
// with AUTH_CLEAR_ON_LOOPBACK
bool HTTPCLEAROK(httpmsg &s);
int16_t HTTPAUTHED(httpmsg &s, int k);
// HTTPLOGIN - a client outside HTTP_ALLOW logs in for this request, by its Authorization or
// else by the WCTP sender id and security code given: the check is asked, or the refusal
// written. Result: the next state.
int16_t HTTPLOGIN(httpmsg &s, int k, const char *senderid, const char *securitycode);
void HTTPANSWER(httpmsg &s, int k);
// HTTPQUEUED - k's stored page did not have its verdicts within HTTP_WAIT_SECONDS: 202 with
// its tracking id and Location: /page/ID (WCTP: a success naming the trackingNumber)
void HTTPQUEUED(httpmsg &s, int k);
// HTTPVERDICT - the status of a page's answer by its reply r: 200 every id paged or each
// one not paged refused for good (the terminal's refusal or rejection), 503 when a later
// try may page one (Retry-After), 422 when nothing was paged and nothing may be retried
int HTTPVERDICT(const transmsg &tp, replymsg &r);
// HTTPRESPOND - a whole response: status, its JSON or XML body (nullptr: none), and the
// extra header lines (each ending in CR LF; nullptr: none); Connection: close when the
// session does not keep the connection
void HTTPRESPOND(httpmsg &s, int code, const char *ctype, const char *body, const char *extra = nullptr);
// HTTPERROR - a JSON error response {"error": why}
void HTTPERROR(httpmsg &s, int code, const char *why, const char *extra = nullptr);
// HTTPPAGETEXT - the page of a sender, a subject and a UTF-8 text into tp.message, reduced by
// the mail reader as a mail with that From:, Subject: and plain body: "[from/subject] text"
// in ASCII, or the text alone when neither is given
void HTTPPAGETEXT(transmsg &tp, const char *from, const char *subject, const char *text);
// HTTPJSONINIT - the JSON reader, with its memory for the largest body (http/httpjson.cpp)
[[nodiscard]] int HTTPJSONINIT();
// HTTPPAGEREAD - the body of a /page, /alertmanager or /grafana request into k's
// transaction (the ids of the path, or of the body, and the page text, reduced by the mail
// reader as HTTPPAGETEXT's); nullptr, or why the body cannot be paged (a 400's reason)
const char *HTTPPAGEREAD(httpmsg &s, int k, const char *ids);
// HTTPADDIDS - the recipients in text (len characters: ids or names, separated by commas)
// into tp, by the directory in force; nullptr, or why not (into why), as /page says it
const char *HTTPADDIDS(transmsg &tp, const char *text, size_t len, char (&why)[160]);
