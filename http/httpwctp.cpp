// http/httpwctp.cpp - WCTP 1.3 at the web door (POST /wctp). The WCTP room reads the request
// (checked against the DTD by expat; entity declarations and hostile documents are refused)
// and writes the answers. A wctp-SubmitRequest is answered with a wctp-Confirmation, a
// wctp-SubmitClientMessage with a wctp-SubmitClientResponse carrying a tracking number, both
// after the terminal's verdict; a wctp-VersionQuery at once; a wctp-ClientQuery with the
// state of the message of its trackingNumber, as the spool has it. Other operations are
// refused with code 300. The sender id and security code are an account's user and password.
// With a spool, a SubmitRequest's senderID and messageID tell a message sent again.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <ctime>

#include "core/session.h"
#include "core/text.h"
#include "directory/directory.h"
#include "core/version.h"
#include "http/httpwctp.h"
#include "wctp/wctp.h"

namespace {

constexpr size_t ANSWERMAX = 28 * 1024;   // an answer document: a code, a text of ours, a number,
                                         // or the state of 64 pagers (within a response)
// WCTP 1.3's codes for the terminal's verdicts: a recipient refused or a page rejected is
// 403 (invalid recipientID, a content error: not to be sent again); a failure a later try
// may cure is 604, answered as HTTP 503 with Retry-After
constexpr int WCTPREFUSEDCODE = 403;
constexpr int WCTPRETRYCODE = 604;
// ... and for a message's state: 501 expired, 500 given up (cancelled), 504 a tracking number
// not known, 400 a query without a queue to ask
constexpr int WCTPEXPIREDCODE = 501;
constexpr int WCTPGIVENUPCODE = 500;
constexpr int WCTPUNKNOWNCODE = 504;
constexpr int WCTPNOQUEUECODE = 400;
static_assert(int(WCTPPRIO_HIGH) == int(PRIO_HIGH) && int(WCTPPRIO_NORMAL) == int(PRIO_NORMAL) &&
                  int(WCTPPRIO_LOW) == int(PRIO_LOW),
              "WCTP's priorities are the queue's");
char ANSWERDOC[ANSWERMAX];
wctprequest REQUEST;                 // the request being read (the network task's own)
uint64_t TRACKED = 0;                // tracking numbers given since start-up

// SENDDOC - the answer document, as HTTP 200 (WCTP's verdict is in the document), or 503
// with Retry-After when a later try may page
void SENDDOC(httpmsg &s, size_t len, bool retry)
{
    if (len == 0) {
        HTTPERROR(s, 500, "the WCTP answer does not fit");
        return;
    }
    HTTPRESPOND(s, retry ? 503 : 200, "text/xml; charset=utf-8", ANSWERDOC, retry ? "Retry-After: 30\r\n" : nullptr);
}

// ANSWERWITH - the operation's answer with code and text (and the tracking number of a
// client message that succeeded)
void ANSWERWITH(httpmsg &s, int code, const char *text, bool retry)
{
    size_t len = s.wctpop == WCTPOP_CLIENTMESSAGE
                     ? WCTPCLIENTRESPONSE(ANSWERDOC, sizeof ANSWERDOC, code, text, s.tracking)
                 : s.wctpop == WCTPOP_CLIENTQUERY
                     ? WCTPQUERYRESPONSE(ANSWERDOC, sizeof ANSWERDOC, s.wctpsender, nullptr, 0, code, text)
                     : WCTPCONFIRMATION(ANSWERDOC, sizeof ANSWERDOC, code, text);
    SENDDOC(s, len, retry);
}


} // namespace

void HTTPWCTPREFUSE(httpmsg &s, int code, const char *text)
{
    ANSWERWITH(s, code, text, code >= 500);
}

