// wctp/wctplink.cpp - the carrier's link on libcurl: one easy handle in a multi handle
// driven by its sockets and its timer, so every wait is the kernel's TASK_WAIT on libcurl's
// own descriptors and a wake-up of the task ends it. Certificates are verified (the system's
// CAs, or only those of WCTP_CA_FILE), the answer and its headers are read into fixed
// buffers that refuse what does not fit, and the connection is kept for the next page.
//
// No page twice: libcurl sends a request again on a fresh connection when a kept-alive one
// turns out dead with no answer. Once any of the request's body went out, that would page a
// second time a carrier that read the first and closed, so the body comes through a read
// callback that cannot be rewound: such a retry fails instead, and the page is a retry for
// the sender to decide. Nothing else here sends a request twice.
//
// libcurl's functions come through the table of wctp/curlapi.h: the first link loads it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "core/config.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "wctp/curlapi.h"
#include "wctp/wctplink.h"
#include "wctp/wctpmask.h"

// The settings (core/config.h) hold a carrier's link in core's own figures: they are these
static_assert(CFG_WCTPURL == WCTPURLLEN && CFG_WCTPID == WCTPIDLEN && CFG_WCTPFILE == WCTPFILELEN);
static_assert(CFG_WCTPTEXT == WCTPTEXTLEN && CFG_WCTPREASON == WCTPREASONLEN);
static_assert(CFG_WCTPSECONDS * 1000 == WCTPTOTALMS);
static_assert(int(CFG_SUBMITREQUEST) == int(WCTP_SUBMITREQUEST) && int(CFG_CLIENTMESSAGE) == int(WCTP_CLIENTMESSAGE));

namespace {

constexpr int MAXSOCKS = 8;                  // descriptors libcurl watches at once: a connection,
                                             // a second address family while connecting, the
                                             // name lookup's; and room
constexpr int64_t GRACEMS = 1000;            // past libcurl's own total time limit, the link's
constexpr int64_t NS_PER_MS = 1000000;

struct watched {
    curl_socket_t fd;
    short events;
};

} // namespace

struct wctplink {
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    wctpsettings set{};
    char body[WCTPREQUESTMAX];               // the request in flight, wiped once it is done
    size_t bodylen = 0, bodyat = 0;
    bool rewindasked = false;                // libcurl wanted to send the body again
    char answer[WCTPANSWERMAX + 1];
    size_t answerlen = 0;
    bool answerfull = false;
    size_t headerbytes = 0;
    bool headerfull = false;
    char curlerr[CURL_ERROR_SIZE];
    watched socks[MAXSOCKS];
    int nsocks = 0;
    bool sockfull = false;
    int64_t timer = NO_DEADLINE;             // libcurl's next time-out, on the tick clock
    char idbase[24];                         // message ids: this link's start and a count
    uint64_t serial = 0;
};

namespace {

// READBODY - the request's body for libcurl, from where it last stopped
size_t READBODY(char *buf, size_t size, size_t n, void *ud)
{
    auto *l = static_cast<wctplink *>(ud);
    size_t room = size * n, left = l->bodylen - l->bodyat;
    size_t take = left < room ? left : room;
    memcpy(buf, l->body + l->bodyat, take);
    l->bodyat += take;
    return take;
}

// NOREWIND - the body is never sent a second time (see the top of the file); libcurl asks
// only once some of it went out, so the carrier may have the page
int NOREWIND(void *ud, curl_off_t, int)
{
    static_cast<wctplink *>(ud)->rewindasked = true;
    return CURL_SEEKFUNC_CANTSEEK;
}

// KEEPANSWER - the answer's body into the fixed buffer; past it the transfer ends
size_t KEEPANSWER(char *data, size_t size, size_t n, void *ud)
{
    auto *l = static_cast<wctplink *>(ud);
    size_t len = size * n;
    if (len > WCTPANSWERMAX - l->answerlen) {
        l->answerfull = true;
        return 0;
    }
    memcpy(l->answer + l->answerlen, data, len);
    l->answerlen += len;
    l->answer[l->answerlen] = '\0';
    return len;
}

// COUNTHEADERS - the answer's headers are not kept, only counted against their limit
size_t COUNTHEADERS(char *, size_t size, size_t n, void *ud)
{
    auto *l = static_cast<wctplink *>(ud);
    size_t len = size * n;
    l->headerbytes += len;
    if (l->headerbytes > WCTPHEADERMAX) {
        l->headerfull = true;
        return 0;
    }
    return len;
}

// WATCH - libcurl's word on one of its descriptors: what to wait for, or to forget it
int WATCH(CURL *, curl_socket_t fd, int what, void *ud, void *)
{
    auto *l = static_cast<wctplink *>(ud);
    int i = 0;
    while (i < l->nsocks && l->socks[i].fd != fd)
        i++;
    if (what == CURL_POLL_REMOVE) {
        if (i < l->nsocks)
            l->socks[i] = l->socks[--l->nsocks];
        return 0;
    }
    short events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT)
        events |= POLLIN;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT)
        events |= POLLOUT;
    if (i == l->nsocks) {
        if (l->nsocks == MAXSOCKS) {
            l->sockfull = true;         // the request fails rather than waits blind
            return -1;
        }
        l->nsocks++;
    }
    l->socks[i] = {fd, events};
    return 0;
}

