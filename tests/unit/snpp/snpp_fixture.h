// The SNPP tests' common ground: seven session records the test owns, numbered after eight
// SMTP sessions (8 to 14), in-memory clients on port 444, the fake clock, an empty mailbox,
// and the test in the place of the delivery task.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/session.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "snpp/snpp.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"

constexpr uint16_t PORT = 444;
constexpr uint32_t CLIENTIP = 0xC0000221;        // 192.0.2.33
constexpr int FIRST = MAXSMTP;                   // the first SNPP session's number
const std::string GREETING = "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0] SNPP Server Ready\r\n";

class Snpp : public ::testing::Test {
protected:
    snppmsg snpp[MAXSNPP]{};

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.snppport = PORT;
        FAKE_TCP_CLEAR();
        SMTPSESSIONS = MAXSMTP;
        SESSIONS(MAXSNPP);
        memset(TRANSACT, 0, sizeof TRANSACT);
        memset(IXOREPLY, 0, sizeof IXOREPLY);
        for (ticker &t : IDLETIMER)
            SET_TICKER(t, 0);
        CREATE_MAILBOX(TRANSMAIL, "TRANSMAIL");
        for (int k = 0; k < MAXSESSIONS; k++) {
            SESSLAST[k] = 0;
            SESSJUNK[k] = 0;
            SESSADDR[k] = 0;
            SESSPEER[k] = 0;
        }
        SESSBURSTS[0] = SESSBURSTS[1] = sessburst{};
        SYSSTATUS = RUNNING;
        DEBUG = 0;
        for (std::atomic<int64_t> *n : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR})
            *n = 0;
        PROCOUT = 0;
        WRONGCODES = 0;
        SNPPCODECLEAR();
        FAKE_CONSOLE_TAKE();
    }

    // SESSIONS - the count start-up left, every session at its start (IN)
    void SESSIONS(int n)
    {
        SNPPSESSIONS = int16_t(n);
        for (int i = 0; i < MAXSNPP; i++) {
            snpp[i] = snppmsg{};
            SNPP[i] = i < n ? &snpp[i] : nullptr;
        }
    }

    // PASSES - n passes of the service; each must finish (the gateway is not stopping)
    static void PASSES(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(SNPPD(), 0);
    }

    // OPEN - a client connects and is greeted; its connection number
    static int OPEN(uint32_t ip = CLIENTIP, bool addressknown = true)
    {
        int c = FAKE_CONNECT(PORT, ip, addressknown);
        for (int i = 0; i < 4 && !FAKE_TAKEN(c); i++)
            PASSES(1);
        EXPECT_TRUE(FAKE_TAKEN(c));
        EXPECT_EQ(FAKE_REPLIES(c), GREETING);
        return c;
    }

    // SAY - the client sends one line; one pass; what the gateway answered
    static std::string SAY(int c, const std::string &line)
    {
        FAKE_SEND(c, line + "\r\n");
        PASSES(1);
        return FAKE_REPLIES(c);
    }

    // SEND - the client sends text; passes until the service has had max of them; all it
    // answered
    static std::string SEND(int c, const std::string &text, int max = 20)
    {
        FAKE_SEND(c, text);
        std::string all;
        for (int i = 0; i < max; i++) {
            if (SNPPD() != 0)
                ADD_FAILURE() << "the pass ended early";
            all += FAKE_REPLIES(c);
        }
        return all;
    }

    // LINE - PROCSNPP for the first SNPP session on line, ended as kind says, as the session
    // service calls it; its result, with the replies in *replies
    int16_t LINE(int c, const std::string &line, std::string *replies, uint8_t kind = LINE_CRLF)
    {
        char buf[BBUFLEN];
        COPYTEXT(buf, line.c_str());
        snpp[0].linekind = kind;
        int16_t next = PROCSNPP(snpp[0].socket, snpp[0], FIRST, buf);
        *replies = FAKE_REPLIES(c);
        return next;
    }

    // LINES - every line in turn through LINE; all replies, and the last line's result
    int16_t LINES(int c, const std::vector<std::string> &lines, std::string *replies)
    {
        int16_t next = snpp[0].status;
        replies->clear();
        for (const std::string &l : lines) {
            std::string one;
            next = LINE(c, l, &one);
            *replies += one;
        }
        return next;
    }

    // TAKEN - the transaction the service posted to TRANSMAIL, or nullptr when none waits
    static transmsg *TAKEN()
    {
        if (!CHECK_MAILBOX(TRANSMAIL))
            return nullptr;
        return static_cast<transmsg *>(WAIT_MAIL(TRANSMAIL, 1));
    }

    // VERDICT - what the delivery task writes for session k: the reply text, each pager
    // id's outcome (a failure is the first id's, and the rest are not tried), then the
    // status. The front end takes the transaction back itself.
    static void VERDICT(int k, uint8_t status, const char *msg)
    {
        COPYTEXT(IXOREPLY[k].msg, msg);
        for (int i = 0; i < MAXRCPTS; i++)
            IXOREPLY[k].rcptstat[i] = i < TRANSACT[k].totrcpts && (status != FAILED || i == 0) ? status
                                                                                              : uint8_t(NOANSWER);
        if (status == FAILED)
            COPYTEXT(IXOREPLY[k].rcptwhy[0], msg);
        SETREPLY(IXOREPLY[k], status);
    }
};
