// Who may page by SNPP: SNPP_ALLOW at connect, and LOGIn against the accounts for a client
// outside it (right, wrong after its pause, locked), over fake sockets
#include "access/secrets.h"
#include "access/allow.h"
#include "tests/fakes/fake_accounts.h"
#include "tests/unit/snpp/snpp_fixture.h"

namespace {

// Pages are accepted or refused by address first and by login second: a client outside the allow
// list is turned away when there are no accounts, and must log in when there are. The fixture
// keeps the default client outside the list, and the tests move the fake clock by hand past the
// pause that follows a login. PAUSETICKS is that pause in whole ticks plus one, since the division
// rounds down.
constexpr int64_t PAUSETICKS = SECRETPAUSE / TICKNS(1) + 1;

class Login : public Snpp {
protected:
    void SetUp() override
    {
        Snpp::SetUp();
        FAKE_ACCT_CLEAR();
        SECRETCLEAR();
        char why[ALLOW_ERRTEXT];
        ASSERT_EQ(ALLOW_PARSE("127.0.0.0/8", CONFIG.snppallow, why), 0);
    }

    void TearDown() override { FAKE_ACCT_CLEAR(); }

    static std::string ASK(int c, const std::string &line)
    {
        FAKE_SEND(c, line + "\r\n");
        PASSES(2);
        return FAKE_REPLIES(c);
    }
};

TEST_F(Login, OutsideTheListWithoutAccountsIsRefused)
{
    int c = FAKE_CONNECT(PORT, CLIENTIP);
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(c), "421 Tovik Paging Gateway [V2.12]: no paging service for your address, Goodbye\r\n");
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SNPP 8 [192.0.2.33]: refused, not in SNPP_ALLOW\n");
    c = OPEN(0x7F000002);                          // inside it: greeted and served as before
    EXPECT_EQ(SAY(c, "PAGE 1234567"), "250 OK\r\n");
    EXPECT_EQ(SAY(c, "LOGIn ops secret"), "250 Login Accepted; there are no accounts here, a login grants nothing\r\n");
}

TEST_F(Login, OutsideTheListALoginComesFirst)
{
    FAKE_ACCOUNT("ops", "s3cret word");
    COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");
    int c = OPEN();
    EXPECT_EQ(SAY(c, "PAGE 1234567"), "550 Error, Login Required\r\n");
    EXPECT_EQ(SAY(c, "MESS disk full"), "550 Error, Login Required\r\n");
    EXPECT_EQ(SAY(c, "HELP").substr(0, 3), "214");            // the rest of the dialogue is open
    FAKE_REPLIES(c);
    // a wrong password is answered after the pause, and nothing is read meanwhile
    EXPECT_EQ(ASK(c, "LOGI ops guess"), "");
    // The line stays queued in the socket; it is not dropped, as the second pass after the pause
    // shows by answering it.
    EXPECT_EQ(SAY(c, "PAGE 1234567"), "");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "550 Error, Invalid Login\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "550 Error, Login Required\r\n");
    // The clock is not moved here: a right password is answered without the pause. The password
    // holds a blank, so it runs to the end of the line.
    EXPECT_EQ(ASK(c, "LOGIn ops s3cret word"), "250 Login Accepted\r\n");
    EXPECT_EQ(SAY(c, "PAGE 1234567"), "250 OK\r\n");
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_NE(journal.find("SNPP 8 [192.0.2.33]: wrong password for ops"), std::string::npos);
    EXPECT_NE(journal.find("SNPP 8 [192.0.2.33]: logged in as ops"), std::string::npos);
    EXPECT_EQ(journal.find("guess"), std::string::npos);
    EXPECT_EQ(journal.find("s3cret"), std::string::npos);
}

