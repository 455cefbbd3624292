// wctp/wctpxml.cpp - reading WCTP documents with expat: a carrier's answer to a page, and a
// client's request at the web door. One reader serves both. It checks the elements against
// the content models of the published DTD (order, count, text or not, required attributes;
// attributes it does not declare are passed over), keeps what the gateway needs, and refuses
// what could make a small document expensive: any entity declaration or internal DTD subset,
// a reference to an entity it cannot see, a document past WCTPDOCMAX, nesting past
// WCTPDEPTH, and more memory than WCTPXMLMEM (expat allocates through a capped suite).
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expat.h>

#include "core/text.h"
#include "wctp/wctpmask.h"
#include "wctp/wctp.h"

namespace {

// The elements the reader knows; E_OTHEROP is any further operation of the DTD, whose
// inside is passed over unread
enum elem : uint8_t {
    E_UNKNOWN, E_OPERATION, E_SUBMITREQUEST, E_SUBMITHEADER, E_ORIGINATOR, E_MESSAGECONTROL,
    E_RECIPIENT, E_PAYLOAD, E_ALPHANUMERIC, E_TRANSPARENTDATA, E_MCR, E_SUBMITCLIENTMESSAGE,
    E_SUBMITCLIENTHEADER, E_CLIENTORIGINATOR, E_CLIENTMESSAGECONTROL, E_CONFIRMATION,
    E_SUCCESS, E_FAILURE, E_SUBMITCLIENTRESPONSE, E_CLIENTSUCCESS, E_VERSIONQUERY, E_CLIENTQUERY, E_OTHEROP,
};
constexpr uint32_t BIT(elem e) { return uint32_t(1) << e; }

struct elemname {
    const char *name;
    elem id;
};
constexpr elemname ELEMS[] = {
    {"wctp-Operation", E_OPERATION},
    {"wctp-SubmitRequest", E_SUBMITREQUEST},
    {"wctp-SubmitHeader", E_SUBMITHEADER},
    {"wctp-Originator", E_ORIGINATOR},
    {"wctp-MessageControl", E_MESSAGECONTROL},
    {"wctp-Recipient", E_RECIPIENT},
    {"wctp-Payload", E_PAYLOAD},
    {"wctp-Alphanumeric", E_ALPHANUMERIC},
    {"wctp-TransparentData", E_TRANSPARENTDATA},
    {"wctp-MCR", E_MCR},
    {"wctp-SubmitClientMessage", E_SUBMITCLIENTMESSAGE},
    {"wctp-SubmitClientHeader", E_SUBMITCLIENTHEADER},
    {"wctp-ClientOriginator", E_CLIENTORIGINATOR},
    {"wctp-ClientMessageControl", E_CLIENTMESSAGECONTROL},
    {"wctp-Confirmation", E_CONFIRMATION},
    {"wctp-Success", E_SUCCESS},
    {"wctp-Failure", E_FAILURE},
    {"wctp-SubmitClientResponse", E_SUBMITCLIENTRESPONSE},
    {"wctp-ClientSuccess", E_CLIENTSUCCESS},
    {"wctp-VersionQuery", E_VERSIONQUERY},
    {"wctp-ClientQuery", E_CLIENTQUERY},
    // the DTD's other operations: known, not supported
    {"wctp-ClientQueryResponse", E_OTHEROP},
    {"wctp-LookupSubscriber", E_OTHEROP},
    {"wctp-LookupResponse", E_OTHEROP},
    {"wctp-DeviceLocation", E_OTHEROP},
    {"wctp-DeviceLocationResponse", E_OTHEROP},
    {"wctp-MessageReply", E_OTHEROP},
    {"wctp-PollForMessages", E_OTHEROP},
    {"wctp-PollResponse", E_OTHEROP},
    {"wctp-ReturnToSvc", E_OTHEROP},
    {"wctp-SendMsgMulti", E_OTHEROP},
    {"wctp-SendMsgMultiResponse", E_OTHEROP},
    {"wctp-StatusInfo", E_OTHEROP},
    {"wctp-VersionResponse", E_OTHEROP},
};

// A content model: children in slots taken in order, each slot one of a set of elements
// between min and max times; or text only, nothing, or an inside passed over
enum content : uint8_t { C_ELEMENTS, C_TEXT, C_EMPTY, C_SKIP };
struct slot {
    uint32_t set;
    uint8_t min, max;
};
constexpr uint32_t OPERATIONS = BIT(E_SUBMITREQUEST) | BIT(E_SUBMITCLIENTMESSAGE) |
    BIT(E_CONFIRMATION) | BIT(E_SUBMITCLIENTRESPONSE) | BIT(E_VERSIONQUERY) | BIT(E_CLIENTQUERY) |
    BIT(E_OTHEROP);
constexpr slot M_OPERATION[] = {{OPERATIONS, 1, 1}};
constexpr slot M_SUBMITREQUEST[] = {{BIT(E_SUBMITHEADER), 1, 1}, {BIT(E_PAYLOAD), 1, 1}};
constexpr slot M_SUBMITHEADER[] = {{BIT(E_ORIGINATOR), 1, 1}, {BIT(E_MESSAGECONTROL), 1, 1},
                                   {BIT(E_RECIPIENT), 1, 1}};
constexpr slot M_CLIENTMESSAGE[] = {{BIT(E_SUBMITCLIENTHEADER), 1, 1}, {BIT(E_PAYLOAD), 1, 1}};
constexpr slot M_CLIENTHEADER[] = {{BIT(E_CLIENTORIGINATOR), 1, 1},
                                   {BIT(E_CLIENTMESSAGECONTROL), 0, 1}, {BIT(E_RECIPIENT), 1, 1}};
constexpr slot M_PAYLOAD[] = {{BIT(E_MCR) | BIT(E_ALPHANUMERIC) | BIT(E_TRANSPARENTDATA), 1, 1}};
constexpr slot M_CONFIRMATION[] = {{BIT(E_FAILURE) | BIT(E_SUCCESS), 1, 1}};
constexpr slot M_CLIENTRESPONSE[] = {{BIT(E_FAILURE) | BIT(E_CLIENTSUCCESS), 1, 1}};

struct model {
    content kind;
    const slot *slots;
    int nslots;
};
template <size_t N>
constexpr model ELEMENTS(const slot (&s)[N]) { return {C_ELEMENTS, s, int(N)}; }

model MODEL(elem e)
{
    switch (e) {
    case E_OPERATION: return ELEMENTS(M_OPERATION);
    case E_SUBMITREQUEST: return ELEMENTS(M_SUBMITREQUEST);
    case E_SUBMITHEADER: return ELEMENTS(M_SUBMITHEADER);
    case E_SUBMITCLIENTMESSAGE: return ELEMENTS(M_CLIENTMESSAGE);
    case E_SUBMITCLIENTHEADER: return ELEMENTS(M_CLIENTHEADER);
    case E_PAYLOAD: return ELEMENTS(M_PAYLOAD);
    case E_CONFIRMATION: return ELEMENTS(M_CONFIRMATION);
    case E_SUBMITCLIENTRESPONSE: return ELEMENTS(M_CLIENTRESPONSE);
    case E_ALPHANUMERIC: case E_TRANSPARENTDATA: case E_SUCCESS: case E_FAILURE:
    case E_CLIENTSUCCESS:
        return {C_TEXT, nullptr, 0};
    case E_MCR: case E_OTHEROP:
        return {C_SKIP, nullptr, 0};
    default:
        return {C_EMPTY, nullptr, 0};
    }
}

// wctpdoc - what a document held, for either reading
struct wctpdoc {
    elem op = E_UNKNOWN;               // the child of wctp-Operation
    char opname[WCTPIDLEN] = "";
    elem status = E_UNKNOWN;           // wctp-Success, wctp-Failure or wctp-ClientSuccess
    elem payload = E_UNKNOWN;          // the payload's element
    char version[WCTPIDLEN] = "";
    char senderid[WCTPIDLEN] = "";
    char securitycode[WCTPIDLEN] = "";
    char recipient[WCTPIDLEN] = "";
    char messageid[WCTPIDLEN] = "";
    char inquirer[WCTPIDLEN] = "";
    char code[WCTPIDLEN] = "";         // successCode or errorCode as written
    char codetext[WCTPREASONLEN] = ""; // successText or errorText
    char tracking[WCTPIDLEN] = "";
    char statustext[WCTPREASONLEN] = "";  // the status element's text
    char text[WCTPTEXTLEN] = "";       // wctp-Alphanumeric
    bool textcut = false;
    uint8_t priority = WCTPPRIO_NORMAL;   // the message control's deliveryPriority
};

struct frame {
    elem id;
    int slotat;                        // the slot the next child is tried against
    int count;                         // children taken in that slot
};

// xstate - one reading in progress
struct xstate {
    XML_Parser parser = nullptr;
    wctpdoc doc;
    frame stack[WCTPDEPTH];
    int depth = 0;
    int skipping = 0;                  // open elements inside a passed-over one
    char *textto = nullptr;            // where the open element's text goes
    size_t textcap = 0;
    bool *textcutflag = nullptr;
    int errcode = 0;                   // 301 refused or malformed, 302 not as the DTD says
    char errtext[WCTPREASONLEN] = "";
    const char *secret = nullptr;      // a carrier's answer: the security code, masked in
                                       // every text kept from it before it is cut
    wctpmask mask{};                   // ... in the open element's text
};

// XFAIL - stop reading with WCTP's code and a reason; the first failure is the one kept
void XFAIL(xstate &x, int code, const char *what, const char *name = nullptr)
{
    if (x.errcode != 0)
        return;
    x.errcode = code;
    char shown[WCTPIDLEN], masked[WCTPIDLEN];
    if (name != nullptr)
        snprintf(x.errtext, sizeof x.errtext, "%s: %s", what,
                 CLEANTEXT(shown, WCTPMASKCOPY(masked, sizeof masked, name, x.secret)));
    else
        snprintf(x.errtext, sizeof x.errtext, "%s", what);
    if (x.parser != nullptr)
        XML_StopParser(x.parser, XML_FALSE);
}

elem ELEMID(const char *name)
{
    for (const elemname &e : ELEMS)
        if (strcmp(e.name, name) == 0)
            return e.id;
    return E_UNKNOWN;
}

// TAKEATTR - attribute value into field (N bytes); an id too long for it is refused,
// a text (cut true) is cut
template <size_t N>
bool TAKEATTR(xstate &x, char (&field)[N], const char *value, const char *name, bool cut = false)
{
    if (!cut && strlen(value) >= N) {
        XFAIL(x, 302, "attribute too long", name);
        return false;
    }
    if (cut)
        (void)WCTPMASKCOPY(field, N, value, x.secret);
    else
        COPYTEXT(field, value);
    return true;
}

// TAKEPRIORITY - a deliveryPriority: one of the DTD's HIGH, NORMAL and LOW, else refused
bool TAKEPRIORITY(xstate &x, uint8_t &priority, const char *value)
{
    if (strcmp(value, "HIGH") == 0)
        priority = WCTPPRIO_HIGH;
    else if (strcmp(value, "NORMAL") == 0)
        priority = WCTPPRIO_NORMAL;
    else if (strcmp(value, "LOW") == 0)
        priority = WCTPPRIO_LOW;
    else {
        XFAIL(x, 302, "deliveryPriority is HIGH, NORMAL or LOW", value);
        return false;
    }
    return true;
}

// ATTRS - the attributes of element e that the gateway keeps; a required one missing is
// refused as the DTD says
void ATTRS(xstate &x, elem e, const XML_Char **atts)
{
    wctpdoc &d = x.doc;
    const char *need1 = nullptr, *need2 = nullptr, *need3 = nullptr;   // the required attributes of e
    bool have1 = false, have2 = false, have3 = false;
    switch (e) {
    case E_OPERATION: need1 = "wctpVersion"; break;
    case E_ORIGINATOR: case E_CLIENTORIGINATOR: need1 = "senderID"; break;
    case E_MESSAGECONTROL: need1 = "messageID"; break;
    case E_RECIPIENT: need1 = "recipientID"; break;
    case E_SUCCESS: case E_FAILURE: need1 = e == E_FAILURE ? "errorCode" : "successCode"; break;
    case E_CLIENTSUCCESS: need1 = "successCode"; need2 = "trackingNumber"; break;
    case E_VERSIONQUERY: need1 = "inquirer"; break;
    case E_CLIENTQUERY: need1 = "senderID"; need2 = "recipientID"; need3 = "trackingNumber"; break;
    default: break;
    }
    for (int i = 0; atts[i] != nullptr && x.errcode == 0; i += 2) {
        const char *n = atts[i], *v = atts[i + 1];
        bool ok = true;
        if (need1 != nullptr && strcmp(n, need1) == 0)
            have1 = true;
        if (need2 != nullptr && strcmp(n, need2) == 0)
            have2 = true;
        if (need3 != nullptr && strcmp(n, need3) == 0)
            have3 = true;
        switch (e) {
        case E_OPERATION:
            if (strcmp(n, "wctpVersion") == 0) ok = TAKEATTR(x, d.version, v, n);
            break;
        case E_ORIGINATOR: case E_CLIENTORIGINATOR:
            if (strcmp(n, "senderID") == 0) ok = TAKEATTR(x, d.senderid, v, n);
            else if (strcmp(n, e == E_ORIGINATOR ? "securityCode" : "miscInfo") == 0)
                ok = TAKEATTR(x, d.securitycode, v, n);
            break;
        case E_MESSAGECONTROL: case E_CLIENTMESSAGECONTROL:
            if (e == E_MESSAGECONTROL && strcmp(n, "messageID") == 0) ok = TAKEATTR(x, d.messageid, v, n);
            else if (strcmp(n, "deliveryPriority") == 0) ok = TAKEPRIORITY(x, d.priority, v);
            break;
        case E_CLIENTQUERY:
            if (strcmp(n, "senderID") == 0) ok = TAKEATTR(x, d.senderid, v, n);
            else if (strcmp(n, "recipientID") == 0) ok = TAKEATTR(x, d.recipient, v, n);
            else if (strcmp(n, "trackingNumber") == 0) ok = TAKEATTR(x, d.tracking, v, n);
            break;
        case E_RECIPIENT:
            if (strcmp(n, "recipientID") == 0) ok = TAKEATTR(x, d.recipient, v, n);
            break;
        case E_SUCCESS: case E_FAILURE: case E_CLIENTSUCCESS:
            if (strcmp(n, need1) == 0) ok = TAKEATTR(x, d.code, v, n);
            else if (strcmp(n, e == E_FAILURE ? "errorText" : "successText") == 0)
                ok = TAKEATTR(x, d.codetext, v, n, true);
            else if (e == E_CLIENTSUCCESS && strcmp(n, "trackingNumber") == 0)
                ok = TAKEATTR(x, d.tracking, v, n, true);
            break;
        case E_VERSIONQUERY:
            if (strcmp(n, "inquirer") == 0) ok = TAKEATTR(x, d.inquirer, v, n);
            break;
        default:
            break;
        }
        if (!ok)
            return;
    }
    if ((need1 != nullptr && !have1) || (need2 != nullptr && !have2) || (need3 != nullptr && !have3))
        XFAIL(x, 302, "required attribute missing", need1 != nullptr && !have1 ? need1 : need2 != nullptr && !have2 ? need2 : need3);
}

// PLACE - whether child may come next in the open element f, by its content model; the
// slots it passes over must have had their least count
bool PLACE(frame &f, elem child)
{
    const model m = MODEL(f.id);
    if (m.kind != C_ELEMENTS)
        return false;
    while (f.slotat < m.nslots) {
        const slot &s = m.slots[f.slotat];
        if ((s.set & BIT(child)) != 0 && f.count < s.max) {
            f.count++;
            return true;
        }
        if (f.count < s.min)
            return false;
        f.slotat++;
        f.count = 0;
    }
    return false;
}

// COMPLETE - whether the element f, closing, has every child its model requires
bool COMPLETE(const frame &f)
{
    const model m = MODEL(f.id);
    if (m.kind != C_ELEMENTS)
        return true;
    for (int i = f.slotat; i < m.nslots; i++) {
        const int have = i == f.slotat ? f.count : 0;
        if (have < m.slots[i].min)
            return false;
    }
    return true;
}

void XMLCALL ONSTART(void *ud, const XML_Char *name, const XML_Char **atts)
{
    xstate &x = *static_cast<xstate *>(ud);
    if (x.errcode != 0)
        return;
    if (x.skipping > 0) {
        x.skipping++;
        return;
    }
    const elem e = ELEMID(name);
    if (x.depth == 0) {
        if (e != E_OPERATION)
            return XFAIL(x, 302, "not a wctp-Operation", name);
    } else {
        if (e == E_UNKNOWN)
            return XFAIL(x, 302, "unknown element", name);
        if (!PLACE(x.stack[x.depth - 1], e))
            return XFAIL(x, 302, "element out of place", name);
    }
    if (x.depth >= WCTPDEPTH)
        return XFAIL(x, 302, "elements nested too deep");
    ATTRS(x, e, atts);
    if (x.errcode != 0)
        return;
    wctpdoc &d = x.doc;
    if (x.depth == 1) {
        d.op = e;
        (void)WCTPMASKCOPY(d.opname, sizeof d.opname, name, x.secret);
    }
    switch (e) {
    case E_SUCCESS: case E_FAILURE: case E_CLIENTSUCCESS:
        d.status = e;
        x.textto = d.statustext;
        x.textcap = sizeof d.statustext;
        x.textcutflag = nullptr;
        WCTPMASKSTART(x.mask, x.secret);
        break;
    case E_ALPHANUMERIC:
        x.textto = d.text;
        x.textcap = sizeof d.text;
        x.textcutflag = &d.textcut;
        break;
    default:
        break;
    }
    if (e == E_ALPHANUMERIC || e == E_TRANSPARENTDATA || e == E_MCR)
        d.payload = e;
    x.stack[x.depth++] = {e, 0, 0};
    if (MODEL(e).kind == C_SKIP)
        x.skipping = 1;
}

void XMLCALL ONEND(void *ud, const XML_Char *name)
{
    xstate &x = *static_cast<xstate *>(ud);
    if (x.errcode != 0)
        return;
    if (x.skipping > 1) {
        x.skipping--;
        return;
    }
    x.skipping = 0;
    if (x.depth == 0)
        return;
    const frame &f = x.stack[--x.depth];
    x.textto = nullptr;
    if (!COMPLETE(f))
        XFAIL(x, 302, "element incomplete", name);
}

void XMLCALL ONTEXT(void *ud, const XML_Char *s, int len)
{
    xstate &x = *static_cast<xstate *>(ud);
    if (x.errcode != 0 || x.skipping > 0 || x.depth == 0)
        return;
    const content kind = MODEL(x.stack[x.depth - 1].id).kind;
    if (kind != C_TEXT) {
        for (int i = 0; i < len; i++)
            if (!SCANWHITE(s[i]))
                return XFAIL(x, 302, "text out of place");
        return;
    }
    if (x.textto == nullptr)
        return;
    if (x.secret != nullptr && x.textto != x.doc.text) {   // a carrier's text, masked as it comes
        for (int i = 0; i < len; i++)
            WCTPMASKFEED(x.mask, s[i], x.textto, x.textcap - 1);
        x.textto[x.mask.at < x.textcap - 1 ? x.mask.at : x.textcap - 1] = '\0';
        return;
    }
    const size_t have = strnlen(x.textto, x.textcap - 1);
    size_t n = size_t(len);
    if (n > x.textcap - 1 - have) {
        n = x.textcap - 1 - have;
        if (x.textcutflag != nullptr)
            *x.textcutflag = true;
    }
    memcpy(x.textto + have, s, n);
    x.textto[have + n] = '\0';
}

// Entities: none may be declared, and none referred to that the reader cannot see (an
// external DTD is never read), so no document expands or fetches anything
void XMLCALL ONDOCTYPE(void *ud, const XML_Char *, const XML_Char *, const XML_Char *, int internal)
{
    xstate &x = *static_cast<xstate *>(ud);
    if (internal)
        XFAIL(x, 301, "DTD internal subset refused");
}

void XMLCALL ONENTITY(void *ud, const XML_Char *name, int, const XML_Char *, int,
                      const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *)
{
    XFAIL(*static_cast<xstate *>(ud), 301, "entity declaration refused", name);
}

void XMLCALL ONSKIPPED(void *ud, const XML_Char *name, int)
{
    XFAIL(*static_cast<xstate *>(ud), 301, "entity reference refused", name);
}

// The reader's memory: every block carries its size, and the blocks of one reading (one
// thread reads one document at a time) may not together pass WCTPXMLMEM
struct alignas(alignof(std::max_align_t)) memhead {
    size_t size;
};
thread_local size_t XMLUSED = 0;

void *XMALLOC(size_t n)
{
    if (n > WCTPXMLMEM - XMLUSED)
        return nullptr;
    auto *h = static_cast<memhead *>(malloc(sizeof(memhead) + n));
    if (h == nullptr)
        return nullptr;
    h->size = n;
    XMLUSED += n;
    return h + 1;
}

void *XREALLOC(void *p, size_t n)
{
    if (p == nullptr)
        return XMALLOC(n);
    memhead *h = static_cast<memhead *>(p) - 1;
    const size_t old = h->size;
    if (n > old && n - old > WCTPXMLMEM - XMLUSED)
        return nullptr;
    auto *g = static_cast<memhead *>(realloc(h, sizeof(memhead) + n));
    if (g == nullptr)
        return nullptr;
    XMLUSED = XMLUSED - old + n;
    g->size = n;
    return g + 1;
}

void XFREE(void *p)
{
    if (p == nullptr)
        return;
    memhead *h = static_cast<memhead *>(p) - 1;
    XMLUSED -= h->size;
    free(h);
}

const XML_Memory_Handling_Suite XMLMEM = {XMALLOC, XREALLOC, XFREE};

// XREAD - read doc into x. Result: true when it is well-formed and as the DTD says.
bool XREAD(xstate &x, const char *doc, size_t len)
{
    if (doc == nullptr || len == 0) {
        XFAIL(x, 301, "empty document");
        return false;
    }
    if (len > WCTPDOCMAX) {
        x.errcode = 301;
        snprintf(x.errtext, sizeof x.errtext, "document larger than %zu bytes", WCTPDOCMAX);
        return false;
    }
    XMLUSED = 0;
    x.parser = XML_ParserCreate_MM(nullptr, &XMLMEM, nullptr);
    if (x.parser == nullptr) {
        x.errcode = 301;
        snprintf(x.errtext, sizeof x.errtext, "no memory for the XML reader");
        return false;
    }
    XML_SetUserData(x.parser, &x);
    XML_SetElementHandler(x.parser, ONSTART, ONEND);
    XML_SetCharacterDataHandler(x.parser, ONTEXT);
    XML_SetStartDoctypeDeclHandler(x.parser, ONDOCTYPE);
    XML_SetEntityDeclHandler(x.parser, ONENTITY);
    XML_SetSkippedEntityHandler(x.parser, ONSKIPPED);
    XML_SetParamEntityParsing(x.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    const XML_Status st = XML_Parse(x.parser, doc, int(len), XML_TRUE);
    if (st != XML_STATUS_OK && x.errcode == 0) {
        const XML_Error err = XML_GetErrorCode(x.parser);
        x.errcode = 301;
        snprintf(x.errtext, sizeof x.errtext, "not XML: %s at line %lu",
                 err == XML_ERROR_NO_MEMORY ? "too large for the reader" : XML_ErrorString(err),
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(x.parser)));
    }
    XML_ParserFree(x.parser);
    x.parser = nullptr;
    return x.errcode == 0;
}

// READCODE - a code attribute as written: decimal digits, blanks around them allowed.
// Result: the code, or 0 when it is not one.
int READCODE(const char *s)
{
    while (SCANWHITE(*s))
        s++;
    int code = 0, digits = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (++digits > 3)
            return 0;
        code = code * 10 + (*s - '0');
    }
    while (SCANWHITE(*s))
        s++;
    return *s == '\0' && digits == 3 ? code : 0;
}