// TIMER - libcurl's next time-out
int TIMER(CURLM *, long ms, void *ud)
{
    auto *l = static_cast<wctplink *>(ud);
    l->timer = ms < 0 ? NO_DEADLINE : CLOCKNS() + int64_t(ms) * NS_PER_MS;
    return 0;
}

// SAY - the text of a result, printable ASCII
template <size_t N>
void SAY(char (&dst)[N], const char *src)
{
    CLEANTEXT(dst, src);
}

// MASK - every piece of secret in text as asterisks, in any case (a carrier that quotes
// the code back must not put it into a reply or the journal): the last look, once the
// blanks are folded; what is cut on the way was masked before its cut
template <size_t N>
void MASK(char (&text)[N], const char *secret)
{
    char whole[N];
    COPYTEXT(whole, text);
    (void)WCTPMASKCOPY(text, N, whole, secret);
}

int32_t ORDEFAULT(int32_t v, int32_t def)
{
    return v > 0 ? v : def;
}

// SETUP - the easy handle's options, once for every page. Result: true, or false with why.
bool SETUP(wctplink &l, char *why, size_t whylen)
{
    CURL *e = l.easy;
    char agent[64];
    snprintf(agent, sizeof agent, "%s", BUILDLABEL);
    bool ok = true;
    auto opt = [&](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    opt(CURL_API.easy_setopt(e, CURLOPT_URL, l.set.url));
    opt(CURL_API.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    opt(CURL_API.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    opt(CURL_API.easy_setopt(e, CURLOPT_PROXY, ""));                 // straight to the carrier
    opt(CURL_API.easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    opt(CURL_API.easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1)));
    opt(CURL_API.easy_setopt(e, CURLOPT_USERAGENT, agent));
    opt(CURL_API.easy_setopt(e, CURLOPT_HTTPHEADER, l.headers));
    opt(CURL_API.easy_setopt(e, CURLOPT_POST, 1L));
    opt(CURL_API.easy_setopt(e, CURLOPT_READFUNCTION, READBODY));
    opt(CURL_API.easy_setopt(e, CURLOPT_READDATA, &l));
    opt(CURL_API.easy_setopt(e, CURLOPT_SEEKFUNCTION, NOREWIND));
    opt(CURL_API.easy_setopt(e, CURLOPT_SEEKDATA, &l));
    opt(CURL_API.easy_setopt(e, CURLOPT_WRITEFUNCTION, KEEPANSWER));
    opt(CURL_API.easy_setopt(e, CURLOPT_WRITEDATA, &l));
    opt(CURL_API.easy_setopt(e, CURLOPT_HEADERFUNCTION, COUNTHEADERS));
    opt(CURL_API.easy_setopt(e, CURLOPT_HEADERDATA, &l));
    opt(CURL_API.easy_setopt(e, CURLOPT_ERRORBUFFER, l.curlerr));
    // the upload buffer is allocated for every transfer: its smallest size, well over a
    // request's, keeps it out of a mapping of its own made and unmade for each page
    opt(CURL_API.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 16384L));
    opt(CURL_API.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(l.set.connectms)));
    opt(CURL_API.easy_setopt(e, CURLOPT_TIMEOUT_MS, long(l.set.totalms)));
    opt(CURL_API.easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    opt(CURL_API.easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    opt(CURL_API.easy_setopt(e, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)));
    if (l.set.cafile[0] != '\0') {
        opt(CURL_API.easy_setopt(e, CURLOPT_CAINFO, l.set.cafile));
        opt(CURL_API.easy_setopt(e, CURLOPT_CAPATH, nullptr));      // its CAs alone
    }
    if (!ok)
        snprintf(why, whylen, "the HTTP client refused its settings");
    return ok;
}

// EXCHANGE - run the request in l.body to its end, waiting on libcurl's descriptors and
// timer. Result: libcurl's code; stopped when a wake-up ended it first.
CURLcode EXCHANGE(wctplink &l, bool &stopped)
{
    stopped = false;
    l.nsocks = 0;
    l.sockfull = false;
    l.timer = NO_DEADLINE;
    CURLcode result = CURLE_OK;
    if (CURL_API.multi_add_handle(l.multi, l.easy) != CURLM_OK)
        return CURLE_FAILED_INIT;
    const int64_t hard = CLOCKNS() + (int64_t(l.set.totalms) + GRACEMS) * NS_PER_MS;
    int running = 1;
    bool done = false;
    while (!done) {
        const int64_t now = CLOCKNS();
        if (now >= hard) {
            result = CURLE_OPERATION_TIMEDOUT;
            snprintf(l.curlerr, sizeof l.curlerr, "no answer within %d ms", int(l.set.totalms));
            break;
        }
        if (l.sockfull) {
            result = CURLE_FAILED_INIT;
            snprintf(l.curlerr, sizeof l.curlerr, "more than %d descriptors to watch", MAXSOCKS);
            break;
        }
        if (l.timer != NO_DEADLINE && l.timer <= now) {
            l.timer = NO_DEADLINE;
            (void)CURL_API.multi_socket_action(l.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        } else {
            pollfd fds[MAXSOCKS];
            const int n = l.nsocks;
            for (int i = 0; i < n; i++)
                fds[i] = {l.socks[i].fd, l.socks[i].events, 0};
            const int64_t until = l.timer != NO_DEADLINE && l.timer < hard ? l.timer : hard;
            const int ready = TASK_WAIT(fds, n, until);
            if (ready == WAIT_WOKEN) {
                stopped = true;
                result = CURLE_ABORTED_BY_CALLBACK;
                snprintf(l.curlerr, sizeof l.curlerr, "stopped before the carrier answered");
                break;
            }
            for (int i = 0; ready > 0 && i < n; i++) {
                if (fds[i].revents == 0)
                    continue;
                int mask = 0;
                if (fds[i].revents & (POLLIN | POLLHUP))
                    mask |= CURL_CSELECT_IN;
                if (fds[i].revents & POLLOUT)
                    mask |= CURL_CSELECT_OUT;
                if (fds[i].revents & (POLLERR | POLLNVAL))
                    mask |= CURL_CSELECT_ERR;
                (void)CURL_API.multi_socket_action(l.multi, fds[i].fd, mask, &running);
            }
        }
        int left = 0;
        while (CURLMsg *m = CURL_API.multi_info_read(l.multi, &left)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == l.easy) {
                result = m->data.result;
                done = true;
            }
        }
    }
    // an unfinished transfer's connection is closed here, a finished one kept for the next
    (void)CURL_API.multi_remove_handle(l.multi, l.easy);
    return result;
}

// FAILTEXT - what failed, for a transfer that ended without a usable answer
template <size_t N>
void FAILTEXT(char (&text)[N], const wctplink &l, CURLcode rc)
{
    char detail[CURL_ERROR_SIZE];
    if (l.answerfull)
        snprintf(detail, sizeof detail, "answer larger than %zu bytes", WCTPANSWERMAX);
    else if (l.rewindasked)
        snprintf(detail, sizeof detail, "connection closed without an answer");
    else if (l.headerfull)
        snprintf(detail, sizeof detail, "answer headers larger than %zu bytes", WCTPHEADERMAX);
    else if (l.curlerr[0] != '\0')
        snprintf(detail, sizeof detail, "%s", l.curlerr);
    else
        snprintf(detail, sizeof detail, "%s", CURL_API.easy_strerror(rc));
    char line[N + CURL_ERROR_SIZE], masked[sizeof line];
    snprintf(line, sizeof line, "carrier: %s", detail);
    SAY(text, WCTPMASKCOPY(masked, sizeof masked, line, l.set.securitycode));
}

} // namespace