// A password or the access code leaves no copy where it was read, the line buffer and the
// connection's receive buffer, once its line is served
TEST_F(Login, SecretsAreWipedWhereTheyWereRead)
{
    COPYTEXT(CONFIG.accesscode, "k7-north-gate");
    struct row {
        const char *label;
        bool accounts;
        std::string line, secret;
    } rows[] = {
        {"LOGIn, granted", true, "LOGIn ops s3cret-word", "s3cret-word"},
        {"LOGIn, refused", true, "LOGIn ops wrong-word", "wrong-word"},
        {"LOGIn with no accounts", false, "LOGIn ops s3cret-word", "s3cret-word"},
        {"STAT with the code", false, "STAT k7-north-gate", "k7-north-gate"},
        {"EXIT with a wrong code", false, "EXIT k7-south-gate", "k7-south-gate"},
        {"a LOGIn too long to be read", true, "LOGIn ops s3cret-word" + std::string(1100, 'x'), "s3cret-word"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.accesscode, "k7-north-gate");
        if (r.accounts) {
            FAKE_ACCOUNT("ops", "s3cret-word");
            COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");
        }
        int c = OPEN(0x7F000002);
        ASK(c, r.line);
        FAKE_ADVANCE(PAUSETICKS);
        PASSES(2);
        EXPECT_EQ(memmem(BBUF, sizeof BBUF, r.secret.data(), r.secret.size()), nullptr) << "in the line buffer";
        EXPECT_EQ(memmem(snpp[0].socket.rx.data, sizeof snpp[0].socket.rx.data, r.secret.data(), r.secret.size()),
                  nullptr)
            << "in the receive buffer";
    }
}

// A password counts against the budget from the moment it is asked: logins checked at the
// same time cannot pass it (100 once reached 103), and the ones past it are put off
TEST_F(Login, TriesCountWhenAskedNotWhenAnswered)
{
    FAKE_ACCOUNT("ops", "secret");
    COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");
    for (uint32_t n = 0; n < 95; n++) {          // 95 wrong from ten addresses
        int c = OPEN(0xC6336401 + n / 10);
        ASK(c, "LOGI ops guess");
        FAKE_ADVANCE(PAUSETICKS);
        PASSES(1);
        SAY(c, "QUIT");
        PASSES(2);
    }
    FAKE_ACCT_HOLD(true);
    int clients[MAXSNPP];
    for (int i = 0; i < MAXSNPP; i++) {         // seven at once, from seven new addresses
        clients[i] = OPEN(0xCB007101 + uint32_t(i));
        FAKE_SEND(clients[i], "LOGI ops guess\r\n");
    }
    PASSES(2);
    EXPECT_EQ(FAKE_ACCT_WAITING(), 5) << "the budget's last five";
    FAKE_ADVANCE(PAUSETICKS);
    FAKE_ACCT_HOLD(false);
    PASSES(2);
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(2);
    for (int i = 0; i < MAXSNPP; i++)
        EXPECT_EQ(FAKE_REPLIES(clients[i]), i < 5 ? "550 Error, Invalid Login\r\n"
                                                  : "421 Too many wrong passwords lately, try again later\r\n")
            << i;
    EXPECT_EQ(FAKE_ACCT_ASKED(), 100);
    // spent: the right password from another address is put off, unchecked
    EXPECT_EQ(ASK(clients[0], "LOGIn ops secret"), "");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(clients[0]), "421 Too many wrong passwords lately, try again later\r\n");
    EXPECT_EQ(FAKE_ACCT_ASKED(), 100);
}

TEST_F(Login, TenWrongPasswordsLockTheAddress)
{
    FAKE_ACCOUNT("ops", "secret");
    COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");
    int c = OPEN();
    for (int i = 0; i < 10; i++) {
        ASK(c, "LOGI ops guess");
        FAKE_ADVANCE(PAUSETICKS);
        PASSES(1);
    }
    EXPECT_EQ(FAKE_ACCT_ASKED(), 10);
    FAKE_REPLIES(c);
    // Even the right password gets silence first, so a locked address sees the same delay and
    // reply as for a wrong guess.
    EXPECT_EQ(ASK(c, "LOGI ops secret"), "");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "550 Error, Invalid Login\r\n");
    EXPECT_EQ(FAKE_ACCT_ASKED(), 10);              // refused unchecked
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("too many wrong passwords from this address"), std::string::npos);
}

} // namespace
