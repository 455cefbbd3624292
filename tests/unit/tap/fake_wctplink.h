// tests/unit/tap/fake_wctplink.h - a carrier's link that answers as the test scripts it: each
// page takes the next scripted result (accepted when the script has run out) and is recorded
// with its recipient and text, so a test shows a verdict without a carrier on a socket.
#pragma once
#include <string>
#include <vector>

#include "wctp/wctplink.h"

struct fakepage {
    std::string recipient, text;
    bool lineup;                        // LINES[0].up as the page went: after the page before it
};

// FAKE_WCTP_RESET - no script, no pages, no link opened
void FAKE_WCTP_RESET();
// FAKE_WCTP_SCRIPT - the results of the next pages, in turn
void FAKE_WCTP_SCRIPT(std::vector<wctpresult> results);
// FAKE_WCTP_PAGES - every page sent since the reset
const std::vector<fakepage> &FAKE_WCTP_PAGES();
// FAKE_WCTP_OPENED - the settings of the last WCTPOPEN; FAKE_WCTP_OPENS - how many
const wctpsettings &FAKE_WCTP_OPENED();
int FAKE_WCTP_OPENS();

// The results a carrier gives
wctpresult WCTPOK();
wctpresult WCTPFAIL(int code, const char *text);                 // a WCTP failure code
wctpresult WCTPHTTP(long status);                                // an HTTP error status
wctpresult WCTPNOANSWER(bool sent, const char *why);             // no answer; sent: all went out
wctpresult WCTPSTOPPED(bool sent);                               // the task's wake-up
