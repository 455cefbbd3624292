// The mail door with a spool in the test's hands (tests/unit/fake_spool.h): a mail's
// Message-ID with each pager is what tells it delivered again, over SMTP and LMTP, and a
// mail delivered again is answered as the original was, without paging.
#include <string>
#include <vector>

#include "tests/unit/fake_spool.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

class MailSpool : public Smtp {
protected:
    void SetUp() override
    {
        Smtp::SetUp();
        FAKESPOOLON();
    }
    void TearDown() override { FAKESPOOLOFF(); }
};

std::string MAIL(const std::string &hello, const std::string &header)
{
    return hello + " relay.example.com\r\nMAIL FROM:<ops@example.com>\r\nRCPT TO:<1234567@pager.example.com>\r\n"
                   "RCPT TO:<7654321@pager.example.com>\r\nDATA\r\nFrom: Ops <ops@example.com>\r\n" +
           header + "Subject: Disk\r\n\r\nfull\r\n.\r\n";
}

using keys = std::vector<std::string>;

TEST_F(MailSpool, AMailsMessageIdWithEachPagerIsItsKey)
{
    struct idcase {
        const char *label;
        std::string header;
        keys want;
    } cases[] = {
        {"a Message-ID", "Message-ID: <20270104.1@example.com>\r\n",
         {"M|1234567|<20270104.1@example.com>", "M|7654321|<20270104.1@example.com>"}},
        {"folded, in another case", "message-id:\r\n  <x.2@example.com>  \r\n",
         {"M|1234567|<x.2@example.com>", "M|7654321|<x.2@example.com>"}},
        {"none", "", {}},
        {"one too long to keep whole", "Message-ID: <" + std::string(MESSAGEIDLEN, 'x') + "@example.com>\r\n", {}},
    };
    for (const idcase &ic : cases) {
        for (const char *hello : {"HELO", "LHLO"}) {
            SCOPED_TRACE(std::string(ic.label) + " " + hello);
            SetUp();
            int c = OPEN();
            CONFIG.smtpport = 2525;          // LHLO is taken off port 25
            SEND(c, MAIL(hello, ic.header));
            ASSERT_EQ(FAKEASKS[0].kind, "store");
            EXPECT_EQ(FAKEASKS[0].keys, ic.want);
            if (!ic.want.empty()) {
                EXPECT_EQ(FAKEASKS[0].pagers, (std::vector<int>{0, 1}));
            }
        }
    }
}

// A mail server that did not hear the answer delivers again: the duplicate is answered as
// the original was, each recipient accepted over LMTP, and nothing reaches the terminal
TEST_F(MailSpool, AMailDeliveredAgainIsAnsweredAsTheOriginal)
{
    int c = OPEN();
    CONFIG.smtpport = 2525;
    SEND(c, MAIL("LHLO", "Message-ID: <again@example.com>\r\n"));
    FAKESTOREANSWER(0, STORE_DUPLICATE, "T0123456789abcdef0123");
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(c), "250 2.0.0 Message Accepted for ID 1234567\r\n"
                               "250 2.0.0 Message Accepted for ID 7654321\r\n");
    EXPECT_EQ(TAKEN(), nullptr) << "nothing for the delivery task";
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("message a duplicate of T0123456789abcdef0123: nothing is paged again"),
              std::string::npos);
    // the original still queued: its tracking id, as a queued answer
    SEND(c, "MAIL FROM:<ops@example.com>\r\nRCPT TO:<1234567@pager.example.com>\r\nDATA\r\n"
            "From: ops@example.com\r\nMessage-ID: <again@example.com>\r\n\r\nfull\r\n.\r\n");
    FAKESTOREANSWER(0, STORE_DUPLICATE, "T0123456789abcdef0123", false);
    PASSES(2);
    EXPECT_EQ(FAKE_REPLIES(c), "250 2.0.0 Message Queued as T0123456789abcdef0123\r\n");
}

} // namespace
