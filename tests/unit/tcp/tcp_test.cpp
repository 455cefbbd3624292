// The line-mode stack on real loopback sockets: a line past the limit read and dropped as it
// comes, how it tells that a client has gone behind a fragment, and a socket parked for a
// pause that reads nothing and ends the stack's sleep when the pause is over
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/tcp.h"

namespace {

constexpr int64_t WAIT_NS = 5 * NS_PER_SECOND;   // any single expected event
constexpr int BUFSIZE = LINE_KEEP + 1;           // the services' line buffer

tcp_Socket SOCKET;   // large: a static record, zero-filled as the gateway's are

// A listening port of the stack, a session socket on it and a connected client
class Stack : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(SOCK_INIT(), 0);
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        port = ntohs(sa.sin_port);
        close(probe);
        ASSERT_EQ(TCP_SERVE(INADDR_LOOPBACK, port), 0);
        TCP_LISTEN(SOCKET, port);
        client = socket(AF_INET, SOCK_STREAM, 0);
        if (smallbuffer) {
            int size = 4096;             // a client that reads slowly: little room in the kernel
            setsockopt(client, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        int64_t until = CLOCKNS() + WAIT_NS;
        while (!SOCK_ESTABLISHED(SOCKET) && CLOCKNS() < until)
            (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
        ASSERT_TRUE(SOCKET.open);
        SOCK_MODE(SOCKET, 1);
    }

    void TearDown() override
    {
        if (client >= 0)
            close(client);
        SOCK_ABORT(SOCKET);
        TCP_UNSERVE();
    }

    // SEND - n bytes of one line without an end from the client
    void SEND(size_t n)
    {
        char chunk[1024];
        memset(chunk, 'x', sizeof chunk);
        for (size_t sent = 0; sent < n;) {
            ssize_t r = send(client, chunk, n - sent < sizeof chunk ? n - sent : sizeof chunk, 0);
            ASSERT_GT(r, 0);
            sent += size_t(r);
        }
    }

    // TAKEN - let the stack take input until it holds n bytes (or no more come)
    void TAKEN(int n)
    {
        int64_t until = CLOCKNS() + WAIT_NS;
        while (SOCKET.rx.len < n && CLOCKNS() < until) {
            (void)TCP_TICK(&SOCKET);
            (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
        }
        ASSERT_EQ(SOCKET.rx.len, n);
    }

    // RESET - the client resets the connection
    void RESET()
    {
        linger hard{1, 0};
        setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(client);
        client = -1;
    }

    uint16_t port = 0;
    int client = -1;
    bool smallbuffer = false;
};

// The same with a client whose receive buffer is small, so that replies wait in the stack
class SlowReader : public Stack {
protected:
    void SetUp() override
    {
        smallbuffer = true;
        Stack::SetUp();
    }
};

TEST_F(Stack, AnEndlessLineIsReadAndDroppedAndStaysOneLine)
{
    // far more than the receive buffer, sent while the stack reads: the client is never
    // held back, and the stack keeps only the part of the line it can use
    char chunk[1024];
    memset(chunk, 'x', sizeof chunk);
    size_t sent = 0;
    const size_t total = 64 * LINE_RXSIZE;
    int64_t until = CLOCKNS() + WAIT_NS;
    while (sent < total && CLOCKNS() < until) {
        ssize_t r = send(client, chunk, sizeof chunk, MSG_DONTWAIT);
        if (r > 0)
            sent += size_t(r);
        (void)TCP_TICK(&SOCKET);
        ASSERT_LE(SOCKET.rx.len, LINE_KEEP + 1);
    }
    EXPECT_GE(sent, total);
    EXPECT_EQ(SOCK_DATAREADY(SOCKET), 0);
    ASSERT_EQ(send(client, "\r\nNOOP\r\n", 8, 0), 8);
    until = CLOCKNS() + WAIT_NS;
    while (!SOCK_DATAREADY(SOCKET) && CLOCKNS() < until)
        (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
    char line[BUFSIZE];
    EXPECT_EQ(SOCK_GETS(SOCKET, line, sizeof line), LINE_KEEP);
    EXPECT_EQ(SOCK_LINEKIND(SOCKET), LINE_CRLF | LINE_LONG);
    until = CLOCKNS() + WAIT_NS;
    while (!SOCK_DATAREADY(SOCKET) && CLOCKNS() < until)
        (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
    EXPECT_EQ(SOCK_GETS(SOCKET, line, sizeof line), 4);
    EXPECT_STREQ(line, "NOOP");
    EXPECT_EQ(SOCK_LINEKIND(SOCKET), LINE_CRLF);
}

TEST_F(Stack, AParkedSocketReadsNothingUntilItsPauseEndsTheSleep)
{
    ASSERT_EQ(send(client, "NOOP\r\n", 6, 0), 6);
    int64_t until = CLOCKNS() + TICKNS(3);
    SOCK_PARK(SOCKET, until);
    // the line is there, but a parked socket does not take it, and its input does not end
    // the sleep: the end of the pause does
    EXPECT_EQ(TCP_WAIT(NO_DEADLINE), 0);
    EXPECT_GE(CLOCKNS(), until);
    EXPECT_EQ(SOCKET.rx.len, 0);
    EXPECT_FALSE(SOCK_PARKED(SOCKET));
    int64_t deadline = CLOCKNS() + WAIT_NS;
    while (!SOCK_DATAREADY(SOCKET) && CLOCKNS() < deadline)
        (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
    char line[BUFSIZE];
    EXPECT_EQ(SOCK_GETS(SOCKET, line, sizeof line), 4);
}

TEST_F(Stack, ResetIsNoticedWhenAFragmentWaits)
{
    SEND(100);
    TAKEN(100);
    RESET();
    EXPECT_GT(TCP_WAIT(CLOCKNS() + WAIT_NS), 0);
    EXPECT_EQ(TCP_TICK(&SOCKET), 0);
}

TEST_F(Stack, ClientThatClosesBehindAFragmentIsGone)
{
    SEND(100);
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    int64_t until = CLOCKNS() + WAIT_NS;
    while (TCP_TICK(&SOCKET) != 0 && CLOCKNS() < until)
        (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
    EXPECT_EQ(TCP_TICK(&SOCKET), 0);
}

TEST_F(SlowReader, ACloseSendsEveryQueuedReplyFirstAndEndsInOrder)
{
    std::string want;
    char line[128];
    for (int i = 0; i < 700; i++) {
        snprintf(line, sizeof line, "214 line %03d of a long help text, long enough to fill every buffer there is", i);
        ASSERT_EQ(SOCK_PUTS(SOCKET, line), 1);
        want += line;
        want += "\r\n";
    }
    ASSERT_EQ(SOCK_PUTS(SOCKET, "221 OK, Goodbye"), 1);
    want += "221 OK, Goodbye\r\n";
    ASSERT_GT(SOCKET.txtail - SOCKET.txhead, 0) << "replies wait in the stack's own queue";
    SEND(10);                            // input the gateway never reads, as after a QUIT
    SOCK_CLOSE(SOCKET);
    EXPECT_EQ(SOCK_CLOSING(SOCKET), 1);
    // the client reads at its pace: every reply, then the end of the connection, no reset
    std::string got;
    bool eof = false;
    int64_t until = CLOCKNS() + WAIT_NS;
    while (!eof && CLOCKNS() < until) {
        char buf[2048];
        ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, size_t(n));
        } else if (n == 0) {
            eof = true;
        } else {
            ASSERT_EQ(errno, EAGAIN) << strerror(errno);
            EXPECT_EQ(SOCK_CLOSED(SOCKET), 0) << "closed with replies still to go";
            (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
        }
    }
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "the replies arrived changed";
    // the client has everything: the close is over without waiting for it to hang up
    until = CLOCKNS() + WAIT_NS;
    while (SOCK_CLOSED(SOCKET) == 0 && CLOCKNS() < until)
        (void)TCP_WAIT(CLOCKNS() + TICKNS(1));
    EXPECT_EQ(SOCK_CLOSED(SOCKET), 1);
    EXPECT_LT(CLOCKNS(), SOCKET.closeby) << "over once the client had it all, not at the time limit";
}

TEST_F(SlowReader, ACloseEndsAtItsTimeLimitWhenTheClientNeverReads)
{
    for (int i = 0; i < 700; i++)
        ASSERT_EQ(SOCK_PUTS(SOCKET, "214 a line of text that the client never reads, long enough"), 1);
    SOCK_CLOSE(SOCKET);
    int64_t began = CLOCKNS();
    while (SOCK_CLOSED(SOCKET) == 0 && CLOCKNS() < began + 2 * TCP_CLOSENS)
        (void)TCP_WAIT(NO_DEADLINE);     // the close's own deadline ends the wait
    EXPECT_EQ(SOCK_CLOSED(SOCKET), 1);
    EXPECT_GE(CLOCKNS() - began, TCP_CLOSENS - NS_PER_SECOND / 10);
}

} // namespace
