// The operator's commands: the access code check of STAT and EXIT, the pause before a
// refusal and the lockout of an address that keeps guessing, the journal lines, the
// statistics, and EXIT stopping the gateway after its answer, with no further turn for
// later sessions.
#include "directory/directory.h"
#include "platform/kernel.h"
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

using Operator = Snpp;

const std::string TOOMANY = "421 Too Many Errors, Goodbye\r\n";
const std::string LATER = "421 Too many wrong access codes lately, try again later\r\n";
const std::string ENDSTAT = "250 OK - End Statistics\r\n";

// ENDSWITH - whether text ends with tail
bool ENDSWITH(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// MAINLINE - the test thread as the kernel's main line, for the time of one test
struct MAINLINE {
    MAINLINE()
    {
        EXPECT_EQ(INSTALL_TASKER(), 0);
        (void)T_DELAY(1);               // a wake-up an earlier test left is taken here
    }
    ~MAINLINE() { REMOVE_TASKER(); }
};

constexpr int64_t PAUSETICKS = 3 * 37;   // the pause before a refusal is answered

// REFUSED - what a refused session does from the line on: nothing is said and nothing read
// until the pause is over, while other sessions are served; then 421 (the refusal, or
// said), and it closes
void REFUSED(int c, const std::string &said = TOOMANY)
{
    FAKE_SEND(c, "HELP\r\n");
    FAKE_ADVANCE(PAUSETICKS - 1);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_REPLIES(c), "");
    EXPECT_FALSE(FAKE_SERVERCLOSED(c));
    FAKE_ADVANCE(1);
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_REPLIES(c), said);
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
}

TEST_F(Operator, AccessCode)
{
    struct row {
        const char *label;
        const char *code;
        std::string line;
        bool reports;
    };
    const std::string long79(79, 'k');
    const row rows[] = {
        {"the code in lower case", "AbC", "STAT abc", true},
        {"the code in upper case", "AbC", "STAT ABC", true},
        {"the command word in lower case", "AbC", "stat aBc", true},
        {"a longer command word", "AbC", "STATISTICS abc", true},
        {"a tab and blanks before the code", "AbC", "STAT \t abc", true},
        // the whole argument must be the code: no prefix of it, nothing after it
        {"further characters after the code", "AbC", "STAT ABCdef", false},
        {"further words after the code", "AbC", "STAT abc and more", false},
        {"a blank after the code", "AbC", "STAT abc ", false},
        {"a wrong code", "AbC", "STAT xyz", false},
        {"a wrong last character", "AbC", "STAT abd", false},
        {"a wrong first character, the last right", "AbC", "STAT xbc", false},
        {"a wrong middle character, the last right", "sEcReT", "STAT secxet", false},
        {"a code cut short", "AbC", "STAT ab", false},
        {"no argument", "AbC", "STAT", false},
        {"blanks only", "AbC", "STAT   ", false},
        {"the code run into the command word", "AbC", "STATabc", false},
        {"no code set, no argument", "", "STAT", false},
        {"no code set, any argument", "", "STAT abc", false},
        {"a code of one character", "7", "STAT 7", true},
        {"a code of one character, wrong", "7", "STAT 8", false},
        {"a code of 79 characters", long79.c_str(), "STAT " + long79, true},
        {"a code of 79 characters, one short", long79.c_str(), "STAT " + long79.substr(1), false},
        {"a code of 79 characters, the last wrong", long79.c_str(), "STAT " + long79.substr(1) + "x", false},
        {"a code of 79 characters and one more", long79.c_str(), "STAT " + long79 + "k", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.accesscode, r.code);
        int c = OPEN();
        snpp[0].errors = 3;
        std::string replies;
        int16_t next = LINE(c, r.line, &replies);
        EXPECT_EQ(next, CO);
        if (r.reports) {
            EXPECT_EQ(replies.rfind("214 Time: ", 0), 0u) << replies;
            EXPECT_TRUE(ENDSWITH(replies, ENDSTAT)) << replies;
            EXPECT_EQ(WRONGCODES.load(), 0);
        } else {
            EXPECT_EQ(replies, "");       // the answer waits for the pause
            EXPECT_TRUE(snpp[0].held);
            EXPECT_EQ(WRONGCODES.load(), 1);
            REFUSED(c);
        }
        EXPECT_EQ(snpp[0].errors, 3);   // a refused code is not an unrecognised line
    }
}

