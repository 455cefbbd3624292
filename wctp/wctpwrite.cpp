// wctp/wctpwrite.cpp - the WCTP documents the gateway writes: a page for a carrier, and the
// web door's answers. Each is written into the caller's buffer through one bounded writer;
// text and attribute values are escaped, and any byte outside printable ASCII goes as a
// blank, so no input can end an attribute, open an element or make the document malformed.
#include <cstdio>
#include <cstring>

#include "wctp/wctp.h"

namespace {

// xmlout - a document being written into a fixed buffer; full once anything did not fit
struct xmlout {
    char *buf;
    size_t cap;
    size_t len = 0;
    bool full = false;
};

// XPUT - n bytes of s as they are
void XPUT(xmlout &o, const char *s, size_t n)
{
    if (o.full || o.len + n + 1 > o.cap) {
        o.full = true;
        return;
    }
    memcpy(o.buf + o.len, s, n);
    o.len += n;
    o.buf[o.len] = '\0';
}

void XPUTS(xmlout &o, const char *s)
{
    XPUT(o, s, strlen(s));
}

// XESC - s as character data or an attribute value: the five markup characters as
// references, every byte outside printable ASCII as a blank
void XESC(xmlout &o, const char *s)
{
    for (; *s != '\0'; s++) {
        const auto c = static_cast<unsigned char>(*s);
        switch (c) {
        case '&': XPUTS(o, "&amp;");  break;
        case '<': XPUTS(o, "&lt;");   break;
        case '>': XPUTS(o, "&gt;");   break;
        case '"': XPUTS(o, "&quot;"); break;
        case '\'': XPUTS(o, "&apos;"); break;
        default: {
            const char ch = c >= 0x20 && c <= 0x7e ? char(c) : ' ';
            XPUT(o, &ch, 1);
        }
        }
    }
}

// XATTR - name="value", with a blank before it
void XATTR(xmlout &o, const char *name, const char *value)
{
    XPUTS(o, " ");
    XPUTS(o, name);
    XPUTS(o, "=\"");
    XESC(o, value);
    XPUTS(o, "\"");
}

// XCODE - name="code"
void XCODE(xmlout &o, const char *name, int code)
{
    char num[16];
    snprintf(num, sizeof num, "%d", code);
    XATTR(o, name, num);
}

// XHEAD - the declaration, the DOCTYPE and the opening of wctp-Operation
void XHEAD(xmlout &o)
{
    XPUTS(o, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE wctp-Operation SYSTEM \"");
    XPUTS(o, WCTPDTDURL);
    XPUTS(o, "\">\n<wctp-Operation");
    XATTR(o, "wctpVersion", WCTPVERSION);
    XPUTS(o, ">\n");
}

// XEND - the close of wctp-Operation. Result: the length, or 0 when the document did not fit.
size_t XEND(xmlout &o)
{
    XPUTS(o, "</wctp-Operation>\n");
    if (o.full) {
        if (o.cap > 0)
            o.buf[0] = '\0';
        return 0;
    }
    return o.len;
}

bool HAS(const char *s)
{
    return s != nullptr && s[0] != '\0';
}

// FIELDOK - a required id: present and no longer than WCTPIDLEN allows
bool FIELDOK(const char *s)
{
    return HAS(s) && strlen(s) < size_t(WCTPIDLEN);
}

// XSTATUS - wctp-Success (success names it) for a 2xx code, else wctp-Failure, with text
// as its attribute and its content; tracking, when given, as trackingNumber
void XSTATUS(xmlout &o, const char *success, int code, const char *text, const char *tracking)
{
    const bool ok = code >= 200 && code <= 299;
    const char *name = ok ? success : "wctp-Failure";
    XPUTS(o, "<");
    XPUTS(o, name);
    XCODE(o, ok ? "successCode" : "errorCode", code);
    XATTR(o, ok ? "successText" : "errorText", text);
    if (ok && tracking != nullptr)
        XATTR(o, "trackingNumber", tracking);
    XPUTS(o, ">");
    XESC(o, text);
    XPUTS(o, "</");
    XPUTS(o, name);
    XPUTS(o, ">\n");
}

} // namespace

