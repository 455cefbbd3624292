// http/httppage.h - the operator's web page at the web door: GET / with its script, style
// and icon (the files of http/page, built in), GET /ui/status (the JSON document the page
// renews itself from), the operator's acts (POST /ui/page, /ui/cancel, /ui/retry), and GET
// /metrics. The same allow-list and logins as the rest of the door; an act needs an
// operator account, the token of its login and a request from the page's own origin.
#pragma once
#include <cstddef>
#include <cstdint>

#include "http/http.h"

constexpr int UIIDLEN = 32;             // a login's cookie and its token: 128 bits in hex
constexpr int UISESSIONS = 32;          // logins to the page held at once (the oldest goes)
constexpr int64_t UIIDLENS = int64_t(30 * 60) * NS_PER_SECOND;      // a login unused this long ends
constexpr int64_t UILIFENS = int64_t(12 * 3600) * NS_PER_SECOND;    // ... and any after this
constexpr int64_t UILISTNS = NS_PER_SECOND;                         // a listing of the queue is
                                                                    // asked anew after this
constexpr int UISTATUSMAX = 60 * 1024;  // the status document, at most: with its header it
                                        // stays within what a client may leave unread

// What the gateway hands the page that the web door may not reach itself: the metrics
// text (console/metrics.cpp) and the sessions of a service that hold a client
struct uihooks {
    size_t (*metrics)(char *out, size_t room);
    int (*inuse)(int service);
};
extern uihooks HTTPUIHOOKS;

// HTTPUIROUTE - whether route is the page's, one of its files, acts or documents, or /metrics
bool HTTPUIROUTE(uint8_t route);
// HTTPUISERVE - session k's whole request for such a route: answered now, or its login
// asked, or its act begun (a test page goes on as a page does). Result: the next state.
int16_t HTTPUISERVE(httpmsg &s, int k);
// HTTPUIAUTHED - the login of k's request was granted (s.user): it is served. Result: the
// next state.
int16_t HTTPUIAUTHED(httpmsg &s, int k);
// HTTPUIHELD - session k waits for the spool's answer to an ask of the page: 1 while it
// waits, 2 once the answer is written (the request is done), 0 when it waits for nothing
int HTTPUIHELD(httpmsg &s, int k);
// HTTPUIFORGET - session k's client is gone: an ask of the page it waits for is dropped
void HTTPUIFORGET(int k);

// The pieces the page's checks rest on, for the tests
// UIORIGINOK - whether request s comes from the page's own origin: its Origin, or without
// one its Referer, names the scheme of s's connection and its Host
bool UIORIGINOK(const httpmsg &s, bool tls);
// UILOGINMAKE - a login to the page for user, made now: its cookie and token (UIIDLEN hex
// digits each) into id and token; the oldest login goes when all are taken
void UILOGINMAKE(const char *user, char (&id)[UIIDLEN + 1], char (&token)[UIIDLEN + 1]);
// UILOGINFIND - the login whose cookie is id, still good now (nor idle past UIIDLENS, nor
// older than UILIFENS, nor made from accounts since replaced): its number, or -1
int UILOGINFIND(const char *id);
// UITOKENOK - whether token is that of a good login of user
bool UITOKENOK(const char *user, const char *token);
// UICOOKIE - the value of the page's cookie in a Cookie header's text, into id; false when
// it holds none that can be a login's
bool UICOOKIE(const char *cookie, char (&id)[UIIDLEN + 1]);
// UILOGINSCLEAR - no logins (the start-up state)
void UILOGINSCLEAR();
