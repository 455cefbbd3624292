// The carrier's link on real loopback sockets against the WCTP carrier emulator
// (tests/integration/wctpcarrier.py, run by Debian's python3): pages over one kept-alive
// connection, each of the carrier's answers to its verdict, the carrier that closes on a
// reused connection or in the middle of its answer (each page reaches it once), time limits,
// the task's wake-up ending a request in flight, certificates, and the security code in
// nothing but the request itself. Waits for the emulator are bounded and wait on its output.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/text.h"
#include "platform/clock.h"
#include "platform/kernel.h"
#include "wctp/wctplink.h"

namespace {

constexpr int WAITMS = 20000;                 // any single expected event of the emulator
constexpr const char *SECRET = "Sekr1tCode";

// Carrier - the emulator as a child process: its rules, its port, what it received
class Carrier {
public:
    Carrier(const char *tls, const std::string &rules)
    {
        char tmpl[] = "/tmp/wctplink-XXXXXX";
        dir = mkdtemp(tmpl);
        const char *src = getenv("TONEWIRE_SRC");
        std::string script = std::string(src != nullptr ? src : ".") + "/tests/integration/wctpcarrier.py";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            abort();
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<const char *> argv = {"/usr/bin/python3", script.c_str(), "--dir", dir.c_str(),
                                              "--rules", rules.c_str()};
            if (tls != nullptr) {
                argv.push_back("--tls");
                argv.push_back(tls);
            }
            argv.push_back(nullptr);
            execv(argv[0], const_cast<char **>(argv.data()));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        tochild = in[1];
        fromchild = out[0];
        std::string line;
        if (READLINE(line) && line.rfind("PORT ", 0) == 0)
            port = atoi(line.c_str() + 5);
        this->tls = tls != nullptr;
    }
    ~Carrier()
    {
        close(tochild);                        // the emulator stops at the end of its input
        int status;
        waitpid(pid, &status, 0);
        close(fromchild);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0)
            fprintf(stderr, "could not remove %s\n", dir.c_str());
    }

    std::string url(const char *host = "127.0.0.1") const
    {
        return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/wctp";
    }
    std::string cafile() const { return dir + "/ca.pem"; }

    // WAITREQUESTS - the emulator's records, once n have come (fewer after WAITMS)
    const std::vector<std::string> &WAITREQUESTS(size_t n)
    {
        std::string line;
        while (requests.size() < n && READLINE(line))
            if (line.rfind("REQ ", 0) == 0)
                requests.push_back(line.substr(4));
        return requests;
    }
    // SETTLE - every record already written, after the emulator has surely read them: a
    // second look for any that would be a page sent twice
    const std::vector<std::string> &SETTLE()
    {
        std::string line;
        while (READLINE(line, 300))
            if (line.rfind("REQ ", 0) == 0)
                requests.push_back(line.substr(4));
        return requests;
    }

    int port = 0;

private:
    bool READLINE(std::string &line, int ms = WAITMS)
    {
        line.clear();
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return true;
            }
            pollfd p{fromchild, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(fromchild, buf, sizeof buf);
            if (n <= 0)
                return false;
            pending.append(buf, size_t(n));
        }
    }

    std::string dir;
    pid_t pid = -1;
    int tochild = -1, fromchild = -1;
    bool tls = false;
    std::string pending;
    std::vector<std::string> requests;
};

// FIELD - a field of an emulator's record, as JSON wrote it ("recipient": "403" -> 403)
std::string FIELD(const std::string &record, const std::string &name)
{
    const std::string key = "\"" + name + "\": ";
    size_t at = record.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    if (record[at] == '"') {
        size_t end = record.find('"', at + 1);
        return record.substr(at + 1, end - at - 1);
    }
    size_t end = record.find_first_of(",}", at);
    return record.substr(at, end - at);
}

size_t COUNTFOR(const std::vector<std::string> &records, const std::string &recipient)
{
    size_t n = 0;
    for (const std::string &r : records)
        n += FIELD(r, "recipient") == recipient;
    return n;
}

wctpsettings SETTINGS(const Carrier &c, const std::string &cafile = "", wctpform form = WCTP_SUBMITREQUEST)
{
    wctpsettings s{};
    COPYTEXT(s.url, c.url().c_str());
    COPYTEXT(s.senderid, "gateway1");
    COPYTEXT(s.securitycode, SECRET);
    COPYTEXT(s.cafile, cafile.c_str());
    s.form = form;
    s.connectms = 5000;
    s.totalms = 5000;
    return s;
}

struct Link {
    explicit Link(const wctpsettings &s) { l = WCTPOPEN(s, why, sizeof why); }
    ~Link() { WCTPCLOSE(l); }
    wctplink *l = nullptr;
    char why[256] = "";
};