wctplink *WCTPOPEN(const wctpsettings &s, char *why, size_t whylen)
{
    if (!WCTPURLCHECK(s.url, why, whylen))
        return nullptr;
    if (s.senderid[0] == '\0') {
        snprintf(why, whylen, "a sender id (WCTP_SENDER_ID)");
        return nullptr;
    }
    if (s.cafile[0] != '\0' && access(s.cafile, R_OK) != 0) {
        char shown[WCTPFILELEN];
        snprintf(why, whylen, "WCTP_CA_FILE %s: %s", CLEANTEXT(shown, s.cafile), strerror(errno));
        return nullptr;
    }
    if (!WCTPLOAD(why, whylen))
        return nullptr;
    auto *l = new wctplink;
    l->set = s;
    l->set.connectms = ORDEFAULT(s.connectms, WCTPCONNECTMS);
    l->set.totalms = ORDEFAULT(s.totalms, WCTPTOTALMS);
    l->curlerr[0] = '\0';
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(l->idbase, sizeof l->idbase, "%08llx%06lx", static_cast<unsigned long long>(ts.tv_sec),
             static_cast<unsigned long>(ts.tv_nsec >> 10) & 0xfffffUL);
    l->multi = CURL_API.multi_init();
    l->easy = CURL_API.easy_init();
    l->headers = CURL_API.slist_append(nullptr, "Content-Type: text/xml; charset=UTF-8");
    if (l->headers != nullptr)
        l->headers = CURL_API.slist_append(l->headers, "Expect:");   // the body goes at once
    bool ok = l->multi != nullptr && l->easy != nullptr && l->headers != nullptr;
    if (ok) {
        ok = CURL_API.multi_setopt(l->multi, CURLMOPT_SOCKETFUNCTION, WATCH) == CURLM_OK &&
             CURL_API.multi_setopt(l->multi, CURLMOPT_SOCKETDATA, l) == CURLM_OK &&
             CURL_API.multi_setopt(l->multi, CURLMOPT_TIMERFUNCTION, TIMER) == CURLM_OK &&
             CURL_API.multi_setopt(l->multi, CURLMOPT_TIMERDATA, l) == CURLM_OK &&
             CURL_API.multi_setopt(l->multi, CURLMOPT_MAXCONNECTS, 2L) == CURLM_OK;
        if (!ok)
            snprintf(why, whylen, "the HTTP client refused its settings");
        else
            ok = SETUP(*l, why, whylen);
    } else {
        snprintf(why, whylen, "no memory for the HTTP client");
    }
    if (!ok) {
        WCTPCLOSE(l);
        return nullptr;
    }
    return l;
}

