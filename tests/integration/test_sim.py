"""tonewire-sim: the simulated terminal decides by the pager id, prints its console lines
whether or not debug printing is on, and sends its logoff (CR EOT CR, twice) after each batch
on the line SERIAL_PORT names, a pseudo-terminal or a TCP terminal here, and nothing else;
with no SERIAL_PORT set it opens no device at all."""
import os
import re
import unittest

from gateway import WAIT, Gateway
from tapterm import CR, EOT, TapTerminal, TcpTerminal

BYE = CR + EOT + CR + CR + EOT + CR

MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon"]
PAGE = "[Ops Desk/Lunch] Meet at noon"


def open_files(pid):
    """What the descriptors of process pid name. One that closes between the listing and
    its look (a session's socket ending) is passed over: it names nothing any more."""
    names = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            names.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return names


class Simulated(unittest.TestCase):
    def gateway(self, line=True):
        gw = Gateway("tonewire-sim", line=line).start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master).start() if line else None
        if term:
            self.addCleanup(term.stop)
        return gw, term

    def two_batches(self, gw, term=None):
        """A mail, then an SNPP page: two batches (the second begins once the first has
        logged off, where term hears it; else they may share one)."""
        self.assertEqual(self.mail(gw, ["1234567"]), "250 Message Accepted")
        if term:
            term.wait_logoffs(1)
        with gw.snpp() as c:
            c.line()
            self.assertEqual(c.cmd("PAGE 7654321"), "250 OK")
            self.assertEqual(c.cmd("MESS hello"), "250 OK")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
        gw.wait_output(r"IXO GOOD 7654321:hello\r?\n")

    def mail(self, gw, pagers):
        with gw.smtp() as c:
            c.line()
            self.assertEqual(c.cmd("HELO client.example.com"), "250 OK")
            self.assertEqual(c.cmd("MAIL FROM:<ops@example.com>"), "250 OK")
            for pager in pagers:
                self.assertEqual(c.cmd(f"RCPT TO:<{pager}@pager.example.com>"), "250 Recipient OK")
            c.cmd("DATA")
            for line in MAIL:
                c.send(line)
            return c.cmd(".")

    def test_refused_id_lets_paging_go_on_and_a_rejected_one_stops_it(self):
        gw, term = self.gateway()
        cases = [
            ("999999 refused, the next paged", ["999999", "1234567"],
             "554 Message Failed for ID(s) 999999 ", ["BADPIN 999999", "GOOD 1234567"]),
            ("seven characters beginning 999999", ["9999991"],
             "554 Message Failed for ID(s) 9999991 ", ["BADPIN 9999991"]),
            ("five nines are an ordinary id", ["99999"], "250 Message Accepted", ["GOOD 99999"]),
            ("888888 rejected, the later ones not paged", ["888888", "1234567", "999999"],
             "554 Message Failed for ID(s) 888888 1234567 999999; 888888: Rejected by Paging Terminal; "
             "not tried, may be sent again: 1234567 999999", ["BAD (REJECT) 888888"]),
        ]
        for label, pagers, verdict, lines in cases:
            with self.subTest(label):
                mark = len(gw.output)
                self.assertEqual(self.mail(gw, pagers), verdict)
                gw.wait_count(r"IXO .*?:" + re.escape(PAGE) + r"\r?\n", len(lines), start=mark)
                shown = re.findall(r"IXO (.*?):" + re.escape(PAGE) + r"\r?\n", gw.output[mark:])
                self.assertEqual(shown, lines)

    def test_only_the_logoff_goes_on_the_line_the_settings_name(self):
        for kind in ("pty", "tcp"):
            with self.subTest(kind):
                if kind == "pty":
                    gw, term = self.gateway()
                else:
                    term = TcpTerminal().start()
                    self.addCleanup(term.stop)
                    gw = Gateway("tonewire-sim", serial=f"tcp:127.0.0.1:{term.port}").start()
                    self.addCleanup(gw.kill)
                self.two_batches(gw, term)
                term.wait_logoffs(2)
                self.assertEqual(gw.stop(), 0)
                self.assertEqual(bytes(term.received), BYE + BYE, "a logoff after each batch, nothing else")
                self.assertEqual(term.logons, 0)
                self.assertIn(f"Serial port: {gw.serial}, for the logoff only: the terminal is simulated",
                              gw.output)
                gw.kill()

    def test_no_serial_port_set_touches_no_device(self):
        gw, _ = self.gateway(line=False)
        self.two_batches(gw)
        self.assertIn("Serial port: none, the terminal is simulated", gw.output)
        # its descriptors: the console's pseudo-terminal, sockets, pipes; no serial device
        devices = open_files(gw.proc.pid)
        console = os.ttyname(gw.console_slave)
        self.assertEqual({d for d in devices if d.startswith("/dev/") and d not in (console, "/dev/null")},
                         set(), devices)
        self.assertEqual(gw.stop(), 0)

    def test_debug_adds_the_delivery_lines(self):
        gw, term = self.gateway()
        gw.key("d")
        gw.wait_output("Debug ON")
        mark = len(gw.output)
        self.assertEqual(self.mail(gw, ["1234567"]), "250 Message Accepted")
        gw.wait_output(r"All GOOD!", start=mark)
        out = gw.output[mark:]
        want = [f"[1234567] >{PAGE}<", f"IXO GOOD 1234567:{PAGE}", "Sent OK to 1234567", "All GOOD!"]
        got = [line for line in out.replace("\r", "").split("\n") if line in want]
        self.assertEqual(got, want)


if __name__ == "__main__":
    unittest.main()
