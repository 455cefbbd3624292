"""The SNPP front end of tonewire-sim on loopback: pages and the simulated terminal's
answers, the operator's statistics and stop behind the access code, seven clients at once
and an eighth that waits, client bytes that must not reach the console raw, and pages from
real SNPP clients (Perl's Net::SNPP, with its level 2 commands, and HylaFAX's sendpage)."""
import re
import shutil
import subprocess
import time
import unittest

from gateway import WAIT, Gateway

GREETING = "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0] SNPP Server Ready"
TOOMANY = "421 Too Many Errors, Goodbye"
CALENDAR = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}"


def page_line(kind, pager, text):
    """The console line of the simulated terminal for one page, as a pattern."""
    return re.escape(f"IXO {kind} {pager}:{text}") + r"\r?\n"


def have_net_snpp():
    return subprocess.run(["perl", "-MNet::SNPP", "-e", "1"], capture_output=True).returncode == 0


class Snpp(unittest.TestCase):
    def page(self, c, pager, message):
        """PAGEr and MESSage, then SEND; the answer to SEND."""
        self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
        return c.cmd("SEND")

    def statistics(self, c, code):
        """The five lines of STAT, asked until the terminal link is idle again (it goes idle
        just after the last answer)."""
        deadline = time.monotonic() + WAIT
        while True:
            c.send(f"STAT {code}")
            lines = [c.line() for _ in range(5)]
            if lines[3] == "214 IXO Idle" or time.monotonic() > deadline:
                return lines
            self.assertRegex(lines[3], r"^214 IXO Active \d+ Seconds$")

    def test_pages_answers_and_the_counters(self):
        with Gateway() as gw, gw.snpp() as c:
            self.assertEqual(c.line(), GREETING)
            self.assertEqual(self.page(c, "1234567", "Meet at noon"), "250 Page Sent")
            gw.wait_output(page_line("GOOD", "1234567", "Meet at noon"))
            self.assertEqual(self.page(c, "9999991", "Meet at noon"), "550 Failed, 9999991 ")
            gw.wait_output(page_line("BADPIN", "9999991", "Meet at noon"))
            self.assertEqual(self.page(c, "8888881", "Meet at noon"),
                             "554 Failed, Rejected by Paging Terminal")
            gw.wait_output(page_line("BAD (REJECT)", "8888881", "Meet at noon"))
            # a page entered on several lines, the pager id after it
            self.assertEqual(c.cmd("DATA"), "354 Begin Input; end with <CRLF>.<CRLF>")
            for line in ("Meet at noon", "", "Room 5"):
                c.send(line)
            self.assertEqual(c.cmd("."), "250 OK")
            self.assertEqual(c.cmd("PAGE 7654321"), "250 OK")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
            gw.wait_output(page_line("GOOD", "7654321", "Meet at noon  Room 5"))
            # one mail with a good and a refused recipient counts on the SMTP side
            with gw.smtp() as m:
                m.line()
                for cmd, reply in (("HELO x", "250 OK"), ("MAIL FROM:<ops@example.com>", "250 OK"),
                                   ("RCPT TO:<1234567>", "250 Recipient OK"),
                                   ("RCPT TO:<999999>", "250 Recipient OK"),
                                   ("DATA", "354 Begin Input; end with <CRLF>.<CRLF>")):
                    self.assertEqual(m.cmd(cmd), reply)
                m.send("From: Ops <ops@example.com>")
                m.send("")
                self.assertEqual(m.cmd("."), "554 Message Failed for ID(s) 999999 ")
            lines = self.statistics(c, gw.access_code.upper())
            self.assertRegex(lines[0], rf"^214 Time: {CALENDAR}, Up Since {CALENDAR}$")
            self.assertEqual(lines[1:], ["214 SMTP Good:1, Bad:0, Rej:1",
                                         "214 SNPP Good:2, Bad:1, Rej:1",
                                         "214 IXO Idle", "250 OK - End Statistics"])
            # the statistics leave the session open
            self.assertEqual(c.cmd("QUIT"), "221 OK, Goodbye")
            self.assertTrue(c.closed())
            self.assertEqual(gw.stop(), 0)

    def test_exit_stops_the_gateway(self):
        with Gateway() as gw:
            other = gw.snpp()
            self.addCleanup(other.close)
            self.assertEqual(other.line(), GREETING)
            with gw.snpp() as c:
                self.assertEqual(c.line(), GREETING)
                self.assertEqual(c.cmd(f"exit {gw.access_code.swapcase()}"), "221 OK, Goodbye")
                self.assertEqual(gw.wait_exit(), 0)
                self.assertTrue(c.closed())
            self.assertTrue(other.closed())
            out = gw.output
            self.assertIn("System Shutdown Started... ", out)
            self.assertTrue(out.rstrip().endswith("Exiting..."), out)

    def test_wrong_or_missing_codes_close_only_the_session(self):
        cases = [
            ("a code is set", "sEcReT", ["STAT wrong", "STAT", "STAT sEcRe", "EXIT wrong", "EXIT",
                                          "STAT sEcReT now"]),
            ("no code is set", "", ["STAT sEcReT", "STAT", "EXIT sEcReT", "EXIT"]),
        ]
        for label, code, lines in cases:
            with self.subTest(label), Gateway(access_code=code) as gw:
                # each refusal comes after a pause; the sessions wait it out side by side
                clients = [gw.snpp() for _ in lines]
                try:
                    for c, line in zip(clients, lines):
                        self.assertEqual(c.line(), GREETING)
                        c.send(line)
                    for c, line in zip(clients, lines):
                        self.assertEqual(c.line(), TOOMANY, line)
                        self.assertTrue(c.closed())
                finally:
                    for c in clients:
                        c.close()
                # the gateway runs on and serves the next client
                with gw.snpp() as c:
                    self.assertEqual(c.line(), GREETING)
                    self.assertEqual(self.page(c, "1234567", "still here"), "250 Page Sent")
                self.assertIsNone(gw.proc.poll())
                self.assertEqual(gw.stop(), 0)

    def test_seven_clients_at_once_and_an_eighth_that_waits(self):
        with Gateway() as gw:
            clients = [gw.snpp() for _ in range(7)]
            try:
                for c in clients:
                    self.assertEqual(c.line(), GREETING)
                eighth = gw.snpp()
                clients.append(eighth)
                # every one of the seven has a page underway at the same time
                for n, c in enumerate(clients[:7]):
                    c.sendraw(f"PAGE 100000{n}\r\nMESS page {n}\r\nSEND\r\n".encode())
                for c in clients[:7]:
                    self.assertEqual([c.line(), c.line(), c.line()], ["250 OK", "250 OK", "250 Page Sent"])
                for n in range(7):
                    gw.wait_output(page_line("GOOD", f"100000{n}", f"page {n}"))
                # many passes have gone by: the eighth still has no greeting
                eighth.sock.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    eighth.sock.recv(1)
                eighth.sock.settimeout(WAIT)
                self.assertEqual(clients[2].cmd("QUIT"), "221 OK, Goodbye")
                self.assertTrue(clients[2].closed())
                self.assertEqual(eighth.line(), GREETING)
                self.assertEqual(eighth.cmd("HELP"), "214 SNPP Help, Session 10")
            finally:
                for c in clients:
                    c.close()

    def test_client_bytes_reach_the_console_as_blanks(self):
        with Gateway() as gw:
            gw.key("d")
            gw.wait_output("Debug ON")
            with gw.snpp() as c:
                self.assertEqual(c.line(), GREETING)
                gw.wait_output(r"SNPP \d+ \[127\.0\.0\.1\]\r?\n")
                # a pager id is digits only: one with control bytes never gets as far
                c.sendraw(b"PAGE 12\x1b[31\r\n")
                self.assertEqual(c.line(), "550 Error, Invalid Pager ID")
                self.assertEqual(c.cmd("PAGE 12"), "250 OK")
                self.assertEqual(c.cmd("MESS a\x1b]0;owned\x07b\x7f\xe9c"), "250 OK")
                self.assertEqual(c.cmd("SEND"), "250 Page Sent")
                gw.wait_output(page_line("GOOD", "12", "a ]0;owned b  c"))
            out = gw.output
            self.assertNotIn("\x1b", out)
            self.assertNotIn("\x07", out)
            self.assertNotIn("\xe9", out)

    def test_net_snpp_sends_pages(self):
        if not have_net_snpp():
            self.skipTest("Net::SNPP is not installed (scripts/test installs libnet-snpp-perl)")
        script = r"""
            use strict;
            use Net::SNPP;
            my $snpp = Net::SNPP->new('127.0.0.1', Port => $ARGV[0], Timeout => $ARGV[1])
                or die "no connection\n";
            $snpp->send(Pager => '1234567', Message => 'Hello from Net::SNPP')
                or die "send: " . $snpp->code . " " . $snpp->message;
            print "sent: ", $snpp->code, " ", $snpp->message;
            $snpp->send(Pager => '9999991', Message => 'refused')
                and die "the refused page was taken\n";
            print "refused: ", $snpp->code, " ", $snpp->message;
            $snpp->pager_id('7654321') or die "pager: " . $snpp->message;
            $snpp->data("Meet at noon\n", "Room 5\n") or die "data: " . $snpp->message;
            $snpp->send() or die "send data: " . $snpp->code . " " . $snpp->message;
            print "data: ", $snpp->code, " ", $snpp->message;
            $snpp->quit;
        """
        with Gateway() as gw:
            run = subprocess.run(["perl", "-e", script, str(gw.snpp_port), str(int(WAIT))],
                                 capture_output=True, text=True, timeout=2 * WAIT)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual(run.stdout.splitlines(),
                             ["sent: 250 Page Sent", "refused: 550 Failed, 9999991 ", "data: 250 Page Sent"])
            gw.wait_output(page_line("GOOD", "1234567", "Hello from Net::SNPP"))
            gw.wait_output(page_line("BADPIN", "9999991", "refused"))
            gw.wait_output(page_line("GOOD", "7654321", "Meet at noon Room 5"))
            self.assertEqual(gw.stop(), 0)

    def test_net_snpp_pages_several_pagers_at_once(self):
        if not have_net_snpp():
            self.skipTest("Net::SNPP is not installed (scripts/test installs libnet-snpp-perl)")
        # one page, several PAGE commands before SEND (RFC 1861): all paged, or a reply that
        # names the ids not paged; 888888... is rejected by the simulated terminal
        script = r"""
            use strict;
            use Net::SNPP;
            my $snpp = Net::SNPP->new('127.0.0.1', Port => $ARGV[0], Timeout => $ARGV[1])
                or die "no connection\n";
            $snpp->send(Pager => ['1234567', '7654321'], Message => 'Two pagers')
                or die "send: " . $snpp->code . " " . $snpp->message;
            print "sent: ", $snpp->code, " ", $snpp->message;
            $snpp->send(Pager => ['2345678', '8888881', '3456789'], Message => 'One rejected')
                and die "a page with a rejected pager was answered as sent\n";
            print "failed: ", $snpp->code, " ", $snpp->message;
            $snpp->quit;
        """
        with Gateway() as gw:
            run = subprocess.run(["perl", "-e", script, str(gw.snpp_port), str(int(WAIT))],
                                 capture_output=True, text=True, timeout=2 * WAIT)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual(run.stdout.splitlines(),
                             ["sent: 250 Page Sent",
                              "failed: 554 Failed, 8888881 3456789; 8888881: Rejected by Paging Terminal; "
                              "not tried, may be sent again: 3456789"])
            for pager in ("1234567", "7654321"):
                gw.wait_output(page_line("GOOD", pager, "Two pagers"))
            gw.wait_output(page_line("GOOD", "2345678", "One rejected"))
            self.assertNotRegex(gw.output, r"IXO [^\n]*3456789:")      # not tried
            self.assertEqual(gw.stop(), 0)

    def test_net_snpp_level_2(self):
        if not have_net_snpp():
            self.skipTest("Net::SNPP is not installed (scripts/test installs libnet-snpp-perl)")
        # the module's own example asks for delivery in an hour: there is no queue, so it is
        # refused and nothing is paged; the level 2 commands the gateway takes deliver
        script = r"""
            use strict;
            use Net::SNPP;
            my $snpp = Net::SNPP->new('127.0.0.1', Port => $ARGV[0], Timeout => $ARGV[1])
                or die "no connection\n";
            $snpp->send(Pager => '1234567', Message => 'Your lunch is ready', Alert => 1,
                        Hold => time + 3600)
                and die "the held page was taken\n";
            print "held: ", $snpp->code, " ", $snpp->message;
            $snpp->reset or die "reset: " . $snpp->message;
            $snpp->login('ops', 'secret') or die "login: " . $snpp->message;
            print "login: ", $snpp->code, "\n";
            $snpp->caller_id('Ops Desk') or die "caller: " . $snpp->message;
            $snpp->subject('Lunch') or die "subject: " . $snpp->message;
            $snpp->send(Pager => '7654321', Message => 'Meet at noon', ServiceLevel => 1)
                or die "send: " . $snpp->code . " " . $snpp->message;
            print "sent: ", $snpp->code, " ", $snpp->message;
            $snpp->quit;
        """
        with Gateway() as gw:
            run = subprocess.run(["perl", "-e", script, str(gw.snpp_port), str(int(WAIT))],
                                 capture_output=True, text=True, timeout=2 * WAIT)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertEqual(run.stdout.splitlines(),
                             ["held: 550 Error, Delayed Messaging Not Supported; nothing is held",
                              "login: 250", "sent: 250 Page Sent"])
            gw.wait_output(page_line("GOOD", "7654321", "[Ops Desk/Lunch] Meet at noon"))
            self.assertNotIn("lunch is ready", gw.output)
            self.assertNotIn("secret", gw.output)
            self.assertEqual(gw.stop(), 0)

    def test_sendpage_delivers(self):
        if shutil.which("sendpage") is None:
            self.skipTest("sendpage is not installed (scripts/test installs hylafax-client)")
        with Gateway() as gw:
            server = f"127.0.0.1:{gw.snpp_port}"

            def sendpage(*args, text=None):
                return subprocess.run(["sendpage", "-h", server, *args], input=text, capture_output=True,
                                      text=True, timeout=2 * WAIT)

            # a message on the command line (MESS), with a subject and a service level
            run = sendpage("-s", "Disk", "-l", "2", "-p", "1234567", "db1 is full")
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            gw.wait_output(page_line("GOOD", "1234567", "[/Disk] db1 is full"))
            # a message on standard input (DATA): sendpage sends its lines as they stand, with
            # a bare LF, and "." CR LF after them; the "." ends the input, nothing hangs
            run = sendpage("-p", "7654321", text="Meet at noon\nRoom 5\n")
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            gw.wait_output(page_line("GOOD", "7654321", "Meet at noon Room 5"))
            run = sendpage("-p", "7654322", text="Lines of a file\r\nended with CR LF\r\n")
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            gw.wait_output(page_line("GOOD", "7654322", "Lines of a file ended with CR LF"))
            # a page to be held is refused, not sent at once
            run = sendpage("-a", "now + 1 hour", "-p", "2345678", "later")
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("Delayed Messaging Not Supported", run.stdout + run.stderr)
            self.assertNotIn("2345678", gw.output)
            self.assertEqual(gw.stop(), 0)

    def test_sendpage_pages_two_pagers(self):
        if shutil.which("sendpage") is None:
            self.skipTest("sendpage is not installed (scripts/test installs hylafax-client)")
        with Gateway() as gw:
            server = f"127.0.0.1:{gw.snpp_port}"

            def sendpage(*args):
                return subprocess.run(["sendpage", "-h", server, *args], capture_output=True, text=True,
                                      timeout=2 * WAIT)

            run = sendpage("-p", "1234567", "-p", "7654321", "both of you")
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            for pager in ("1234567", "7654321"):
                gw.wait_output(page_line("GOOD", pager, "both of you"))
            # the second rejected: sendpage fails, with the gateway's reply naming it
            run = sendpage("-p", "2345678", "-p", "8888881", "one rejected")
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("8888881: Rejected by Paging Terminal", run.stdout + run.stderr)
            gw.wait_output(page_line("GOOD", "2345678", "one rejected"))
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
