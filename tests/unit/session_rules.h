// The rules every line door's sessions keep, whatever protocol they speak: one line per
// turn, a long line is one line, the time limit, a lost connection, every session taken and
// one client waiting, the debug lines, and a stop that ends the pass after the current turn.
// Each door's test instantiates them with its fixture (a DoorTest, tests/unit/door_fixture.h)
// and a description of the door:
//
//   DOOR            the name in the debug lines ("SMTP", "SNPP")
//   FIRSTSESSION    the number of the door's first session; COUNT its sessions
//   STATUS(k)       the state of the door's k-th session record; PEERNAME(k) its client
//   TURNS           two lines a fresh session answers, each with its reply
//   IDLE            a line that is answered and moves no transaction on
//   LONGTAIL        a command that, at the end of a too-long line, must not run
//   HOSTILE         lines of control bytes and escapes the door must keep off the console
//   WHOAMI          a command whose reply names the session's number, or nullptr
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/door_fixture.h"

struct doorline {
    const char *line;
    const char *reply;
};

template <class Door>
class SessionRules : public Door {
protected:
    // ASKED - one line sent, one pass: its reply as the client reads it
    static std::string ASKED(int c, const doorline &l) { return SessionRules::SEND(c, std::string(l.line) + "\r\n", 1); }
    static std::string REPLY(const doorline &l) { return std::string(l.reply) + "\r\n"; }
};

TYPED_TEST_SUITE_P(SessionRules);

TYPED_TEST_P(SessionRules, OneLinePerTurn)
{
    using D = TypeParam;
    int c = this->OPEN();
    FAKE_SEND(c, std::string(D::TURNS[0].line) + "\r\n" + D::TURNS[1].line + "\r\nQUIT\r\n");
    for (const doorline &l : D::TURNS) {
        this->PASSES(1);
        EXPECT_EQ(FAKE_REPLIES(c), this->REPLY(l)) << l.line;
    }
    this->PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "221 OK, Goodbye\r\n");
    EXPECT_FALSE(FAKE_SERVERCLOSED(c));   // QUIT's turn ends in CL; the next one closes
    this->PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(this->STATUS(0), IN);
}

TYPED_TEST_P(SessionRules, ALongLineIsOneLine)
{
    // 1500 characters are one line, too long to be run: its tail, which could be a
    // command, is read and dropped, and the next line is the next command
    using D = TypeParam;
    int c = this->OPEN();
    std::string tail = D::LONGTAIL;
    std::string line = std::string(1500 - tail.size(), 'x') + tail;
    EXPECT_EQ(this->SEND(c, line + "\r\n" + D::IDLE.line + "\r\n"), "500 Line too long\r\n" + this->REPLY(D::IDLE));
    EXPECT_EQ(TRANSACT[D::FIRSTSESSION].totrcpts, 0);
    EXPECT_STREQ(TRANSACT[D::FIRSTSESSION].message, "");
    EXPECT_FALSE(CHECK_MAILBOX(LINES[0].mail)) << "nothing was handed to the delivery task";
}

