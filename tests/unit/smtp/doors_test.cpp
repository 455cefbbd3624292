// The mail service's doors over fake sockets: what EHLO offers with and without a
// certificate and accounts, STARTTLS (a fresh session, pipelined plaintext dropped, never
// twice, 454), the handshake's failure in the journal, AUTH PLAIN and LOGIN right and
// wrong (the pause, the lockout, the session held while the checker works), and SMTP_ALLOW.
#include <string>

#include "access/secrets.h"
#include "access/allow.h"
#include "tests/fakes/fake_accounts.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

constexpr uint32_t LOOPBACK = 0x7F000001;
const std::string BASE = "250-Tovik Paging Gateway [V2.12]\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE\r\n";
const std::string LAST = "250 ENHANCEDSTATUSCODES\r\n";
constexpr int64_t PAUSETICKS = SECRETPAUSE / TICKNS(1) + 1;

class Doors : public Smtp {
protected:
    void SetUp() override
    {
        Smtp::SetUp();
        FAKE_ACCT_CLEAR();
        SECRETCLEAR();
        FAKE_CONSOLE_TAKE();
    }

    void TearDown() override { FAKE_ACCT_CLEAR(); }

    // SENDS - the client sends bytes; passes enough for every line; what came back
    static std::string SENDS(int c, const std::string &bytes, int passes = 12)
    {
        FAKE_SEND(c, bytes);
        PASSES(passes);
        return FAKE_REPLIES(c);
    }

    // SECURE - a client greeted, through EHLO and STARTTLS with its handshake done
    int SECURE(uint32_t ip = CLIENTIP)
    {
        int c = OPEN(ip);
        SENDS(c, "EHLO x\r\n");
        EXPECT_EQ(SAY(c, "STARTTLS"), "220 2.0.0 Ready to start TLS\r\n");
        FAKE_HANDSHAKE(c);
        PASSES(1);
        return c;
    }

    // ASK - one line, and the pass in which the checker's answer is taken
    static std::string ASK(int c, const std::string &line) { return SENDS(c, line + "\r\n", 2); }

    static void ALLOW(allow_list &list, const char *text)
    {
        char why[ALLOW_ERRTEXT];
        ASSERT_EQ(ALLOW_PARSE(text, list, why), 0) << why;
    }
};

TEST_F(Doors, EhloOffersWhatIsThere)
{
    struct row {
        const char *label;
        bool cert, accounts, clearlocal;
        uint32_t ip;
        std::string offers;
    } rows[] = {
        {"nothing set", false, false, false, CLIENTIP, ""},
        {"a certificate", true, false, false, CLIENTIP, "250-STARTTLS\r\n"},
        {"accounts, in the clear", true, true, false, CLIENTIP, "250-STARTTLS\r\n"},
        {"accounts in the clear on loopback, allowed", false, true, true, LOOPBACK, "250-AUTH PLAIN LOGIN\r\n"},
        {"... but not from elsewhere", false, true, true, CLIENTIP, ""},
        {"... nor on loopback without the setting", false, true, false, LOOPBACK, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        FAKE_TLS_AVAILABLE(r.cert);
        if (r.accounts)
            FAKE_ACCOUNT("ops", "secret");
        CONFIG.authclearlocal = r.clearlocal;
        int c = OPEN(r.ip);
        EXPECT_EQ(SAY(c, "EHLO relay.example.com"), BASE + r.offers + LAST);
        EXPECT_TRUE(smtp[0].esmtp);
        EXPECT_EQ(SAY(c, "NOOP"), "250 2.0.0 OK\r\n");   // an EHLO session's codes
    }
    // under TLS: no STARTTLS again, and AUTH once accounts are set
    SetUp();
    FAKE_TLS_AVAILABLE(true);
    FAKE_ACCOUNT("ops", "secret");
    int c = SECURE();
    EXPECT_EQ(SAY(c, "EHLO x"), BASE + "250-AUTH PLAIN LOGIN\r\n" + LAST);
    EXPECT_EQ(SAY(c, "STARTTLS"), "503 5.5.1 TLS already active\r\n");
    EXPECT_EQ(FAKE_TLSSTATE(c), SOCK_TLS_ON);
}

TEST_F(Doors, StartTlsBeginsAfreshAndDropsWhatWasPipelined)
{
    FAKE_TLS_AVAILABLE(true);
    int c = OPEN();
    // a client (or someone in the path) pipelines commands behind STARTTLS in the clear
    std::string replies = SENDS(c, "EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<1234567>\r\nSTARTTLS\r\n"
                                   "RCPT TO:<7654321>\r\nDATA\r\n");
    EXPECT_EQ(replies, BASE + "250-STARTTLS\r\n" + LAST + "250 2.0.0 OK\r\n250 2.1.5 Recipient OK\r\n" +
                           "220 2.0.0 Ready to start TLS\r\n");
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);            // the recipient before it is forgotten
    EXPECT_FALSE(smtp[0].esmtp);                   // and so is the EHLO
    EXPECT_EQ(FAKE_TLSSTATE(c), SOCK_TLS_HANDSHAKE);
    FAKE_HANDSHAKE(c);
    PASSES(1);
    EXPECT_EQ(TRANSACT[0].totrcpts, 0);            // the pipelined commands never ran
    EXPECT_EQ(SAY(c, "RCPT TO:<7654321>"), "250 Recipient OK\r\n");
    EXPECT_EQ(TRANSACT[0].totrcpts, 1);
    EXPECT_STREQ(TRANSACT[0].pagers[0].id, "7654321");
}

