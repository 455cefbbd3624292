"""The journal: one console line for each event an operator must know, as a table of the
event, how the test brings it about, and the line it must give. The lines carry no time
stamp of their own (systemd's journal adds one) unless LOG_TIMESTAMPS asks for one and
standard output is not the journal; a page's text shows only with LOG_PAGE_TEXT."""
import os
import re
import resource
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

class StalledConsole(unittest.TestCase):
    """A console that takes no output (a pipe nobody reads, a terminal stopped by ^S, a
    journal's socket that falls behind) stops no door: every page is answered while it stalls, what did not fit is counted and said in
    one line once it takes output again, and no line is torn or out of order. A stop with
    the console stalled ends within its bound; a console that takes output again by then
    gets the last lines, at a stop and at a crash signal alike."""

    IDS = [f"12345{i:02d}" for i in range(8)]
    TEXT = "x" * 230                     # with PAGE_LENGTH 240: some 4 KB of lines a page
    CONFIG = "PAGE_LENGTH = 240\nLOG_PAGE_TEXT = YES\n"
    # the lines a page gives: the simulated terminal's and the journal's, with its number
    LINES = (re.compile(r"IXO GOOD 12345\d\d:(\d{4}) x{230}"),
             re.compile(r'SNPP \d+ \[127\.0\.0\.1\]: page 12345\d\d accepted "(\d{4}) x{230}"'))
    DROPPED = r"(?m)^journal: (\d+) lines dropped while the console did not take output$"

    def gateway(self, output="pipe"):
        gw = Gateway(config=self.CONFIG, output=output)
        self.addCleanup(gw.kill)
        gw.start()
        gw.wait_output("Gateway started!")
        return gw

    def pages(self, gw, first, count):
        """count pages of 8 ids each, numbered from first; each must be answered at once"""
        for n in range(first, first + count):
            with gw.snpp() as c:
                c.line()
                for pager in self.IDS:
                    self.assertTrue(c.cmd(f"PAGE {pager}").startswith("250"))
                self.assertTrue(c.cmd(f"MESS {n:04d} {self.TEXT}").startswith("250"))
                self.assertEqual(c.cmd("SEND"), "250 Page Sent", f"page {n} while the console stalls")
                c.cmd("QUIT")

    def numbers(self, out):
        """The page numbers of the page lines in out, in their order; every line of a page
        whole (no line torn, none run into another)"""
        found = []
        for line in out.splitlines():
            if "xxxx" in line:
                m = next((m for m in (rx.fullmatch(line) for rx in self.LINES) if m), None)
                self.assertIsNotNone(m, f"a torn line: {line!r}")
                found.append(int(m.group(1)))
        return found

    def test_pages_go_on_while_the_console_takes_no_output(self):
        stalls = [
            ("a pipe nobody reads", "pipe", lambda gw: gw.pause_output(), lambda gw: gw.resume_output()),
            ("a terminal stopped by ^S", "pty", lambda gw: os.write(gw.output_master, b"\x13"),
             lambda gw: os.write(gw.output_master, b"\x11")),
            ("a stream socket nobody reads (systemd's journal)", "socket", lambda gw: gw.pause_output(),
             lambda gw: gw.resume_output()),
        ]
        for label, output, stall, resume in stalls:
            with self.subTest(label):
                gw = self.gateway(output)
                stall(gw)
                self.pages(gw, 0, 150)           # some 600 KB of lines: far past the buffer
                resume(gw)
                dropped = int(gw.wait_output(self.DROPPED).group(1))
                self.assertGreater(dropped, 0)
                at = len(gw.output)
                self.pages(gw, 150, 1)
                gw.wait_count(r"IXO GOOD 12345\d\d:0150 ", 8, start=at)
                self.assertEqual(gw.stop(), 0)
                out = gw.output
                self.assertEqual(len(re.findall(self.DROPPED, out)), 1, "said once")
                before, after = out.split(gw.wait_output(self.DROPPED).group(0))
                numbers = self.numbers(out)
                self.assertEqual(numbers, sorted(numbers), "lines in their order")
                self.assertGreaterEqual(len(numbers) + dropped, 2 * 8 * 151, "each line shown or counted")
                self.assertIn(150, self.numbers(after))
                self.assertNotIn(150, self.numbers(before))
                self.assertTrue(out.endswith("Exiting...\n"), out[-300:])

    def test_a_stop_ends_in_time_though_the_console_never_takes_output_again(self):
        gw = self.gateway()
        gw.pause_output()
        self.pages(gw, 0, 30)                    # the pipe full, and lines waiting behind it
        gw.key("q")
        self.assertEqual(gw.proc.wait(timeout=WAIT), 0)
        gw.resume_output()
        gw.check_sanitizers()                    # and the rest of the output read
        numbers = self.numbers(gw.output)
        self.assertEqual(numbers, sorted(numbers))

    def test_the_last_lines_are_written_out_at_a_stop_and_at_a_crash_signal(self):
        def quit_key(gw):
            with gw.snpp() as idle:
                idle.line()
                gw.key("q")
                self.assertTrue(idle.closed())   # the stop is past its clients

        def crash(gw):
            gw.proc.send_signal(signal.SIGQUIT)

        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, hard))   # the crash leaves no core
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        for label, stop, status, last in (("key q", quit_key, 0, "Exiting...\n"),
                                          ("SIGQUIT", crash, -signal.SIGQUIT, None)):
            with self.subTest(label):
                gw = self.gateway()
                gw.pause_output()
                self.pages(gw, 0, 30)            # 120 KB: the pipe holds a third of them
                stop(gw)
                gw.resume_output()
                self.assertEqual(gw.wait_exit(), status)
                out = gw.output
                self.assertEqual(self.numbers(out), [n for n in range(30) for _ in range(16)])
                if last:
                    self.assertTrue(out.endswith(last), out[-300:])


if __name__ == "__main__":
    unittest.main()
