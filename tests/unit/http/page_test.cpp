// The operator's page at the door, over in-memory clients and the fake clock: the same-origin
// check of an act, the page's cookie as a client sends it, the logins to the page with their
// tokens (one per user, ended by disuse, by age and by a reload of the accounts), and an
// act's whole road: a login, its cookie, its token, the role of its account.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <simdjson.h>

#include "access/accounts.h"
#include "core/config.h"
#include "core/recent.h"
#include "http/http.h"
#include "http/httppage.h"
#include "tests/fakes/fake_accounts.h"
#include "tests/fakes/fake_clock.h"
#include "tests/unit/http/web_fixture.h"

namespace {

constexpr uint16_t PORT = 8080;
constexpr int FIRST = MAXSMTP + MAXSNPP;
constexpr uint32_t LOOPBACK = 0x7F000001;

// REQUEST - a request record with the header fields the origin check reads (nullptr: the
// field is not there)
httpmsg &REQUEST(const char *host, const char *origin, const char *referer)
{
    static httpmsg s;
    auto set = [](char *field, size_t room, int &len, const char *value) {
        len = value == nullptr ? -1 : int(strlen(value));
        snprintf(field, room, "%s", value != nullptr ? value : "");
    };
    set(s.host, sizeof s.host, s.hostlen, host);
    set(s.origin, sizeof s.origin, s.originlen, origin);
    set(s.referer, sizeof s.referer, s.refererlen, referer);
    return s;
}

TEST(PageOrigin, AnActComesFromThePagesOwnOrigin)
{
    const std::string longname(HTTPHOSTLEN + 1, 'a');
    struct row {
        const char *label;
        const char *host, *origin, *referer;
        bool tls;
        bool ok;
    } rows[] = {
        {"the page's own origin", "gw:8080", "http://gw:8080", nullptr, false, true},
        {"in other letters", "GW:8080", "http://gw:8080", nullptr, false, true},
        {"over TLS", "gw:8443", "https://gw:8443", nullptr, true, true},
        {"http origin on a TLS connection", "gw:8443", "http://gw:8443", nullptr, true, false},
        {"another host", "gw:8080", "http://evil.example", nullptr, false, false},
        {"another port", "gw:8080", "http://gw:8081", nullptr, false, false},
        {"a longer name", "gw:8080", "http://gw:8080.evil.example", nullptr, false, false},
        {"Origin: null", "gw:8080", "null", nullptr, false, false},
        {"an origin beats a good referer", "gw:8080", "http://evil.example", "http://gw:8080/", false, false},
        {"no origin, the page as referer", "gw:8080", nullptr, "http://gw:8080/", false, true},
        {"no origin, a referer of another host", "gw:8080", nullptr, "http://gw:8080.evil.example/", false, false},
        {"no origin, a referer without a path", "gw:8080", nullptr, "http://gw:8080", false, false},
        {"neither", "gw:8080", nullptr, nullptr, false, false},
        {"no host", nullptr, "http://gw:8080", nullptr, false, false},
        {"an empty host", "", "http://", nullptr, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(UIORIGINOK(REQUEST(r.host, r.origin, r.referer), r.tls), r.ok);
    }
    // a field given twice (the door marks it past its room) or cut is believed by no check
    httpmsg &twice = REQUEST("gw:8080", "http://gw:8080", nullptr);
    twice.originlen = HTTPORIGINLEN + 1;
    EXPECT_FALSE(UIORIGINOK(twice, false));
    httpmsg &hosts = REQUEST("gw:8080", "http://gw:8080", nullptr);
    hosts.hostlen = HTTPHOSTLEN + 1;
    EXPECT_FALSE(UIORIGINOK(hosts, false));
}

TEST(PageCookie, TheLoginsCookieAmongOthers)
{
    const std::string id(UIIDLEN, 'a');
    struct row {
        const char *label;
        std::string cookie;
        bool found;
    } rows[] = {
        {"alone", "tonewire_ui=" + id, true},
        {"among others", "theme=dark; tonewire_ui=" + id + "; lang=en", true},
        {"a blank after it", "tonewire_ui=" + id + " ", true},
        {"another name that ends the same", "xtonewire_ui=" + id, false},
        {"too short", "tonewire_ui=" + id.substr(1), false},
        {"not hex", "tonewire_ui=" + std::string(UIIDLEN, 'z'), false},
        {"capitals", "tonewire_ui=" + std::string(UIIDLEN, 'A'), false},
        {"none", "theme=dark", false},
        {"empty", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        char got[UIIDLEN + 1] = "";
        EXPECT_EQ(UICOOKIE(r.cookie.c_str(), got), r.found);
        if (r.found) {
            EXPECT_EQ(std::string(got), id);
        }
    }
}

class PageLogins : public ::testing::Test {
protected:
    void SetUp() override
    {
        FAKE_ACCT_CLEAR();
        FAKE_ACCOUNT("ops", "correct horse", ACCT_OPERATOR);
        FAKE_ACCOUNT("viewer", "just looking", ACCT_SENDER);
        UILOGINSCLEAR();
    }
    void TearDown() override { FAKE_ACCT_CLEAR(); }
};

TEST_F(PageLogins, ATokenIsItsLoginsAndEndsWithIt)
{
    char id[UIIDLEN + 1], token[UIIDLEN + 1];
    UILOGINMAKE("ops", id, token);
    EXPECT_EQ(strlen(id), size_t(UIIDLEN));
    EXPECT_STRNE(id, token);
    EXPECT_GE(UILOGINFIND(id), 0);
    EXPECT_TRUE(UITOKENOK("ops", token));
    EXPECT_FALSE(UITOKENOK("viewer", token)) << "another user's token";
    EXPECT_FALSE(UITOKENOK("ops", id)) << "the cookie is no token";
    EXPECT_FALSE(UITOKENOK("ops", "")) << "no token";
    std::string other(token);
    other[0] = other[0] == '0' ? '1' : '0';
    EXPECT_FALSE(UITOKENOK("ops", other.c_str())) << "a token one digit off";

    // one login per user: another of the same user gets its cookie and its token
    char id2[UIIDLEN + 1], token2[UIIDLEN + 1];
    UILOGINMAKE("ops", id2, token2);
    EXPECT_STREQ(id2, id);
    EXPECT_STREQ(token2, token);

    // disuse ends it; use keeps it
    FAKE_ADVANCE_NS(UIIDLENS - NS_PER_SECOND);
    UILOGINMAKE("ops", id2, token2);
    FAKE_ADVANCE_NS(UIIDLENS - NS_PER_SECOND);
    EXPECT_TRUE(UITOKENOK("ops", token));
    FAKE_ADVANCE_NS(2 * NS_PER_SECOND);
    EXPECT_FALSE(UITOKENOK("ops", token)) << "30 minutes unused";
    EXPECT_LT(UILOGINFIND(id), 0);

    // a new login has a new token: the one before is stale
    UILOGINMAKE("ops", id2, token2);
    EXPECT_STRNE(token2, token);
    EXPECT_TRUE(UITOKENOK("ops", token2));
}

TEST_F(PageLogins, AgeAndAReloadOfTheAccountsEndEveryLogin)
{
    char id[UIIDLEN + 1], token[UIIDLEN + 1];
    UILOGINMAKE("ops", id, token);
    for (int i = 0; i < 48; i++) {      // used every 15 minutes, for 12 hours
        FAKE_ADVANCE_NS(UILIFENS / 48);
        if (i < 47)
            EXPECT_GE(UILOGINFIND(id), 0) << i;
        else
            EXPECT_LT(UILOGINFIND(id), 0) << "12 hours old";
        UILOGINMAKE("ops", id, token);
    }
    EXPECT_GE(UILOGINFIND(id), 0) << "a new one";
    FAKE_ACCOUNT("other", "pw", ACCT_SENDER);   // the accounts are read again
    EXPECT_LT(UILOGINFIND(id), 0);
    EXPECT_FALSE(UITOKENOK("ops", token));
}

TEST_F(PageLogins, WhenEverySlotIsTakenTheLoginUsedLongestAgoGoes)
{
    char ids[UISESSIONS + 1][UIIDLEN + 1], token[UIIDLEN + 1];
    for (int i = 0; i <= UISESSIONS; i++) {
        std::string user = "user" + std::to_string(i);
        FAKE_ACCOUNT(user, "pw", ACCT_SENDER);
    }
    for (int i = 0; i < UISESSIONS; i++) {
        UILOGINMAKE(("user" + std::to_string(i)).c_str(), ids[i], token);
        FAKE_ADVANCE_NS(NS_PER_SECOND);
    }
    UILOGINMAKE("user0", ids[0], token);        // used again: user1's is the oldest now
    UILOGINMAKE(("user" + std::to_string(UISESSIONS)).c_str(), ids[UISESSIONS], token);
    EXPECT_GE(UILOGINFIND(ids[0]), 0);
    EXPECT_LT(UILOGINFIND(ids[1]), 0);
    for (int i = 2; i <= UISESSIONS; i++)
        EXPECT_GE(UILOGINFIND(ids[i]), 0) << i;
}

// The door with the page: a login, its cookie, its token, the role of its account
class PageDoor : public WebDoorTest<PageDoor> {
protected:
    void SetUp() override
    {
        WEBSETUP(1);
        FAKE_ACCT_CLEAR();
        FAKE_ACCOUNT("ops", "correct horse", ACCT_OPERATOR);
        FAKE_ACCOUNT("viewer", "just looking", ACCT_SENDER);
        COPYTEXT(CONFIG.accountsfile, "/etc/tonewire/accounts");   // every web client logs in
        CONFIG.authclearlocal = true;
        UILOGINSCLEAR();
    }
    void TearDown() override { FAKE_ACCT_CLEAR(); }

    // ASK - one request on a connection of its own from the loopback; the whole answer
    static std::string ASK(const std::string &request)
    {
        int c = OPEN(LOOPBACK);
        return SEND(c, request, 8);
    }

    static std::string BASIC(const std::string &userpass)
    {
        static const char *ABC = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < userpass.size(); i += 3) {
            uint32_t v = uint32_t(uint8_t(userpass[i])) << 16;
            if (i + 1 < userpass.size())
                v |= uint32_t(uint8_t(userpass[i + 1])) << 8;
            if (i + 2 < userpass.size())
                v |= uint8_t(userpass[i + 2]);
            out += ABC[(v >> 18) & 63];
            out += ABC[(v >> 12) & 63];
            out += i + 1 < userpass.size() ? ABC[(v >> 6) & 63] : '=';
            out += i + 2 < userpass.size() ? ABC[v & 63] : '=';
        }
        return "Authorization: Basic " + out + "\r\n";
    }

    // FIELD - the value of a header field (or of a JSON string member) in an answer
    static std::string AFTER(const std::string &text, const std::string &start, const std::string &end)
    {
        size_t at = text.find(start);
        if (at == std::string::npos)
            return "";
        at += start.size();
        return text.substr(at, text.find(end, at) - at);
    }

    static std::string ACT(const std::string &path, const std::string &form, const std::string &extra)
    {
        return "POST " + path + " HTTP/1.1\r\nHost: gw:8080\r\nOrigin: http://gw:8080\r\n" + extra +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\n\r\n" + form;
    }
};

TEST_F(PageDoor, ALoginItsCookieItsTokenAndItsRole)
{
    // no login: the browser is asked for one
    std::string got = ASK("GET / HTTP/1.1\r\nHost: gw:8080\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 401") << got;
    EXPECT_NE(got.find("WWW-Authenticate: Basic"), std::string::npos);

    got = ASK("GET / HTTP/1.1\r\nHost: gw:8080\r\n" + BASIC("ops:correct horse") + "\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_NE(got.find("Content-Security-Policy: default-src 'none'; script-src 'self'"), std::string::npos);
    const std::string cookie = AFTER(got, "Set-Cookie: ", ";");
    ASSERT_EQ(cookie.size(), size_t(12 + UIIDLEN)) << got;

    // the cookie alone: no check of a password (none asked of the checker)
    int asked = FAKE_ACCT_ASKED();
    got = ASK("GET /ui/status HTTP/1.1\r\nHost: gw:8080\r\nCookie: " + cookie + "\r\n\r\n");
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
    EXPECT_EQ(FAKE_ACCT_ASKED(), asked);
    EXPECT_NE(got.find("\"user\":\"ops\",\"role\":\"operator\""), std::string::npos) << got;
    const std::string token = AFTER(got, "\"token\":\"", "\"");
    ASSERT_EQ(token.size(), size_t(UIIDLEN));

    // an act with the cookie and the token is handed over as a page
    got = ASK(ACT("/ui/page", "pager=1234567&text=drill&token=" + token, "Cookie: " + cookie + "\r\n"));
    EXPECT_EQ(got, "") << "the page goes to the delivery task";
    transmsg *tp = TAKEN();
    ASSERT_EQ(tp, &TRANSACT[FIRST]);
    EXPECT_STREQ(tp->pagers[0].id, "1234567");
    EXPECT_STREQ(tp->message, "drill");
    EXPECT_NE(FAKE_CONSOLE_TAKE().find("ops sends a test page from the operator's page"), std::string::npos);
    VERDICT(FIRST, ALLGOOD, "");
    PASSES(4);

    // the same with the password in place of the cookie; with no token, or another's, or as a
    // sender, nothing is paged
    struct row {
        const char *label;
        std::string form, login;
        const char *status, *said;      // nullptr: handed over
    } rows[] = {
        {"the password and the token", "pager=1234567&text=drill&token=" + token, BASIC("ops:correct horse"),
         nullptr, nullptr},
        {"no token", "pager=1234567&text=drill", "Cookie: " + cookie + "\r\n", "403", "no token with the form"},
        {"an empty token", "pager=1234567&text=drill&token=", "Cookie: " + cookie + "\r\n", "403", "no token"},
        {"a stale token", "pager=1234567&text=drill&token=" + std::string(UIIDLEN, '0'),
         "Cookie: " + cookie + "\r\n", "403", "token is stale"},
        {"a sender with the operator's token", "pager=1234567&text=drill&token=" + token,
         BASIC("viewer:just looking"), "403", "may see the page but not act"},
        {"another user's wrong password with the cookie", "pager=1234567&text=drill&token=" + token,
         "Cookie: " + cookie + "\r\n" + BASIC("viewer:wrong"), "401", "not those of an account"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        int c = OPEN(LOOPBACK);
        got = SEND(c, ACT("/ui/page", r.form, r.login), 8);
        if (r.status == nullptr) {
            EXPECT_EQ(got, "");
            ASSERT_EQ(TAKEN(), &TRANSACT[FIRST]);
            VERDICT(FIRST, ALLGOOD, "");
            EXPECT_EQ(SEND(c, "", 4).substr(0, 12), "HTTP/1.1 200");
            continue;
        }
        if (got.empty()) {
            FAKE_ADVANCE_NS(SECRETPAUSE + 1);   // a wrong password is answered after its pause
            got = SEND(c, "", 4);
        }
        EXPECT_EQ(got.substr(9, 3), r.status) << got;
        EXPECT_NE(got.find(r.said), std::string::npos) << got;
        EXPECT_EQ(TAKEN(), nullptr) << "nothing is paged";
    }
}

// The status document with the ring full of the longest, most hostile entries: whole JSON,
// within its bound, every text in it as the characters it was
TEST_F(PageDoor, TheStatusDocumentStaysWholeJsonWithinItsBound)
{
    RECENTCLEAR();
    std::string text(RECENTTEXT - 1, '"');
    text.replace(0, 30, "<script>alert(1)</script>\\\x01\x7f\xff");
    std::string sender(CLIENTLEN - 1, '\\'), name(NAMELEN - 1, '"'), why(PAGEWHYLEN - 1, '"');
    for (int i = 0; i < RECENTMAX; i++)
        RECENTADD(1700000000 + i, HTTPSERVICE, sender.c_str(), "1234567", name.c_str(), "T0123456789abcdef0123",
                  text.c_str(), "refused by", why.c_str());
    std::string got = ASK("GET /ui/status HTTP/1.1\r\nHost: gw:8080\r\n" + BASIC("ops:correct horse") + "\r\n");
    ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got.substr(0, 300);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_LE(body.size(), size_t(UISTATUSMAX));
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    ASSERT_EQ(parser.parse(body).get(doc), simdjson::SUCCESS) << body.substr(0, 400);
    simdjson::dom::array recent;
    ASSERT_EQ(doc["recent"].get(recent), simdjson::SUCCESS);
    EXPECT_EQ(recent.size(), size_t(RECENTMAX));
    std::string_view shown;
    ASSERT_EQ(recent.at(0)["text"].get(shown), simdjson::SUCCESS);
    EXPECT_EQ(std::string(shown).substr(0, 29), "<script>alert(1)</script>\\   ") << "control bytes as blanks";
    EXPECT_EQ(std::string(shown).size(), text.size());
    ASSERT_EQ(recent.at(0)["sender"].get(shown), simdjson::SUCCESS);
    EXPECT_EQ(std::string(shown), sender);
    RECENTCLEAR();
}

} // namespace
