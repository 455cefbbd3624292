"""The directory (DIRECTORY_FILE) with the real senders and the real tonewire: Postfix over
LMTP to a group, HylaFAX's sendpage and Perl's Net::SNPP to names, Debian's Alertmanager's
webhook to a group, and WCTP to a name, on our TAP terminal on a pseudo-terminal and on TCP
(SERIAL_PORT = tcp:...). Each pager gets what its model says, as the terminal sees it: a
message split into numbered parts, a numeric pager's digits, a tone pager's id alone, an
ISO 646-DE pager's umlauts as [ \\ ] { | } ~. The directory read again with SIGUSR1 while a
client pages steadily loses and refuses no page; a file with a fault keeps the directory in
use and says why; at start-up it stops the gateway, naming the file, the line and the key."""
import json
import os
import re
import shutil
import signal
import subprocess
import threading
import time
import unittest

from gateway import WAIT, Gateway, free_port
from tapterm import Script, TapTerminal, TcpTerminal
from test_http import alertmanager, curl, wctp_submit
from test_postfix import PAGERS, POSTFIX, Postfix, Sink
from test_snpp import have_net_snpp

# The pager models and the pagers of the tests: a model of each kind, and a group of them
DIRECTORY = """\
[profile.parts]         # 40 characters a page, up to 3 numbered pages
length = 40
long = "split"
parts = 3

[profile.numeric]
length = 20
kind = "numeric"

[profile.tone]
kind = "tone"

[profile.german]        # [ \\ ] { | } ~ show as umlauts
length = 80
charset = "iso646-de"

[pager."dr.smith"]
id = "1000001"
profile = "parts"

[pager.nurse-desk]
id = "1000002"
profile = "numeric"

[pager.porter]
id = "1000003"
profile = "tone"

[pager.kuehlraum]
id = "1000004"
profile = "german"

[group."icu-oncall"]
members = ["dr.smith", "nurse-desk", "porter", "kuehlraum"]
"""
GROUP = ["1000001", "1000002", "1000003", "1000004"]

# One message and what each pager of the group shows of it
TEXT = "Kühlraum 2: 9 Grad seit 10:42, Tür offen, bitte sofort prüfen"
TEXTPAGES = [
    ("1000001", "1/2 Kuehlraum 2: 9 Grad seit 10:42, Tuer"),
    ("1000001", "2/2 offen, bitte sofort pruefen"),
    ("1000002", "2 9 10 42"),
    ("1000003", ""),
    ("1000004", "K}hlraum 2: 9 Grad seit 10:42, T}r offen, bitte sofort pr}fen"),
]
# ... the same as a mail: "[sender/subject] body", whose brackets an ISO 646-DE pager would
# read as umlauts
MAILPAGES = [
    ("1000001", "1/3 [Ops Desk/Kuehlraum 2] 9 Grad seit"),
    ("1000001", "2/3 10:42, Tuer offen, bitte sofort"),
    ("1000001", "3/3 pruefen"),
    ("1000002", "2 9 10 42"),
    ("1000003", ""),
    ("1000004", "(Ops Desk/K}hlraum 2) 9 Grad seit 10:42, T}r offen, bitte sofort pr}fen"),
]
# ... and an alert from Alertmanager
SUMMARY = "no room on web-1, 97 % of /var used since 10:42"
ALERTPAGES = [
    ("1000001", "1/2 [FIRING:1] DiskFull: no room on"),
    ("1000001", "2/2 web-1, 97 % of /var used since 10:42"),
    ("1000002", "1 -1 97 10 42"),
    ("1000003", ""),
    ("1000004", "(FIRING:1) DiskFull: no room on web-1, 97 % of /var used since 10:42"),
]
UNKNOWN = "550 Error, Invalid Pager ID: no pager or group of this name"