TEST_F(Operator, APausedSessionHoldsNobodyElseAndTheJournalNamesTheAddress)
{
    COPYTEXT(CONFIG.accesscode, "sEcReT");
    int guesser = OPEN(0xC0000221);
    int other = OPEN(0xC0000222);
    FAKE_CONSOLE_TAKE();
    FAKE_SEND(guesser, "EXIT secre\r\n");
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SNPP 8 [192.0.2.33]: wrong access code for EXIT\n");
    // the other client pages meanwhile, in the passes the pause lets go by
    EXPECT_EQ(SAY(other, "PAGE 1234567"), "250 OK\r\n");
    REFUSED(guesser);
    EXPECT_EQ(SYSSTATUS.load(), RUNNING);
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_EQ(journal.find("secre"), std::string::npos);
}

// A session in its pause after a wrong code keeps no honest client out: while a client waits
// for a session, the pauses are over at once; and a paused client does not count against
// its address's sessions
TEST_F(Operator, APauseKeepsNoClientOut)
{
    COPYTEXT(CONFIG.accesscode, "sEcReT");
    int guessers[MAXSNPP];
    for (int k = 0; k < MAXSNPP; k++) {
        guessers[k] = OPEN(0xC0000201 + uint32_t(k));
        FAKE_SEND(guessers[k], "STAT guess\r\n");
    }
    EXPECT_EQ(SNPPD(), 0);
    for (int k = 0; k < MAXSNPP; k++)
        EXPECT_TRUE(snpp[k].held) << k;
    int honest = FAKE_CONNECT(PORT, 0xC0000299);
    EXPECT_EQ(SNPPD(), 0);
    for (int k = 0; k < MAXSNPP; k++)
        EXPECT_EQ(FAKE_REPLIES(guessers[k]), TOOMANY) << k;
    for (int i = 0; i < 3 && !FAKE_TAKEN(honest); i++)
        EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_REPLIES(honest), GREETING);
    EXPECT_EQ(SAY(honest, "PAGE 1234567"), "250 OK\r\n");
    FAKE_ADVANCE(10 * 37);
    EXPECT_EQ(SNPPD(), 0);
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_NE(journal.find("SNPP: 7 clients cut while every session was taken and a client waited (0 idle, 0 with "
                           "junk commands, 7 in a pause after a wrong code), from 192.0.2.1 192.0.2.2 192.0.2.3 "
                           "192.0.2.4 192.0.2.5 192.0.2.6 192.0.2.7\n"),
              std::string::npos)
        << journal;
    // two sessions from one address, both in their pause, leave room for a third
    SetUp();
    COPYTEXT(CONFIG.accesscode, "sEcReT");
    CONFIG.perpeer = 2;
    for (int n = 0; n < 2; n++) {
        int c = OPEN();
        FAKE_SEND(c, "EXIT guess\r\n");
        EXPECT_EQ(SNPPD(), 0);
    }
    int third = OPEN();
    EXPECT_EQ(SAY(third, "PAGE 1234567"), "250 OK\r\n");
}