TYPED_TEST_P(SessionRules, TimeLimit)
{
    // lines do not restart the countdown: the limit runs from the greeting
    using D = TypeParam;
    int c = this->OPEN();
    for (int i = 0; i < 3; i++) {
        FAKE_ADVANCE(3000);
        EXPECT_EQ(this->ASKED(c, D::IDLE), this->REPLY(D::IDLE));
    }
    FAKE_ADVANCE(TIMEOUT_TICKS - 9000 - 1);
    EXPECT_EQ(this->ASKED(c, D::IDLE), this->REPLY(D::IDLE));
    EXPECT_EQ(this->STATUS(0), CO);
    FAKE_ADVANCE(1);
    EXPECT_EQ(this->ASKED(c, D::IDLE), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(this->STATUS(0), IN);
}

TYPED_TEST_P(SessionRules, LineWithoutEndWaitsForTheTimeLimit)
{
    using D = TypeParam;
    int c = this->OPEN();
    EXPECT_EQ(this->SEND(c, D::IDLE.line), "");
    FAKE_ADVANCE(TIMEOUT_TICKS);
    EXPECT_EQ(this->SEND(c, "", 1), "421 Timeout, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

TYPED_TEST_P(SessionRules, LostConnection)
{
    using D = TypeParam;
    int reset = this->OPEN();
    int gone = this->OPEN();
    FAKE_RESETCONN(reset);
    FAKE_SEND(gone, std::string(D::TURNS[0].line) + "\r\n");
    FAKE_HANGUP(gone);
    this->PASSES(1);
    EXPECT_EQ(this->STATUS(0), CL);
    // the line sent before the client closed is still handled
    EXPECT_EQ(FAKE_REPLIES(gone), this->REPLY(D::TURNS[0]));
    EXPECT_EQ(this->STATUS(1), CL);
    this->PASSES(1);
    EXPECT_TRUE(FAKE_SERVERCLOSED(reset));
    EXPECT_TRUE(FAKE_SERVERCLOSED(gone));
    EXPECT_EQ(this->STATUS(0), IN);
    EXPECT_EQ(this->STATUS(1), IN);
}

TYPED_TEST_P(SessionRules, EverySessionTakenAndOneClientWaiting)
{
    using D = TypeParam;
    constexpr int FREED = 4;              // the session whose client leaves
    int clients[D::COUNT];
    for (int &c : clients)
        c = this->OPEN();
    for (int k = 0; k < D::COUNT; k++) {
        EXPECT_EQ(this->STATUS(k), CO) << k;
        EXPECT_EQ(TRANSACT[D::FIRSTSESSION + k].session, D::FIRSTSESSION + k) << k;
    }
    int waiting = FAKE_CONNECT(D::DOORPORT);
    this->PASSES(5);
    EXPECT_FALSE(FAKE_TAKEN(waiting));
    for (int k = 0; k < D::COUNT; k++)
        EXPECT_EQ(this->ASKED(clients[k], D::TURNS[0]), this->REPLY(D::TURNS[0])) << k;
    EXPECT_EQ(this->ASKED(clients[FREED], {"QUIT", nullptr}), "221 OK, Goodbye\r\n");
    this->PASSES(3);
    EXPECT_TRUE(FAKE_TAKEN(waiting));
    EXPECT_EQ(FAKE_REPLIES(waiting), D::GREETED);
    EXPECT_EQ(this->STATUS(FREED), CO);
    if constexpr (D::WHOAMI != nullptr) {
        std::string said = this->ASKED(waiting, {D::WHOAMI, nullptr});
        EXPECT_NE(said.find("Session " + std::to_string(D::FIRSTSESSION + FREED) + "\r"), std::string::npos) << said;
    }
}

TYPED_TEST_P(SessionRules, DebugLines)
{
    using D = TypeParam;
    const std::string door = D::DOOR;
    DEBUG = 1;
    this->PASSES(1);
    std::string inits;
    for (int k = 0; k < D::COUNT; k++)
        inits += "Init " + std::to_string(D::FIRSTSESSION + k) + "\n";
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), inits);
    this->OPEN(0x0A000001);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), door + " " + std::to_string(D::FIRSTSESSION) + " [10.0.0.1]\n");
    int c = this->OPEN(0, false);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), door + " " + std::to_string(D::FIRSTSESSION + 1) + " []\n");
    EXPECT_STREQ(this->PEERNAME(1), "");
    // no byte a client sends reaches the operator's screen raw
    this->SEND(c, D::HOSTILE);
    for (unsigned char ch : FAKE_CONSOLE_TAKE())
        EXPECT_TRUE(ch == '\n' || SHOWABLE(ch)) << int(ch);
    DEBUG = 0;
    EXPECT_EQ(this->SEND(c, "QUIT\r\n", 1).substr(0, 4), "221 ");
    this->PASSES(3);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
}

TYPED_TEST_P(SessionRules, StopEndsThePassAfterTheCurrentTurn)
{
    using D = TypeParam;
    int c = this->OPEN();
    FAKE_SEND(c, std::string(D::TURNS[0].line) + "\r\n");
    this->STATUS(1) = IN;
    SYSSTATUS = STOPPING;
    EXPECT_EQ(D::SERVE(), -1);
    // session 0's turn ran; the rest got none and keep their states
    EXPECT_EQ(FAKE_REPLIES(c), this->REPLY(D::TURNS[0]));
    EXPECT_EQ(this->STATUS(0), CO);
    EXPECT_EQ(this->STATUS(1), IN);
}

REGISTER_TYPED_TEST_SUITE_P(SessionRules, OneLinePerTurn, ALongLineIsOneLine, TimeLimit,
                            LineWithoutEndWaitsForTheTimeLimit, LostConnection,
                            EverySessionTakenAndOneClientWaiting, DebugLines,
                            StopEndsThePassAfterTheCurrentTurn);
