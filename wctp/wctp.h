// wctp/wctp.h - the WCTP room: the documents of WCTP 1.3 (XML over HTTP POST) that the
// gateway writes and reads, in both directions. Towards a paging carrier it writes a
// wctp-SubmitRequest or wctp-SubmitClientMessage and reads the carrier's answer into a
// verdict; at the web door it reads a client's request and writes the answer. The element
// and attribute names are those of the published DTD (wctp-dtd-v1r3). Expat, the XML
// reader, stays inside wctp/wctpxml.cpp: nothing here names its types.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t WCTPDOCMAX = 64 * 1024;   // the largest document read: the web door's body limit
constexpr size_t WCTPXMLMEM = 256 * 1024;  // the XML reader's memory for one document, at most
constexpr int WCTPDEPTH = 12;              // element nesting read; WCTP's own deepest is 5
constexpr int WCTPIDLEN = 129;             // an id or code attribute: 128 characters and the NUL
constexpr int WCTPTEXTLEN = 1025;          // a page text read or written: 1024 and the NUL
constexpr int WCTPREASONLEN = 256;         // a carrier's text, or why an answer is unusable
constexpr const char *WCTPVERSION = "wctp-dtd-v1r3";                       // wctpVersion written
constexpr const char *WCTPDTDURL = "http://dtd.wctp.org/wctp-dtd-v1r3.dtd"; // its DOCTYPE

// The two forms of a page sent to a carrier
enum wctpform : uint8_t {
    WCTP_SUBMITREQUEST = 0,    // wctp-SubmitRequest: an enterprise host, securityCode
    WCTP_CLIENTMESSAGE = 1,    // wctp-SubmitClientMessage: a transient client, the code in miscInfo
};

// A carrier's verdict on one page
enum wctpverdict : uint8_t {
    WCTP_ACCEPTED = 1,         // a 2xx success: the carrier has the page
    WCTP_REFUSED = 4,          // refused for good (300-303, 400-499): a retry meets the same answer
    WCTP_RETRY = 2,            // 304, 5xx, 6xx, an unusable answer, no answer: try again later
};

// wctppage - one page for a carrier, as WCTPREQUEST writes it. securitycode and timestamp
// may be empty (left out); messageid is written in a wctp-SubmitRequest only.
struct wctppage {
    wctpform form;
    const char *senderid;
    const char *securitycode;  // a secret: written into the document, never anywhere else
    const char *recipient;
    const char *messageid;
    const char *timestamp;     // submitTimestamp, "YYYY-MM-DDTHH:MM:SS"
    const char *text;
};

// WCTPREQUEST - the document of page p into out (cap bytes), terminated. Every byte outside
// printable ASCII goes as a blank, as on the TAP line. Result: its length, or 0 when it
// does not fit or a required field (sender, recipient, text; messageid for a SubmitRequest)
// is empty or longer than WCTPIDLEN.
[[nodiscard]] size_t WCTPREQUEST(char *out, size_t cap, const wctppage &p);

// wctpanswer - what a carrier's answer said
struct wctpanswer {
    wctpverdict verdict;
    int code;                          // successCode or errorCode, 0 when none was read
    char text[WCTPREASONLEN];          // errorText or successText (else the element's text),
                                       // printable ASCII; or why the answer is unusable
    char tracking[WCTPIDLEN];          // wctp-ClientSuccess's trackingNumber, or empty
};

// WCTPVERDICT - the verdict of a carrier's code: WCTP_ACCEPTED, WCTP_REFUSED or WCTP_RETRY
[[nodiscard]] wctpverdict WCTPVERDICT(int code, bool success);

// WCTPREADANSWER - read a carrier's answer of len bytes: a wctp-Confirmation (wctp-Success
// or wctp-Failure) or a wctp-SubmitClientResponse (wctp-ClientSuccess or wctp-Failure),
// whichever form the page went in. Anything else, malformed XML, an entity declaration or
// reference, a document past WCTPDOCMAX or the reader's memory: WCTP_RETRY with the reason
// in text. With secret (the security code), every piece of it in what the answer says is
// masked before the text is cut or its blanks folded (wctp/wctpmask.h). Result: a.verdict.
wctpverdict WCTPREADANSWER(const char *doc, size_t len, wctpanswer &a, const char *secret = nullptr);