TEST_F(Operator, AnAddressThatKeepsGuessingIsLockedOutForAnHour)
{
    COPYTEXT(CONFIG.accesscode, "sEcReT");
    const uint32_t guesser = 0xC0000221, operatr = 0xC0000222;
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        int c = OPEN(guesser);
        FAKE_SEND(c, "STAT guess" + std::to_string(i) + "\r\n");
        EXPECT_EQ(SNPPD(), 0);
        REFUSED(c);
        FAKE_ADVANCE(37 * 60);          // a guess a minute
    }
    EXPECT_EQ(WRONGCODES.load(), 10);
    FAKE_CONSOLE_TAKE();
    // the right code from that address is refused unchecked, with the same pause
    int c = OPEN(guesser);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "SNPP 8 [192.0.2.33]: STAT refused, too many wrong access codes from this address (refusals for "
              "it are not journalled again until it is over)\n");
    REFUSED(c);
    EXPECT_EQ(WRONGCODES.load(), 10);
    c = OPEN(guesser);                  // refused again, in silence
    FAKE_SEND(c, "EXIT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    REFUSED(c);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    // another address is served at once
    c = OPEN(operatr);
    std::string replies;
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_TRUE(ENDSWITH(FAKE_REPLIES(c), ENDSTAT));
    // still locked just before an hour has passed since the first guess (at 0 s; it is
    // 633 s now), and one more guess is let through once that one has aged out
    FAKE_ADVANCE(37 * (3590 - 633));
    c = OPEN(guesser);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    REFUSED(c);
    FAKE_ADVANCE(37 * 20);
    c = OPEN(guesser);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_TRUE(ENDSWITH(FAKE_REPLIES(c), ENDSTAT));
}

// A hundred wrong codes within an hour from all addresses together lock STAT and EXIT for
// everyone, the right code too, for the rest of that hour; the journal says it once. An
// address locked for its own hour stays locked, however many others guess meanwhile.
// Past the budget over all addresses, every address not locked by its own wrong codes is
// put off with a temporary answer after the same pause, never told its code was wrong
TEST_F(Operator, ABudgetOverAllAddressesPutsTheOthersOff)
{
    COPYTEXT(CONFIG.accesscode, "sEcReT");
    for (int i = 0; i < 10; i++) {      // the first address locks itself
        int c = OPEN(0xC0000221);
        FAKE_SEND(c, "STAT wrong\r\n");
        EXPECT_EQ(SNPPD(), 0);
        REFUSED(c);
    }
    FAKE_CONSOLE_TAKE();
    for (uint32_t ip = 1; ip <= 90; ip++) {
        int c = OPEN(0xC6336400 + ip);
        FAKE_SEND(c, "STAT wrong\r\n");
        EXPECT_EQ(SNPPD(), 0);
        REFUSED(c);
    }
    std::string journal = FAKE_CONSOLE_TAKE();
    const std::string spent = "Lockout: 100 wrong tries of the access code within the hour from all addresses "
                              "together: STAT and EXIT are put off for every address not locked (try again later) "
                              "for the next 56 minutes\n";
    EXPECT_NE(journal.find(spent), std::string::npos) << journal;
    EXPECT_EQ(WRONGCODES.load(), 100);
    // the right code from an address never seen is put off, unchecked, with the same pause
    int c = OPEN(0xC0000222);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(),
              "SNPP 8 [192.0.2.34]: STAT put off, too many wrong access codes from all addresses this hour "
              "(refusals for it are not journalled again until it is over)\n");
    REFUSED(c, LATER);
    c = OPEN(0xC0000223);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    REFUSED(c, LATER);
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "");
    // the address that locked itself is still refused as before
    c = OPEN(0xC0000221);
    FAKE_SEND(c, "STAT secret\r\n");
    EXPECT_EQ(SNPPD(), 0);
    REFUSED(c);
    FAKE_CONSOLE_TAKE();
    EXPECT_EQ(WRONGCODES.load(), 100);
    // once the hour of the first wrong code is over, the operator is served again, and the
    // first address's own hour is over with it
    FAKE_ADVANCE(37 * 56 * 60);
    for (uint32_t ip : {0xC0000222u, 0xC0000221u}) {
        c = OPEN(ip);
        FAKE_SEND(c, "STAT secret\r\n");
        EXPECT_EQ(SNPPD(), 0);
        EXPECT_TRUE(ENDSWITH(FAKE_REPLIES(c), ENDSTAT)) << ip;
        EXPECT_EQ(SAY(c, "QUIT"), "221 OK, Goodbye\r\n");
    }
    EXPECT_EQ(FAKE_CONSOLE_TAKE().find("Lockout"), std::string::npos) << "said once";
}