// CLEANREASON - src as printable ASCII into dst, runs of white space as one blank, trimmed
template <size_t N>
void CLEANREASON(char (&dst)[N], const char *src)
{
    size_t n = 0;
    bool blank = true;                 // drops leading blanks and doubles
    for (; *src != '\0' && n < N - 1; src++) {
        const auto c = static_cast<unsigned char>(*src);
        if (SHOWABLE(c) && c != ' ') {
            dst[n++] = char(c);
            blank = false;
        } else if (!blank) {
            dst[n++] = ' ';
            blank = true;
        }
    }
    while (n > 0 && dst[n - 1] == ' ')
        n--;
    dst[n] = '\0';
}

// VERSIONOK - a wctpVersion the door reads: WCTP 1.0 to 1.3, as "wctp-dtd-v1rN" (any case)
// or "1.N"
bool VERSIONOK(const char *v)
{
    constexpr const char *TOKEN = "wctp-dtd-v1r";
    size_t i = 0;
    for (; TOKEN[i] != '\0'; i++)
        if (ASCIILOWER(v[i]) != TOKEN[i])
            break;
    const char *rev = TOKEN[i] == '\0' ? v + i : (v[0] == '1' && v[1] == '.') ? v + 2 : nullptr;
    return rev != nullptr && rev[0] >= '0' && rev[0] <= '3' && rev[1] == '\0';
}

} // namespace