size_t WCTPREQUEST(char *out, size_t cap, const wctppage &p)
{
    if (out == nullptr || cap == 0)
        return 0;
    out[0] = '\0';
    const bool submit = p.form == WCTP_SUBMITREQUEST;
    if (!FIELDOK(p.senderid) || !FIELDOK(p.recipient) || !HAS(p.text) ||
        strlen(p.text) >= size_t(WCTPTEXTLEN) || (submit && !FIELDOK(p.messageid)) ||
        (HAS(p.securitycode) && !FIELDOK(p.securitycode)))
        return 0;
    xmlout o{out, cap};
    XHEAD(o);
    XPUTS(o, submit ? "<wctp-SubmitRequest>\n<wctp-SubmitHeader"
                    : "<wctp-SubmitClientMessage>\n<wctp-SubmitClientHeader");
    if (HAS(p.timestamp))
        XATTR(o, "submitTimestamp", p.timestamp);
    XPUTS(o, submit ? ">\n<wctp-Originator" : ">\n<wctp-ClientOriginator");
    XATTR(o, "senderID", p.senderid);
    if (HAS(p.securitycode))
        XATTR(o, submit ? "securityCode" : "miscInfo", p.securitycode);
    XPUTS(o, "/>\n");
    // a one-way gateway takes no replies from the pager
    if (submit) {
        XPUTS(o, "<wctp-MessageControl");
        XATTR(o, "messageID", p.messageid);
        XPUTS(o, " allowResponse=\"false\"/>\n");
    } else {
        XPUTS(o, "<wctp-ClientMessageControl allowResponse=\"false\"/>\n");
    }
    XPUTS(o, "<wctp-Recipient");
    XATTR(o, "recipientID", p.recipient);
    XPUTS(o, submit ? "/>\n</wctp-SubmitHeader>\n" : "/>\n</wctp-SubmitClientHeader>\n");
    XPUTS(o, "<wctp-Payload>\n<wctp-Alphanumeric>");
    XESC(o, p.text);
    XPUTS(o, "</wctp-Alphanumeric>\n</wctp-Payload>\n");
    XPUTS(o, submit ? "</wctp-SubmitRequest>\n" : "</wctp-SubmitClientMessage>\n");
    return XEND(o);
}

size_t WCTPCONFIRMATION(char *out, size_t cap, int code, const char *text)
{
    if (out == nullptr || cap == 0)
        return 0;
    xmlout o{out, cap};
    XHEAD(o);
    XPUTS(o, "<wctp-Confirmation>\n");
    XSTATUS(o, "wctp-Success", code, text != nullptr ? text : "", nullptr);
    XPUTS(o, "</wctp-Confirmation>\n");
    return XEND(o);
}

size_t WCTPCLIENTRESPONSE(char *out, size_t cap, int code, const char *text, const char *tracking)
{
    if (out == nullptr || cap == 0)
        return 0;
    xmlout o{out, cap};
    XHEAD(o);
    XPUTS(o, "<wctp-SubmitClientResponse>\n");
    XSTATUS(o, "wctp-ClientSuccess", code, text != nullptr ? text : "",
            tracking != nullptr ? tracking : "");
    XPUTS(o, "</wctp-SubmitClientResponse>\n");
    return XEND(o);
}

size_t WCTPQUERYRESPONSE(char *out, size_t cap, const char *sender, const wctpstatus *states, int n, int code,
                         const char *text)
{
    if (out == nullptr || cap == 0)
        return 0;
    xmlout o{out, cap};
    XHEAD(o);
    XPUTS(o, "<wctp-ClientQueryResponse>\n");
    if (n <= 0)
        XSTATUS(o, "wctp-Failure", code >= 200 && code <= 299 ? 500 : code, text != nullptr ? text : "", nullptr);
    // each state as the pager's own status for the sender: the pager is its originator,
    // the sender who asked its recipient, as in a status a carrier sends
    for (int i = 0; i < n; i++) {
        const wctpstatus &st = states[i];
        XPUTS(o, "<wctp-ClientMessage>\n<wctp-ClientStatusInfo>\n<wctp-ClientResponseHeader");
        if (HAS(st.timestamp))
            XATTR(o, "responseTimestamp", st.timestamp);
        XPUTS(o, ">\n<wctp-Originator");
        XATTR(o, "senderID", st.pager != nullptr ? st.pager : "");
        XPUTS(o, "/>\n<wctp-Recipient");
        XATTR(o, "recipientID", sender != nullptr ? sender : "");
        XPUTS(o, "/>\n</wctp-ClientResponseHeader>\n");
        if (st.notification != nullptr) {
            XPUTS(o, "<wctp-Notification");
            XATTR(o, "type", st.notification);
            XPUTS(o, "/>\n");
        } else {
            XSTATUS(o, "wctp-Failure", st.code, st.text != nullptr ? st.text : "", nullptr);
        }
        XPUTS(o, "</wctp-ClientStatusInfo>\n</wctp-ClientMessage>\n");
    }
    XPUTS(o, "</wctp-ClientQueryResponse>\n");
    return XEND(o);
}

size_t WCTPVERSIONRESPONSE(char *out, size_t cap, const char *responder, const char *inquirer)
{
    if (out == nullptr || cap == 0)
        return 0;
    xmlout o{out, cap};
    XHEAD(o);
    XPUTS(o, "<wctp-VersionResponse");
    XATTR(o, "responder", responder != nullptr ? responder : "");
    if (HAS(inquirer))
        XATTR(o, "inquirer", inquirer);
    XPUTS(o, ">\n<wctp-DTDSupport");
    XATTR(o, "dtdName", WCTPVERSION);
    XATTR(o, "verToken", WCTPVERSION);
    XPUTS(o, " supportType=\"Supported\"/>\n</wctp-VersionResponse>\n");
    return XEND(o);
}
