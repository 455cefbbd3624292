// The console tests' common ground: a running gateway whose session records the test owns,
// the fake clock at the start of a known second, an empty key queue and an empty console.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "console/console.h"
#include "core/config.h"
#include "core/shared_state.h"
#include "core/version.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "smtp/smtp.h"
#include "snpp/snpp.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"

constexpr int64_t T0 = 739921748;        // Sat Jun 12 21:49:08 1993 UTC
constexpr int64_t STARTED = 739782300;   // Fri Jun 11 07:05:00 1993 UTC

// The status screen of the fixture's gateway as it stands: every session listening, no pages
inline const std::string IDLESCREEN =
    "\n"
    "SMTP/SNPP Internet Paging Gateway [V2.12]\n" +
    std::string(NOTICE) + "\n"
    "GATEWAY STATUS at Sat Jun 12 21:49:08 1993  UP since Fri Jun 11 07:05:00 1993\n"
    "Session Status (E=SMTP, P=SNPP):\n"
    "  E  E  E  E  E  E  E  E  P  P  P  P  P  P  P\n"
    "  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14\n"
    " WT WT WT WT WT WT WT WT WT WT WT WT WT WT WT\n"
    "SMTP (E) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
    "SNPP (P) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
    "IXO Interface Idle\n"
    "Memory left = N\n"
    "Ready!\n\n";

inline const std::string HELPTEXT =
    "SMTP/SNPP Internet Paging Gateway [V2.12]\n" + std::string(NOTICE) + "\n"
    "Gateway Functions:\n"
    "\n"
    "? - Get Help (this information)\n"
    "d - Set/Unset Debug mode\n"
    "s - Print current system status\n"
    "q - Quit (e works as well)\n"
    "\n";

class Console : public ::testing::Test {
protected:
    smtpmsg smtp[MAXSMTP]{};
    snppmsg snpp[MAXSNPP]{};

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        // the start of a whole second, so that the few ticks of a pass leave the seconds alone
        int64_t into = CLOCKNS() % NS_PER_SECOND;
        if (into != 0)
            FAKE_ADVANCE_NS(NS_PER_SECOND - into);
        FAKE_SETTIME(T0);
        SESSIONS(MAXSMTP, MAXSNPP);
        for (auto &s : smtp)
            s.status = WT;
        for (auto &s : snpp)
            s.status = WT;
        for (auto *c : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR, &GOODHTTP, &BADHTTP, &HTTPADMR})
            *c = 0;
        UPSINCE = STARTED;
        CONFIGINIT("TONEWIRE.CFG");
        LINES[0].procout = 0;
        LINES[0].procstart = 0;
        DEBUG = 0;
        SYSSTATUS = RUNNING;
        DRAINKEYS();
        FAKE_CONSOLE_TAKE();
    }

    void TearDown() override
    {
        SESSIONS(MAXSMTP, MAXSNPP);
        DRAINKEYS();
    }

    // SESSIONS - the counts start-up left; records past them are not there at all
    void SESSIONS(int nsmtp, int nsnpp, int nhttp = 0)
    {
        SMTPSESSIONS = int16_t(nsmtp);
        SNPPSESSIONS = int16_t(nsnpp);
        HTTPSESSIONS = int16_t(nhttp);
        for (int i = 0; i < MAXHTTP; i++)
            HTTP[i] = i < nhttp ? &WEBRECORDS()[i] : nullptr;
        for (int i = 0; i < MAXSMTP; i++)
            SMTP[i] = i < nsmtp ? &smtp[i] : nullptr;
        for (int i = 0; i < MAXSNPP; i++)
            SNPP[i] = i < nsnpp ? &snpp[i] : nullptr;
    }

    // WEBRECORDS - the web door's records (each holds its body buffer: kept off the stack),
    // every one listening
    static httpmsg *WEBRECORDS()
    {
        static httpmsg records[MAXHTTP];
        return records;
    }

    // DRAINKEYS - the keys still queued, taken
    static std::string DRAINKEYS()
    {
        std::string left;
        for (int ch; (ch = KEY_WAIT(0)) >= 0;)
            left += char(ch);
        return left;
    }

    // TAKE - the console text so far, with the free-memory figure (which no test can know)
    // shown as N; a screen without exactly one such line is reported
    static std::string TAKE()
    {
        std::string text = FAKE_CONSOLE_TAKE();
        const std::string mark = "Memory left = ";
        size_t at = text.find(mark);
        if (at == std::string::npos)
            return text;
        size_t digits = at + mark.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            end++;
        EXPECT_GT(end, digits) << text;
        EXPECT_EQ(text.compare(end, 1, "\n"), 0) << text;
        EXPECT_EQ(text.find(mark, end), std::string::npos) << "memory shown twice:\n" << text;
        return text.substr(0, digits) + "N" + text.substr(end);
    }
};
