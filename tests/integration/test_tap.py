"""The real tonewire against our TAP terminal on a pseudo-terminal: pages by mail and by
SNPP reach the terminal as whole blocks, each verdict reaches the client, a silent terminal
fails the page and the next page gets through, queued transactions share one logon, the
line is raw, and a stop leaves nothing half-written on it."""
import os
import re
import pty
import signal
import termios
import threading
import time
import unittest

from gateway import WAIT, Gateway
from tapterm import ACKED, CR, EOT, EOTED, ESC, ETX, NAKED, REFUSED, RS, STX, Script, TapTerminal, checksum

MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon", "", "Room 5"]
PAGE = "[Ops Desk/Lunch] Meet at noon  Room 5"
LOGON = ESC + b"PG1" + CR
BYE = CR + EOT + CR + CR + EOT + CR


def block(pager, message):
    """A page block as the gateway sends it, with its CR."""
    body = STX + pager.encode() + CR + message.encode() + CR + ETX
    return body + checksum(body) + CR


# The terminal's verdict by pager id
BYPAGER = {"1111111": ACKED, "2222222": NAKED, "3333333": REFUSED, "4444444": EOTED,
           "5555555": b"No such pager" + RS + CR}


def by_pager(pager, message, index):
    return BYPAGER.get(pager, ACKED)


