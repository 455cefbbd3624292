"""The journal: one console line for each event an operator must know, as a table of the
event, how the test brings it about, and the line it must give. The lines carry no time
stamp of their own (systemd's journal adds one) unless LOG_TIMESTAMPS asks for one and
standard output is not the journal; a page's text shows only with LOG_PAGE_TEXT."""
import os
import re
import select
import signal
import subprocess
import time
import unittest

from gateway import BUILD, WAIT, Gateway, SwitchableLine
from tapterm import NAKED, Script, TapTerminal

MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon"]
PEER = r"\[127\.0\.0\.1\]"


def mail(gw, pagers):
    """One message to pagers; the verdict line."""
    with gw.smtp() as c:
        c.line()
        c.cmd("HELO client.example.com")
        c.cmd("MAIL FROM:<ops@example.com>")
        for pager in pagers:
            c.cmd(f"RCPT TO:<{pager}@pager.example.com>")
        c.cmd("DATA")
        for line in MAIL:
            c.send(line)
        verdict = c.cmd(".", timeout=60)
        c.cmd("QUIT")
        return verdict


def page(gw, pager, text="hello"):
    """One SNPP page; the verdict line."""
    with gw.snpp() as c:
        c.line()
        c.cmd(f"PAGE {pager}")
        c.cmd(f"MESS {text}")
        verdict = c.cmd("SEND", timeout=60)
        c.cmd("QUIT")
        return verdict