namespace {

// QUERY - a wctp-ClientQuery: the message of its trackingNumber asked of the spool, after
// the login of a client outside HTTP_ALLOW (by HTTP's Authorization: a query carries no
// security code)
int16_t QUERY(httpmsg &s, int k, const wctprequest &r)
{
    COPYTEXT(s.wctpsender, r.senderid);
    COPYTEXT(s.wctpid, r.recipient);
    if (strlen(r.tracking) < sizeof s.tracking)
        COPYTEXT(s.tracking, r.tracking);
    else
        COPYTEXT(s.tracking, "-");       // no tracking id of the spool's: not known
    return s.mustlogin ? HTTPLOGIN(s, k, nullptr, nullptr) : HTTPAUTHED(s, k);
}

// WCTPKEYS - the keys of a SubmitRequest: its senderID and messageID, for each pager (a pager
// whose key would not fit has none)
void WCTPKEYS(httpmsg &s, int k, const wctprequest &r)
{
    const transmsg &tp = TRANSACT[k];
    if (SPOOLHANDOVER == nullptr || r.op != WCTPOP_SUBMIT || r.messageid[0] == '\0' ||
        !HTTPKEYSBEGIN(s, k, tp.npagers))
        return;
    for (int i = 0; i < tp.npagers; i++) {
        const char *parts[] = {"W", tp.pagers[i].id, r.senderid, r.messageid};
        const int lens[] = {1, int(strlen(parts[1])), int(strlen(parts[2])), int(strlen(parts[3]))};
        (void)HTTPKEYADD(s, k, i, parts, lens, 4, false);
    }
}

// WCTPSERVE - HTTPWCTPSERVE on the request read into r
int16_t WCTPSERVE(httpmsg &s, int k, wctprequest &r)
{
    wctpop op = WCTPREADREQUEST(HTTPBODY(s), size_t(s.bodylen), r);
    s.wctpop = op;
    s.tracking[0] = '\0';
    if (op == WCTPOP_NONE) {
        ANSWERWITH(s, r.errcode != 0 ? r.errcode : 301, r.errtext, false);
        return CO;
    }
    if (op == WCTPOP_VERSIONQUERY) {
        SENDDOC(s, WCTPVERSIONRESPONSE(ANSWERDOC, sizeof ANSWERDOC, BUILDLABEL, r.inquirer), false);
        return CO;
    }
    if (op == WCTPOP_CLIENTQUERY)
        return QUERY(s, k, r);
    transmsg &tp = TRANSACT[k];
    switch (DIRADD(tp, r.recipient)) {
    case ADD_OK:
        break;
    case ADD_UNKNOWN:
        ANSWERWITH(s, 403, "Invalid recipientID: no pager or group of this name", false);
        SESSRESET(k);
        return CO;
    default:
        ANSWERWITH(s, 403, DIRECTORY != nullptr ? "Invalid recipientID: a pager id is 1 to 7 digits, or a name"
                                                : "Invalid recipientID: a pager id is 1 to 7 digits",
                   false);
        SESSRESET(k);
        return CO;
    }
    HTTPPAGETEXT(tp, "", "", r.text);
    tp.priority = r.priority;
    WCTPKEYS(s, k, r);
    snprintf(s.tracking, sizeof s.tracking, "TW%d-%" PRIu64, k, ++TRACKED);
    int16_t next = s.mustlogin ? HTTPLOGIN(s, k, r.senderid, r.securitycode) : HTTPAUTHED(s, k);
    if (next != SN && s.asked == 0 && !s.authwrong)
        SESSRESET(k);                   // refused: nothing goes
    return next;
}

} // namespace

int16_t HTTPWCTPSERVE(httpmsg &s, int k)
{
    wctprequest &r = REQUEST;
    memset(&r, 0, sizeof r);
    int16_t next = WCTPSERVE(s, k, r);
    explicit_bzero(&r, sizeof r);       // its security code, on every path
    return next;
}

void HTTPWCTPQUEUED(httpmsg &s, int k)
{
    COPYTEXT(s.tracking, TRANSACT[k].tracking);
    char text[TRACKLEN + 64];
    snprintf(text, sizeof text, "Message queued for the paging terminal, trackingNumber %s", s.tracking);
    ANSWERWITH(s, 200, text, false);
}