class Link(unittest.TestCase):
    def gateway(self, script=None, config=""):
        gw = Gateway("tonewire", config=config)
        self.before = termios.tcgetattr(gw.serial_master)
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, script or Script(answers=by_pager)).start()
        self.addCleanup(term.stop)
        return gw, term

    def mail(self, c, pagers, lines=MAIL):
        """One message to pagers over SMTP connection c; the verdict line."""
        self.assertEqual(c.cmd("MAIL FROM:<ops@example.com>"), "250 OK")
        for pager in pagers:
            self.assertEqual(c.cmd(f"RCPT TO:<{pager}@pager.example.com>"), "250 Recipient OK")
        self.assertEqual(c.cmd("DATA"), "354 Begin Input; end with <CRLF>.<CRLF>")
        for line in lines:
            c.send(line)
        return c.cmd(".", timeout=60)

    def smtp(self, gw):
        c = gw.smtp()
        self.addCleanup(c.close)
        self.assertIn("SMTP Server Ready", c.line())
        self.assertEqual(c.cmd("HELO client.example.com"), "250 OK")
        return c

    def page(self, c, pager, message):
        """One SNPP page; the verdict line."""
        self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
        return c.cmd("SEND", timeout=60)

    def snpp(self, gw):
        c = gw.snpp()
        self.addCleanup(c.close)
        self.assertIn("SNPP Server Ready", c.line())
        return c

    def assertClean(self, term):
        """Every block framed and summed right, and nothing the dialogue does not expect:
        no echo of what the terminal sent, no translated line end."""
        self.assertEqual(bytes(term.strays), b"")
        for b in term.blocks:
            self.assertTrue(b.ok, b)
            self.assertTrue(b.loggedon, b)

    def test_emulator_checksum_is_the_published_one(self):
        self.assertEqual(checksum(STX + b"7\r" + b"go\r" + ETX), b"12<")

    def test_accepted_mail_goes_out_as_one_whole_dialogue(self):
        gw, term = self.gateway()
        c = self.smtp(gw)
        self.assertEqual(self.mail(c, ["1234567"]), "250 Message Accepted")
        term.wait_logoffs(1)
        # a CR for the prompt, the logon request, the block, the logoff sequence: byte for byte
        self.assertEqual(bytes(term.received), CR + LOGON + block("1234567", PAGE) + BYE)
        self.assertEqual(term.logons, 1)
        self.assertClean(term)

    def test_verdicts_reach_the_mail_client(self):
        gw, term = self.gateway()
        c = self.smtp(gw)
        cases = [
            ("accepted", ["1111111", "1234567"], "250 Message Accepted", ["1111111", "1234567"]),
            ("refused in the middle", ["1111111", "3333333", "1234567"],
             "554 Message Failed for ID(s) 3333333 ", ["1111111", "3333333", "1234567"]),
            ("refused with the terminal's reason", ["5555555"],
             "554 Message Failed for ID(s) 5555555 ", ["5555555"]),
            # a NAK asks for the block again: three more tries (TAP_RETRIES), then rejected
            ("rejected: later ids not paged", ["1111111", "2222222", "1234567"],
             "554 Message Failed for ID(s) 2222222 1234567; 2222222: Rejected by Paging Terminal; "
             "not tried, may be sent again: 1234567", ["1111111"] + ["2222222"] * 4),
            # a failure a retry can cure is temporary while no page of the mail has gone
            ("failed", ["4444444", "1111111"], "451 Message Failed; Message Failed, Please Retry", ["4444444"]),
            ("failed after a page", ["1111111", "4444444", "1234567"],
             "554 Message Failed for ID(s) 4444444 1234567; 4444444: Message Failed, Please Retry, may be "
             "sent again; not tried, may be sent again: 1234567", ["1111111", "4444444"]),
        ]
        for label, pagers, verdict, paged in cases:
            with self.subTest(label):
                first = len(term.blocks)
                logoffs = term.logoffs
                self.assertEqual(self.mail(c, pagers), verdict)
                self.assertEqual([b.pager for b in term.blocks[first:]], paged)
                term.wait(lambda t: t.logoffs >= logoffs + 2, what="the logoff")
        self.assertClean(term)

    def test_verdicts_reach_the_snpp_client(self):
        gw, term = self.gateway()
        c = self.snpp(gw)
        cases = [
            ("accepted", "1111111", "250 Page Sent"),
            ("refused", "3333333", "550 Failed, 3333333 "),
            ("rejected", "2222222", "554 Failed, Rejected by Paging Terminal"),
            ("failed", "4444444", "554 Failed, Message Failed, Please Retry"),
        ]
        for label, pager, verdict in cases:
            with self.subTest(label):
                self.assertEqual(self.page(c, pager, "Call the desk"), verdict)
                self.assertEqual(term.blocks[-1].pager, pager)
                self.assertEqual(term.blocks[-1].message, "Call the desk")
        self.assertClean(term)

    def test_silent_terminal_fails_the_page_and_the_next_one_gets_through(self):
        gw, term = self.gateway(Script(silent=None))
        c = self.smtp(gw)
        self.assertEqual(self.mail(c, ["1234567"]), "451 Message Failed; no response from terminal, try again")
        term.wait_logoffs(2)
        # seven CRs, the logoff sequence after the fifth, and once more after the failure
        self.assertEqual(bytes(term.received), CR * 5 + BYE + CR * 2 + BYE)
        self.assertEqual(term.blocks, [])
        # the terminal answers again: the next page has a fresh logon and is delivered
        term._silent = 0
        mark = len(term.received)
        c2 = self.snpp(gw)
        self.assertEqual(self.page(c2, "1234567", "second try"), "250 Page Sent")
        term.wait_logoffs(3)
        self.assertEqual(bytes(term.received[mark:]), CR + LOGON + block("1234567", "second try") + BYE)
        self.assertClean(term)

    def test_refused_logon_fails_the_page(self):
        gw, term = self.gateway(Script(logon=NAKED))
        c = self.snpp(gw)
        self.assertEqual(self.page(c, "1234567", "hello"), "554 Failed, no response from terminal, try again")
        term.wait_logoffs(1)
        self.assertEqual(bytes(term.received), CR + LOGON + BYE)

    def test_queued_transactions_share_one_logon(self):
        hold = threading.Event()
        gw, term = self.gateway(Script(hold=hold))
        first, second = self.smtp(gw), self.snpp(gw)
        answers = {}
        t = threading.Thread(target=lambda: answers.update(first=self.mail(first, ["1234567"])))
        t.start()
        term.wait_blocks(1)                 # the first page waits for the terminal's answer
        for line in (f"PAGE 7654321", "MESS second page"):
            self.assertEqual(second.cmd(line), "250 OK")
        second.send("SEND")
        self.wait_sessions_waiting(gw, 2)   # both transactions are posted
        hold.set()
        self.assertEqual(second.line(timeout=60), "250 Page Sent")
        t.join(timeout=60)
        self.assertEqual(answers.get("first"), "250 Message Accepted")
        term.wait_logoffs(1)
        self.assertEqual(bytes(term.received),
                         CR + LOGON + block("1234567", PAGE) + block("7654321", "second page") + BYE)
        self.assertEqual(term.logons, 1)
        self.assertClean(term)

    def wait_sessions_waiting(self, gw, n):
        """Wait until the status screen shows n sessions waiting for their verdict (RC)."""
        deadline = time.monotonic() + WAIT
        while True:
            mark = len(gw.output)
            gw.key("s")
            m = gw.wait_output(r"Session Status[^\n]*\n[^\n]*\n[^\n]*\n([^\n]*)\n", start=mark)
            if m.group(1).split().count("RC") >= n:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"not {n} sessions in RC: {m.group(1)!r}")
            gw.wait_output(r"Ready!", start=mark)

    def test_client_bytes_outside_printable_ascii_go_as_blanks(self):
        gw, term = self.gateway()
        c = self.snpp(gw)
        self.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
        c.sendraw(b"MESS a\x04b\x1bc\xe9d\x03e\r\n")
        self.assertEqual(c.line(), "250 OK")
        self.assertEqual(c.cmd("SEND", timeout=60), "250 Page Sent")
        term.wait_logoffs(1)
        self.assertEqual(term.blocks[0].message, "a b c d e")
        self.assertEqual(bytes(term.received), CR + LOGON + block("1234567", "a b c d e") + BYE)
        self.assertTrue(all(b < 0x80 for b in term.received))
        self.assertClean(term)

    def test_line_is_raw_and_given_back_as_it_was(self):
        gw, term = self.gateway()
        c = self.snpp(gw)
        self.assertEqual(self.page(c, "1234567", "raw"), "250 Page Sent")
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(gw.serial_master)
        self.assertEqual(lflag & (termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN), 0)
        self.assertEqual(oflag & termios.OPOST, 0)
        self.assertEqual(iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP | termios.PARMRK), 0)
        # 7E1: a character with a parity (or framing) error is dropped by the line discipline
        self.assertEqual(iflag & (termios.INPCK | termios.IGNPAR), termios.INPCK | termios.IGNPAR)
        self.assertEqual(iflag & (termios.IXON | termios.IXOFF), termios.IXON | termios.IXOFF)
        # 7 bits, even parity, 1 stop bit; a pseudo-terminal may refuse a line format it has
        # no use for, and then keeps its own
        fmt = termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB
        self.assertIn(cflag & fmt, (termios.CS7 | termios.PARENB, self.before[2] & fmt))
        self.assertEqual(cflag & termios.CRTSCTS, 0)
        self.assertTrue(cflag & termios.CLOCAL and cflag & termios.CREAD)
        self.assertEqual((ispeed, ospeed), (termios.B9600, termios.B9600))
        # what the terminal sent (the prompt, the ACK, the greeting) never came back
        self.assertClean(term)
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(termios.tcgetattr(gw.serial_master), self.before)

    def test_xon_and_xoff_from_the_terminal_are_not_text(self):
        # "I", XOFF, XON, "D=": the driver acts on the pair, and the prompt reads "ID"
        gw, term = self.gateway(Script(prompt=b"I\x13\x11D="))
        c = self.snpp(gw)
        self.assertEqual(self.page(c, "1234567", "flow"), "250 Page Sent")
        term.wait_logoffs(1)
        self.assertEqual(bytes(term.received), CR + LOGON + block("1234567", "flow") + BYE)

    def test_xoff_without_xon_is_a_line_problem_and_the_next_page_goes(self):
        # the terminal's go-ahead ends with an XOFF and no XON comes: the block cannot leave,
        # and 10 s later it is a line problem named in the journal, its page not sent
        term_script = Script(greeting=b"110 1.8\r\x1b[p\r\x13")
        gw, term = self.gateway(term_script)
        c = self.smtp(gw)
        self.assertEqual(self.mail(c, ["1234567"]), "451 Message Failed; Line Problem")
        # the journal's writer may print the line just after the client has its answer
        gw.wait_output(r"Serial port \S+: output held for \d+ s by XOFF \(the terminal sent no XON\); "
                       r"line problem\n")
        self.assertEqual(term.blocks, [], "the held block never reached the terminal")
        # the logoff after it is held as well; the next logon restarts the output first, so
        # the terminal hears that logoff, then a fresh logon and the page, and no old block
        term_script.greeting = b"110 1.8\r\x1b[p\r"
        mark = len(term.received)
        self.assertEqual(self.page(self.snpp(gw), "7654321", "after the XOFF"), "250 Page Sent")
        term.wait_logoffs(2)
        # (a CR that came with the logoff calls for no prompt: the logon takes another)
        self.assertRegex(bytes(term.received[mark:]),
                         re.escape(BYE) + b"\r+" + re.escape(LOGON + block("7654321", "after the XOFF") + BYE) + b"$")
        self.assertEqual([b.pager for b in term.blocks], ["7654321"])

    def test_a_byte_above_0x7f_is_a_verdict_only_on_a_7_bit_line(self):
        # "Z" 0x86 "Q": on 7E1 the top bit is not data and 0x86 is the ACK; on 8N1 it is text,
        # and the page that has no verdict is not reported as sent
        for fmt, verdict in (("7E1", "250 Message Accepted"),
                             ("8N1", "451 Message Failed; Message Failed, Please Retry")):
            with self.subTest(fmt):
                gw, term = self.gateway(Script(answers=[b"Z\x86Q"]),
                                        config=f"SERIAL_FORMAT = {fmt}\nTAP_ANSWER_SECONDS = 2\n")
                self.assertEqual(self.mail(self.smtp(gw), ["1234567"]), verdict)
                self.assertEqual(len(term.blocks), 1)
                term.stop()
                gw.kill()

    def test_nak_then_ack_pages_once_more_and_says_so(self):
        gw, term = self.gateway(Script(answers=[NAKED, ACKED]))
        self.assertEqual(self.page(self.snpp(gw), "1234567", "again"), "250 Page Sent")
        self.assertEqual([(b.pager, b.message) for b in term.blocks], [("1234567", "again")] * 2)
        self.assertIn("Page to 1234567: the terminal asked for the block again (NAK), try 2 of 4", gw.output)
        self.assertClean(term)

    def test_go_ahead_right_after_the_ack(self):
        # the terminal sends its go-ahead with the ACK, in one piece, and nothing after it
        gw, term = self.gateway(Script(logon=ACKED + b"\x1b[p\r", greeting=b""))
        self.assertEqual(self.page(self.snpp(gw), "1234567", "prompt"), "250 Page Sent")
        term.wait_logoffs(1)
        self.assertEqual(bytes(term.received), CR + LOGON + block("1234567", "prompt") + BYE)
        self.assertClean(term)

    def test_stop_while_a_page_waits_for_its_answer_finishes_it_first(self):
        hold = threading.Event()
        gw, term = self.gateway(Script(hold=hold))
        c = self.snpp(gw)
        self.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
        self.assertEqual(c.cmd("MESS stopping"), "250 OK")
        c.send("SEND")
        term.wait_blocks(1)
        gw.proc.send_signal(signal.SIGTERM)
        gw.wait_output("Stopping: signal SIGTERM, exit status 0")
        # the terminal answers after the stop began: the page is finished and its client
        # hears the verdict before the gateway ends
        hold.set()
        self.assertEqual(c.line(), "250 Page Sent")
        self.assertEqual(c.line(), "421 SERVER DOWN, Goodbye")
        self.assertTrue(c.closed())
        self.assertEqual(gw.wait_exit(), 0)
        data = bytes(term.received)
        # the logon, the block whole, and then a whole logoff sequence
        self.assertEqual(data, CR + LOGON + block("1234567", "stopping") + BYE)

    def test_stop_answers_the_pages_still_waiting_as_not_sent(self):
        hold = threading.Event()
        gw, term = self.gateway(Script(hold=hold))
        clients = [self.snpp(gw) for _ in range(3)]
        for i, c in enumerate(clients):
            self.assertEqual(c.cmd(f"PAGE 300000{i}"), "250 OK")
            self.assertEqual(c.cmd(f"MESS page {i}"), "250 OK")
        clients[0].send("SEND")
        term.wait_blocks(1)
        for c in clients[1:]:
            c.send("SEND")             # these wait behind the first
        # the status screen shows all three sessions waiting for their verdicts
        for _ in range(50):
            mark = len(gw.output)
            gw.key("s")
            row = gw.wait_output(r"Ready!", start=mark)
            if re.search(r"^(?:.*? RC){3}", gw.output[mark:row.end()], re.M):
                break
        else:
            self.fail("the three pages were never all handed over")
        gw.proc.send_signal(signal.SIGTERM)
        gw.wait_output("Stopping: signal SIGTERM")
        hold.set()
        self.assertEqual(clients[0].line(), "250 Page Sent")
        for c in clients[1:]:
            self.assertEqual(c.line(), "554 Failed, gateway shutting down, try again")
        for c in clients:
            self.assertEqual(c.line(), "421 SERVER DOWN, Goodbye")
            self.assertTrue(c.closed())
        self.assertEqual(gw.wait_exit(), 0)
        self.assertEqual([b.pager for b in term.blocks], ["3000000"])

    def test_mail_while_the_terminal_answers_slowly_keeps_its_order(self):
        # three clients, one transaction each: delivered oldest first, each verdict its own
        gw, term = self.gateway()
        clients = [self.snpp(gw) for _ in range(3)]
        for i, c in enumerate(clients):
            self.assertEqual(c.cmd(f"PAGE 100000{i}"), "250 OK")
            self.assertEqual(c.cmd(f"MESS page {i}"), "250 OK")
        for c in clients:
            c.send("SEND")
        for c in clients:
            self.assertEqual(c.line(timeout=60), "250 Page Sent")
        self.assertEqual(sorted(b.pager for b in term.blocks), ["1000000", "1000001", "1000002"])
        self.assertClean(term)


