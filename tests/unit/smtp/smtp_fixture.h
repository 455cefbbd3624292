// The SMTP tests' common ground: eight session records the test owns, in-memory clients on
// port 25, the fake clock, an empty mailbox, and the test in the place of the delivery task.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "smtp/smtp.h"
#include "tests/unit/door_fixture.h"

constexpr uint16_t PORT = 25;
const std::string GREETING = "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0]; SMTP Server Ready\r\n";

class Smtp : public DoorTest<Smtp> {
public:
    static int16_t SERVE() { return SMTPD(); }
    static constexpr uint16_t DOORPORT = PORT;
    static inline const std::string GREETED = GREETING;

protected:
    smtpmsg smtp[MAXSMTP]{};

    void SetUp() override
    {
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.smtpport = PORT;
        SESSIONS(MAXSMTP);
        CLEARSESSIONS();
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
};