void HTTPWCTPANSWER(httpmsg &s, int k)
{
    if (TRANSACT[k].tracking[0] != '\0')
        COPYTEXT(s.tracking, TRANSACT[k].tracking);      // the spool's own number
    replymsg &r = IXOREPLY[k];
    int i = 0;
    switch (RCPTOUTCOME(TRANSACT[k], r, 0, &i)) {
    case ALLGOOD:
        ANSWERWITH(s, 200, "Message accepted by the paging terminal", false);
        return;
    case REFUSED:
        ANSWERWITH(s, WCTPREFUSEDCODE, "Invalid recipientID: refused by the paging terminal", false);
        return;
    default: {
        // the terminal's rejection of the page is its verdict, as a refusal is: a content
        // error (4xx), which a WCTP sender does not send again; a 5xx would read as the
        // gateway's own fault, and a carrier link retries it
        const char *why = PAGEREASON(r, i);
        bool retry = RETRYABLE(why);
        char text[REASONLEN + 48];
        snprintf(text, sizeof text, "%s%s", why, retry ? "" : ": refused by the paging terminal, not to be sent again");
        ANSWERWITH(s, retry ? WCTPRETRYCODE : WCTPREFUSEDCODE, text, retry);
        return;
    }
    }
}

namespace {

// STAMP - seconds since the epoch as WCTP's timestamp in UTC, "YYYY-MM-DDTHH:MM:SS"
const char *STAMP(int64_t t, char (&out)[32])
{
    time_t tt = time_t(t);
    tm utc{};
    if (t <= 0 || gmtime_r(&tt, &utc) == nullptr)
        out[0] = '\0';
    else
        strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%S", &utc);
    return out;
}

// ASKEDFOR - whether pager p is the one the query names (its id, or its name)
bool ASKEDFOR(const pagestate &p, const char *recipient)
{
    return strcmp(p.id, recipient) == 0 || (p.name[0] != '\0' && strcmp(p.name, recipient) == 0);
}

} // namespace

void HTTPWCTPSTATE(httpmsg &s, int asked, const msgstate &m)
{
    s.wctpop = WCTPOP_CLIENTQUERY;
    if (asked == ASKED_FAILED) {
        ANSWERWITH(s, WCTPRETRYCODE, "the queue cannot be read now, try again", true);
        return;
    }
    if (asked != ASKED_DONE) {
        if (SPOOLHANDOVER == nullptr)
            ANSWERWITH(s, WCTPNOQUEUECODE, "Function not supported: the gateway keeps no queue of pages", false);
        else
            ANSWERWITH(s, WCTPUNKNOWNCODE, "Unknown message reference: no message of this trackingNumber", false);
        return;
    }
    // the pagers the query names, else every pager of the message (the query named the
    // group, or the name a client gave for it)
    bool any = false;
    for (int i = 0; i < m.npagers; i++)
        any = any || ASKEDFOR(m.pagers[i], s.wctpid);
    static wctpstatus states[MAXPAGERS];
    static char texts[MAXPAGERS][REASONLEN + 48], stamps[MAXPAGERS][32];
    int n = 0;
    for (int i = 0; i < m.npagers; i++) {
        const pagestate &p = m.pagers[i];
        if (any && !ASKEDFOR(p, s.wctpid))
            continue;
        wctpstatus &st = states[n];
        st = wctpstatus{p.id, nullptr, 0, texts[n], STAMP(p.updated, stamps[n])};
        switch (p.state) {
        case PAGE_QUEUED:
        case PAGE_SENDING: st.notification = "QUEUED"; break;
        case PAGE_PAGED: st.notification = "DELIVERED"; break;
        case PAGE_EXPIRED:
            st.code = WCTPEXPIREDCODE;
            snprintf(texts[n], sizeof texts[n], "Message expired: not paged in time");
            break;
        case PAGE_CANCELLED:
            st.code = WCTPGIVENUPCODE;
            snprintf(texts[n], sizeof texts[n], "Message cancelled by the gateway's operator");
            break;
        default:                        // refused or rejected by the terminal: not to be sent again
            st.code = WCTPREFUSEDCODE;
            snprintf(texts[n], sizeof texts[n], "%s%s%s",
                     p.state == PAGE_REFUSED ? "Invalid recipientID: refused by the paging terminal"
                                             : "Not paged: refused by the paging terminal",
                     p.reason[0] != '\0' ? ": " : "", p.reason);
            break;
        }
        n++;
    }
    size_t len = WCTPQUERYRESPONSE(ANSWERDOC, sizeof ANSWERDOC, s.wctpsender, states, n, WCTPUNKNOWNCODE,
                                   "Unknown message reference: no message of this trackingNumber");
    SENDDOC(s, len, false);
}