class Journal(unittest.TestCase):
    def gateway(self, program="tonewire-sim", config="", **kw):
        gw = Gateway(program, config=config, **kw)
        self.addCleanup(gw.kill)
        return gw

    def check(self, gw, rows):
        """Each row (event, line) has its line in the console output, whole and alone."""
        for event, line in rows:
            with self.subTest(event=event):
                gw.wait_output(r"(?m)^" + line + r"$")

    def test_start_up_names_the_settings_the_line_and_both_addresses(self):
        for program, serial in (("tonewire", r"Serial port: /dev/pts/\d+"),
                                ("tonewire-sim", r"Serial port: none, the terminal is simulated")):
            with self.subTest(program=program):
                gw = self.gateway(program).start()
                self.check(gw, [
                    ("the settings file", "Settings: " + re.escape(os.path.join(gw.dir, "TONEWIRE.CFG"))),
                    ("the serial device", serial),
                    ("the SMTP address", rf"SMTP listening on 127\.0\.0\.1 port {gw.smtp_port}"),
                    ("the SNPP address", rf"SNPP listening on 127\.0\.0\.1 port {gw.snpp_port}"),
                ])
                self.assertEqual(gw.stop(), 0)

    def test_every_verdict_per_pager_id_without_the_page_text(self):
        # tonewire-sim: 999999... is refused, 888888... rejected, every other id accepted
        gw = self.gateway().start()
        self.assertEqual(mail(gw, ["1234567", "9999991"]), "554 Message Failed for ID(s) 9999991 ")
        self.assertTrue(mail(gw, ["8888881", "7654321"]).startswith("554 Message Failed"))
        self.assertEqual(page(gw, "2345678"), "250 Page Sent")
        self.assertTrue(page(gw, "8888882").startswith("554"))
        self.check(gw, [
            ("SMTP, accepted", rf"SMTP \d+ {PEER}: page 1234567 accepted"),
            ("SMTP, refused", rf"SMTP \d+ {PEER}: page 9999991 refused by the terminal"),
            ("SMTP, failed with its reason", rf"SMTP \d+ {PEER}: page 8888881 failed: Rejected by Paging Terminal"),
            ("SMTP, not sent after a failure", rf"SMTP \d+ {PEER}: page 7654321 not sent: not tried after the failure before it"),
            ("SNPP, accepted", rf"SNPP \d+ {PEER}: page 2345678 accepted"),
            ("SNPP, failed", rf"SNPP \d+ {PEER}: page 8888882 failed: Rejected by Paging Terminal"),
        ])
        self.assertEqual(gw.stop(), 0)
        self.assertNotIn("Meet at noon", "\n".join(l for l in gw.output.splitlines() if ": page " in l))
        self.assertNotIn("hello", "\n".join(l for l in gw.output.splitlines() if ": page " in l))

    def test_the_page_text_only_with_LOG_PAGE_TEXT(self):
        gw = self.gateway(config="LOG_PAGE_TEXT = YES\n").start()
        self.assertEqual(page(gw, "2345678", "call \x1b[2Jthe desk"), "250 Page Sent")
        # client bytes outside printable ASCII reach the journal as blanks
        self.check(gw, [("the text, quoted", rf'SNPP \d+ {PEER}: page 2345678 accepted "call  \[2Jthe desk"')])
        # a text longer than the terminal takes: the journal quotes what the terminal got
        long = "a fairly long message that the terminal gets cut short"
        self.assertEqual(page(gw, "3456789", long), "250 Page Sent")
        sent = gw.wait_output(r"IXO GOOD 3456789:(.*?)\r?\n").group(1)
        self.assertEqual(sent, long[:42] + "...")
        self.check(gw, [("the text as sent", rf'SNPP \d+ {PEER}: page 3456789 accepted "{re.escape(sent)}"')])

    def test_the_cause_of_every_stop_with_its_exit_status(self):
        def key(k):
            return lambda gw: gw.key(k)

        def sig(s):
            return lambda gw: gw.proc.send_signal(s)

        def exit_command(gw):
            with gw.snpp() as c:
                c.line()
                self.assertEqual(c.cmd(f"EXIT {gw.access_code}"), "221 OK, Goodbye")

        rows = [
            ("key q", key(b"q"), "Stopping: key q, exit status 0"),
            ("key e", key(b"e"), "Stopping: key e, exit status 0"),
            ("SIGTERM", sig(signal.SIGTERM), "Stopping: signal SIGTERM, exit status 0"),
            ("SIGINT", sig(signal.SIGINT), "Stopping: signal SIGINT, exit status 0"),
            ("SIGHUP", sig(signal.SIGHUP), "Stopping: signal SIGHUP, exit status 0"),
            ("SNPP EXIT", exit_command, r"Stopping: SNPP EXIT from 127\.0\.0\.1, exit status 0"),
        ]
        for event, stop, line in rows:
            with self.subTest(event=event):
                gw = Gateway().start()
                try:
                    stop(gw)
                    self.assertEqual(gw.wait_exit(), 0)
                    self.assertRegex(gw.output, r"(?m)^" + line + r"$")
                finally:
                    gw.kill()

    def test_wrong_access_codes_and_exit_with_the_peer_address_never_the_code(self):
        gw = self.gateway().start()
        for command in ("STAT", "EXIT"):
            with gw.snpp() as c:
                c.line()
                self.assertEqual(c.cmd(f"{command} guess-{command}", timeout=30), "421 Too Many Errors, Goodbye")
        with gw.snpp() as c:
            c.line()
            self.assertEqual(c.cmd(f"EXIT {gw.access_code}"), "221 OK, Goodbye")
        self.assertEqual(gw.wait_exit(), 0)
        self.check(gw, [
            ("a wrong code for STAT", rf"SNPP \d+ {PEER}: wrong access code for STAT"),
            ("a wrong code for EXIT", rf"SNPP \d+ {PEER}: wrong access code for EXIT"),
            ("EXIT", rf"SNPP \d+ {PEER}: EXIT with the access code, the gateway stops"),
        ])
        for secret in (gw.access_code, "guess-STAT", "guess-EXIT"):
            self.assertNotIn(secret, gw.output)

    def test_failed_logons_with_their_causes(self):
        rows = [
            ("a silent terminal", Script(silent=None),
             r"Logon failed: no ID= prompt: the terminal did not answer 7 CRs"),
            ("a refused logon", Script(logon=NAKED), r"Logon failed: the terminal refused the logon \(NAK: .*\)"),
        ]
        for event, script, line in rows:
            with self.subTest(event=event):
                gw = Gateway("tonewire").start()
                term = TapTerminal(gw.serial_master, script).start()
                try:
                    self.assertEqual(page(gw, "1234567"), "554 Failed, no response from terminal, try again")
                    gw.wait_output(r"(?m)^" + line + r"$")
                    self.assertEqual(gw.stop(), 0)
                finally:
                    term.stop()
                    gw.kill()

    def test_the_line_lost_and_back(self):
        line = SwitchableLine()
        self.addCleanup(line.close)
        gw = self.gateway("tonewire", serial=line.path).start()
        term = TapTerminal(line.master).start()
        self.assertEqual(page(gw, "1234567"), "250 Page Sent")
        term.stop()
        line.lose()
        self.assertTrue(page(gw, "1234567").startswith("554 Failed"))
        second = TapTerminal(line.replace()).start()
        self.addCleanup(second.stop)
        path = re.escape(line.path)
        gw.wait_output(rf"(?m)^Serial port {path} lost: .*$")
        for _ in range(3):                 # the line is raised again for the next page
            if page(gw, "1234567") == "250 Page Sent":
                break
        self.check(gw, [("the line back", rf"Serial port {path} open again")])

    def test_a_watchdog_stop_with_exit_status_3(self):
        # a terminal that never answers holds the transaction past WATCHDOG_SECONDS
        gw = self.gateway("tonewire", config="WATCHDOG_SECONDS = 2\n").start()
        term = TapTerminal(gw.serial_master, Script(silent=None)).start()
        self.addCleanup(term.stop)
        with gw.snpp() as c:
            c.line()
            c.cmd("PAGE 1234567")
            c.cmd("MESS hello")
            c.send("SEND")
            self.assertEqual(gw.wait_exit(timeout=30), 3)
        self.check(gw, [("the watchdog", "Stopping: watchdog: the terminal link hung, exit status 3")])

    def test_a_metrics_file_that_cannot_be_written_is_named_once_then_again_when_it_works(self):
        gw = self.gateway(config="")
        where = os.path.join(gw.dir, "textfile")          # not there yet
        path = os.path.join(where, "tonewire.prom")
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
            f.write(f"METRICS_FILE = {path}\n")
        gw.start()
        cannot = rf"Metrics: cannot write {re.escape(path)}: No such file or directory"
        self.check(gw, [("cannot be written", cannot)])
        self.assertEqual(page(gw, "2345678"), "250 Page Sent")    # a rewrite, still failing
        gw.wait_output(r"page 2345678 accepted")
        os.mkdir(where)
        self.assertEqual(page(gw, "2345679"), "250 Page Sent")
        self.check(gw, [("written again", rf"Metrics: {re.escape(path)} is written again")])
        self.assertEqual(len(re.findall(cannot, gw.output)), 1, gw.output)
        self.assertTrue(os.path.exists(path))

    def test_time_stamps_only_when_asked_and_not_into_the_journal(self):
        stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d "
        rows = [
            ("by default none", "", False, ""),
            ("LOG_TIMESTAMPS = YES", "LOG_TIMESTAMPS = YES\n", False, stamp),
            ("asked, but standard output is the journal", "LOG_TIMESTAMPS = YES\n", True, ""),
        ]
        for label, config, journal, prefix in rows:
            with self.subTest(label):
                gw = Gateway(config=config, console=False)
                self.addCleanup(gw.kill)
                text = self.run_until_stopped(gw, journal)
                for line in (r"Settings: \S+", r"SNPP listening on \S+ port \d+",
                             r"Stopping: signal SIGTERM, exit status 0"):
                    self.assertRegex(text, r"(?m)^" + prefix + line + r"$")
                self.assertRegex(text, r"(?m)^Initialized TCP/IP$", "the fixed texts stay as they are")

    @staticmethod
    def run_until_stopped(gw, journal):
        """Run gw's program with standard output on a pipe, named as systemd's journal
        stream (JOURNAL_STREAM, device and inode) when journal is set; stop it by SIGTERM
        once it serves. Its console text."""
        r, w = os.pipe()
        env = dict(gw.env)
        if journal:
            st = os.fstat(w)
            env["JOURNAL_STREAM"] = f"{st.st_dev}:{st.st_ino}"
        proc = subprocess.Popen([gw.program], stdin=subprocess.DEVNULL, stdout=w,
                                stderr=subprocess.STDOUT, env=env, cwd=gw.dir)
        os.close(w)
        out = b""
        asked = False
        deadline = time.monotonic() + WAIT
        try:
            while True:
                ready, _, _ = select.select([r], [], [], max(0.0, deadline - time.monotonic()))
                chunk = os.read(r, 4096) if ready else b""
                if not chunk:
                    break                        # the end of its output, or out of time
                out += chunk
                if b"Gateway started!" in out and not asked:
                    proc.send_signal(signal.SIGTERM)
                    asked = True
            assert proc.wait(timeout=WAIT) == 0, out.decode()
        finally:
            os.close(r)
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        return out.decode("latin-1")

if __name__ == "__main__":
    unittest.main()
