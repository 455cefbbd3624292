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
#include "snpp/snpp.h"
#include "tests/unit/door_fixture.h"

constexpr uint16_t PORT = 444;
constexpr int FIRST = MAXSMTP;                   // the first SNPP session's number
const std::string GREETING = "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0] SNPP Server Ready\r\n";

class Snpp : public DoorTest<Snpp> {
public:
    static int16_t SERVE() { return SNPPD(); }
    static constexpr uint16_t DOORPORT = PORT;
    static inline const std::string GREETED = GREETING;

protected:
    snppmsg snpp[MAXSNPP]{};

    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
        CONFIGINIT("TONEWIRE.CFG");
        CONFIG.snppport = PORT;
        SMTPSESSIONS = MAXSMTP;
        SESSIONS(MAXSNPP);
        CLEARSESSIONS();
        for (std::atomic<int64_t> *n : {&GOODSMTP, &BADSMTP, &SMTPADMR, &GOODSNPP, &BADSNPP, &SNPPADMR})
            *n = 0;
        ::LINES[0].procout = 0;
        WRONGCODES = 0;
        SNPPCODECLEAR();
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
};
