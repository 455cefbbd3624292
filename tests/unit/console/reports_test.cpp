// The console task's reports: which state of the two working tasks earns systemd's proof of
// life, when the proofs, the status line and the metrics file go out on the fake clock, the
// metrics text itself, and a metrics file that cannot be written.
#include "tests/unit/console/console_fixture.h"

#include <cerrno>
#include <sstream>
#include <vector>

#include "console/metrics.h"
#include "core/text.h"
#include "tests/fakes/fake_notify.h"
#include "tests/fakes/fake_outfile.h"

namespace {

constexpr int64_t SEC = NS_PER_SECOND;
const char *const PROMFILE = "/var/lib/prometheus/node-exporter/tonewire.prom";

class Reports : public Console {
protected:
    void SetUp() override
    {
        Console::SetUp();
        LINES[0].failedlogons = 0;
        WRONGCODES = 0;
        LINES[0].up = false;
        for (int k = 0; k < UNSENTKINDS; k++)
            UNSENTSMTP[k] = UNSENTSNPP[k] = UNSENTHTTP[k] = 0;
        LINES[0].answering = true;
        LINES[0].lastaccepted = 0;
        FRESH();
        FAKE_NOTIFY_WATCHDOG(0);
        FAKE_NOTIFY_TAKE();
        FAKE_FILE_RESET();
    }

    void TearDown() override
    {
        FAKE_NOTIFY_WATCHDOG(0);
        FAKE_FILE_RESET();
        Console::TearDown();
    }

    // FRESH - both working tasks have just come round their loops, the link idle
    static void FRESH()
    {
        NETBEAT = CLOCKNS();
        LINES[0].beat = CLOCKNS();
        LINES[0].procstart = 0;
    }

    // SENT - the messages to systemd since the last look, each cut to its first word
    static std::vector<std::string> SENT()
    {
        std::vector<std::string> kinds;
        for (const std::string &m : FAKE_NOTIFY_TAKE())
            kinds.push_back(m.substr(0, m.find('=')));
        return kinds;
    }
};

using Strings = std::vector<std::string>;

TEST_F(Reports, AProofOfLifeNeedsBothTasksWithinTheirBounds)
{
    struct row {
        const char *label;
        int64_t net;        // age of the network task's beat, ns; -1: it never beat
        int64_t link;       // age of the delivery task's beat, ns; -1: it never beat
        int64_t busy;       // age of the transaction in progress, ns; -1: the link is idle
        bool lively;
    };
    const row rows[] = {
        {"both fresh, link idle", 0, 0, -1, true},
        {"beats just short of two missed", 20 * SEC - 1, 20 * SEC - 1, -1, true},
        {"network task missed two beats", 20 * SEC, 0, -1, false},
        {"network task never ran", -1, 0, -1, false},
        {"idle delivery task missed two beats", 0, 20 * SEC, -1, false},
        {"delivery task never ran", 0, -1, -1, false},
        {"a long delivery within WATCHDOG_SECONDS", 0, 799 * SEC, 799 * SEC, true},
        {"a delivery at WATCHDOG_SECONDS", 0, 800 * SEC, 800 * SEC, false},
        {"a young delivery, network task held", 25 * SEC, 1 * SEC, 1 * SEC, false},
    };
    CONFIG.lines[0].watchdogsecs = 800;
    FAKE_ADVANCE_NS(1000 * SEC);        // room for every age before now
    const int64_t now = CLOCKNS();
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        NETBEAT = r.net < 0 ? 0 : now - r.net;
        LINES[0].beat = r.link < 0 ? 0 : now - r.link;
        LINES[0].procstart = r.busy < 0 ? 0 : now - r.busy;
        EXPECT_EQ(CONLIVELY(now), r.lively);
    }
}