TEST_F(Doors, StartTlsRefusals)
{
    int c = OPEN();
    EXPECT_EQ(SAY(c, "STARTTLS"), "500 Command Unrecognized\r\n");   // no certificate: as before
    FAKE_TLS_AVAILABLE(true);
    EXPECT_EQ(SAY(c, "STARTTLS now"), "501 Syntax error (no parameters allowed)\r\n");
    FAKE_TLS_NORECORD(true);
    EXPECT_EQ(SAY(c, "STARTTLS"), "454 TLS not available due to temporary reason\r\n");
    EXPECT_EQ(FAKE_TLSSTATE(c), SOCK_TLS_NONE);
    EXPECT_EQ(SAY(c, "HELO x"), "250 OK\r\n");     // the session goes on in the clear
}

TEST_F(Doors, AFailedHandshakeIsJournalledAndCloses)
{
    FAKE_TLS_AVAILABLE(true);
    int c = OPEN();
    SAY(c, "STARTTLS");
    FAKE_CONSOLE_TAKE();
    FAKE_HANDSHAKE(c, "handshake: wrong version number");
    PASSES(3);
    EXPECT_TRUE(FAKE_SERVERCLOSED(c));
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SMTP 0 [192.0.2.33]: TLS handshake failed: handshake: wrong version number\n");
    EXPECT_EQ(SESSSTATE(smtp[0].status), WT);
}

TEST_F(Doors, ImplicitTlsGreetsOnceTheHandshakeIsDone)
{
    int c = FAKE_CONNECTTLS(PORT);
    PASSES(2);
    EXPECT_TRUE(FAKE_TAKEN(c));
    EXPECT_EQ(FAKE_REPLIES(c), "");
    FAKE_HANDSHAKE(c);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), GREETING);
}

