// tap/carrier.cpp - a WCTP carrier as the delivery task's link: the link opened at start-up
// from the settings, each page's answer turned into the verdict a terminal's would give,
// and what the operator must know journalled: a refusal with the carrier's words, a setting
// of ours the carrier names as wrong, a failure to be tried again, and a page that went out
// without an answer (the carrier may have it).
//
// No page twice: each attempt carries its own messageID, and the link never sends a request
// a second time once any of it went out (wctp/wctplink.cpp). A page that went out and got no
// usable answer is answered "try again" to its sender, so the one double page possible is
// the sender's own retry of a page the carrier took without saying so; the journal names it.
#include "tap/carrier.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/console.h"
#include "tap/ixo.h"
#include "tap/tap.h"
#include "wctp/wctplink.h"

namespace {

constexpr int WCTPBADSENDER = 401;      // WCTP's code for a senderID the carrier does not know
constexpr int WCTPBADCODE = 402;        // ... and for a wrong securityCode
constexpr int32_t CONNECTCAPMS = 10000; // name lookup, TCP and TLS, within the request's time

// each line's link to its carrier, and what goes with it
wctplink *CARRIERS[MAXLINES];
std::atomic<bool> HEARD[MAXLINES];       // the carrier answered its last request
char NOTES[MAXLINES][LINEBUF];           // the carrier's words on the transaction's first refusal

// PLAIN - a result's text without the link's "carrier: " in front, for a line that names
// the carrier already
const char *PLAIN(const char *text)
{
    return strncmp(text, "carrier: ", 9) == 0 ? text + 9 : text;
}

// UNKNOWNFATE - whether the carrier may have a page that got no usable answer: the request
// went out whole and no answer said the page was not taken (a WCTP failure code, or an HTTP
// error status)
bool UNKNOWNFATE(const wctpresult &r)
{
    if (!r.sent || r.code != 0)
        return false;
    return !(r.answered && (r.http < 200 || r.http > 299));
}

// REFUSAL - a refused page: the carrier's words into response and the journal; a refusal
// that names a setting of ours says which, never its value
void REFUSAL(const char *pager, const wctpresult &r, char *response)
{
    snprintf(response, LINEBUF, "%d %.240s", r.code, r.text);   // the code and what fits
    JOURNAL("Carrier refused the page to %s: %s", pager, response);
    if (r.code == WCTPBADSENDER)
        JOURNAL("Carrier: it does not know the gateway's WCTP_SENDER_ID; every page will be refused "
                "until the setting is mended");
    else if (r.code == WCTPBADCODE)
        JOURNAL("Carrier: it does not take the gateway's WCTP_SECURITY_CODE; every page will be "
                "refused until the setting is mended");
    if (NOTES[CURLINE->index][0] == '\0')
        snprintf(NOTES[CURLINE->index], sizeof NOTES[CURLINE->index], "(carrier: %.200s)", response);
}

// RETRYLATER - a page that may be tried again: the reason its sender hears into response,
// what failed into the journal
void RETRYLATER(const char *pager, const wctpresult &r, char *response)
{
    const char *reason = r.stopped ? SHUTTINGDOWN : (r.sent || r.answered) ? RETRY : LINEPROBLEM;
    snprintf(response, LINEBUF, "%s", reason);
    char code[16] = "";
    if (r.code != 0)
        snprintf(code, sizeof code, "%d ", r.code);
    JOURNAL("Carrier did not take the page to %s, to be tried again: %s%s", pager, code, PLAIN(r.text));
    if (UNKNOWNFATE(r))
        JOURNAL("Carrier: the page to %s went out and no usable answer came; the carrier may have "
                "it, and its sender's retry may page it twice", pager);
}

} // namespace

bool CARRIERLINE()
{
    return !TESTMODE && CURLINE->cfg->serialwctp;
}