wctpverdict WCTPVERDICT(int code, bool success)
{
    if (success)
        return code >= 200 && code <= 299 ? WCTP_ACCEPTED : WCTP_RETRY;
    // protocol violations and content errors meet the same answer again; 304 (messages
    // to poll first), the 500s and 600s (processing) and codes WCTP does not assign may pass
    if ((code >= 300 && code <= 303) || (code >= 400 && code <= 499))
        return WCTP_REFUSED;
    return WCTP_RETRY;
}

wctpverdict WCTPREADANSWER(const char *doc, size_t len, wctpanswer &a, const char *secret)
{
    a.verdict = WCTP_RETRY;
    a.code = 0;
    a.text[0] = '\0';
    a.tracking[0] = '\0';
    static thread_local xstate x;      // large: kept off the delivery task's stack
    x = xstate{};
    x.secret = secret != nullptr && secret[0] != '\0' ? secret : nullptr;
    if (!XREAD(x, doc, len)) {
        snprintf(a.text, sizeof a.text, "unreadable answer (%.234s)", x.errtext);
        return a.verdict;
    }
    const wctpdoc &d = x.doc;
    if (d.op != E_CONFIRMATION && d.op != E_SUBMITCLIENTRESPONSE) {
        char shown[WCTPIDLEN];
        snprintf(a.text, sizeof a.text, "unexpected answer (%s)", CLEANTEXT(shown, d.opname));
        return a.verdict;
    }
    a.code = READCODE(d.code);
    if (a.code == 0) {
        char shown[WCTPIDLEN];
        snprintf(a.text, sizeof a.text, "unreadable code (%s)", CLEANTEXT(shown, d.code));
        return a.verdict;
    }
    CLEANREASON(a.text, d.codetext[0] != '\0' ? d.codetext : d.statustext);
    CLEANREASON(a.tracking, d.tracking);
    a.verdict = WCTPVERDICT(a.code, d.status != E_FAILURE);
    return a.verdict;
}