TEST_F(Doors, AuthRightAndWrong)
{
    FAKE_TLS_AVAILABLE(true);
    FAKE_ACCOUNT("ops", "secret");
    struct row {
        const char *label;
        std::vector<std::string> lines;
        std::string replies;
        bool authed;
    } rows[] = {
        {"PLAIN with its response", {"AUTH PLAIN AG9wcwBzZWNyZXQ="}, "235 2.7.0 Authentication successful\r\n", true},
        {"PLAIN, the response asked for", {"AUTH PLAIN", "AG9wcwBzZWNyZXQ="},
         "334 \r\n235 2.7.0 Authentication successful\r\n", true},
        {"PLAIN with the user as its authorisation id", {"AUTH PLAIN b3BzAG9wcwBzZWNyZXQ="},
         "235 2.7.0 Authentication successful\r\n", true},
        {"LOGIN", {"AUTH LOGIN", "b3Bz", "c2VjcmV0"},
         "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 2.7.0 Authentication successful\r\n", true},
        {"LOGIN with the user given", {"auth login b3Bz", "c2VjcmV0"},
         "334 UGFzc3dvcmQ6\r\n235 2.7.0 Authentication successful\r\n", true},
        {"PLAIN as another user", {"AUTH PLAIN Ym9zcwBvcHMAc2VjcmV0"},
         "535 5.7.8 Authentication credentials invalid\r\n", false},
        {"not base64", {"AUTH PLAIN AG9w*cwBz"}, "501 5.5.2 Cannot decode the response\r\n", false},
        {"cancelled", {"AUTH LOGIN", "*"}, "334 VXNlcm5hbWU6\r\n501 5.7.0 Authentication cancelled\r\n", false},
        {"another mechanism", {"AUTH CRAM-MD5"}, "504 5.5.4 Unrecognized authentication type\r\n", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        int c = SECURE();
        SAY(c, "EHLO x");
        std::string replies;
        for (const std::string &line : r.lines)
            replies += ASK(c, line);
        EXPECT_EQ(replies, r.replies);
        EXPECT_EQ(smtp[0].authed, r.authed);
        EXPECT_EQ(FAKE_ACCT_WAITING(), 0);
        EXPECT_EQ(SAY(c, "QUIT"), "221 2.0.0 OK, Goodbye\r\n");
        PASSES(2);
    }
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_NE(journal.find("SMTP 0 [192.0.2.33]: logged in as ops"), std::string::npos);
    EXPECT_EQ(journal.find("secret"), std::string::npos);
    EXPECT_EQ(journal.find("c2VjcmV0"), std::string::npos);
}

// Credentials leave no copy where they were read, the line buffer and the connection's
// receive buffer, once the line is served: granted, refused or not taken at all
TEST_F(Doors, CredentialsAreWipedWhereTheyWereRead)
{
    FAKE_TLS_AVAILABLE(true);
    struct row {
        const char *label;
        bool accounts, secure;
        std::vector<std::string> lines;
        std::vector<std::string> secrets;   // nowhere once the lines are served
    } rows[] = {
        {"PLAIN, granted", true, true, {"AUTH PLAIN AG9wcwBzZWNyZXQ="}, {"AG9wcwBzZWNyZXQ="}},
        {"PLAIN, its response alone", true, true, {"AUTH PLAIN", "AG9wcwBzZWNyZXQ="}, {"AG9wcwBzZWNyZXQ="}},
        {"LOGIN", true, true, {"AUTH LOGIN b3Bz", "c2VjcmV0"}, {"c2VjcmV0"}},
        {"PLAIN, refused", true, true, {"AUTH PLAIN AG9wcwB3cm9uZ3NlY3JldA=="}, {"AG9wcwB3cm9uZ3NlY3JldA=="}},
        {"before TLS", true, false, {"AUTH PLAIN AG9wcwBzZWNyZXQ="}, {"AG9wcwBzZWNyZXQ="}},
        {"with no accounts", false, true, {"AUTH PLAIN AG9wcwBzZWNyZXQ="}, {"AG9wcwBzZWNyZXQ="}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        FAKE_TLS_AVAILABLE(true);
        if (r.accounts)
            FAKE_ACCOUNT("ops", "secret");
        int c = r.secure ? SECURE() : OPEN();
        SAY(c, "EHLO x");
        for (const std::string &line : r.lines)
            ASK(c, line);
        FAKE_ADVANCE(PAUSETICKS);
        PASSES(2);
        for (const std::string &secret : r.secrets) {
            EXPECT_EQ(memmem(BBUF, sizeof BBUF, secret.data(), secret.size()), nullptr) << "in the line buffer";
            EXPECT_EQ(memmem(smtp[0].socket.rx.data, sizeof smtp[0].socket.rx.data, secret.data(), secret.size()),
                      nullptr)
                << "in the receive buffer";
        }
        FAKE_REPLIES(c);
        EXPECT_EQ(SAY(c, "QUIT").substr(0, 3), "221");
        PASSES(2);
    }
}

TEST_F(Doors, AuthNeedsEhloAndTls)
{
    FAKE_ACCOUNT("ops", "secret");
    int c = OPEN();
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "503 Send EHLO first\r\n");
    SAY(c, "EHLO x");
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "538 5.7.11 Encryption required: STARTTLS first\r\n");
    EXPECT_EQ(FAKE_ACCT_ASKED(), 0);
    FAKE_ACCT_CLEAR();                                     // no accounts: AUTH is unknown, as before
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "500 5.5.2 Command Unrecognized\r\n");
}