bool CARRIEROPEN(char *why, size_t whylen)
{
    if (CURLINE->cfg->wctpsenderid[0] == '\0') {
        snprintf(why, whylen, "WCTP_SENDER_ID: the carrier needs the sender id it knows the gateway by");
        return false;
    }
    if (CURLINE->cfg->modemdial[0] != '\0') {
        snprintf(why, whylen, "MODEM_DIAL: a carrier over WCTP is not dialled (SERIAL_PORT names one)");
        return false;
    }
    // the watchdog measures a transaction: its eight pages, each within its time limit and
    // the link's grace, must end before the watchdog calls the link hung
    const long worst = long(MAXRCPTS) * (long(CURLINE->cfg->wctptimeout) + 1);
    if (worst >= long(CURLINE->cfg->watchdogsecs)) {
        snprintf(why, whylen,
                 "WCTP_TIMEOUT_SECONDS = %u: a transaction of %d pages could take %ld s, "
                 "not under WATCHDOG_SECONDS = %u",
                 unsigned(CURLINE->cfg->wctptimeout), MAXRCPTS, worst, unsigned(CURLINE->cfg->watchdogsecs));
        return false;
    }
    wctpsettings s{};
    COPYTEXT(s.url, CURLINE->cfg->wctpurl);
    COPYTEXT(s.senderid, CURLINE->cfg->wctpsenderid);
    COPYTEXT(s.securitycode, CURLINE->cfg->wctpsecurity);
    COPYTEXT(s.cafile, CURLINE->cfg->wctpcafile);
    s.form = wctpform(CURLINE->cfg->wctpform);
    s.totalms = int32_t(CURLINE->cfg->wctptimeout) * 1000;
    s.connectms = s.totalms < CONNECTCAPMS ? s.totalms : CONNECTCAPMS;
    // the link holds the one copy of the security code from here on
    explicit_bzero(CURLINE->cfg->wctpsecurity, sizeof CURLINE->cfg->wctpsecurity);
    char fault[WCTPREASONLEN];
    CARRIERS[CURLINE->index] = WCTPOPEN(s, fault, sizeof fault);
    explicit_bzero(s.securitycode, sizeof s.securitycode);
    if (CARRIERS[CURLINE->index] == nullptr) {
        if (strncmp(fault, "WCTP_", 5) == 0)
            snprintf(why, whylen, "%s", fault);
        else
            snprintf(why, whylen, "SERIAL_PORT: the carrier's link: %s", fault);
        return false;
    }
    HEARD[CURLINE->index].store(true);
    JOURNAL("Carrier: WCTP at %s, wctp-%s as sender %s%s%s", CURLINE->cfg->wctpurl,
            CURLINE->cfg->wctpform == WCTP_CLIENTMESSAGE ? "SubmitClientMessage" : "SubmitRequest",
            CURLINE->cfg->wctpsenderid, CURLINE->cfg->wctpcafile[0] != '\0' ? ", trusting the CAs of " : "",
            CURLINE->cfg->wctpcafile);
    return true;
}

void CARRIERCLOSE()
{
    WCTPCLOSE(CARRIERS[CURLINE->index]);
    CARRIERS[CURLINE->index] = nullptr;
}

bool CARRIERUP()
{
    return HEARD[CURLINE->index].load();
}

int16_t CARRIERSEND(const char *pager, const char *message, char *response)
{
    wctpresult r;
    (void)WCTPPAGE(CARRIERS[CURLINE->index], pager, message, r);
    HEARD[CURLINE->index].store(r.answered);
    CURLINE->answering.store(r.answered);     // the carrier stands where the terminal would
    char shown[PAGERLEN];
    CLEANTEXT(shown, pager);
    if (DEBUG)
        TSK_PRINTF("WCTP answers HTTP %ld, code %d: %s\n", r.http, r.code, r.text);
    switch (r.verdict) {
    case WCTP_ACCEPTED:
        response[0] = '\0';
        return IXO_ACCEPTED;
    case WCTP_REFUSED:
        REFUSAL(shown, r, response);
        return IXO_REFUSED;
    case WCTP_RETRY:
        break;
    }
    RETRYLATER(shown, r, response);
    return IXO_FAILED;
}

void CARRIERNOTE(char (&msg)[REPLYLEN], bool refused)
{
    if (refused && NOTES[CURLINE->index][0] != '\0')
        APPENDTEXT(msg, NOTES[CURLINE->index], sizeof NOTES[CURLINE->index]);
    NOTES[CURLINE->index][0] = '\0';
}

int16_t LINKSEND(const char *pager, const char *message, char *response)
{
    return CARRIERLINE() ? CARRIERSEND(pager, message, response) : IXOSEND(pager, message, response);
}