TEST_F(Operator, Statistics)
{
    COPYTEXT(CONFIG.accesscode, "AbC");
    UPSINCE = 739057748;                // Wed Jun 02 21:49:08 1993 UTC
    FAKE_SETTIME(1767225605);           // Thu Jan 01 00:00:05 2026 UTC
    GOODSMTP = 3;
    BADSMTP = 1;
    SMTPADMR = 0;
    GOODSNPP = 4294967301;              // past 32 bits
    BADSNPP = 2;
    SNPPADMR = 5;
    int c = OPEN();
    const std::string head =
        "214 Time: Thu Jan 01 00:00:05 2026, Up Since Wed Jun 02 21:49:08 1993\r\n"
        "214 SMTP Good:3, Bad:1, Rej:0\r\n"
        "214 SNPP Good:4294967301, Bad:2, Rej:5\r\n";
    std::string replies;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    EXPECT_EQ(replies, head + "214 IXO Idle\r\n" + ENDSTAT);
    // a terminal transaction that began 42 seconds ago
    ::LINES[0].procout = 1767225605 - 42;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    EXPECT_EQ(replies, head + "214 IXO Active 42 Seconds\r\n" + ENDSTAT);
    // the web door's pages, while it is in service
    HTTPSESSIONS = MAXHTTP;
    GOODHTTP = 6;
    BADHTTP = 7;
    HTTPADMR = 8;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    HTTPSESSIONS = 0;
    EXPECT_EQ(replies, head + "214 HTTP Good:6, Bad:7, Rej:8\r\n214 IXO Active 42 Seconds\r\n" + ENDSTAT);
    // what the directory in use holds, while one is set
    COPYTEXT(CONFIG.directoryfile, "/etc/tonewire/directory.toml");
    DIRPAGERS = 100000;
    DIRGROUPS = 1000;
    DIRPROFILECOUNT = 4;
    EXPECT_EQ(LINE(c, "STAT abc", &replies), CO);
    CONFIG.directoryfile[0] = '\0';
    DIRPAGERS = DIRGROUPS = DIRPROFILECOUNT = 0;
    EXPECT_EQ(replies, head + "214 Directory: 100000 pagers, 1000 groups, 4 profiles\r\n214 IXO Active 42 Seconds\r\n" +
                           ENDSTAT);
}

TEST_F(Operator, ExitStopsTheGatewayAfterItsAnswer)
{
    MAINLINE mainline;
    COPYTEXT(CONFIG.accesscode, "AbC");
    int first = OPEN();                 // session 8
    int operatr = OPEN();               // session 9
    int later = FAKE_CONNECT(PORT, CLIENTIP);
    FAKE_CONSOLE_TAKE();
    FAKE_SEND(first, "HELP\r\n");
    FAKE_SEND(operatr, "EXIT abc\r\n");
    EXPECT_EQ(SNPPD(), -1);
    EXPECT_TRUE(ENDSWITH(FAKE_REPLIES(first), "250 OK\r\n"));   // session 8 had its turn
    EXPECT_EQ(FAKE_REPLIES(operatr), "221 OK, Goodbye\r\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SNPP 9 [192.0.2.33]: EXIT with the access code, the gateway stops\n");
    EXPECT_EQ(SYSSTATUS.load(), STOPPING);
    EXPECT_EQ(T_DELAY(1), WAIT_WOKEN);  // the main line is woken to shut the gateway down
    // session 9 ends its turn in CL; session 10 gets no turn, so the waiting client is not taken
    EXPECT_EQ(snpp[1].status, CL);
    EXPECT_FALSE(FAKE_TAKEN(later));
    EXPECT_EQ(snpp[2].status, WT);
}

TEST_F(Operator, ExitRefused)
{
    struct row {
        const char *label;
        const char *code;
        const char *line;
    };
    const row rows[] = {
        {"a wrong code", "AbC", "EXIT abd"},
        {"no argument", "AbC", "EXIT"},
        {"no code set", "", "EXIT abc"},
    };
    MAINLINE mainline;
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.accesscode, r.code);
        int c = OPEN();
        FAKE_SEND(c, std::string(r.line) + "\r\n");
        EXPECT_EQ(SNPPD(), 0);
        REFUSED(c);
        EXPECT_EQ(SYSSTATUS.load(), RUNNING);
        EXPECT_EQ(T_DELAY(1), WAIT_TIMEOUT);
    }
}

} // namespace
