// The rules every line door keeps (tests/unit/session_rules.h), kept by the mail door.
#include "tests/unit/smtp/smtp_fixture.h"

#include "tests/unit/session_rules.h"

namespace {

// Plugs the Smtp fixture into the shared typed suite: the constants supply session counts, lines
// to send and expected replies, and the two accessors read the fixture's own session records.
struct SmtpDoor : Smtp {
    static constexpr const char *DOOR = "SMTP";
    static constexpr int FIRSTSESSION = 0;
    static constexpr int COUNT = MAXSMTP;
    static constexpr doorline TURNS[2] = {{"NOOP", "250 OK"}, {"RCPT TO:<42>", "250 Recipient OK"}};
    static constexpr doorline IDLE = {"NOOP", "250 OK"};
    static constexpr const char *LONGTAIL = "RCPT TO:<7654321>";
    // The literal is split after \x9b because a hex escape takes in every hex digit that follows,
    // so the 1 would become part of it.
    static constexpr const char *HOSTILE =
        "HELO \x1b[2J\x07\r\nMAIL FROM:<\x1b]0;owned\x07\xff>\r\nRCPT TO:<\x1b[31m>\r\n\x9b" "1m\r\n";
    static constexpr const char *WHOAMI = nullptr;

    auto &STATUS(int k) { return smtp[k].status; }
    const char *PEERNAME(int k) const { return smtp[k].peername; }
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Smtp, SessionRules, SmtpDoor);