TEST_F(Reports, ProofsOfLifeAtHalfTheIntervalAndNoneWhileATaskIsHeld)
{
    FAKE_NOTIFY_WATCHDOG(10 * SEC);     // WatchdogSec=10
    CONREPORTSTART();
    EXPECT_EQ(SENT(), Strings{"STATUS"});
    CONREPORTS();
    EXPECT_EQ(SENT(), Strings{"WATCHDOG"}) << "the first proof goes at once";
    EXPECT_EQ(CONREPORTWAIT(), 5 * TICKS_PER_SECOND);
    for (int i = 0; i < 3; i++) {
        FAKE_ADVANCE_NS(5 * SEC);
        FRESH();
        CONREPORTS();
        EXPECT_EQ(SENT(), Strings{"WATCHDOG"});
    }
    // the network task stops coming round: after two missed beats no proof goes, and the
    // console looks again each second rather than half an interval later
    int64_t held = CLOCKNS();
    LINES[0].beat = held;
    FAKE_ADVANCE_NS(5 * SEC);
    LINES[0].beat = CLOCKNS();
    CONREPORTS();
    EXPECT_EQ(SENT(), Strings{"WATCHDOG"}) << "one missed beat is no hang";
    for (int i = 0; i < 4; i++) {
        FAKE_ADVANCE_NS(5 * SEC);
        LINES[0].beat = CLOCKNS();
        CONREPORTS();
    }
    EXPECT_EQ(SENT(), (Strings{"WATCHDOG", "WATCHDOG"})) << "beats 10 and 15 s old still pass";
    EXPECT_EQ(CLOCKNS() - held, 25 * SEC);
    EXPECT_EQ(CONREPORTWAIT(), TICKS_PER_SECOND);
    FAKE_ADVANCE_NS(SEC);
    FRESH();                            // it comes round again: the proofs resume at once
    CONREPORTS();
    EXPECT_EQ(SENT(), Strings{"WATCHDOG"});
}

TEST_F(Reports, NoProofsOfLifeWhenSystemdWantsNone)
{
    CONREPORTSTART();
    for (int i = 0; i < 10; i++) {
        FAKE_ADVANCE_NS(5 * SEC);
        FRESH();
        CONREPORTS();
    }
    EXPECT_EQ(SENT(), Strings{"STATUS"}) << "only the status line at the start";
    EXPECT_EQ(CONREPORTWAIT(), 10 * TICKS_PER_SECOND) << "the refresh of the figures is next";
}