namespace {

// READREQUEST - WCTPREADREQUEST with x as its reader
wctpop READREQUEST(xstate &x, const char *doc, size_t len, wctprequest &r)
{
    memset(&r, 0, sizeof r);
    r.op = WCTPOP_NONE;
    if (!XREAD(x, doc, len)) {
        r.errcode = x.errcode;
        COPYTEXT(r.errtext, x.errtext);
        return r.op;
    }
    const wctpdoc &d = x.doc;
    COPYTEXT(r.version, d.version);
    if (!VERSIONOK(d.version)) {
        r.errcode = 303;
        COPYTEXT(r.errtext, "version not supported");
        return r.op;
    }
    char shown[WCTPIDLEN];
    switch (d.op) {
    case E_SUBMITREQUEST: r.op = WCTPOP_SUBMIT; break;
    case E_SUBMITCLIENTMESSAGE: r.op = WCTPOP_CLIENTMESSAGE; break;
    case E_VERSIONQUERY: r.op = WCTPOP_VERSIONQUERY; break;
    case E_CLIENTQUERY: r.op = WCTPOP_CLIENTQUERY; break;
    default:
        r.errcode = 300;
        snprintf(r.errtext, sizeof r.errtext, "operation not supported: %s",
                 CLEANTEXT(shown, d.opname));
        return r.op;
    }
    if ((r.op == WCTPOP_SUBMIT || r.op == WCTPOP_CLIENTMESSAGE) && d.payload != E_ALPHANUMERIC) {
        r.op = WCTPOP_NONE;
        r.errcode = 400;
        COPYTEXT(r.errtext, "only wctp-Alphanumeric payloads are supported");
        return r.op;
    }
    COPYTEXT(r.senderid, d.senderid);
    COPYTEXT(r.securitycode, d.securitycode);
    COPYTEXT(r.recipient, d.recipient);
    COPYTEXT(r.messageid, d.messageid);
    if (r.op == WCTPOP_CLIENTQUERY)
        COPYTEXT(r.tracking, d.tracking);
    r.priority = d.priority;
    COPYTEXT(r.inquirer, d.inquirer);
    COPYTEXT(r.text, d.text);
    r.textcut = d.textcut;
    return r.op;
}

} // namespace

wctpop WCTPREADREQUEST(const char *doc, size_t len, wctprequest &r)
{
    static thread_local xstate x;      // large: kept off the network task's stack
    x = xstate{};
    const wctpop op = READREQUEST(x, doc, len, r);
    explicit_bzero(&x, sizeof x);      // the security code stays in r alone
    return op;
}
