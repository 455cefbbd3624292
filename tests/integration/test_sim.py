"""tonewire-sim: the simulated terminal decides by the pager id, prints its console lines
whether or not debug printing is on, and opens no serial device: our terminal on the
pseudo-terminal named as SERIAL_PORT hears nothing at all."""
import re
import unittest

from gateway import Gateway
from tapterm import TapTerminal

MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon"]
PAGE = "[Ops Desk/Lunch] Meet at noon"


class Simulated(unittest.TestCase):
    def gateway(self):
        gw = Gateway("tonewire-sim").start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master).start()
        self.addCleanup(term.stop)
        return gw, term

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

    def test_nothing_goes_on_the_line(self):
        gw, term = self.gateway()
        self.assertEqual(self.mail(gw, ["1234567"]), "250 Message Accepted")
        with gw.snpp() as c:
            c.line()
            self.assertEqual(c.cmd("PAGE 7654321"), "250 OK")
            self.assertEqual(c.cmd("MESS hello"), "250 OK")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
        gw.wait_output(r"IXO GOOD 7654321:hello\r?\n")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(bytes(term.received), b"")
        self.assertIn("Serial port: none, the terminal is simulated", gw.output)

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
