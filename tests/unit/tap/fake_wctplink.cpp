// tests/unit/tap/fake_wctplink.cpp - the scripted carrier's link (fake_wctplink.h)
#include "tests/unit/tap/fake_wctplink.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "core/shared_state.h"
#include "core/text.h"

struct wctplink {
    int unused;
};

namespace {

wctplink THELINK{};
std::deque<wctpresult> SCRIPT;
std::vector<fakepage> PAGES;
wctpsettings OPENED{};
int OPENS = 0;

wctpresult RESULT(wctpverdict v, const char *text)
{
    wctpresult r{};
    r.verdict = v;
    COPYTEXT(r.text, text);
    return r;
}

} // namespace

void FAKE_WCTP_RESET()
{
    SCRIPT.clear();
    PAGES.clear();
    OPENED = wctpsettings{};
    OPENS = 0;
}

void FAKE_WCTP_SCRIPT(std::vector<wctpresult> results)
{
    SCRIPT.assign(results.begin(), results.end());
}

const std::vector<fakepage> &FAKE_WCTP_PAGES()
{
    return PAGES;
}

const wctpsettings &FAKE_WCTP_OPENED()
{
    return OPENED;
}

int FAKE_WCTP_OPENS()
{
    return OPENS;
}

wctpresult WCTPOK()
{
    wctpresult r = RESULT(WCTP_ACCEPTED, "Message accepted");
    r.code = 200;
    r.http = 200;
    r.answered = r.sent = true;
    return r;
}

wctpresult WCTPFAIL(int code, const char *text)
{
    wctpresult r = RESULT(WCTPVERDICT(code, false), text);
    r.code = code;
    r.http = 200;
    r.answered = r.sent = true;
    return r;
}

wctpresult WCTPHTTP(long status)
{
    char text[64];
    snprintf(text, sizeof text, "carrier: HTTP %ld", status);
    wctpresult r = RESULT(WCTP_RETRY, text);
    r.http = status;
    r.answered = r.sent = true;
    return r;
}

wctpresult WCTPNOANSWER(bool sent, const char *why)
{
    char text[WCTPREASONLEN];
    snprintf(text, sizeof text, "carrier: %s", why);
    wctpresult r = RESULT(WCTP_RETRY, text);
    r.sent = sent;
    return r;
}

wctpresult WCTPSTOPPED(bool sent)
{
    wctpresult r = RESULT(WCTP_RETRY, "carrier: stopped before the carrier answered");
    r.sent = sent;
    r.stopped = true;
    return r;
}

wctplink *WCTPOPEN(const wctpsettings &s, char *, size_t)
{
    OPENED = s;
    OPENS++;
    return &THELINK;
}

void WCTPCLOSE(wctplink *)
{
}

wctpverdict WCTPPAGE(wctplink *, const char *recipient, const char *text, wctpresult &r)
{
    PAGES.push_back({recipient, text, LINES[0].up.load()});
    if (SCRIPT.empty()) {
        r = WCTPOK();
    } else {
        r = SCRIPT.front();
        SCRIPT.pop_front();
    }
    return r.verdict;
}