class OnTheEmulator(unittest.TestCase):
    """The real tonewire with the directory, its line our TAP terminal on a pseudo-terminal."""
    TCP = False

    def setUp(self):
        self.http_port = free_port()
        if self.TCP:
            self.term = TcpTerminal(Script())
            serial = f"tcp:127.0.0.1:{self.term.port}"
        else:
            self.term, serial = None, None
        self.gw = Gateway("tonewire", serial=serial, config=f"HTTP_PORT = {self.http_port}\n"
                          f"DIRECTORY_FILE = directory.toml\n")
        with open(os.path.join(self.gw.dir, "directory.toml"), "w") as f:
            f.write(DIRECTORY)
        self.gw.start()
        self.addCleanup(self.gw.kill)
        self.gw.wait_output(r"Directory: directory directory\.toml: 4 pagers, 1 group, 4 profiles\n")
        if self.term is None:
            self.term = TapTerminal(self.gw.serial_master, Script())
        self.term.start()
        self.addCleanup(self.term.stop)

    def pages(self, first=0):
        """(pager, text) of every block the terminal took from the first on; each block whole"""
        for b in self.term.blocks[first:]:
            self.assertTrue(b.ok and b.loggedon, b)
        return [(b.pager, b.message) for b in self.term.blocks[first:]]

    def wait_pages(self, n, first=0):
        self.term.wait_blocks(first + n, timeout=60)
        return self.pages(first)

    @unittest.skipUnless(os.path.exists(POSTFIX), "Postfix is not installed (scripts/test installs postfix)")
    @unittest.skipUnless(os.geteuid() == 0, "a Postfix of the test's own needs root")
    def test_postfix_over_lmtp_to_a_group(self):
        sink = Sink()
        self.addCleanup(sink.close)
        postfix = Postfix(self.gw.smtp_port, sink.port).start()
        self.addCleanup(postfix.stop)
        # the mail as a Zabbix or a cron job writes it: raw UTF-8, no MIME; one name unknown
        postfix.send(["icu-oncall", "dr.jones"], "Kühlraum 2", "9 Grad seit 10:42, Tür offen, bitte sofort prüfen")
        postfix.wait_status(f"icu-oncall@{PAGERS}", "sent")
        postfix.wait_status(f"dr.jones@{PAGERS}", "bounced")
        self.assertEqual(self.wait_pages(len(MAILPAGES)), MAILPAGES)
        bounce = sink.wait(1)[0]
        self.assertEqual(re.findall(r"Final-Recipient: rfc822; ?(\S+)", bounce), [f"dr.jones@{PAGERS}"])
        self.assertIn("said: 550 5.1.1 Error, Illegal Pager ID: no pager or group of this name (in reply to RCPT TO",
                      re.sub(r"\s+", " ", bounce))
        # the group is one recipient, delivered once
        self.assertEqual(len(re.findall(rf"to=<icu-oncall@{re.escape(PAGERS)}>.*status=", postfix.logtext())), 1)
        for pager, name in zip(GROUP, ("dr.smith", "nurse-desk", "porter", "kuehlraum")):
            self.gw.wait_output(rf"SMTP \d+ \[127\.0\.0\.1\]: page {name} \({pager}\) accepted")

    def test_net_snpp_and_sendpage_to_names(self):
        if not have_net_snpp():
            self.skipTest("Net::SNPP is not installed (scripts/test installs libnet-snpp-perl)")
        if shutil.which("sendpage") is None:
            self.skipTest("sendpage is not installed (scripts/test installs hylafax-client)")
        # Net::SNPP: a group, and a name the directory does not hold (the text as bytes: UTF-8)
        script = r"""
            use strict;
            use Net::SNPP;
            my $snpp = Net::SNPP->new('127.0.0.1', Port => $ARGV[0], Timeout => $ARGV[1])
                or die "no connection\n";
            $snpp->send(Pager => ['icu-oncall'], Message => $ARGV[2])
                or die "send: " . $snpp->code . " " . $snpp->message;
            print "sent: ", $snpp->code, " ", $snpp->message;
            $snpp->reset;
            $snpp->send(Pager => ['dr.jones'], Message => 'nobody')
                and die "a page to an unknown name was taken\n";
            print "unknown: ", $snpp->code, " ", $snpp->message;
            $snpp->quit;
        """
        run = subprocess.run(["perl", "-e", script, str(self.gw.snpp_port), str(int(WAIT)), TEXT],
                             capture_output=True, text=True, timeout=2 * WAIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(run.stdout.splitlines(), ["sent: 250 Page Sent", "unknown: " + UNKNOWN])
        self.assertEqual(self.pages(), TEXTPAGES)
        # sendpage: two names, in any case of letters, from its command line and its input
        first = len(self.term.blocks)
        server = f"127.0.0.1:{self.gw.snpp_port}"
        run = subprocess.run(["sendpage", "-h", server, "-p", "Nurse-Desk", "-p", "kuehlraum", TEXT],
                             capture_output=True, text=True, timeout=2 * WAIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.pages(first), [TEXTPAGES[2], TEXTPAGES[4]])
        first = len(self.term.blocks)
        run = subprocess.run(["sendpage", "-h", server, "-p", "dr.smith"], input=TEXT + "\n",
                             capture_output=True, text=True, timeout=2 * WAIT)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertEqual(self.pages(first), TEXTPAGES[:2])
        run = subprocess.run(["sendpage", "-h", server, "-p", "dr.jones", "nobody"], capture_output=True,
                             text=True, timeout=2 * WAIT)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("no pager or group of this name", run.stdout + run.stderr)
        self.assertNotIn("nobody", "".join(m for _, m in self.pages()))

    @unittest.skipUnless(shutil.which("prometheus-alertmanager"), "Debian's prometheus-alertmanager is not installed")
    def test_alertmanager_webhook_to_a_group(self):
        self.gw.http_port = self.http_port
        log = alertmanager(self, self.gw, "icu-oncall", summary=SUMMARY)
        log.wait(r'msg="Notify success"', timeout=30)
        self.assertEqual(self.wait_pages(len(ALERTPAGES)), ALERTPAGES)
        self.assertEqual(log.matching(r"Notify attempt failed"), [])

    def test_wctp_and_page_to_names(self):
        url = f"http://127.0.0.1:{self.http_port}"
        code, body = curl("-H", "Content-Type: text/xml", "--data-binary", wctp_submit("kuehlraum", "", TEXT),
                          f"{url}/wctp")
        self.assertIn('<wctp-Success successCode="200"', body)
        self.assertEqual(self.pages(), [TEXTPAGES[4]])
        code, body = curl("-H", "Content-Type: text/xml", "--data-binary", wctp_submit("dr.jones", "", TEXT),
                          f"{url}/wctp")
        self.assertIn('errorCode="403" errorText="Invalid recipientID: no pager or group of this name"', body)
        # /page to a group: each pager's verdict by its name
        first = len(self.term.blocks)
        code, body = curl("-H", "Content-Type: application/json", "-d",
                          json.dumps({"to": ["icu-oncall"], "text": TEXT}), f"{url}/page")
        self.assertEqual(code, 200, body)
        self.assertEqual(json.loads(body)["paged"], ["dr.smith", "nurse-desk", "porter", "kuehlraum"])
        self.assertEqual([(r["id"], r["name"], r["verdict"]) for r in json.loads(body)["results"]],
                         [("1000001", "dr.smith", "accepted"), ("1000002", "nurse-desk", "accepted"),
                          ("1000003", "porter", "accepted"), ("1000004", "kuehlraum", "accepted")])
        self.assertEqual(self.pages(first), TEXTPAGES)
        # a message a numeric pager cannot show: refused for it, the others paged
        first = len(self.term.blocks)
        code, body = curl("-d", "to=nurse-desk,kuehlraum&text=Tür offen", f"{url}/page")
        self.assertEqual(code, 200, body)
        self.assertEqual([(r["name"], r["verdict"], r.get("reason")) for r in json.loads(body)["results"]],
                         [("nurse-desk", "refused", "no digits for a numeric pager"), ("kuehlraum", "accepted", None)])
        self.assertEqual(self.pages(first), [("1000004", "T}r offen")])


class OverTcp(OnTheEmulator):
    """The same with the terminal on TCP (SERIAL_PORT = tcp:127.0.0.1:PORT)."""
    TCP = True


def write_directory(path, text):
    """text as the file at path, whole at once: written beside it, then renamed over it"""
    with open(path + ".new", "w") as f:
        f.write(text)
    os.replace(path + ".new", path)


class Reload(unittest.TestCase):
    def start(self, text=DIRECTORY):
        gw = Gateway("tonewire", config="DIRECTORY_FILE = directory.toml\nMETRICS_FILE = tonewire.prom\n")
        self.path = os.path.join(gw.dir, "directory.toml")
        write_directory(self.path, text)
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script()).start()
        self.addCleanup(term.stop)
        return gw, term

    def stat(self, gw):
        """The directory's line of SNPP STAT"""
        with gw.snpp() as c:
            c.line()
            c.send(f"STAT {gw.access_code}")
            lines = []
            while not lines or not lines[-1].startswith("250"):
                lines.append(c.line())
            return [line for line in lines if "Directory" in line]

    def test_reload_under_load_loses_and_refuses_no_page(self):
        gw, term = self.start()
        more = DIRECTORY + '\n[pager."new.one"]\nid = "1000009"\n'
        faulty = DIRECTORY + '\n[pager.broken]\nid = "12a"\n'
        self.assertEqual(self.stat(gw), ["214 Directory: 4 pagers, 1 groups, 4 profiles"])
        verdicts, stop = [], threading.Event()

        def client():
            # one SNPP client paging dr.smith and the group, page after page
            with gw.snpp() as c:
                c.line()
                n = 0
                while not stop.is_set():
                    who = "dr.smith" if n % 2 == 0 else "icu-oncall"
                    page = [c.cmd(f"PAGE {who}"), c.cmd(f"MESS load {n}"), c.cmd("SEND", timeout=60)]
                    verdicts.append((who, n, page))
                    n += 1

        paging = threading.Thread(target=client, daemon=True)
        paging.start()
        mark = 0
        turns = [more, DIRECTORY, faulty, more, faulty, DIRECTORY, more] * 2
        for turn, text in enumerate(turns):
            # two pages or more between the reloads (five blocks: dr.smith's and the group's)
            term.wait(lambda t: len(t.blocks) >= 5 * (turn + 1), what="pages between the reloads")
            write_directory(self.path, text)
            gw.proc.send_signal(signal.SIGUSR1)
            if text is faulty:
                m = gw.wait_output(r"Reload: .*directory\.toml, line 37: pager\.broken\.id: not a pager id in "
                                   r"quotes, 1 to 7 digits \(\"1234567\"\); the directory in use stays\n", start=mark)
            else:
                count = 5 if text is more else 4
                m = gw.wait_output(rf"Reload: directory .*directory\.toml: {count} pagers, 1 group, 4 profiles\n",
                                   start=mark)
            mark = m.end()
            if turn % 3 == 0:           # and twice at once
                gw.proc.send_signal(signal.SIGUSR1)
                gw.proc.send_signal(signal.SIGUSR1)
        stop.set()
        paging.join(timeout=2 * WAIT)
        self.assertFalse(paging.is_alive())
        self.assertGreaterEqual(len(verdicts), 2 * len(turns))
        for who, n, page in verdicts:
            self.assertEqual(page, ["250 OK", "250 OK", "250 Page Sent"], (who, n))
        # every page reached its pagers, each once, in the order sent
        sent = []
        for who, n, _ in verdicts:
            sent += [("1000001", f"load {n}")] if who == "dr.smith" else [
                ("1000001", f"load {n}"), ("1000002", f"{n}"), ("1000003", ""), ("1000004", f"load {n}")]
        term.wait_blocks(len(sent))
        self.assertEqual([(b.pager, b.message) for b in term.blocks], sent)
        # the last file is in force: its name pages, and STAT, the status screen and the
        # metrics count it
        self.assertEqual(self.stat(gw), ["214 Directory: 5 pagers, 1 groups, 4 profiles"])
        with gw.snpp() as c:
            c.line()
            self.assertEqual([c.cmd("PAGE new.one"), c.cmd("MESS new"), c.cmd("SEND", timeout=60)],
                             ["250 OK", "250 OK", "250 Page Sent"])
        mark = len(gw.output)
        gw.key("s")
        gw.wait_output(r"\nDirectory: 5 pagers, 1 groups, 4 profiles\n", start=mark)
        metrics = os.path.join(gw.dir, "tonewire.prom")
        deadline = time.monotonic() + WAIT
        want = {kind: count for kind, count in (("pagers", 5), ("groups", 1), ("profiles", 4))}
        while True:
            with open(metrics) as f:
                got = dict(re.findall(r'^tonewire_directory_entries\{[^}]*kind="(\w+)"\} (\d+)$', f.read(), re.M))
            if {k: int(v) for k, v in got.items()} == want or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual({k: int(v) for k, v in got.items()}, want)
        self.assertEqual(gw.stop(), 0)

    def test_a_reload_with_a_fault_keeps_the_directory_in_use(self):
        gw, term = self.start()
        gw.wait_output("Gateway started!")
        cases = [
            ("not TOML", DIRECTORY + "[pager.x\n", r"line 35: "),
            ("a circle of groups", DIRECTORY + '[group.a]\nmembers = ["b"]\n[group.b]\nmembers = ["a"]\n',
             r"line 35: group\.a: a circle: the group holds itself through its members"),
            ("an unknown profile", DIRECTORY.replace('profile = "tone"', 'profile = "beeper"'),
             r"line 27: pager\.porter\.profile: no profile of this name \(beeper\)"),
            ("a file gone", None, r"directory\.toml: No such file or directory"),
        ]
        for label, text, why in cases:
            with self.subTest(label):
                mark = len(gw.output)
                if text is None:
                    os.unlink(self.path)
                else:
                    write_directory(self.path, text)
                gw.proc.send_signal(signal.SIGUSR1)
                gw.wait_output(r"Reload: .*" + why + r".*; the directory in use stays\n", start=mark)
                with gw.snpp() as c:
                    c.line()
                    self.assertEqual([c.cmd("PAGE porter"), c.cmd("MESS x"), c.cmd("SEND", timeout=60)],
                                     ["250 OK", "250 OK", "250 Page Sent"])
                self.assertEqual(term.blocks[-1].pager, "1000003")
                self.assertEqual(term.blocks[-1].message, "", "still a tone pager")
        self.assertEqual(gw.stop(), 0)

    def test_a_fault_at_start_up_stops_it_naming_the_file_line_and_key(self):
        cases = [
            ("an id a profile cannot take", DIRECTORY.replace('id = "1000003"', 'id = "10000030"'),
             r"line 26: pager\.porter\.id: not a pager id in quotes, 1 to 7 digits"),
            ("a name too long", DIRECTORY + f"[pager.{'n' * 33}]\nid = \"1000009\"\n",
             rf"line 35: pager\.n{{33}}: a name is 1 to 32 letters, digits"),
            ("a circle", DIRECTORY + '[group.a]\nmembers = ["a"]\n', r"line 35: group\.a: a circle"),
        ]
        for label, text, why in cases:
            with self.subTest(label):
                gw = Gateway("tonewire", config="DIRECTORY_FILE = directory.toml\n")
                self.addCleanup(gw.kill)
                write_directory(os.path.join(gw.dir, "directory.toml"), text)
                gw.start(wait_for=None)
                self.assertEqual(gw.wait_exit(), 1)
                self.assertRegex(gw.output, r"Cannot start: directory\.toml, " + why)


if __name__ == "__main__":
    unittest.main()