TEST_F(Reports, FiguresAtTheStartWhenACounterMovesAndEveryMinute)
{
    COPYTEXT(CONFIG.metricsfile, PROMFILE);
    CONREPORTSTART();
    EXPECT_EQ(FAKE_NOTIFY_TAKE(),
              Strings{"STATUS=SMTP pages 0 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, "
                      "0 refused; line down"});
    EXPECT_EQ(FAKE_FILE_WRITES(), 1);
    FAKE_ADVANCE_NS(59 * SEC);
    FRESH();
    CONREPORTS();
    EXPECT_EQ(FAKE_FILE_WRITES(), 1) << "nothing moved within the minute";
    struct step {
        const char *label;
        void (*move)();
        const char *status;
    };
    const step steps[] = {
        {"an accepted SMTP page", [] { GOODSMTP++; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 0 refused; line down"},
        {"a refused SNPP page", [] { SNPPADMR++; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line down"},
        {"a failed logon", [] { LINES[0].failedlogons++; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line down"},
        {"a wrong access code", [] { WRONGCODES++; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line down"},
        {"the line comes up", [] { LINES[0].up = true; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line up"},
        {"a page not sent", [] { UNSENTSNPP[UNSENT_NOLOGON]++; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line up"},
        {"the terminal stops answering", [] { LINES[0].answering = false; },
         "STATUS=SMTP pages 1 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 1 refused; line up"},
    };
    int writes = 1;
    for (const step &s : steps) {
        SCOPED_TRACE(s.label);
        s.move();
        CONREPORTS();
        EXPECT_EQ(FAKE_NOTIFY_TAKE(), Strings{s.status});
        EXPECT_EQ(FAKE_FILE_WRITES(), ++writes);
    }
    FAKE_ADVANCE_NS(60 * SEC);
    FRESH();
    CONREPORTS();
    EXPECT_EQ(SENT(), Strings{"STATUS"}) << "a minute without a move";
    EXPECT_EQ(FAKE_FILE_WRITES(), ++writes);
}

TEST_F(Reports, APageCountedWhileTheFileGoesOutRenewsItOnTheNextTurn)
{
    COPYTEXT(CONFIG.metricsfile, PROMFILE);
    CONREPORTSTART();
    FAKE_FILE_DURING([] { SMTPADMR++; });   // the delivery task counts a page meanwhile
    GOODSMTP++;
    CONREPORTS();
    EXPECT_EQ(FAKE_FILE_WRITES(), 2);
    CONREPORTS();
    EXPECT_EQ(FAKE_FILE_WRITES(), 3) << "the page counted during the write is not left out for a minute";
    EXPECT_NE(FAKE_FILE(PROMFILE).find("service=\"smtp\",verdict=\"refused\"} 1"), std::string::npos)
        << FAKE_FILE(PROMFILE);
}

// VALUE - the value of the sample line that begins with name and its labels; "" when none
std::string VALUE(const std::string &text, const std::string &sample)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, sample.size() + 1, sample + " ") == 0)
            return line.substr(sample.size() + 1);
    return "";
}

TEST_F(Reports, TheMetricsTextCarriesEveryFigure)
{
    GOODSMTP = 40000;
    BADSMTP = 2;
    SMTPADMR = 3;
    GOODSNPP = 4;
    BADSNPP = 5;
    SNPPADMR = 6;
    LINES[0].failedlogons = 7;
    WRONGCODES = 8;
    LINES[0].up = true;
    UNSENTSMTP[UNSENT_NOANSWER] = 9;
    UNSENTSMTP[UNSENT_LINE] = 10;
    UNSENTSMTP[UNSENT_NOLOGON] = 11;
    UNSENTSNPP[UNSENT_NOANSWER] = 12;
    UNSENTSNPP[UNSENT_LINE] = 13;
    UNSENTSNPP[UNSENT_NOLOGON] = 14;
    LINES[0].answering = false;
    LINES[0].lastaccepted = 1700000000;
    smtp[0].status = CO;
    smtp[3].status = SN;
    smtp[7].status = RC;
    snpp[0].status = IN;                // being set up to listen: no client
    snpp[6].status = CL;
    LINES[0].procstart = CLOCKNS() - 4 * SEC - SEC / 2;
    CONFIG.lines[0].watchdogsecs = 30;
    char text[METRICSLEN];
    std::string metrics(text, METRICSTEXT(text));
    const std::pair<const char *, const char *> rows[] = {
        {"tonewire_info{program=\"tonewire\",version=\"1.0\"}", "1"},
        {"tonewire_pages_total{service=\"smtp\",verdict=\"accepted\"}", "40000"},
        {"tonewire_pages_total{service=\"smtp\",verdict=\"failed\"}", "2"},
        {"tonewire_pages_total{service=\"smtp\",verdict=\"refused\"}", "3"},
        {"tonewire_pages_total{service=\"snpp\",verdict=\"accepted\"}", "4"},
        {"tonewire_pages_total{service=\"snpp\",verdict=\"failed\"}", "5"},
        {"tonewire_pages_total{service=\"snpp\",verdict=\"refused\"}", "6"},
        {"tonewire_pages_not_sent_total{service=\"smtp\",verdict=\"no_answer\"}", "9"},
        {"tonewire_pages_not_sent_total{service=\"smtp\",verdict=\"line_problem\"}", "10"},
        {"tonewire_pages_not_sent_total{service=\"smtp\",verdict=\"logon_failed\"}", "11"},
        {"tonewire_pages_not_sent_total{service=\"snpp\",verdict=\"no_answer\"}", "12"},
        {"tonewire_pages_not_sent_total{service=\"snpp\",verdict=\"line_problem\"}", "13"},
        {"tonewire_pages_not_sent_total{service=\"snpp\",verdict=\"logon_failed\"}", "14"},
        {"tonewire_terminal_answering", "0"},
        {"tonewire_last_accepted_time_seconds", "1700000000"},
        {"tonewire_failed_logons_total", "7"},
        {"tonewire_wrong_access_codes_total", "8"},
        {"tonewire_line_up", "1"},
        {"tonewire_sessions_in_use{service=\"smtp\"}", "3"},
        {"tonewire_sessions_in_use{service=\"snpp\"}", "1"},
        {"tonewire_sessions{service=\"smtp\"}", "8"},
        {"tonewire_sessions{service=\"snpp\"}", "7"},
        {"tonewire_transaction_age_seconds", "4.500"},
        {"tonewire_watchdog_seconds", "30"},
        {"tonewire_start_time_seconds", "739782300"},
    };
    for (const auto &[sample, value] : rows)
        EXPECT_EQ(VALUE(metrics, sample), value) << sample << " in\n" << metrics;
    for (const char *family : {"tonewire_pages_total counter", "tonewire_line_up gauge",
                               "tonewire_pages_not_sent_total counter", "tonewire_terminal_answering gauge"})
        EXPECT_NE(metrics.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
    ASSERT_FALSE(metrics.empty());
    EXPECT_EQ(metrics.back(), '\n') << "the format wants a line end after the last sample";
    LINES[0].procstart = 0;
    metrics.assign(text, METRICSTEXT(text));
    EXPECT_EQ(VALUE(metrics, "tonewire_transaction_age_seconds"), "0.000") << "idle link";
}

TEST_F(Reports, TheWebDoorsFiguresWhileItIsInService)
{
    char text[METRICSLEN];
    std::string metrics(text, METRICSTEXT(text));
    EXPECT_EQ(metrics.find("service=\"http\""), std::string::npos) << "no web door, no rows of it";
    SESSIONS(MAXSMTP, MAXSNPP, 3);
    for (int i = 0; i < 3; i++)
        WEBRECORDS()[i].status = WT;
    WEBRECORDS()[2].status = RC;
    GOODHTTP = 21;
    BADHTTP = 22;
    HTTPADMR = 23;
    UNSENTHTTP[UNSENT_NOANSWER] = 24;
    UNSENTHTTP[UNSENT_LINE] = 25;
    UNSENTHTTP[UNSENT_NOLOGON] = 26;
    metrics.assign(text, METRICSTEXT(text));
    const std::pair<const char *, const char *> rows[] = {
        {"tonewire_pages_total{service=\"http\",verdict=\"accepted\"}", "21"},
        {"tonewire_pages_total{service=\"http\",verdict=\"failed\"}", "22"},
        {"tonewire_pages_total{service=\"http\",verdict=\"refused\"}", "23"},
        {"tonewire_pages_not_sent_total{service=\"http\",verdict=\"no_answer\"}", "24"},
        {"tonewire_pages_not_sent_total{service=\"http\",verdict=\"line_problem\"}", "25"},
        {"tonewire_pages_not_sent_total{service=\"http\",verdict=\"logon_failed\"}", "26"},
        {"tonewire_pages_total{service=\"snpp\",verdict=\"accepted\"}", "0"},
        {"tonewire_sessions_in_use{service=\"http\"}", "1"},
        {"tonewire_sessions{service=\"http\"}", "3"},
    };
    for (const auto &[sample, value] : rows)
        EXPECT_EQ(VALUE(metrics, sample), value) << sample << " in\n" << metrics;
    char status[STATUSLEN];
    STATUSTEXT(status);
    EXPECT_STREQ(status, "SMTP pages 0 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, 0 refused; "
                         "HTTP pages 21 good, 22 bad, 23 refused; line down");
    // a web page moves the figures as any other does
    COPYTEXT(CONFIG.metricsfile, PROMFILE);
    CONREPORTSTART();
    FAKE_NOTIFY_TAKE();
    int writes = FAKE_FILE_WRITES();
    FAKE_ADVANCE_NS(SEC);
    FRESH();
    GOODHTTP++;
    CONREPORTS();
    EXPECT_EQ(FAKE_NOTIFY_TAKE(), Strings{"STATUS=SMTP pages 0 good, 0 bad, 0 refused; SNPP pages 0 good, 0 bad, "
                                          "0 refused; HTTP pages 22 good, 22 bad, 23 refused; line down"});
    EXPECT_EQ(FAKE_FILE_WRITES(), writes + 1);
}

TEST_F(Reports, EverySampleCarriesTheGatewayOfItsFile)
{
    // two gateways' files in one textfile folder must never give the same sample: each
    // carries its file's name, without folder and ".prom"
    struct labelcase {
        const char *label;
        const char *file;
        const char *gateway;
    } cases[] = {
        {"the folder and .prom go", PROMFILE, "gateway=\"tonewire\""},
        {"a second gateway", "/var/lib/prometheus/node-exporter/tonewire-b.prom", "gateway=\"tonewire-b\""},
        {"no .prom", "/tmp/paging.txt", "gateway=\"paging.txt\""},
        {"quote and backslash escaped", "/tmp/a\"b\\c.prom", "gateway=\"a\\\"b\\\\c\""},
    };
    for (const labelcase &c : cases) {
        SCOPED_TRACE(c.label);
        COPYTEXT(CONFIG.metricsfile, c.file);
        char text[METRICSLEN];
        const std::string metrics(text, METRICSTEXT(text));
        const std::string gw = c.gateway;
        EXPECT_EQ(VALUE(metrics, "tonewire_line_up{" + gw + "}"), "0");
        EXPECT_EQ(VALUE(metrics, "tonewire_pages_total{" + gw + ",service=\"smtp\",verdict=\"accepted\"}"), "0");
        EXPECT_EQ(VALUE(metrics, "tonewire_info{" + gw + ",program=\"tonewire\",version=\"1.0\"}"), "1");
        std::istringstream in(metrics);
        for (std::string line; std::getline(in, line);) {
            if (line[0] != '#') {
                EXPECT_NE(line.find("{" + gw), std::string::npos) << line;
            }
        }
    }
    CONFIG.metricsfile[0] = '\0';
}

TEST_F(Reports, AFileThatCannotBeWrittenIsNamedOnceAndAgainWhenItWorks)
{
    COPYTEXT(CONFIG.metricsfile, PROMFILE);
    METRICSWRITE();
    EXPECT_EQ(TAKE(), "");
    FAKE_FILE_FAIL(EACCES);
    for (int i = 0; i < 3; i++)
        METRICSWRITE();
    EXPECT_EQ(TAKE(), std::string("Metrics: cannot write ") + PROMFILE + ": Permission denied\n");
    FAKE_FILE_FAIL(0);
    METRICSWRITE();
    METRICSWRITE();
    EXPECT_EQ(TAKE(), std::string("Metrics: ") + PROMFILE + " is written again\n");
    EXPECT_EQ(FAKE_FILE_WRITES(), 3);
    char text[METRICSLEN];
    EXPECT_EQ(FAKE_FILE(PROMFILE), std::string(text, METRICSTEXT(text)));
}

TEST_F(Reports, NoMetricsFileNoWrite)
{
    METRICSWRITE();
    CONREPORTSTART();
    EXPECT_EQ(FAKE_FILE_WRITES(), 0);
    EXPECT_EQ(TAKE(), "");
}

} // namespace