TEST_F(Doors, AWrongPasswordIsPausedAndLocksOut)
{
    FAKE_TLS_AVAILABLE(true);
    FAKE_ACCOUNT("ops", "secret");
    int c = SECURE();
    SAY(c, "EHLO x");
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwB3cm9uZw=="), "");   // answered after the pause
    EXPECT_EQ(SAY(c, "NOOP"), "");                          // and nothing is read meanwhile
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "535 5.7.8 Authentication credentials invalid\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 2.0.0 OK\r\n");
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SMTP 0 [192.0.2.33]: wrong password for ops\n");
    for (int i = 1; i < 10; i++) {
        SAY(c, "AUTH PLAIN AG9wcwB3cm9uZw==");
        PASSES(1);
        FAKE_ADVANCE(PAUSETICKS);
        PASSES(1);
    }
    FAKE_REPLIES(c);
    // ten wrong within the hour: even the right password is refused, unchecked
    int asked = FAKE_ACCT_ASKED();
    SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ=");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "535 5.7.8 Authentication credentials invalid\r\n");
    EXPECT_EQ(FAKE_ACCT_ASKED(), asked);
    EXPECT_FALSE(smtp[0].authed);
    // another address is not locked
    SAY(c, "QUIT");
    PASSES(2);
    c = SECURE(0xC0000222);
    SAY(c, "EHLO x");
    EXPECT_EQ(ASK(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "235 2.7.0 Authentication successful\r\n");
}

// 100 wrong passwords from ten addresses lock those ten, and put the others off: the right
// password from an innocent address hears a temporary 454 after the pause (a mail server
// tries again), unchecked, never 535
TEST_F(Doors, GuessersSpendTheBudgetNotTheInnocentsLogin)
{
    FAKE_TLS_AVAILABLE(true);
    FAKE_ACCOUNT("ops", "secret");
    for (uint32_t ip = 0xC6336401; ip <= 0xC633640A; ip++) {
        int c = SECURE(ip);
        SAY(c, "EHLO x");
        for (int i = 0; i < 10; i++) {
            SAY(c, "AUTH PLAIN AG9wcwB3cm9uZw==");
            PASSES(1);
            FAKE_ADVANCE(PAUSETICKS);
            PASSES(1);
        }
        SAY(c, "QUIT");
        PASSES(2);
    }
    EXPECT_EQ(FAKE_ACCT_ASKED(), 100);
    std::string journal = FAKE_CONSOLE_TAKE();
    EXPECT_NE(journal.find("Lockout: 100 wrong tries of a password within the hour from all addresses together: "
                           "logins are put off for every address not locked (try again later)"),
              std::string::npos)
        << journal;
    int c = SECURE();
    SAY(c, "EHLO x");
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "454 4.7.0 Too many wrong passwords lately, try again later\r\n");
    EXPECT_FALSE(smtp[0].authed);
    EXPECT_EQ(FAKE_ACCT_ASKED(), 100) << "put off unchecked";
    EXPECT_EQ(FAKE_CONSOLE_TAKE(), "SMTP 0 [192.0.2.33]: AUTH for ops put off, too many wrong passwords lately "
                                   "(try again later; not journalled again until it is over)\n");
    SAY(c, "QUIT");
    PASSES(2);
    // one of the guessers is refused as before
    c = SECURE(0xC6336401);
    SAY(c, "EHLO x");
    SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ=");
    FAKE_ADVANCE(PAUSETICKS);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "535 5.7.8 Authentication credentials invalid\r\n");
}

