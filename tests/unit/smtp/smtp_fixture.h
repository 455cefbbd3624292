// The SMTP tests' common ground: eight session records the test owns, in-memory clients on
// port 25, the fake clock, an empty mailbox, and the test in the place of the delivery task.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/session.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "smtp/smtp.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"

constexpr uint16_t PORT = 25;
constexpr uint32_t CLIENTIP = 0xC0000221;        // 192.0.2.33
const std::string GREETING = "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0]; SMTP Server Ready\r\n";

class Smtp : public ::testing::Test {
protected:
    smtpmsg smtp[MAXSMTP]{};

    void SetUp() override
    {
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.smtpport = PORT;
        FAKE_TCP_CLEAR();
        SESSIONS(MAXSMTP);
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
        FAKE_CONSOLE_TAKE();
    }

    // SESSIONS - the count start-up left, every session at its start (IN)
    void SESSIONS(int n)
    {
        SMTPSESSIONS = int16_t(n);
        for (int i = 0; i < MAXSMTP; i++) {
            smtp[i] = smtpmsg{};
            SMTP[i] = i < n ? &smtp[i] : nullptr;
        }
    }

    // PASSES - n passes of the service; each must finish (the gateway is not stopping)
    static void PASSES(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(SMTPD(), 0);
    }

    // OPEN - a client connects and is greeted; its connection number
    int OPEN(uint32_t ip = CLIENTIP, bool addressknown = true)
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

    // LINE - PROCSMTP for session 0 on buf, ended as kind says, as the session service would
    // call it; its result, with the replies in *replies (none expected without it)
    int16_t LINE(int c, const std::string &line, std::string *replies = nullptr, uint8_t kind = LINE_CRLF)
    {
        char buf[BBUFLEN];
        COPYTEXT(buf, line.c_str());
        smtp[0].linekind = kind;
        int16_t next = PROCSMTP(smtp[0].socket, smtp[0], 0, buf);
        std::string out = FAKE_REPLIES(c);
        if (replies != nullptr)
            *replies = out;
        else
            EXPECT_EQ(out, "") << "for the line " << line;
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