TEST(WctpLink, PagesGoOverOneKeptConnection)
{
    Carrier c("ca", "{}");
    ASSERT_GT(c.port, 0);
    Link link(SETTINGS(c, c.cafile()));
    ASSERT_NE(link.l, nullptr) << link.why;
    wctpresult r;
    ASSERT_EQ(WCTPPAGE(link.l, "1234567", "[ops/disk] full & <hot>", r), WCTP_ACCEPTED) << r.text;
    EXPECT_EQ(r.code, 200);
    EXPECT_EQ(r.http, 200);
    EXPECT_TRUE(r.answered);
    EXPECT_TRUE(r.sent);
    EXPECT_STREQ(r.text, "Message accepted");
    ASSERT_EQ(WCTPPAGE(link.l, "7654321", "second", r), WCTP_ACCEPTED) << r.text;
    const auto &got = c.WAITREQUESTS(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(FIELD(got[0], "form"), "SubmitRequest");
    EXPECT_EQ(FIELD(got[0], "version"), "wctp-dtd-v1r3");
    EXPECT_EQ(FIELD(got[0], "sender"), "gateway1");
    EXPECT_EQ(FIELD(got[0], "code"), SECRET);
    EXPECT_EQ(FIELD(got[0], "recipient"), "1234567");
    EXPECT_EQ(FIELD(got[0], "text"), "[ops/disk] full & <hot>");
    EXPECT_EQ(FIELD(got[0], "path"), "/wctp");
    EXPECT_EQ(FIELD(got[0], "content_type"), "text/xml; charset=UTF-8");
    EXPECT_EQ(FIELD(got[1], "recipient"), "7654321");
    EXPECT_NE(FIELD(got[0], "messageid"), FIELD(got[1], "messageid"));
    EXPECT_EQ(FIELD(got[0], "conn"), "1");
    EXPECT_EQ(FIELD(got[1], "conn"), "1") << "the second page on the first page's connection";
}

TEST(WctpLink, TransientClientFormAndItsTrackingNumber)
{
    Carrier c(nullptr, "{}");
    Link link(SETTINGS(c, "", WCTP_CLIENTMESSAGE));
    ASSERT_NE(link.l, nullptr) << link.why;
    wctpresult r;
    ASSERT_EQ(WCTPPAGE(link.l, "1234567", "hello", r), WCTP_ACCEPTED) << r.text;
    EXPECT_STREQ(r.tracking, "T1");
    const auto &got = c.WAITREQUESTS(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(FIELD(got[0], "form"), "SubmitClientMessage");
    EXPECT_EQ(FIELD(got[0], "code"), SECRET) << "in miscInfo";
}

// Each rule of the carrier to the link's verdict, one page each in turn on the same link;
// every page reaches the carrier exactly once, also when it closes on a kept connection
// after reading the request, or in the middle of its answer
TEST(WctpLink, CarrierAnswersToVerdictsEachPageOnce)
{
    Carrier c(nullptr, R"({"403": "fail:403", "402": "fail:402", "401": "fail:401", "301": "fail:301",
        "503": "fail:503", "604": "fail:604", "50": "malformed", "51": "http:500", "52": "http:404",
        "53": "huge", "54": "close", "55": "midclose", "56": "failecho:402"})");
    Link link(SETTINGS(c));
    ASSERT_NE(link.l, nullptr) << link.why;
    struct row {
        const char *recipient;
        wctpverdict verdict;
        int code;
        bool answered;
        const char *text;                 // the start of the result's text
    } rows[] = {
        {"1", WCTP_ACCEPTED, 200, true, "Message accepted"},
        {"403", WCTP_REFUSED, 403, true, "refused 403 by rule"},
        {"402", WCTP_REFUSED, 402, true, "refused 402 by rule"},
        {"401", WCTP_REFUSED, 401, true, "refused 401 by rule"},
        {"301", WCTP_REFUSED, 301, true, "refused 301 by rule"},
        {"503", WCTP_RETRY, 503, true, "refused 503 by rule"},
        {"604", WCTP_RETRY, 604, true, "refused 604 by rule"},
        {"50", WCTP_RETRY, 0, true, "unreadable answer (not XML"},
        {"51", WCTP_RETRY, 0, true, "carrier: HTTP 500"},
        {"52", WCTP_RETRY, 0, true, "carrier: HTTP 404"},
        {"53", WCTP_RETRY, 0, false, "carrier: answer larger than 16384 bytes"},
        {"2", WCTP_ACCEPTED, 200, true, "Message accepted"},
        {"54", WCTP_RETRY, 0, false, "carrier: connection closed without an answer"},
        {"3", WCTP_ACCEPTED, 200, true, "Message accepted"},
        {"55", WCTP_RETRY, 0, false, "carrier: transfer closed"},
        {"56", WCTP_REFUSED, 402, true, "bad **** **********"},   // "code" is a piece of it too
        {"4", WCTP_ACCEPTED, 200, true, "Message accepted"},
    };
    for (const row &w : rows) {
        wctpresult r;
        EXPECT_EQ(WCTPPAGE(link.l, w.recipient, "text", r), w.verdict) << w.recipient << ": " << r.text;
        EXPECT_EQ(r.code, w.code) << w.recipient;
        EXPECT_EQ(r.answered, w.answered) << w.recipient;
        EXPECT_TRUE(r.sent) << w.recipient;
        EXPECT_EQ(std::string(r.text).rfind(w.text, 0), 0u) << w.recipient << ": " << r.text;
        EXPECT_EQ(std::string(r.text).find(SECRET), std::string::npos) << w.recipient;
    }
    const auto &got = c.WAITREQUESTS(std::size(rows));
    ASSERT_EQ(got.size(), std::size(rows));
    const auto &all = c.SETTLE();
    for (const row &w : rows)
        EXPECT_EQ(COUNTFOR(all, w.recipient), 1u) << w.recipient << " reached the carrier once";
}

// A carrier that quotes the security code back (Sekr1tCode) in its error text shows none of
// it, however it quotes it: the code is masked in any case of letters and in every piece of
// 4 characters or more, before the text is cut to the 255 characters of a reason or its
// blanks are folded, and nothing of it reaches the page's reason (the sender's reply and
// the journal)
TEST(WctpLink, SecurityCodeInTheCarriersWordsIsMasked)
{
    const std::string blanks(247, ' '), x252(252, 'x'), y250(250, 'y');
    struct echo {
        const char *recipient;
        std::string rule;
        std::string text;                   // the page's reason
    } rows[] = {
        {"1", "failtext:402:" + blanks + SECRET, "********"},   // cut to 255, then folded
        {"2", "failtext:402:wrong: SEKR1TCODE", "wrong: **********"},
        {"3", "failtext:402:wrong: sekr1tcode.", "wrong: **********."},
        {"4", "failtext:402:starts kr1tCo, ends Sekr", "starts ******, ends ****"},
        {"5", "failtext:402:" + x252 + SECRET, x252 + "***"},  // three of it left by the cut
        {"6", "failbody:402:" + y250 + "SEKR1TCODE", y250 + "*****"},
        {"7", "failtext:402:Sek, kr1 and tCo are too short", "Sek, kr1 and tCo are too short"},
    };
    std::string rules = "{";
    for (const echo &e : rows)
        rules += std::string(rules.size() > 1 ? ", " : "") + "\"" + e.recipient + "\": \"" + e.rule + "\"";
    Carrier c(nullptr, rules + "}");
    Link link(SETTINGS(c));
    ASSERT_NE(link.l, nullptr) << link.why;
    for (const echo &e : rows) {
        SCOPED_TRACE(e.rule);
        wctpresult r;
        EXPECT_EQ(WCTPPAGE(link.l, e.recipient, "text", r), WCTP_REFUSED) << r.text;
        EXPECT_EQ(r.code, 402);
        EXPECT_EQ(std::string(r.text), e.text);
    }
}

TEST(WctpLink, SilentCarrierEndsInTheTimeLimit)
{
    Carrier c(nullptr, R"({"9": "silent"})");
    wctpsettings s = SETTINGS(c);
    s.totalms = 1500;
    Link link(s);
    ASSERT_NE(link.l, nullptr) << link.why;
    wctpresult r;
    const int64_t start = CLOCKNS();
    EXPECT_EQ(WCTPPAGE(link.l, "9", "anyone?", r), WCTP_RETRY);
    const int64_t took = CLOCKNS() - start;
    EXPECT_LT(took, 10 * NS_PER_SECOND) << "bounded by the time limit, not the carrier";
    EXPECT_FALSE(r.answered);
    EXPECT_TRUE(r.sent) << "the carrier may have the page";
    EXPECT_FALSE(r.stopped);
    EXPECT_NE(std::string(r.text).find("timed out"), std::string::npos) << r.text;
    EXPECT_EQ(c.WAITREQUESTS(1).size(), 1u);
}

TEST(WctpLink, NoCarrierListening)
{
    Carrier c(nullptr, "{}");
    wctpsettings s = SETTINGS(c);
    const std::string url = "http://127.0.0.1:1/wctp";
    COPYTEXT(s.url, url.c_str());
    Link link(s);
    ASSERT_NE(link.l, nullptr) << link.why;
    wctpresult r;
    EXPECT_EQ(WCTPPAGE(link.l, "1", "t", r), WCTP_RETRY);
    EXPECT_FALSE(r.answered);
    EXPECT_FALSE(r.sent);
    EXPECT_NE(std::string(r.text).find("connect"), std::string::npos) << r.text;
}

// The delivery task's wake-up (the watchdog, the end of the task) ends a request in flight
std::atomic<int> STOPPEDRESULT{0};
wctplink *STOPLINK = nullptr;
wctpresult STOPRESULT;

void PAGETASK()
{
    STOPPEDRESULT = WCTPPAGE(STOPLINK, "9", "hold", STOPRESULT) == WCTP_RETRY ? 1 : -1;
}

TEST(WctpLink, WakeUpEndsARequestInFlight)
{
    Carrier c(nullptr, R"({"9": "silent"})");
    wctpsettings s = SETTINGS(c);
    s.totalms = 120000;                        // far past the test's own waits
    Link link(s);
    ASSERT_NE(link.l, nullptr) << link.why;
    ASSERT_EQ(INSTALL_TASKER(), 0);
    STOPLINK = link.l;
    STOPPEDRESULT = 0;
    tcb t;
    ASSERT_TRUE(CREATE_TASK(t, PAGETASK, "T3"));
    START_TASK(t);
    ASSERT_EQ(c.WAITREQUESTS(1).size(), 1u);   // the request is with the carrier
    WAKE_TASK(&t);
    EXPECT_TRUE(TASK_ENDED(t, 10 * TICKS_PER_SECOND));
    KILL_TASK(t);
    REMOVE_TASKER();
    EXPECT_EQ(STOPPEDRESULT, 1);
    EXPECT_TRUE(STOPRESULT.stopped);
    EXPECT_TRUE(STOPRESULT.sent);
    EXPECT_FALSE(STOPRESULT.answered);
    EXPECT_STREQ(STOPRESULT.text, "carrier: stopped before the carrier answered");
}

TEST(WctpLink, CertificatesAreVerified)
{
    struct row {
        const char *label;
        const char *tls;
        bool cafile;
        const char *host;
        wctpverdict verdict;
    } rows[] = {
        {"the test's CA as WCTP_CA_FILE", "ca", true, "127.0.0.1", WCTP_ACCEPTED},
        {"the same by name", "ca", true, "localhost", WCTP_ACCEPTED},
        {"the system's CAs alone", "ca", false, "127.0.0.1", WCTP_RETRY},
        {"a certificate for another name", "wronghost", true, "127.0.0.1", WCTP_RETRY},
        {"a self-signed certificate", "untrusted", true, "127.0.0.1", WCTP_RETRY},
    };
    for (const row &w : rows) {
        Carrier c(w.tls, "{}");
        ASSERT_GT(c.port, 0) << w.label;
        wctpsettings s = SETTINGS(c, w.cafile ? c.cafile() : "");
        COPYTEXT(s.url, c.url(w.host).c_str());
        Link link(s);
        ASSERT_NE(link.l, nullptr) << w.label << ": " << link.why;
        wctpresult r;
        EXPECT_EQ(WCTPPAGE(link.l, "1", "t", r), w.verdict) << w.label << ": " << r.text;
        if (w.verdict == WCTP_RETRY) {
            EXPECT_FALSE(r.sent) << w.label;
            EXPECT_NE(std::string(r.text).find("certificate"), std::string::npos) << w.label << ": " << r.text;
            EXPECT_EQ(c.SETTLE().size(), 0u) << w.label << ": nothing reached the carrier";
        }
    }
}

TEST(WctpLink, SettingsItRefuses)
{
    struct row {
        const char *url;
        const char *cafile;
        const char *why;
    } rows[] = {
        {"ftp://carrier.example/wctp", "", "a URL of http or https"},
        {"https://user:pw@carrier.example/wctp", "", "a URL without a user name or password"},
        {"carrier.example/wctp", "", "a URL (http://HOST[:PORT]/PATH"},
        {"https://carrier example/wctp", "", "a URL without blanks"},
        {"", "", "a URL of 1 to 255 characters"},
        {"https://carrier.example/wctp", "/nonexistent/ca.pem", "WCTP_CA_FILE /nonexistent/ca.pem: No such file"},
    };
    for (const row &w : rows) {
        wctpsettings s{};
        COPYTEXT(s.url, w.url);
        COPYTEXT(s.senderid, "gateway1");
        COPYTEXT(s.cafile, w.cafile);
        char why[256] = "";
        wctplink *l = WCTPOPEN(s, why, sizeof why);
        EXPECT_EQ(l, nullptr) << w.url;
        WCTPCLOSE(l);
        EXPECT_EQ(std::string(why).rfind(w.why, 0), 0u) << w.url << ": " << why;
    }
    char why[256];
    EXPECT_TRUE(WCTPURLCHECK("https://carrier.example:8443/wctp/submit", why, sizeof why)) << why;
    EXPECT_TRUE(WCTPURLCHECK("http://10.0.0.5/wctp", why, sizeof why)) << why;
}

} // namespace