void WCTPCLOSE(wctplink *l)
{
    if (l == nullptr)
        return;
    if (l->easy != nullptr)
        CURL_API.easy_cleanup(l->easy);
    if (l->multi != nullptr)
        CURL_API.multi_cleanup(l->multi);
    CURL_API.slist_free_all(l->headers);
    explicit_bzero(l->set.securitycode, sizeof l->set.securitycode);
    explicit_bzero(l->body, sizeof l->body);
    delete l;
}

wctpverdict WCTPPAGE(wctplink *l, const char *recipient, const char *text, wctpresult &r)
{
    memset(&r, 0, sizeof r);
    r.verdict = WCTP_RETRY;
    if (l == nullptr) {
        SAY(r.text, "carrier: no link");
        return r.verdict;
    }
    char messageid[WCTPIDLEN], stamp[32];
    snprintf(messageid, sizeof messageid, "%s%06llx", l->idbase,
             static_cast<unsigned long long>(++l->serial & 0xffffffULL));
    const time_t now = time_t(TIMENOW());
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    const wctppage p{l->set.form, l->set.senderid, l->set.securitycode, recipient, messageid, stamp,
                     text};
    l->bodylen = WCTPREQUEST(l->body, sizeof l->body, p);
    l->bodyat = 0;
    l->rewindasked = false;
    if (l->bodylen == 0) {
        SAY(r.text, "carrier: page not sendable (an empty or overlong id or text)");
        return r.verdict;
    }
    l->answerlen = 0;
    l->answer[0] = '\0';
    l->answerfull = l->headerfull = false;
    l->headerbytes = 0;
    l->curlerr[0] = '\0';
    CURLcode rc = CURL_API.easy_setopt(l->easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(l->bodylen));
    if (rc == CURLE_OK)
        rc = EXCHANGE(*l, r.stopped);
    curl_off_t up = 0;
    if (CURL_API.easy_getinfo(l->easy, CURLINFO_SIZE_UPLOAD_T, &up) == CURLE_OK)
        r.sent = up >= curl_off_t(l->bodylen);
    r.sent = r.sent || l->rewindasked;
    explicit_bzero(l->body, l->bodylen);
    if (rc != CURLE_OK) {
        FAILTEXT(r.text, *l, rc);
        MASK(r.text, l->set.securitycode);
        return r.verdict;
    }
    r.answered = true;
    (void)CURL_API.easy_getinfo(l->easy, CURLINFO_RESPONSE_CODE, &r.http);
    if (r.http < 200 || r.http > 299) {
        char line[64];
        snprintf(line, sizeof line, "carrier: HTTP %ld", r.http);
        SAY(r.text, line);
        return r.verdict;
    }
    wctpanswer a;
    r.verdict = WCTPREADANSWER(l->answer, l->answerlen, a, l->set.securitycode);
    r.code = a.code;
    COPYTEXT(r.text, a.text);
    COPYTEXT(r.tracking, a.tracking);
    MASK(r.text, l->set.securitycode);
    MASK(r.tracking, l->set.securitycode);
    return r.verdict;
}
