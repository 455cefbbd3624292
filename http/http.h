// http/http.h - the web door: a third service of the session machinery (core/session.h) that
// takes pages as HTTP/1.1 requests (POST /page, /alertmanager/ID,..., /grafana/ID,..., /wctp;
// GET /health) and answers each with the terminal's verdict. The HTTP parser, the JSON reader
// and the WCTP room are used inside http/ only; no type of theirs is named here.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/handover.h"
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
// page with its files, its status document and its acts, and the metrics (http/httppage.cpp),
// and a stored message's state (GET /page/ID)
enum : uint8_t {
    HTTPNOROUTE = 0, HTTPHEALTH, HTTPPAGE, HTTPALERTMANAGER, HTTPGRAFANA, HTTPWCTP,
    HTTPUI, HTTPUIFILE, HTTPUISTATUS, HTTPUILOGIN, HTTPUITEST, HTTPUICANCEL, HTTPUIRETRY, HTTPMETRICS,
    HTTPPAGESTATE
};
constexpr int HTTPHOSTLEN = 255;          // Host: a name and a port
constexpr int HTTPORIGINLEN = 300;        // Origin, and the part of Referer the check reads
constexpr int HTTPCOOKIELEN = 1024;       // Cookie: longer, and none of it is read


// What a request waits for from the spool (httpmsg's asking)
enum : uint8_t { HTTPWAITNONE = 0, HTTPWAITSEEN, HTTPWAITSTATE };
constexpr int HTTPIDEMLEN = 200;          // an Idempotency-Key: a longer one is 400
// The keys that tell a duplicate: a request's own store holds those of a page, a WCTP
// message or a small notification (a key for each pager); a notification with more (each
// of its alerts for each pager) takes the door's large store, which one session holds at a
// time, and past DUPKEYSMAX it has none
constexpr int HTTPSMALLKEYS = MAXPAGERS;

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
    char tracking[HTTPTRACKLEN];      // the tracking number a client message is answered with,
                                      // or the one a GET /page/ID or a ClientQuery asks about
    char wctpsender[HTTPWCTPIDLEN];   // a ClientQuery's senderID, echoed (wctpid: its recipientID)
    int idemlen;                      // Idempotency-Key: its length, -1 none, past the room: too long
    int idems;                        // ... its fields in the request
    char idem[HTTPIDEMLEN + 1];
    uint8_t asking;                   // what the request waits for from the spool
    bool keepbody;                    // the body is read again once the spool has said which
                                      // of its alerts it has seen
    bool largekeys;                   // the request's keys are in the door's large store
    int nkeys;                        // its keys
    int hookalerts;                   // a notification's alerts that have keys (one per pager each)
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
// HTTPCREDENTIALS - the user and password of s's Authorization (Basic, or Bearer
// "USER:PASSWORD"); false when it has none that can be read
bool HTTPCREDENTIALS(httpmsg &s, char (&user)[ACCT_USERMAX + 1], char (&password)[ACCT_PASSMAX + 1]);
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
// HTTPJSONTEXT - text as a JSON string's content into out (cap bytes): quotes and
// backslashes escaped, every byte outside printable ASCII a blank (the texts are the
// gateway's own, or ids)
const char *HTTPJSONTEXT(char *out, size_t cap, const char *text);
// HTTPERROR - a JSON error response {"error": why}
void HTTPERROR(httpmsg &s, int code, const char *why, const char *extra = nullptr);
// HTTPPAGETEXT - the page of a sender, a subject and a UTF-8 text into tp.message, reduced by
// the mail reader as a mail with that From:, Subject: and plain body: "[from/subject] text"
// in ASCII, or the text alone when neither is given
void HTTPPAGETEXT(transmsg &tp, const char *from, const char *subject, const char *text);
// HTTPJSONINIT - the JSON reader, with its memory for the largest body (http/httpjson.cpp)
[[nodiscard]] int HTTPJSONINIT();
// The spool's words at the door (http/httpqueue.cpp). HTTPKEYSBEGIN - room for n keys of
// session k's request: its own store, or the door's large one (false: it is held by another
// request, or n is past DUPKEYSMAX). HTTPKEYADD - a key for pager of k's transaction, the
// parts joined by "|" (a part of NUL-free text, cut at the key's room when last is true,
// else the key is left out: false). HTTPKEYSFREE - the request is done with its keys.
// HTTPKEYSOF - k's keys for the spool's store (the session service's KEYS).
bool HTTPKEYSBEGIN(httpmsg &s, int k, int n);
bool HTTPKEYADD(httpmsg &s, int k, int pager, const char *const *parts, const int *lens, int nparts, bool cutlast);
void HTTPKEYSFREE(httpmsg &s, int k);
void HTTPKEYSOF(httpmsg &s, int k, const dupkey **keys, int *nkeys);
// HTTPKEYSEEN - whether key i of k's request was seen by the spool (after its seen ask)
bool HTTPKEYSEEN(const httpmsg &s, int k, int i);
// HTTPKEYSKEEP - only the keys of k's request for which keep(i) holds stay, in order
void HTTPKEYSKEEP(httpmsg &s, int k, const bool *keep);
// HTTPASKSEEN - which of k's keys the spool has seen, asked; the request waits (CO, asking)
// for the answer (HTTPASKED). false: the ask cannot be made now, and the request goes on
// without it.
bool HTTPASKSEEN(httpmsg &s, int k);
// HTTPASKSTATE - the state of message s.tracking asked of the spool (GET /page/ID, a WCTP
// ClientQuery); the request waits for the answer, which HTTPASKED writes. Without a spool
// the answer is written at once. Result: the next state.
int16_t HTTPASKSTATE(httpmsg &s, int k);
// HTTPASKED - a request that waits for the spool: -1 while it waits, else the state it goes
// on in: SN (its page goes to the spool), CO (its answer is written), CL (its client left)
int16_t HTTPASKED(httpmsg &s, int k);
// HTTPASKCANCEL - the client of k left while its request waited for the spool
void HTTPASKCANCEL(httpmsg &s, int k);
// HTTPTRACKED - whether text is a tracking id the spool may know: letters and digits, 1 to
// TRACKLEN - 1 of them
bool HTTPTRACKED(const char *text);
// HTTPHOOKAGAIN - k's notification read again once the spool said which of its alerts it has
// seen: the page of those not yet seen, and keys for them alone (http/httpjson.cpp)
void HTTPHOOKAGAIN(httpmsg &s, int k);
// HTTPIDEMKEYS - the keys of a request's Idempotency-Key, one per pager; nullptr or why not
const char *HTTPIDEMKEYS(httpmsg &s, int k);

// HTTPPAGEREAD - the body of a /page, /alertmanager or /grafana request into k's
// transaction (the ids of the path, or of the body, and the page text, reduced by the mail
// reader as HTTPPAGETEXT's); nullptr, or why the body cannot be paged (a 400's reason)
const char *HTTPPAGEREAD(httpmsg &s, int k, const char *ids);
// HTTPADDIDS - the recipients in text (len characters: ids or names, separated by commas)
// into tp, by the directory in force; nullptr, or why not (into why), as /page says it
const char *HTTPADDIDS(transmsg &tp, const char *text, size_t len, char (&why)[160]);
