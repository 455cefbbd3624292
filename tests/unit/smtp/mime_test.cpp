// Whole messages through PROCSMTP to the page they give: mail as today's senders make it
// (the files in tests/unit/smtp/mail: made the way Zabbix, Alertmanager, Grafana, Python's
// email package and Outlook build their messages, and as mailutils, s-nail and swaks sent
// them to a listener on loopback), then small messages for each rule of the
// MIME reader, and a long message that the reader streams through.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/pages.h"
#include "tests/unit/smtp/smtp_fixture.h"

namespace {

using Mime = Smtp;

// MAILDIR - the folder of the message files
std::string MAILDIR()
{
    const char *src = getenv("TONEWIRE_SRC");
    return std::string(src != nullptr ? src : ".") + "/tests/unit/smtp/mail/";
}

// MAILRAW - the text of a message file in tests/unit/smtp/mail, as it is
std::string MAILRAW(const std::string &name)
{
    std::ifstream in(MAILDIR() + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// MAILFILE - the lines of a message file in tests/unit/smtp/mail, without their CR LF
std::vector<std::string> MAILFILE(const std::string &name)
{
    std::vector<std::string> lines;
    std::string text = MAILRAW(name);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

class MimePages : public Mime {
protected:
    // PAGE - the message's lines after DATA on a greeted session, then "."; the page text
    std::string PAGE(const std::vector<std::string> &lines)
    {
        int c = OPEN();
        std::string replies;
        LINE(c, "MAIL FROM:<ops@example.com>", &replies);
        LINE(c, "RCPT TO:<1234567>", &replies);
        LINE(c, "DATA", &replies);
        for (const std::string &line : lines)
            EXPECT_EQ(LINE(c, line), CO) << line;
        EXPECT_EQ(LINE(c, "."), SN);
        return TRANSACT[0].message;
    }
};

TEST_F(MimePages, TodaysSenders)
{
    struct row {
        const char *file;
        uint16_t pagelength;
        const char *page;
    };
    const row rows[] = {
        // text/plain in base64, name and subject in base64 words, the name right before "<"
        {"zabbix-plain.eml", 46, "[Zabbix Ueberwachung/Problem: Ueberlastung der"},
        {"zabbix-plain.eml", 120,
         "[Zabbix Ueberwachung/Problem: Ueberlastung der CPU auf web-muenchen-1 seit 10:42 Uhr] "
         "Problem started at 10:42:07 on 202"},
        // text/html in base64
        {"zabbix-html.eml", 120,
         "[Zabbix/Problem: High CPU on web-1] Problem started at 10:42:07 on 2026.01.05 Problem name: "
         "Ueberlastung Host: web-1"},
        // only an HTML part in quoted-printable: its head, title and style are not the page
        {"alertmanager.eml", 120,
         "[alertmanager@example/[FIRING:1] HighCPU (web-1 critical)] 1 alert for alertname=HighCPU "
         "instance=web-1 View in Alertman"},
        // a plain part before the HTML one, a Q-encoded subject
        {"alertmanager-text.eml", 120,
         "[Alertmanager/[FIRING:1] HighCPU - web-1 ueberlastet] Alerts Firing: Labels:  - alertname = "
         "HighCPU  - instance = web-1"},
        // multipart/related around multipart/alternative and an inline image; an emoji subject
        {"grafana.eml", 46, "[Grafana/[FIRING:1] Disk full (Servers)] **Fir"},
        {"grafana.eml", 120,
         "[Grafana/[FIRING:1] Disk full (Servers)] **Firing**  Value: A=97.3 Labels:  - alertname = "
         "Disk full  - grafana_folder ="},
        // mixed around alternative, 8bit UTF-8, a subject in a B and a Q word that split a word
        {"python-email.eml", 120,
         "[Juergen Mueller/Stoerung: Strasse gesperrt - Zufahrt ueber Nord] Zespol Nord meldet: Strasse "
         "gesperrt... Bitte Umleitun"},
        // mailutils' mail, as Icinga 2's notification scripts call it: raw UTF-8, no MIME
        {"mailutils.eml", 120, "[Icinga Ueberwachung/[PROBLEM] Host web-1 - Ueberlast] Host web-1 ist DOWN Zeit: 10:42"},
        // s-nail: a Q word inside the subject, the body in quoted-printable
        {"s-nail.eml", 120, "[Nagios/PROBLEM: Zuerich down] Body via s-nail - cafe"},
        // swaks with an HTML attachment after the plain body
        {"swaks-attach.eml", 120, "[ops@example.com/Disk full] Disk full on db-2"},
        // Latin-1 quoted-printable with soft line breaks, folded parameters
        {"outlook.eml", 120,
         "[Andre Lefevre/Besprechung ueber das Budget] Hallo zusammen,  die Besprechung ueber das Budget "
         "wird auf Donnerstag versc"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " at " + std::to_string(r.pagelength));
        SetUp();
        CONFIG.pagelength = r.pagelength;
        EXPECT_EQ(PAGE(MAILFILE(r.file)), r.page);
    }
}

TEST_F(MimePages, Rules)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;
        const char *page;
    };
    const row rows[] = {
        {"a Subject whose text is on its continuation line",
         {"From: Ops", "Subject:", " =?utf-8?Q?Caf=C3=A9_ouvert?=", "", "x"}, "[Ops/Cafe ouvert] x"},
        {"a From: whose name is on its continuation line",
         {"From: ops@example.com", " (Ops Desk)", "", "x"}, "[Ops Desk] x"},
        {"a folded field ends at the next field", {"Subject: one", "\ttwo", "From: Ops", " ", ""}, "[Ops/one two]"},
        {"a KOI8-R name and body in 8bit",
         {"From: =?koi8-r?B?5MXW1dLO2co=?= <duty@example.ru>", "Content-Type: text/plain; charset=koi8-r",
          "Content-Transfer-Encoding: 8bit", "", "\xf7\xce\xc9\xcd\xc1\xce\xc9\xc5"},
         "[Dezhurnyy] Vnimanie"},
        {"Greek in quoted-printable",
         {"From: Ops", "Content-Type: text/plain; charset=\"ISO-8859-7\"", "Content-Transfer-Encoding: quoted-printable",
          "", "=C5=EB=EB=E7=ED=E9=EA=DC"},
         "[Ops] Ellinika"},
        {"a soft line break joins a word",
         {"From: Ops", "Content-Transfer-Encoding: quoted-printable", "", "Straight=", "forward =3D ok"},
         "[Ops] Straightforward = ok"},
        {"undeclared 8-bit Latin-1 from an old client",
         {"From: Ops", "Subject: Sauvegarde r\xe9ussie", "", "Dur\xe9" "e: 5 min"}, "[Ops/Sauvegarde reussie] Duree: 5 min"},
        {"undeclared UTF-8", {"From: Ops", "Subject: Stra\xc3\x9f" "e", "", "gro\xc3\x9f"}, "[Ops/Strasse] gross"},
        {"an unknown charset keeps its ASCII",
         {"From: Ops", "Content-Type: text/plain; charset=x-vendor", "", "a\xe9z"}, "[Ops] a z"},
        {"a parameter in quotes after a comment",
         {"From: Ops", "Content-Type: text/plain (body text); charset=\"iso-8859-1\"", "", "\xfc"}, "[Ops] ue"},
        {"a text attachment before the body is skipped",
         {"From: Ops", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
          "Content-Type: text/plain", "Content-Disposition: attachment; filename=\"notes.txt\"", "", "NOT THIS",
          "--b", "Content-Type: text/plain", "", "the body", "--b--"},
         "[Ops] the body"},
        {"no text part at all",
         {"From: Ops", "Subject: Photo", "Content-Type: multipart/mixed; boundary=x", "", "--x",
          "Content-Type: image/png", "Content-Transfer-Encoding: base64", "", "iVBORw0KGgo=", "--x--"},
         "[Ops/Photo]"},
        {"a plain part of blanks gives way to the HTML part",
         {"From: Ops", "Content-Type: multipart/alternative; boundary=x", "", "--x", "Content-Type: text/plain", "",
          "", "   ", "--x", "Content-Type: text/html", "", "<p>from html</p>", "--x--"},
         "[Ops] from html"},
        {"a plain part after the HTML part wins",
         {"From: Ops", "Content-Type: multipart/alternative; boundary=x", "", "--x", "Content-Type: text/html", "",
          "<p>html</p>", "--x", "Content-Type: text/plain", "", "plain text", "--x--"},
         "[Ops] plain text"},
        {"an outer boundary ends an inner multipart left open",
         {"From: Ops", "Content-Type: multipart/mixed; boundary=outer", "", "--outer",
          "Content-Type: multipart/alternative; boundary=inner", "", "--inner", "Content-Type: text/html", "",
          "<p>early html</p>", "--outer", "Content-Type: text/plain", "", "late plain", "--outer--"},
         "[Ops] late plain"},
        {"a boundary line with transport padding, a part header folded",
         {"From: Ops", "Content-Type: multipart/mixed;", " boundary=\"=_p 1\"", "", "preamble", "--=_p 1  \t",
          "Content-Type: text/plain;", "\tcharset=utf-8", "", "caf\xc3\xa9", "--=_p 1--", "epilogue"},
         "[Ops] cafe"},
        {"a line that only starts like the boundary is text",
         {"From: Ops", "Content-Type: multipart/mixed; boundary=b", "", "--b", "", "--bx", "end", "--b--"},
         "[Ops] --bx end"},
        {"multipart without a boundary is read as plain text",
         {"From: Ops", "Content-Type: multipart/mixed", "", "--b", "line"}, "[Ops] --b line"},
        {"an unknown transfer encoding is not read",
         {"From: Ops", "Content-Transfer-Encoding: x-uuencode", "", "begin 644 f"}, "[Ops]"},
        {"base64 text without padding, its last line without a line end",
         {"From: Ops", "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: BASE64", "",
          "Q2Fmw6kgb3V2ZXJ0DQpsYXN0", "bGluZQ"},
         "[Ops] Cafe ouvert lastline"},
        {"MIME headers in the body are text",
         {"From: Ops", "", "Content-Type: text/html", "", "<b>x</b>"}, "[Ops] Content-Type: text/html  <b>x</b>"},
        {"characters outside printable ASCII are blanks on the page",
         {"From: Ops", "Content-Transfer-Encoding: base64", "", "YQdiG2M="}, "[Ops] a b c"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        EXPECT_EQ(PAGE(r.lines), r.page);
    }
}

// While a directory is in use the reader keeps the letters a pager's charset may show, from
// whatever charset and encoding they came in, and each pager's profile makes its page of
// them: "Kuehlraum" to an ascii pager, "K}hlraum" to an iso646-de one (whose [ and ] read
// as letters, so the frame is ( and )). Without a directory the reader spells them itself.
TEST_F(MimePages, KeptLettersReachEachPagersCharset)
{
    struct row {
        const char *label;
        std::vector<std::string> lines;
        const char *ascii;      // the page to an ascii pager
        const char *german;     // ... and to an iso646-de one
    };
    const row rows[] = {
        {"a UTF-8 body in 8bit",
         {"From: Ops", "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit", "",
          "K\xc3\xbchlraum warm"},
         "[Ops] Kuehlraum warm", "(Ops) K}hlraum warm"},
        {"a UTF-8 body in base64",
         {"From: Ops", "Content-Type: text/plain; charset=UTF-8", "Content-Transfer-Encoding: base64", "",
          "S8O8aGxyYXVtIHdhcm0="},
         "[Ops] Kuehlraum warm", "(Ops) K}hlraum warm"},
        {"an ISO-8859-1 body in quoted-printable",
         {"From: Ops", "Content-Type: text/plain; charset=iso-8859-1", "Content-Transfer-Encoding: quoted-printable",
          "", "K=FChlraum warm, T=FCr offen, Gr=FC=DFe"},
         "[Ops] Kuehlraum warm, Tuer offen, Gruesse", "(Ops) K}hlraum warm, T}r offen, Gr}~e"},
        {"an ISO-8859-1 body in 8bit", {"From: Ops", "Content-Type: text/plain; charset=ISO-8859-1", "",
                                        "K\xfchlraum \xc4rger"},
         "[Ops] Kuehlraum Aerger", "(Ops) K}hlraum [rger"},
        {"a UTF-8 encoded-word subject", {"From: Ops", "Subject: =?utf-8?Q?K=C3=BChlraum?= warm", "", "x"},
         "[Ops/Kuehlraum warm] x", "(Ops/K}hlraum warm) x"},
        {"an ISO-8859-1 encoded-word subject and sender",
         {"From: =?iso-8859-1?B?S/xobHJhdW0=?= <kalt@example.com>", "Subject: =?ISO-8859-1?Q?=D6l_leer?=", "", "x"},
         "[Kuehlraum/Oel leer] x", "(K}hlraum/\\l leer) x"},
    };
    pageprofile ascii{}, german{};
    ascii.length = german.length = 120;
    german.charset = PROF_ISO646DE;
    for (const row &r : rows) {
        SCOPED_TRACE(r.label);
        SetUp();
        COPYTEXT(CONFIG.directoryfile, "/etc/tonewire/directory.toml");
        const std::string message = PAGE(r.lines);
        pageparts pages;
        ASSERT_EQ(PAGEMAKE(pages, &ascii, message.c_str(), 0), 1);
        EXPECT_STREQ(pages.part[0], r.ascii);
        ASSERT_EQ(PAGEMAKE(pages, &german, message.c_str(), 0), 1);
        EXPECT_STREQ(pages.part[0], r.german);
        SetUp();                         // no directory: the reader spells the letters in ASCII
        CONFIG.pagelength = 120;
        EXPECT_EQ(PAGE(r.lines), r.ascii);
    }
}

TEST_F(MimePages, LongMessagesStream)
{
    // a large attachment, then the text: every line passes through the same fixed record
    std::vector<std::string> lines = {"From: Ops", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
                                      "Content-Type: application/octet-stream", "Content-Transfer-Encoding: base64", ""};
    const std::string base64(76, 'A');
    for (int i = 0; i < 100000; i++)
        lines.push_back(base64);
    for (const char *line : {"--b", "Content-Type: text/plain", "", "after the attachment", "--b--"})
        lines.push_back(line);
    EXPECT_EQ(PAGE(lines), "[Ops] after the attachment");

    // a plain mail far longer than the page: the page takes its first lines
    SetUp();
    std::vector<std::string> plain = {"From: Ops", ""};
    for (int i = 0; i < 100000; i++)
        plain.push_back("line " + std::to_string(i));
    EXPECT_EQ(PAGE(plain), "[Ops] line 0 line 1 line 2 line 3 line 4 line");
}

TEST_F(MimePages, EachMessageStartsAfresh)
{
    // a client leaves in the middle of a multipart; the session's next client sends plain mail
    int c = OPEN();
    for (const char *line : {"MAIL FROM:<ops@example.com>", "RCPT TO:<1234567>", "DATA", "From: Ops", "Content-Type: multipart/mixed; boundary=b",
                             "", "--b", "Content-Type: image/png", "", "iVBORw0KGgo="})
        SAY(c, line);
    FAKE_RESETCONN(c);
    PASSES(3);
    c = OPEN();
    for (const char *line : {"MAIL FROM:<ops@example.com>", "RCPT TO:<1234567>", "DATA", "From: Next", "", "--b", "plain again", "."})
        SAY(c, line);
    PASSES(1);                           // the hand-over
    transmsg *tp = TAKEN();
    ASSERT_NE(tp, nullptr);
    EXPECT_STREQ(tp->message, "[Next] --b plain again");
    // and after a finished message in the same connection
    VERDICT(0, ALLGOOD, "");
    PASSES(1);
    for (const char *line : {"MAIL FROM:<ops@example.com>", "RCPT TO:<1234567>", "DATA", "From: Ops", "", "plain", "."})
        SAY(c, line);
    PASSES(1);
    tp = TAKEN();
    ASSERT_NE(tp, nullptr);
    EXPECT_STREQ(tp->message, "[Ops] plain");
}

// The mail reader's whole-text door gives the page the session gives line by line: every
// message file, and small mails whose lines end in each of the ways a line reader takes
TEST_F(MimePages, AWholeMailGivesThePageOfItsLines)
{
    // WHOLE - the page of text handed to the reader at once
    auto WHOLE = [](const std::string &text) {
        static mailreader reader;
        transmsg tp{};
        MAILTEXT(reader, tp, text.data(), text.size());
        return std::string(tp.message);
    };
    for (const auto &file : std::filesystem::directory_iterator(MAILDIR())) {
        const std::string name = file.path().filename().string();
        for (uint16_t pagelength : {uint16_t(46), uint16_t(120), uint16_t(240)}) {
            SCOPED_TRACE(name + " at " + std::to_string(pagelength));
            SetUp();
            CONFIG.pagelength = pagelength;
            const std::string page = PAGE(MAILFILE(name));
            EXPECT_NE(page, "[] ");
            EXPECT_EQ(WHOLE(MAILRAW(name)), page);
        }
    }
    struct row {
        const char *label;
        std::vector<std::string> lines;
    };
    const std::string longline(1500, 'w');
    const row rows[] = {
        {"a plain mail", {"From: Ops <ops@example.com>", "Subject: Disk full", "", "db-2 at 97 %", "more"}},
        {"a mail that ends in its header", {"From: Ops", "Subject: only a header"}},
        {"a folded subject in encoded words",
         {"From: Ops", "Subject: =?utf-8?Q?Caf=C3=A9?=", " =?utf-8?B?b3V2ZXJ0?=", "", "x"}},
        {"a body line past the line buffer", {"From: Ops", "", longline, "after"}},
        {"a header line past the line buffer", {"From: Ops", "X-Long: " + longline, "", "body"}},
        {"empty lines in the body", {"From: Ops", "", "", "one", "", "two"}},
        {"a multipart mail",
         {"From: Ops", "Content-Type: multipart/alternative; boundary=b", "", "--b",
          "Content-Type: text/html", "", "<p>html</p>", "--b", "Content-Type: text/plain", "", "plain", "--b--"}},
    };
    for (const row &r : rows) {
        for (const char *end : {"\r\n", "\n", "\r"}) {
            SCOPED_TRACE(std::string(r.label) + (end[1] != '\0' ? " (CR LF)" : end[0] == '\n' ? " (LF)" : " (CR)"));
            SetUp();
            CONFIG.pagelength = 120;
            const std::string page = PAGE(r.lines);
            std::string text;
            for (const std::string &line : r.lines)
                text += line + end;
            EXPECT_EQ(WHOLE(text), page);
            // the last line without its end, NULs in a line
            EXPECT_EQ(WHOLE(text.substr(0, text.size() - strlen(end))), page);
            EXPECT_EQ(WHOLE(text.substr(0, 3) + std::string(1, '\0') + text.substr(3)), page);
        }
    }
}

} // namespace