class Port(unittest.TestCase):
    """A line that cannot be opened, and one that goes away and comes back."""

    def page(self, gw, pager, message):
        with gw.snpp() as c:
            c.line()
            self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
            self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
            return c.cmd("SEND", timeout=60)

    def test_missing_device_fails_every_page_and_is_named_once(self):
        with Gateway("tonewire", serial="/dev/no-such-line") as gw:
            for i in range(2):
                self.assertEqual(self.page(gw, "1234567", f"page {i}"),
                                 "554 Failed, no response from terminal, try again")
            self.assertEqual(gw.output.count("Cannot open serial port /dev/no-such-line"), 1, gw.output)
            self.assertIn("No such file or directory", gw.output)
            self.assertEqual(gw.stop(), 0)

    def test_line_that_goes_away_and_comes_back(self):
        # the gateway opens the line by a name that the test points at a pseudo-terminal
        first, slave = pty.openpty()
        gw = Gateway("tonewire", serial="placeholder")
        link = os.path.join(gw.dir, "line")
        os.symlink(os.ttyname(slave), link)
        os.close(slave)
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
            f.write(f"SERIAL_PORT = {link}\n")
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(first).start()
        self.assertEqual(self.page(gw, "1234567", "before"), "250 Page Sent")
        term.wait_logoffs(1)
        term.stop()
        os.close(first)                  # the line goes away
        self.assertEqual(self.page(gw, "1234567", "while away"), "554 Failed, no response from terminal, try again")
        gw.wait_output(r"Serial port .*line lost: ")
        # it comes back under the same name; the page after the next raising of the line goes
        second, slave = pty.openpty()
        self.addCleanup(os.close, second)
        os.remove(link)
        os.symlink(os.ttyname(slave), link)
        os.close(slave)
        term = TapTerminal(second).start()
        self.addCleanup(term.stop)
        verdict = self.page(gw, "1234567", "after")
        if verdict != "250 Page Sent":
            # the line was raised again before it came back: this page found it closed
            self.assertEqual(verdict, "554 Failed, no response from terminal, try again")
            verdict = self.page(gw, "1234567", "after")
        self.assertEqual(verdict, "250 Page Sent")
        gw.wait_output(r"Serial port .*line open again")
        self.assertEqual(term.blocks[-1].message, "after")
        self.assertTrue(term.blocks[-1].ok)
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
