// tests/unit/tap/tap_fixture.h - the terminal link on the fake serial port and the fake
// clock: a clean gateway state, transactions posted as a front end posts them, and TASK3 run
// in the test's own thread until every posted transaction has been answered.
#pragma once
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "platform/clock.h"
#include "tap/ixo.h"
#include "tap/modem.h"
#include "tap/tap.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_serial.h"

class TapTest : public ::testing::Test {
protected:
    static constexpr int64_t RUNLIMIT = 37 * 3600;   // fake ticks a run may take at most
    std::vector<int> posted;
    transmsg sentinel{};

    void SetUp() override
    {
        posted.clear();
        CONFIGINIT("TONEWIRE.CFG");
        FAKE_SERIAL_RESET();
        LINES[0].siop = V24_INSTALL("fake", nullptr, 0, nullptr, 0);
        MODEMHANGUP();                  // no call left over from the test before
        FAKE_SERIAL_RESET();            // the installation is not part of any test's record
        (void)FAKE_CONSOLE_TAKE();
        CREATE_MAILBOX(LINES[0].mail, "Transactions");
        for (int k = 0; k < MAXSESSIONS; k++) {
            TRANSACT[k] = transmsg{};
            IXOREPLY[k] = replymsg{};
        }
        for (auto *c : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR, &GOODHTTP, &BADHTTP,
                        &HTTPADMR, &LINES[0].failedlogons})
            c->store(0);
        for (int k = 0; k < UNSENTKINDS; k++)
            UNSENTSMTP[k] = UNSENTSNPP[k] = UNSENTHTTP[k] = 0;
        LINES[0].answering = true;
        LINES[0].lastaccepted = 0;
        LINES[0].up = false;
        SMTPSESSIONS = MAXSMTP;
        SNPPSESSIONS = MAXSNPP;
        HTTPSESSIONS = MAXHTTP;
        DEBUG = 0;
        LINES[0].procout = 0;
        SYSSTATUS = RUNNING;
    }

    void TearDown() override
    {
        FAKE_ONEVENT(nullptr);
        DELETE_MAILBOX(LINES[0].mail);
        SYSSTATUS = STARTING;
        DEBUG = 0;
    }

    // FILL - session k's transaction as a front end fills it
    void FILL(int k, std::initializer_list<const char *> pagers, const char *message)
    {
        transmsg &t = TRANSACT[k];
        t.session = uint16_t(k);
        t.totrcpts = 0;
        t.npagers = 0;
        t.eachrcpt = 0;
        for (const char *p : pagers) {
            pagerref &r = t.pagers[t.npagers];
            r = pagerref{};
            COPYTEXT(r.id, p);
            COPYTEXT(t.rcpt[t.totrcpts], p);
            r.rcpts = uint8_t(1u << t.totrcpts);
            t.npagers++;
            t.totrcpts++;
        }
        COPYTEXT(t.message, message);
    }

    // POST - fill session k's transaction and hand it over
    void POST(int k, std::initializer_list<const char *> pagers, const char *message)
    {
        FILL(k, pagers, message);
        POSTTRANSACTION(k);
        posted.push_back(k);
    }

    // ANSWERED - something was posted, and every posted transaction has been answered
    bool ANSWERED()
    {
        if (posted.empty())
            return false;
        for (int k : posted)
            if (REPLYSTATUS(IXOREPLY[k]) == NOANSWER)
                return false;
        return true;
    }

    // STOPNOW - ask the gateway to stop, with a transaction posted after the request, which
    // TASK3 takes and leaves unanswered if it is idle
    void STOPNOW()
    {
        SYSSTATUS = STOPPING;
        sentinel.used = 1;
        SEND_MAIL(LINES[0].mail, &sentinel);
    }

    // RUNTASK3 - run the delivery task until every posted transaction is answered and the
    // task looks at its input again; then the gateway stops. extra, when given, sees every
    // event on the port first.
    void RUNTASK3(std::function<void(const fakeevent &)> extra = nullptr)
    {
        const int64_t limit = FAKE_TICKS() + RUNLIMIT;
        bool stopped = false;
        FAKE_ONEVENT([&, extra](const fakeevent &e) {
            if (extra)
                extra(e);
            if (stopped || GATEWAYSTATE() != RUNNING)
                return;
            if ((e.kind == fakeev::FLUSHRX && ANSWERED()) || FAKE_TICKS() > limit) {
                stopped = true;
                STOPNOW();
            }
        });
        TASK3();
        FAKE_ONEVENT(nullptr);
        ASSERT_LE(FAKE_TICKS(), limit) << "TASK3 ran past its limit";
    }

    // TICKOF - the tick of the n-th event of kind (value -1: any value), or -1
    static int64_t TICKOF(fakeev kind, int value, int n = 1)
    {
        for (const fakeevent &e : FAKE_EVENTS())
            if (e.kind == kind && (value < 0 || e.value == value) && --n == 0)
                return e.tick;
        return -1;
    }
};

// COUNTOF - how often needle occurs in hay
inline int COUNTOF(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}
