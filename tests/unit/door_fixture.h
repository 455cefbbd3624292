// The doors' tests' common ground: the session service's tables as start-up leaves them
// (no transaction, no reply, no client, no pause, no burst of cuts), in-memory clients, the
// fake clock, an empty mailbox, and the test in the place of the delivery task. A door's
// fixture F derives from DoorTest<F> and supplies
//   SERVE()     one pass of its session service
//   DOORPORT    its port
//   GREETED     what a client hears when a session takes it
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/config.h"
#include "core/session.h"
#include "core/shared_state.h"
#include "core/text.h"
#include "directory/directory.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_console.h"
#include "tests/fakes/fake_tcp.h"

constexpr uint32_t CLIENTIP = 0xC0000221;        // 192.0.2.33

// The ways a "." may stand between line ends that are not both CR LF, each as the segments
// that follow a line of text, then forged: what a client would smuggle past the end
struct dotrow {
    const char *label;
    std::vector<std::string> segments;
};

inline std::vector<dotrow> DOTROWS(const std::string &forged)
{
    return {
        {"a bare LF before the dot", {"\n.\r\n" + forged}},
        {"a bare CR before the dot", {"\r.\r\n" + forged}},
        {"a bare LF after the dot", {"\r\n.\n" + forged}},
        {"a bare CR after the dot", {"\r\n.\r" + forged}},
        {"a bare LF, the dot in the next segment", {"\n", ".\r\n" + forged}},
        {"a bare CR, the dot in the next segment", {"\r", ".\r\n" + forged}},
        {"a bare CR, the dot and its CR LF each alone", {"\r", ".", "\r", "\n" + forged}},
    };
}

// A directory the doors' tests page by: two profiles, three pagers by name, and two groups
// that share pagers (everyone holds icu-oncall, dr.smith by name and by id, and porter)
const char *const DOORDIRECTORY = R"([profile.wide]
length = 120
long = "split"

[profile.numeric]
length = 20
kind = "numeric"

[pager."dr.smith"]
id = "1234567"
profile = "wide"

[pager.nurse-desk]
id = "2345678"
profile = "numeric"

[pager.porter]
id = "3456789"

[group."icu-oncall"]
members = ["dr.smith", "7654321", "nurse-desk"]

[group.everyone]
members = ["icu-oncall", "porter", "dr.smith", "1234567"]
)";

// DIRECTORYIN - text as the directory in force (and DIRECTORY_FILE set), as start-up leaves
// it; the doors' CLEARSESSIONS takes it out of force again
inline void DIRECTORYIN(const char *text = DOORDIRECTORY)
{
    char path[] = "/tmp/tw-doors-directory-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const size_t n = strlen(text);
    ASSERT_EQ(write(fd, text, n), ssize_t(n));
    close(fd);
    char why[DIRWHYLEN];
    directory *d = DIRLOAD(path, why);
    unlink(path);
    ASSERT_NE(d, nullptr) << why;
    COPYTEXT(CONFIG.directoryfile, path);
    DIRINSTALL(d);
}

// PAGERSOF - the pagers transaction tp reaches, "name=id" each (name empty for a bare id),
// blank-separated, in order
inline std::string PAGERSOF(const transmsg &tp)
{
    std::string out;
    for (int i = 0; i < tp.npagers && i < MAXPAGERS; i++)
        out += std::string(i > 0 ? " " : "") + tp.pagers[i].name + "=" + tp.pagers[i].id;
    return out;
}

template <class F>
class DoorTest : public ::testing::Test {
protected:
    // CLEARSESSIONS - every session's shared state at rest, the gateway running, no debug
    static void CLEARSESSIONS()
    {
        FAKE_TCP_CLEAR();
        DIRINSTALL(nullptr);            // no directory unless the test installs one
        memset(TRANSACT, 0, sizeof TRANSACT);
        memset(IXOREPLY, 0, sizeof IXOREPLY);
        for (ticker &t : IDLETIMER)
            SET_TICKER(t, 0);
        CREATE_MAILBOX(LINES[0].mail, "LINES[0].mail");
        for (int k = 0; k < MAXSESSIONS; k++) {
            SESSLAST[k] = 0;
            SESSJUNK[k] = 0;
            SESSADDR[k] = 0;
            SESSPEER[k] = 0;
        }
        for (sessburst &b : SESSBURSTS)
            b = sessburst{};
        SYSSTATUS = RUNNING;
        DEBUG = 0;
        FAKE_CONSOLE_TAKE();
    }

    // PASSES - n passes of the service; each must finish (the gateway is not stopping)
    static void PASSES(int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(F::SERVE(), 0);
    }

    // OPEN - a client connects and a session takes it and greets it; its connection number
    static int OPEN(uint32_t ip = CLIENTIP, bool addressknown = true)
    {
        int c = FAKE_CONNECT(F::DOORPORT, ip, addressknown);
        for (int i = 0; i < 4 && !FAKE_TAKEN(c); i++)
            PASSES(1);
        EXPECT_TRUE(FAKE_TAKEN(c));
        EXPECT_EQ(FAKE_REPLIES(c), F::GREETED);
        return c;
    }

    // SAY - the client sends one line; one pass; what the gateway answered
    static std::string SAY(int c, const std::string &line)
    {
        FAKE_SEND(c, line + "\r\n");
        PASSES(1);
        return FAKE_REPLIES(c);
    }

    // SEND - the client sends text; max passes of the service; all it answered
    static std::string SEND(int c, const std::string &text, int max = 20)
    {
        FAKE_SEND(c, text);
        std::string all;
        for (int i = 0; i < max; i++) {
            if (F::SERVE() != 0)
                ADD_FAILURE() << "the pass ended early";
            all += FAKE_REPLIES(c);
        }
        return all;
    }

    // TAKEN - the transaction the service posted to LINES[0].mail, or nullptr when none waits
    static transmsg *TAKEN()
    {
        if (!CHECK_MAILBOX(LINES[0].mail))
            return nullptr;
        return static_cast<transmsg *>(WAIT_MAIL(LINES[0].mail, 1));
    }

    // VERDICT - what the delivery task writes for session k: the reply text, each pager
    // id's outcome (a failure is the first id's, and the rest are not tried), then the
    // status. The front end takes the transaction back itself.
    static void VERDICT(int k, uint8_t status, const char *msg)
    {
        COPYTEXT(IXOREPLY[k].msg, msg);
        for (int i = 0; i < MAXPAGERS; i++)
            IXOREPLY[k].pagestat[i] = i < TRANSACT[k].npagers && (status != FAILED || i == 0) ? status
                                                                                              : uint8_t(NOANSWER);
        if (status == FAILED)
            COPYTEXT(IXOREPLY[k].pagewhy[0], msg);
        SETREPLY(IXOREPLY[k], status);
    }
};