// A message's deliveryPriority (wctp-MessageControl, wctp-ClientMessageControl)
enum : uint8_t { WCTPPRIO_HIGH = 0, WCTPPRIO_NORMAL = 1, WCTPPRIO_LOW = 2 };

// The operations a client may send the web door
enum wctpop : uint8_t {
    WCTPOP_NONE = 0,           // not usable: errcode and errtext say why
    WCTPOP_SUBMIT = 1,         // wctp-SubmitRequest
    WCTPOP_CLIENTMESSAGE = 2,  // wctp-SubmitClientMessage
    WCTPOP_VERSIONQUERY = 3,   // wctp-VersionQuery
    WCTPOP_CLIENTQUERY = 4,    // wctp-ClientQuery: the state of a message by its trackingNumber
};

// wctprequest - a client's request as the web door reads it. Strings are UTF-8 as the
// document had them (the text goes on to the one place that makes a page of text).
struct wctprequest {
    wctpop op;
    int errcode;                       // WCTP's error code when op is WCTPOP_NONE: 300 another
                                       // operation, 301 not XML (or refused), 302 not as the
                                       // DTD says, 303 another version, 400 a payload other
                                       // than wctp-Alphanumeric
    char errtext[WCTPREASONLEN];
    char version[WCTPIDLEN];           // wctpVersion
    char senderid[WCTPIDLEN];
    char securitycode[WCTPIDLEN];      // securityCode, or a transient client's miscInfo
    char recipient[WCTPIDLEN];
    char messageid[WCTPIDLEN];         // wctp-MessageControl's messageID (SubmitRequest)
    char tracking[WCTPIDLEN];          // wctp-ClientQuery's trackingNumber
    uint8_t priority;                  // deliveryPriority: WCTPPRIO_HIGH, _NORMAL (the DTD's
                                       // default) or _LOW
    char inquirer[WCTPIDLEN];          // wctp-VersionQuery's inquirer
    char text[WCTPTEXTLEN];            // wctp-Alphanumeric, cut to fit
    bool textcut;                      // the text was longer than text holds
};

// WCTPREADREQUEST - read a client's request of len bytes into r. Result: r.op.
wctpop WCTPREADREQUEST(const char *doc, size_t len, wctprequest &r);

// WCTPCONFIRMATION - a wctp-Confirmation into out: wctp-Success for a code of 200-299,
// otherwise wctp-Failure, with text as its text. Result: its length, or 0 when it does not fit.
[[nodiscard]] size_t WCTPCONFIRMATION(char *out, size_t cap, int code, const char *text);
// WCTPCLIENTRESPONSE - a wctp-SubmitClientResponse: wctp-ClientSuccess with tracking for a
// code of 200-299, otherwise wctp-Failure. Result: its length, or 0.
[[nodiscard]] size_t WCTPCLIENTRESPONSE(char *out, size_t cap, int code, const char *text,
                                        const char *tracking);
// wctpstatus - one pager's state in a wctp-ClientQueryResponse: a wctp-Notification (QUEUED,
// DELIVERED) or, with notification nullptr, a wctp-Failure with code and text
struct wctpstatus {
    const char *pager;                 // the pager: the originator of the status
    const char *notification;          // "QUEUED" or "DELIVERED", or nullptr
    int code;
    const char *text;
    const char *timestamp;             // responseTimestamp "YYYY-MM-DDTHH:MM:SS", or ""
};
// WCTPQUERYRESPONSE - a wctp-ClientQueryResponse to the query of sender: a
// wctp-ClientMessage with a wctp-ClientStatusInfo for each of the n states, or with n 0 a
// wctp-Failure with code and text. Result: its length, or 0 when it does not fit.
[[nodiscard]] size_t WCTPQUERYRESPONSE(char *out, size_t cap, const char *sender, const wctpstatus *states, int n,
                                       int code, const char *text);
// WCTPVERSIONRESPONSE - a wctp-VersionResponse naming responder, echoing inquirer, with
// wctp-DTDSupport for wctp-dtd-v1r3. Result: its length, or 0.
[[nodiscard]] size_t WCTPVERSIONRESPONSE(char *out, size_t cap, const char *responder,
                                         const char *inquirer);
