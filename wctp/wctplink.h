// wctp/wctplink.h - the link to a paging carrier that takes WCTP over HTTP(S): one page to
// one recipient per request, its verdict back. One HTTP client handle lives from start-up
// to shutdown and keeps its connection alive between the pages of a batch. Every wait goes
// through the kernel's TASK_WAIT, so a wake-up of the calling task (the watchdog, the end of
// the task) ends a request at once, and the whole request is bounded by its time limits.
// libcurl stays inside wctp/ (loaded at run time, wctp/curlapi.h): nothing here names its
// types.
#pragma once
#include <cstddef>
#include <cstdint>

#include "wctp/wctp.h"

constexpr int WCTPURLLEN = 256;             // the carrier's URL: 255 characters and the NUL
constexpr int WCTPFILELEN = 256;            // the path of WCTP_CA_FILE
constexpr size_t WCTPREQUESTMAX = 4096;     // a request document: 1024 of text escaped, and ids
constexpr size_t WCTPANSWERMAX = 16 * 1024; // a carrier's answer read, at most; a confirmation
                                            // is a few hundred bytes
constexpr size_t WCTPHEADERMAX = 16 * 1024; // the answer's HTTP headers, all together
constexpr int32_t WCTPCONNECTMS = 10000;    // name lookup, TCP and TLS set-up, by default
constexpr int32_t WCTPTOTALMS = 30000;      // a whole request with its answer, by default

// wctpsettings - the carrier and how to reach it
struct wctpsettings {
    char url[WCTPURLLEN];                   // https://HOST[:PORT]/PATH or http://...
    char senderid[WCTPIDLEN];
    char securitycode[WCTPIDLEN];           // a secret: in the request document and nowhere else
    char cafile[WCTPFILELEN];               // PEM CAs trusted in place of the system's; or empty
    wctpform form;
    int32_t connectms;                      // 0: WCTPCONNECTMS
    int32_t totalms;                        // 0: WCTPTOTALMS
};

// wctpresult - what became of one page
struct wctpresult {
    wctpverdict verdict;
    int code;                               // the carrier's WCTP code, 0 when none came
    long http;                              // the HTTP status, 0 when none came
    bool answered;                          // a whole HTTP answer came: the carrier is there
    bool sent;                              // the whole request went out: the carrier may
                                            // have the page even when no answer came
    bool stopped;                           // a wake-up of the task ended the wait
    char text[WCTPREASONLEN];               // the carrier's text, or what failed (printable
                                            // ASCII; never the security code)
    char tracking[WCTPIDLEN];               // a transient client's tracking number
};

// WCTPLOAD - load the HTTP client library and start it, once for the process (a carrier is
// configured); every later call has the first one's result. WCTPURLCHECK and WCTPOPEN
// load it themselves. Result: true, or false with why (the library's name and the loader's
// reason, or the function it lacks).
[[nodiscard]] bool WCTPLOAD(char *why, size_t whylen);

// WCTPURLCHECK - whether url can be the carrier's: http or https, a host, no user name or
// password in it (they would show in error texts). Result: true, or false with why.
[[nodiscard]] bool WCTPURLCHECK(const char *url, char *why, size_t whylen);

struct wctplink;

// WCTPOPEN - the link for settings s (start-up: it allocates). Result: the link, or nullptr
// with why (a URL it cannot take, a CA file it cannot read, no HTTP client).
[[nodiscard]] wctplink *WCTPOPEN(const wctpsettings &s, char *why, size_t whylen);
// WCTPCLOSE - close the connection and free the link; nullptr is ignored
void WCTPCLOSE(wctplink *l);

// WCTPPAGE - send text to recipient and wait for the carrier's verdict within the link's
// time limits; a retry is never sent by the link itself once the request went out. Result:
// r.verdict.
wctpverdict WCTPPAGE(wctplink *l, const char *recipient, const char *text, wctpresult &r);
