// http/httpwctp.cpp - WCTP 1.3 at the web door (POST /wctp). The WCTP room reads the request
// (checked against the DTD by expat; entity declarations and hostile documents are refused)
// and writes the answers. A wctp-SubmitRequest is answered with a wctp-Confirmation, a
// wctp-SubmitClientMessage with a wctp-SubmitClientResponse carrying a tracking number, both
// after the terminal's verdict; a wctp-VersionQuery at once. Other operations are refused
// with code 300. The sender id and security code are an account's user and password.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/session.h"
#include "core/text.h"
#include "directory/directory.h"
#include "core/version.h"
#include "http/httpwctp.h"
#include "wctp/wctp.h"

namespace {

constexpr size_t ANSWERMAX = 4096;   // an answer document: a code, a text of ours, a number
// WCTP 1.3's codes for the terminal's verdicts: a recipient refused or a page rejected is
// 403 (invalid recipientID, a content error: not to be sent again); a failure a later try
// may cure is 604, answered as HTTP 503 with Retry-After
constexpr int WCTPREFUSEDCODE = 403;
constexpr int WCTPRETRYCODE = 604;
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
                     : WCTPCONFIRMATION(ANSWERDOC, sizeof ANSWERDOC, code, text);
    SENDDOC(s, len, retry);
}


} // namespace

void HTTPWCTPREFUSE(httpmsg &s, int code, const char *text)
{
    ANSWERWITH(s, code, text, code >= 500);
}

namespace {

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
    snprintf(s.tracking, sizeof s.tracking, "TW%d-%" PRIu64, k, ++TRACKED);
    int16_t next = s.mustlogin ? HTTPLOGIN(s, k, r.senderid, r.securitycode) : int16_t(SN);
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
