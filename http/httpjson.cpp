// http/httpjson.cpp - the bodies of the web door's pages: POST /page as JSON or as a form,
// Alertmanager's webhook (version 4) and Grafana's, each reduced to pager ids and one page
// text. JSON is read by simdjson's DOM parser: one parser for the door, its memory taken at
// start-up for the largest body, read through the error-code calls (nothing is thrown), and
// the strings it gives point into its own buffer, so a body costs no allocation.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

#include <simdjson.h>

#include "core/config.h"
#include "core/handover.h"
#include "core/session.h"
#include "core/pages.h"
#include "core/text.h"
#include "directory/directory.h"
#include "http/http.h"
#include "mail/mail.h"

namespace {

constexpr size_t JSONDEPTH = 64;         // nesting read; a webhook's own is 4
simdjson::dom::parser *JSON = nullptr;   // made by HTTPJSONINIT
char FORM[HTTPBODYMAX + 1];              // a form body, decoded (the network task's own)

using std::string_view;
using simdjson::dom::element;
using simdjson::dom::object;

// ADDIDS - the recipients of text (ids or names, separated by commas) into transaction tp;
// nullptr, or why not (into why)
const char *ADDIDS(transmsg &tp, string_view text, char (&why)[160])
{
    while (!text.empty()) {
        size_t comma = text.find(',');
        string_view id = text.substr(0, comma);
        while (!id.empty() && id.front() == ' ')
            id.remove_prefix(1);
        while (!id.empty() && id.back() == ' ')
            id.remove_suffix(1);
        char who[NAMELEN + 1] = "";
        const bool fits = id.size() < sizeof who - 1;
        size_t n = fits ? id.size() : sizeof who - 1;
        memcpy(who, id.data(), n);
        who[n] = '\0';
        char clean[NAMELEN + 1];
        CLEANTEXT(clean, who);
        switch (fits && memchr(id.data(), '\0', id.size()) == nullptr ? DIRADD(tp, who) : ADD_INVALID) {
        case ADD_OK:
            break;
        case ADD_UNKNOWN:
            snprintf(why, sizeof why, "Unknown pager name \"%s\": no pager or group of this name", clean);
            return why;
        case ADD_RCPTS:
            snprintf(why, sizeof why, "more than %d recipients", MAXRCPTS);
            return why;
        case ADD_PAGERS:
            snprintf(why, sizeof why, "more than %d pagers", MAXPAGERS);
            return why;
        default:
            snprintf(why, sizeof why, "Invalid Pager ID \"%s%s\": a pager id is 1 to 7 digits%s", clean,
                     fits ? "" : "...", DIRECTORY != nullptr ? ", or a name" : "");
            return why;
        }
        if (comma == string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return nullptr;
}

// A webhook's page text as it is put together, in UTF-8, before the mail reader reduces it:
// room for more characters than any page holds, the rest cut
using hooktext = char[4 * MAXPAGETEXT + 1];

// HOOKPART - text joins the webhook's page text (a NUL in it ends it), a run of blanks as one
void HOOKPART(hooktext &page, string_view text)
{
    size_t at = strlen(page);
    for (char c : text) {
        if (c == '\0' || at + 1 >= sizeof page)
            break;
        if (c == ' ' && at > 0 && page[at - 1] == ' ')
            continue;
        page[at++] = c;
    }
    page[at] = '\0';
}

// READER - the mail reader that reduces the door's pages (the network task's own)
mailreader READER;

// MAILFIELD - the header line name + value into line, for the mail reader: a CR or LF in the
// value a blank, so a value cannot end its line and open another, a NUL dropped, the line
// cut to what a session's line reader keeps
void MAILFIELD(char (&line)[BBUFLEN], const char *name, string_view value)
{
    size_t n = strlen(name);
    memcpy(line, name, n);
    for (size_t i = 0; i < value.size() && n < sizeof line - 1; i++) {
        char c = value[i];
        if (c == '\0')
            continue;
        line[n++] = c == '\r' || c == '\n' ? ' ' : c;
    }
    line[n] = '\0';
}

// COMPOSE - the page of a sender, a subject and a UTF-8 text, reduced by the mail reader as
// it reduces a mail with that From:, that Subject: and that text as its plain UTF-8 body:
// the sender's short name and the subject decoded, the text's lines joined, every character
// transliterated to ASCII. The page is "[from/subject] text" (the mail's own form), the
// slash there even without a subject, "[subject] text" without a sender, and the text alone
// when neither is given.
void COMPOSE(transmsg &tp, string_view from, string_view subject, string_view text)
{
    mailreader &r = READER;
    MAILBEGIN(r);
    tp.message[0] = '\0';
    char line[BBUFLEN];
    if (!from.empty()) {
        MAILFIELD(line, "From: ", from);
        MAILLINE(r, tp, line);
    }
    if (!subject.empty()) {
        MAILFIELD(line, "Subject: ", subject);
        MAILLINE(r, tp, line);
    }
    MAILLINE(r, tp, "Content-Type: text/plain; charset=utf-8");
    MAILLINE(r, tp, "Content-Transfer-Encoding: 8bit");
    MAILLINE(r, tp, "");
    MAILLINES(r, tp, text.data(), text.size());
    if (r.subject[0] != '\0' && !from.empty()) {
        MAILPAGE(r, tp);                 // the mail's own page: "[from/subject] text"
        return;
    }
    // no subject or no sender: the body text as the mail reader ends it, framed as the door
    // frames it
    MIMEBODYEND(r.mime, tp);
    char page[1 + FROMLEN + 1 + SUBJECTLEN + 2 + MESSAGELEN];
    page[0] = '\0';
    if (!from.empty() || !subject.empty()) {
        APPENDTEXT(page, "[", 1);
        APPENDTEXT(page, r.from, FROMLEN - 1);
        if (!from.empty())
            APPENDTEXT(page, "/", 1);
        APPENDTEXT(page, r.subject, SUBJECTLEN - 1);
        APPENDTEXT(page, "] ", 2);
    }
    APPENDTEXT(page, tp.message, MESSAGELEN - 1);
    RIPNBLNK(page, PAGEROOM());
    PAGECLEAN(tp.message, page);
}

// TEXTOF - the string member key of object o, or "" when it is not there or not a string
string_view TEXTOF(object o, const char *key)
{
    string_view v;
    if (o[key].get(v) != simdjson::SUCCESS)
        return {};
    return v;
}

// MEMBER - the object member key of o (an empty result when it is not an object)
bool MEMBER(object o, const char *key, object &out)
{
    return o[key].get(out) == simdjson::SUCCESS;
}

// JSONBODY - the body read as JSON into root, which must be an object; nullptr or why not
const char *JSONBODY(httpmsg &s, object &root, char (&why)[160])
{
    element doc;
    auto err = JSON->parse(reinterpret_cast<const uint8_t *>(HTTPBODY(s)), size_t(s.bodylen), false).get(doc);
    if (err != simdjson::SUCCESS) {
        snprintf(why, sizeof why, "the body is not JSON: %s", simdjson::error_message(err));
        return why;
    }
    if (doc.get(root) != simdjson::SUCCESS)
        return "the body is not a JSON object";
    return nullptr;
}

// PRIORITYOF - a page's "priority", "high", "normal" or "low" in any case, into tp; false
// for another word
bool PRIORITYOF(transmsg &tp, string_view word)
{
    static constexpr const char *WORDS[] = {"high", "normal", "low"};
    static_assert(PRIO_HIGH == 0 && PRIO_NORMAL == 1 && PRIO_LOW == 2, "the words in the priorities' order");
    for (int i = 0; i < 3; i++)
        if (word.size() == strlen(WORDS[i]) && strncasecmp(word.data(), WORDS[i], word.size()) == 0) {
            tp.priority = uint8_t(i);
            return true;
        }
    return false;
}

constexpr const char *BADPRIORITY = "\"priority\" is \"high\", \"normal\" or \"low\"";

// PAGEJSON - POST /page as JSON: {"to": [ids] or "id,...", "text", "from", "subject",
// "priority"}
const char *PAGEJSON(httpmsg &s, int k, char (&why)[160])
{
    object root;
    if (const char *bad = JSONBODY(s, root, why))
        return bad;
    transmsg &tp = TRANSACT[k];
    element to;
    if (root["to"].get(to) != simdjson::SUCCESS)
        return "\"to\" is missing: the pager ids";
    simdjson::dom::array list;
    string_view one;
    uint64_t number = 0;
    char digits[24];
    if (to.get(list) == simdjson::SUCCESS) {
        for (element id : list) {
            if (id.get(one) == simdjson::SUCCESS) {
            } else if (id.get(number) == simdjson::SUCCESS) {
                snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
                one = digits;
            } else {
                return "\"to\" holds something other than pager ids";
            }
            if (one.find(',') != string_view::npos || one.empty())
                return "\"to\" holds something other than pager ids";
            if (const char *bad = ADDIDS(tp, one, why))
                return bad;
        }
    } else if (to.get(one) == simdjson::SUCCESS) {
        if (const char *bad = ADDIDS(tp, one, why))
            return bad;
    } else if (to.get(number) == simdjson::SUCCESS) {
        snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
        if (const char *bad = ADDIDS(tp, digits, why))
            return bad;
    } else {
        return "\"to\" is not a list of pager ids";
    }
    if (tp.totrcpts == 0)
        return "\"to\" names no pager id";
    string_view text;
    if (root["text"].get(text) != simdjson::SUCCESS)
        return "\"text\" is missing, or not a string";
    element priority;
    string_view word;
    if (root["priority"].get(priority) == simdjson::SUCCESS &&
        (priority.get(word) != simdjson::SUCCESS || !PRIORITYOF(tp, word)))
        return BADPRIORITY;
    COMPOSE(tp, TEXTOF(root, "from"), TEXTOF(root, "subject"), text);
    return nullptr;
}

// FORMDECODE - a form body's value (+ a blank, %XX a byte) into out, terminated; its length
size_t FORMDECODE(string_view in, char *out)
{
    auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
    size_t o = 0;
    for (size_t i = 0; i < in.size(); i++) {
        char c = in[i];
        if (c == '+') {
            out[o++] = ' ';
        } else if (c == '%' && i + 2 < in.size() + 0 && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out[o++] = char(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out[o++] = c;
        }
    }
    out[o] = '\0';
    return o;
}

// PAGEFORM - POST /page as a form: to=ID (again, or ID,ID), text=, from=, subject=, priority=
const char *PAGEFORM(httpmsg &s, int k, char (&why)[160])
{
    transmsg &tp = TRANSACT[k];
    string_view body(HTTPBODY(s), size_t(s.bodylen));
    string_view from, subject, text;
    bool hastext = false;
    size_t at = 0;                       // where the next decoded value goes in FORM
    while (!body.empty()) {
        size_t amp = body.find('&');
        string_view pair = body.substr(0, amp);
        size_t eq = pair.find('=');
        string_view key = pair.substr(0, eq);
        string_view raw = eq == string_view::npos ? string_view() : pair.substr(eq + 1);
        size_t n = FORMDECODE(raw, FORM + at);
        string_view value(FORM + at, n);
        at += n + 1;
        if (key == "to") {
            if (const char *bad = ADDIDS(tp, value, why))
                return bad;
        } else if (key == "text" || key == "message") {
            text = value;
            hastext = true;
        } else if (key == "from") {
            from = value;
        } else if (key == "subject") {
            subject = value;
        } else if (key == "priority") {
            if (!PRIORITYOF(tp, value))
                return BADPRIORITY;
        }
        if (amp == string_view::npos)
            break;
        body.remove_prefix(amp + 1);
    }
    if (tp.totrcpts == 0)
        return "no pager id: to=ID";
    if (!hastext)
        return "no text: text=...";
    COMPOSE(tp, from, subject, text);
    return nullptr;
}

// UPPER - a state word in capitals, cut to fit, into out
template <size_t N>
const char *UPPER(char (&out)[N], string_view word)
{
    size_t n = word.size() < N - 1 ? word.size() : N - 1;
    for (size_t i = 0; i < n; i++)
        out[i] = char(word[i] >= 'a' && word[i] <= 'z' ? word[i] - 'a' + 'A' : word[i]);
    out[n] = '\0';
    return out;
}

// SUMMARYOF - an alert's summary annotation, else its description
string_view SUMMARYOF(object alert)
{
    object annotations;
    if (!MEMBER(alert, "annotations", annotations))
        return {};
    string_view summary = TEXTOF(annotations, "summary");
    return summary.empty() ? TEXTOF(annotations, "description") : summary;
}

// ALERTNAMEOF - an alert's alertname label
string_view ALERTNAMEOF(object alert)
{
    object labels;
    return MEMBER(alert, "labels", labels) ? TEXTOF(labels, "alertname") : string_view();
}

// ALERTSIN - the alerts of list whose status is state (an alert without one has the
// notification's, group); *first: the first of them. Result: their count.
uint64_t ALERTSIN(simdjson::dom::array list, string_view state, string_view group, object *first, bool *found)
{
    uint64_t count = 0;
    *found = false;
    for (element a : list) {
        object alert;
        if (a.get(alert) != simdjson::SUCCESS)
            continue;
        string_view st = TEXTOF(alert, "status");
        if ((st.empty() ? group : st) != state)
            continue;
        if (!*found)
            *first = alert;
        *found = true;
        count++;
    }
    return count;
}

// STATEOF - an alert's status: its own, else the notification's (group)
string_view STATEOF(object alert, string_view group)
{
    string_view st = TEXTOF(alert, "status");
    return st.empty() ? group : st;
}

// ALERTTEXT - "[STATE:n] alertname: summary" into k's transaction: the name and the summary
// common to the notification, else those of first (when found)
void ALERTTEXT(int k, object root, string_view state, uint64_t count, object first, bool found)
{
    object labels, annotations;
    string_view name, summary;
    if (MEMBER(root, "commonLabels", labels))
        name = TEXTOF(labels, "alertname");
    if (MEMBER(root, "commonAnnotations", annotations))
        summary = TEXTOF(annotations, "summary");
    if (found && name.empty())
        name = ALERTNAMEOF(first);
    if (found && summary.empty())
        summary = SUMMARYOF(first);
    char head[64], upper[16];
    snprintf(head, sizeof head, "[%s:%llu] ", UPPER(upper, state), static_cast<unsigned long long>(count));
    hooktext page = "";
    HOOKPART(page, head);
    HOOKPART(page, name.empty() ? "alert" : name);
    if (!summary.empty()) {
        HOOKPART(page, ": ");
        HOOKPART(page, summary);
    }
    COMPOSE(TRANSACT[k], {}, {}, page);
}

// CRITICAL - whether labels hold severity="critical" (in any case)
bool CRITICAL(object o)
{
    object labels;
    string_view severity = MEMBER(o, "labels", labels) ? TEXTOF(labels, "severity") : string_view();
    return severity.size() == 8 && strncasecmp(severity.data(), "critical", 8) == 0;
}

// SEVERE - whether a notification's page goes before the others: severity="critical" among
// its common labels, or on a firing alert of those the page tells of (inpage, one for each
// alert; nullptr: all of them)
bool SEVERE(object root, simdjson::dom::array alerts, string_view group, const bool *inpage)
{
    object common;
    string_view severity = MEMBER(root, "commonLabels", common) ? TEXTOF(common, "severity") : string_view();
    if (severity.size() == 8 && strncasecmp(severity.data(), "critical", 8) == 0)
        return true;
    int i = 0;
    for (element a : alerts) {
        object alert;
        const bool told = inpage == nullptr || inpage[i++];
        if (told && a.get(alert) == simdjson::SUCCESS && STATEOF(alert, group) == "firing" && CRITICAL(alert))
            return true;
    }
    return false;
}

// HOOKKEYS - with a spool, the keys of notification root for each pager of k's transaction:
// the webhook (prefix), the pager's id, the alert's fingerprint, status and startsAt, and the
// notification's groupKey (cut to fit: it only tells apart the routes of one alert), alert by
// alert; none when an alert has no fingerprint or there are more than DUPKEYSMAX (every
// alert is then paged as it comes). A re-fire has a new startsAt, and is paged again.
// Result: nullptr, or "503 ..." when the door's large store is held by another request.
const char *HOOKKEYS(httpmsg &s, int k, object root, simdjson::dom::array alerts, const char *prefix)
{
    const transmsg &tp = TRANSACT[k];
    if (SPOOLHANDOVER == nullptr || tp.npagers == 0)
        return nullptr;
    int n = 0;
    for (element a : alerts) {
        object alert;
        if (a.get(alert) != simdjson::SUCCESS || TEXTOF(alert, "fingerprint").empty())
            return nullptr;
        n++;
    }
    if (n == 0 || int64_t(n) * tp.npagers > DUPKEYSMAX)
        return nullptr;
    if (!HTTPKEYSBEGIN(s, k, n * tp.npagers))
        return "503 the gateway is reading another large notification, try again";
    string_view group = TEXTOF(root, "status"), groupkey = TEXTOF(root, "groupKey");
    for (element a : alerts) {
        object alert;
        if (a.get(alert) != simdjson::SUCCESS)
            return nullptr;             // each is an object: counted above
        string_view fp = TEXTOF(alert, "fingerprint"), st = STATEOF(alert, group), since = TEXTOF(alert, "startsAt");
        for (int p = 0; p < tp.npagers; p++) {
            const char *parts[] = {prefix, tp.pagers[p].id, fp.data(), st.data(), since.data(), groupkey.data()};
            const int lens[] = {int(strlen(prefix)), int(strlen(tp.pagers[p].id)), int(fp.size()), int(st.size()),
                                int(since.size()), int(groupkey.size())};
            if (!HTTPKEYADD(s, k, p, parts, lens, 6, true)) {
                HTTPKEYSFREE(s, k);     // a key that cannot be made: no key at all
                return nullptr;
            }
        }
    }
    s.hookalerts = n;
    s.keepbody = true;                  // read again once the spool says what it has seen
    return nullptr;
}

// ALERTMANAGER - Alertmanager's webhook (version 4): "[FIRING:n] alertname: summary", n the
// firing alerts (those Alertmanager left out, truncatedAlerts, counted with them), the name
// and the summary common to the group, else a firing alert's; a notification whose alerts
// have all resolved reads "[RESOLVED:n] ..." of the resolved ones. Reduced by the mail
// reader as /page is. severity="critical" makes it a page of high priority.
const char *ALERTMANAGER(httpmsg &s, int k, char (&why)[160])
{
    object root;
    if (const char *bad = JSONBODY(s, root, why))
        return bad;
    simdjson::dom::array alerts;
    string_view status;
    if (root["alerts"].get(alerts) != simdjson::SUCCESS || root["status"].get(status) != simdjson::SUCCESS)
        return "not an Alertmanager webhook body (version 4): \"status\" and \"alerts\" are needed";
    object chosen;
    bool found = false;
    uint64_t count = ALERTSIN(alerts, status, status, &chosen, &found), truncated = 0;
    if (root["truncatedAlerts"].get(truncated) == simdjson::SUCCESS)
        count += truncated;
    ALERTTEXT(k, root, status, count, chosen, found);
    if (SEVERE(root, alerts, status, nullptr))
        TRANSACT[k].priority = PRIO_HIGH;
    return HOOKKEYS(s, k, root, alerts, "A");
}

// GRAFANAMESSAGE - Grafana's message as a page's words: its Markdown emphasis ("**Firing**")
// and its dumps of labels, annotations, values and links left out, the other lines joined
void GRAFANAMESSAGE(hooktext &page, string_view message)
{
    static constexpr const char *DUMPS[] = {"Labels:", "Annotations:", "Value:", "Values:", "Source:",
                                            "Silence:", "Dashboard:", "Panel:", "- "};
    bool first = true;
    while (!message.empty()) {
        size_t nl = message.find('\n');
        string_view line = message.substr(0, nl);
        message.remove_prefix(nl == string_view::npos ? message.size() : nl + 1);
        char clean[BBUFLEN];
        size_t n = 0;
        for (size_t i = 0; i < line.size() && n < sizeof clean - 1; i++) {
            if ((line[i] == '*' || line[i] == '_') && i + 1 < line.size() && line[i + 1] == line[i]) {
                i++;                    // ** or __: emphasis
                continue;
            }
            clean[n++] = line[i] == '\r' || line[i] == '\t' ? ' ' : line[i];
        }
        clean[n] = '\0';
        size_t lead = 0;
        while (clean[lead] == ' ')
            lead++;
        const char *text = clean + lead;
        bool dump = text[0] == '\0' || strcmp(text, "Firing") == 0 || strcmp(text, "Resolved") == 0;
        for (const char *d : DUMPS)
            dump = dump || strncmp(text, d, strlen(d)) == 0;
        if (dump)
            continue;
        HOOKPART(page, first ? ": " : " ");
        HOOKPART(page, text);
        first = false;
    }
}

// GRAFANA - Grafana's webhook: its title (which names the state and the count), else
// "[STATE:n]"; then the alert name (unless the title holds it) and the summary of its first
// firing alert (else its first), or without them the message's own words. Reduced by the
// mail reader as /page is.
const char *GRAFANA(httpmsg &s, int k, char (&why)[160])
{
    object root;
    if (const char *bad = JSONBODY(s, root, why))
        return bad;
    string_view title = TEXTOF(root, "title"), message = TEXTOF(root, "message"), state = TEXTOF(root, "state");
    if (title.empty() && message.empty() && state.empty())
        return "not a Grafana webhook body: \"title\", \"message\" or \"state\" is needed";
    simdjson::dom::array alerts;
    bool listed = root["alerts"].get(alerts) == simdjson::SUCCESS;
    object chosen;
    bool found = false;
    if (listed) {
        string_view status = TEXTOF(root, "status");
        ALERTSIN(alerts, "firing", status, &chosen, &found);
        if (!found)
            found = alerts.size() > 0 && alerts.at(0).get(chosen) == simdjson::SUCCESS;
    }
    hooktext page = "";
    if (!title.empty()) {
        HOOKPART(page, title);
    } else {
        char head[64], upper[16];
        snprintf(head, sizeof head, "[%s:%zu]", state.empty() ? "ALERT" : UPPER(upper, state),
                 listed ? alerts.size() : size_t(0));
        HOOKPART(page, head);
    }
    string_view name = found ? ALERTNAMEOF(chosen) : string_view();
    string_view summary = found ? SUMMARYOF(chosen) : string_view();
    if (!name.empty() && title.find(name) == string_view::npos) {
        HOOKPART(page, " ");
        HOOKPART(page, name);
    }
    if (!summary.empty()) {
        HOOKPART(page, ": ");
        HOOKPART(page, summary);
    } else if (name.empty()) {
        GRAFANAMESSAGE(page, message);
    }
    COMPOSE(TRANSACT[k], {}, {}, page);
    if (!listed)
        return nullptr;                 // a legacy notification: no alerts to tell apart
    if (SEVERE(root, alerts, TEXTOF(root, "status"), nullptr))
        TRANSACT[k].priority = PRIO_HIGH;
    return HOOKKEYS(s, k, root, alerts, "G");
}

// ISJSON - whether the Content-Type names JSON (application/json, or a +json type)
bool ISJSON(const char *ctype)
{
    return strncasecmp(ctype, "application/json", 16) == 0 || strstr(ctype, "+json") != nullptr;
}

} // namespace

void HTTPHOOKAGAIN(httpmsg &s, int k)
{
    static bool fresh[DUPKEYSMAX], inpage[DUPKEYSMAX], keep[DUPKEYSMAX];   // the network task's own
    const transmsg &tp = TRANSACT[k];
    object root;
    simdjson::dom::array alerts;
    char why[160];
    const int np = tp.npagers, n = s.hookalerts;
    if (n <= 0 || np <= 0 || s.nkeys != n * np || JSONBODY(s, root, why) != nullptr ||
        root["alerts"].get(alerts) != simdjson::SUCCESS || alerts.size() != size_t(n))
        return;                         // as it was: every alert in the page, with its keys
    string_view group = TEXTOF(root, "status");
    // an alert is new when a pager has not had it; the page tells of the new firing ones,
    // else of the new ones in the state of the first
    string_view state;
    int i = 0;
    for (element a : alerts) {
        object alert;
        if (a.get(alert) != simdjson::SUCCESS)
            return;                     // each is an object: its keys were made of it
        fresh[i] = false;
        for (int p = 0; p < np; p++)
            fresh[i] = fresh[i] || !HTTPKEYSEEN(s, k, i * np + p);
        if (fresh[i] && (state.empty() || STATEOF(alert, group) == "firing"))
            state = STATEOF(alert, group) == "firing" ? string_view("firing") : STATEOF(alert, group);
        i++;
    }
    if (state.empty())
        return;                         // nothing new: the store answers it as the original
    bool whole = state == group;
    uint64_t count = 0;
    object first;
    bool found = false;
    i = 0;
    for (element a : alerts) {
        object alert;
        if (a.get(alert) != simdjson::SUCCESS)
            return;
        inpage[i] = fresh[i] && STATEOF(alert, group) == state;
        whole = whole && (inpage[i] || STATEOF(alert, group) != group);
        if (inpage[i] && !found) {
            first = alert;
            found = true;
        }
        count += inpage[i];
        for (int p = 0; p < np; p++)
            keep[i * np + p] = inpage[i];
        i++;
    }
    HTTPKEYSKEEP(s, k, keep);
    if (whole)
        return;                         // the notification's own page, made as it came
    ALERTTEXT(k, root, state, count, first, found);
    TRANSACT[k].priority = SEVERE(root, alerts, group, inpage) ? PRIO_HIGH : PRIO_NORMAL;
}

const char *HTTPIDEMKEYS(httpmsg &s, int k)
{
    static char why[160];
    if (s.idemlen < 0)
        return nullptr;
    if (s.idems > 1)
        return "more than one Idempotency-Key header field";
    size_t n = 0;
    const char *key = s.idemlen <= HTTPIDEMLEN ? s.idem : "";
    n = s.idemlen <= HTTPIDEMLEN ? size_t(s.idemlen) : 0;
    while (n > 0 && (*key == ' ' || *key == '\t')) {
        key++;
        n--;
    }
    while (n > 0 && (key[n - 1] == ' ' || key[n - 1] == '\t'))
        n--;
    if (n >= 2 && key[0] == '"' && key[n - 1] == '"') {   // a structured field's string
        key++;
        n -= 2;
    }
    if (s.idemlen > HTTPIDEMLEN) {
        snprintf(why, sizeof why, "the Idempotency-Key passes the limit of %d characters", HTTPIDEMLEN);
        return why;
    }
    if (n == 0)
        return "an empty Idempotency-Key";
    for (size_t i = 0; i < n; i++)
        if (!SHOWABLE(static_cast<unsigned char>(key[i])))
            return "an Idempotency-Key of other characters than printable ASCII";
    const transmsg &tp = TRANSACT[k];
    if (SPOOLHANDOVER == nullptr || !HTTPKEYSBEGIN(s, k, tp.npagers))
        return nullptr;                 // without a spool every page is sent as it comes
    for (int p = 0; p < tp.npagers; p++) {
        const char *parts[] = {"I", tp.pagers[p].id, key};
        const int lens[] = {1, int(strlen(tp.pagers[p].id)), int(n)};
        (void)HTTPKEYADD(s, k, p, parts, lens, 3, false);
    }
    return nullptr;
}

const char *HTTPADDIDS(transmsg &tp, const char *text, size_t len, char (&why)[160])
{
    return ADDIDS(tp, string_view(text, len), why);
}

void HTTPPAGETEXT(transmsg &tp, const char *from, const char *subject, const char *text)
{
    COMPOSE(tp, from, subject, text);
}

int HTTPJSONINIT()
{
    // once, for the largest body (a webhook's in the large buffer): a body never makes the
    // reader allocate
    static simdjson::dom::parser parser(HTTPLARGEMAX);
    if (parser.allocate(HTTPLARGEMAX, JSONDEPTH) != simdjson::SUCCESS)
        return -1;
    JSON = &parser;
    return 0;
}

const char *HTTPPAGEREAD(httpmsg &s, int k, const char *ids)
{
    static_assert(HTTPPADDING >= simdjson::SIMDJSON_PADDING, "the JSON reader reads ahead this far");
    static char why[160];
    transmsg &tp = TRANSACT[k];
    if (s.route == HTTPPAGE) {
        if (s.ctypelen == 0 || ISJSON(s.ctype))
            return s.ctypelen == 0 && s.bodylen > 0 && HTTPBODY(s)[0] != '{' ? PAGEFORM(s, k, why) : PAGEJSON(s, k, why);
        if (strncasecmp(s.ctype, "application/x-www-form-urlencoded", 33) == 0)
            return PAGEFORM(s, k, why);
        return "415 send application/json or application/x-www-form-urlencoded";
    }
    const char *q = strchr(ids, '?');
    string_view path(ids, q != nullptr ? size_t(q - ids) : strlen(ids));
    if (path.empty())
        return "the path names no pager id: /alertmanager/ID[,ID...]";
    if (const char *bad = ADDIDS(tp, path, why))
        return bad;
    return s.route == HTTPALERTMANAGER ? ALERTMANAGER(s, k, why) : GRAFANA(s, k, why);
}