TEST_F(Doors, ASessionWaitsForTheCheckerAndCancelsWhenItsClientGoes)
{
    FAKE_TLS_AVAILABLE(true);
    FAKE_ACCOUNT("ops", "secret");
    FAKE_ACCT_HOLD(true);
    int c = SECURE();
    SAY(c, "EHLO x");
    EXPECT_EQ(SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ=\r\nNOOP"), "");
    PASSES(3);
    EXPECT_EQ(FAKE_REPLIES(c), "");
    EXPECT_EQ(FAKE_ACCT_WAITING(), 1);
    FAKE_ACCT_HOLD(false);
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "235 2.7.0 Authentication successful\r\n");
    PASSES(1);
    EXPECT_EQ(FAKE_REPLIES(c), "250 2.0.0 OK\r\n");
    // a client that leaves while its password is checked: the check is cancelled
    FAKE_ACCT_HOLD(true);
    SAY(c, "QUIT");
    PASSES(2);
    c = SECURE();
    SAY(c, "EHLO x");
    SAY(c, "AUTH PLAIN AG9wcwBzZWNyZXQ=");
    EXPECT_EQ(FAKE_ACCT_WAITING(), 1);
    FAKE_RESETCONN(c);
    PASSES(2);
    EXPECT_EQ(FAKE_ACCT_WAITING(), 0);
    EXPECT_EQ(smtp[0].asked, 0);
}

TEST_F(Doors, WhoMayPage)
{
    struct row {
        const char *label;
        const char *allow;
        bool accounts;
        uint32_t ip;
        std::string greeting;           // "" : the gateway's usual one
        std::string mail;               // the answer to MAIL FROM:
    } rows[] = {
        {"no list", "", false, CLIENTIP, "", "250 OK\r\n"},
        {"in the list", "127.0.0.0/8,192.0.2.0/24", false, CLIENTIP, "", "250 OK\r\n"},
        {"outside it", "127.0.0.0/8", false, CLIENTIP,
         "554 Tovik Paging Gateway [V2.12]: no mail service for your address, Goodbye\r\n", ""},
        {"outside it, with accounts", "127.0.0.0/8", true, CLIENTIP, "", "530 Authentication required\r\n"},
        {"an address the stack cannot give", "0.0.0.0/0", false, 0,
         "554 Tovik Paging Gateway [V2.12]: no mail service for your address, Goodbye\r\n", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        if (r.allow[0] != '\0')
            ALLOW(CONFIG.smtpallow, r.allow);
        if (r.accounts)
            FAKE_ACCOUNT("ops", "secret");
        CONFIG.accountsfile[0] = r.accounts ? 'x' : '\0';
        int c = FAKE_CONNECT(PORT, r.ip, r.ip != 0);
        PASSES(3);
        std::string greeted = FAKE_REPLIES(c);
        if (!r.greeting.empty()) {
            EXPECT_EQ(greeted, r.greeting);
            EXPECT_TRUE(FAKE_SERVERCLOSED(c));
            EXPECT_NE(FAKE_CONSOLE_TAKE().find("refused, not in SMTP_ALLOW"), std::string::npos);
            continue;
        }
        EXPECT_EQ(greeted, GREETING);
        EXPECT_EQ(SAY(c, "MAIL FROM:<ops@example.com>"), r.mail);
    }
    // a client outside the list pages once it has logged in (here in the clear on loopback)
    SetUp();
    ALLOW(CONFIG.smtpallow, "10.0.0.0/8");
    FAKE_ACCOUNT("ops", "secret");
    COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");
    CONFIG.authclearlocal = true;
    int c = OPEN(LOOPBACK);
    SAY(c, "EHLO x");
    EXPECT_EQ(SAY(c, "RCPT TO:<1234567>"), "530 5.7.0 Authentication required\r\n");
    EXPECT_EQ(ASK(c, "AUTH PLAIN AG9wcwBzZWNyZXQ="), "235 2.7.0 Authentication successful\r\n");
    EXPECT_EQ(SAY(c, "MAIL FROM:<ops@example.com>"), "250 2.0.0 OK\r\n");
    EXPECT_EQ(SAY(c, "RCPT TO:<1234567>"), "250 2.1.5 Recipient OK\r\n");
}

} // namespace
