// The rules every line door keeps (tests/unit/session_rules.h), kept by the SNPP door.
#include "tests/unit/snpp/snpp_fixture.h"

#include "tests/unit/session_rules.h"

namespace {

struct SnppDoor : Snpp {
    static constexpr const char *DOOR = "SNPP";
    static constexpr int FIRSTSESSION = FIRST;
    static constexpr int COUNT = MAXSNPP;
    static constexpr doorline TURNS[2] = {{"PAGE 1234567", "250 OK"}, {"MESS hi", "250 OK"}};
    static constexpr doorline IDLE = {"RESEt", "250 Reset OK"};
    static constexpr const char *LONGTAIL = "SEND";
    // The literal is split before 1m because a hex escape takes all the hex digits after it, so
    // the 1 would join \x9b.
    static constexpr const char *HOSTILE =
        "PAGE \x1b[2J\x07\r\nMESS \x1b]0;owned\x07\xff\r\nDATA\r\n\x1b[31m\r\n.\r\n\x9b" "1m\r\n";
    static constexpr const char *WHOAMI = "HELP";

    // The index k counts from 0 within the SNPP sessions, while transactions and replies go by
    // session number, FIRST + k.
    auto &STATUS(int k) { return snpp[k].status; }
    const char *PEERNAME(int k) const { return snpp[k].peername; }
};

} // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(Snpp, SessionRules, SnppDoor);
