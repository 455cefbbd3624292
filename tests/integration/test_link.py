"""The real tonewire against the terminals the link settings serve: a dial-up terminal
behind our modem emulator (MODEM_DIAL), a terminal that wants a password (TAP_PASSWORD),
pages of 240 characters (PAGE_LENGTH), a terminal on TCP (SERIAL_PORT = tcp:HOST:PORT),
and a terminal that dribbles its answer."""
import re
import threading
import time
import unittest

from gateway import WAIT, Gateway
from modem import Modem, ModemScript
from tapterm import CR, EOT, ESC, ETX, STX, Script, TapTerminal, TcpTerminal, checksum

LOGON = ESC + b"PG1" + CR
BYE = CR + EOT + CR + CR + EOT + CR
NOLOGON = "554 Failed, no response from terminal, try again"


def block(pager, message):
    """A page block as the gateway must send it, with its CR, summed by the emulator's own
    checksum."""
    body = STX + pager.encode() + CR + message.encode() + CR + ETX
    return body + checksum(body) + CR


class Link(unittest.TestCase):
    def start(self, config="", serial=None):
        gw = Gateway("tonewire", config=config, serial=serial)
        gw.start()
        self.addCleanup(gw.kill)
        gw.wait_output("Gateway started!")
        return gw

    def snpp(self, gw):
        c = gw.snpp()
        self.addCleanup(c.close)
        self.assertIn("SNPP Server Ready", c.line())
        return c

    def page(self, gw, pager, message, timeout=60):
        """One SNPP page on a connection of its own; its verdict."""
        c = self.snpp(gw)
        self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
        verdict = c.cmd("SEND", timeout=timeout)
        c.close()
        return verdict

    def post(self, gw, pager, message):
        """An SNPP page sent; the client, whose verdict is still to come."""
        c = self.snpp(gw)
        self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
        c.send("SEND")
        return c

    def wait_waiting(self, gw, n):
        """Wait until the status screen shows n sessions waiting for their verdict (RC)."""
        deadline = time.monotonic() + WAIT
        while True:
            mark = len(gw.output)
            gw.key("s")
            m = gw.wait_output(r"Session Status[^\n]*\n[^\n]*\n[^\n]*\n([^\n]*)\n", start=mark)
            gw.wait_output(r"Ready!", start=mark)
            if m.group(1).split().count("RC") >= n:
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"not {n} sessions in RC: {m.group(1)!r}")


class DialUp(Link):
    """Through our modem emulator, which signals a lost carrier with its "NO CARRIER"."""

    def modem(self, gw, script=None, terminal=None):
        modem = Modem(gw.serial_master, script, terminal).start()
        self.addCleanup(modem.stop)
        return modem

    def test_page_through_a_dialled_call(self):
        gw = self.start("MODEM_DIAL = 5551234\n")
        modem = self.modem(gw)
        self.assertEqual(modem.commands, [], "no call while nothing waits")
        self.assertEqual(self.page(gw, "1234567", "dialled"), "250 Page Sent")
        modem.wait(lambda m: m.hangups == 1, what="the hang-up")
        # the call: set up, the whole dialogue through it, then the escape and ATH
        self.assertEqual(modem.commands, ["ATZ", "ATDT5551234", "ATH"])
        self.assertEqual(bytes(modem.terminal.received), CR + LOGON + block("1234567", "dialled") + BYE)
        self.assertEqual((modem.calls, modem.drops), (1, 0))
        self.assertEqual(gw.stop(), 0)

    def test_busy_line_then_a_good_call(self):
        gw = self.start("MODEM_DIAL = 9,5551234\nMODEM_INIT = \"AT&F E0\"\n")
        modem = self.modem(gw, ModemScript(dials=[b"BUSY", b"CONNECT 2400"]))
        self.assertEqual(self.page(gw, "1234567", "first"), NOLOGON)
        gw.wait_output(r"Logon failed: the modem answered BUSY\n")
        self.assertEqual(self.page(gw, "1234567", "second"), "250 Page Sent")
        modem.wait(lambda m: m.hangups == 1, what="the hang-up")
        self.assertEqual(modem.commands, ["AT&F E0", "ATDT9,5551234", "AT&F E0", "ATDT9,5551234", "ATH"])
        self.assertEqual([b.message for b in modem.terminal.blocks], ["second"])
        self.assertEqual(gw.stop(), 0)

    def test_carrier_lost_in_a_batch(self):
        # four pages queued behind a first block the terminal holds; the carrier goes as the
        # third block starts. Every client hears a verdict; no page is lost or sent twice.
        hold = threading.Event()
        gw = self.start("MODEM_DIAL = 5551234\n")
        modem = self.modem(gw, ModemScript(drop_after=2), Script(hold=hold))
        pagers = ["3000001", "3000002", "3000003", "3000004"]
        clients = [self.post(gw, pagers[0], "batch 1")]
        modem.terminal.wait_blocks(1)
        clients += [self.post(gw, p, f"batch {i + 2}") for i, p in enumerate(pagers[1:])]
        self.wait_waiting(gw, 4)
        hold.set()
        verdicts = [c.line(timeout=60) for c in clients]
        self.assertEqual(verdicts, ["250 Page Sent", "250 Page Sent",
                                    "554 Failed, Message Failed, Please Retry", "250 Page Sent"])
        modem.wait(lambda m: m.hangups == 1, what="the second call's hang-up")
        self.assertEqual([b.pager for b in modem.terminal.blocks], [pagers[0], pagers[1], pagers[3]])
        self.assertTrue(all(b.ok and b.loggedon for b in modem.terminal.blocks))
        self.assertEqual((modem.calls, modem.drops), (2, 1))
        self.assertEqual(modem.commands, ["ATZ", "ATDT5551234", "ATZ", "ATDT5551234", "ATH"])
        gw.wait_output(r"Call to the terminal lost: the modem says NO CARRIER\n")
        gw.wait_output(r"Call to the terminal up again: CONNECT 9600\n")
        self.assertEqual(gw.stop(), 0)


class Terminals(Link):
    def test_wrong_password_fails_the_logon_and_no_password_is_shown(self):
        for label, password, verdict in (("wrong", "Wrong99", NOLOGON), ("right", "Pw1234", "250 Page Sent")):
            with self.subTest(label):
                gw = self.start(f"TAP_PASSWORD = {password}\n")
                term = TapTerminal(gw.serial_master, Script(password=b"Pw1234")).start()
                self.addCleanup(term.stop)
                gw.key("d")                      # debug lines too must not show it
                gw.wait_output("Debug ON")
                self.assertEqual(self.page(gw, "1234567", "secret"), verdict)
                term.wait_logoffs(1)
                self.assertEqual(term.passwords, [password.encode()])
                self.assertTrue(bytes(term.received).startswith(CR + ESC + b"PG1" + password.encode() + CR))
                if verdict == NOLOGON:
                    gw.wait_output(r"Logon failed: the terminal refused the logon \(ESC EOT: logon "
                                   r"denied; is TAP_PASSWORD right\?\)\n")
                mark = len(gw.output)
                gw.key("s")
                gw.wait_output("Ready!", start=mark)
                self.assertEqual(gw.stop(), 0)
                self.assertNotIn(password, gw.output)
                term.stop()

    def test_page_of_240_characters_byte_for_byte(self):
        gw = self.start("PAGE_LENGTH = 240\n")
        term = TapTerminal(gw.serial_master).start()
        self.addCleanup(term.stop)
        text = "".join(chr(0x21 + (i * 7) % 94) for i in range(300))
        cases = [("239 characters: whole", text[:239], text[:239]),
                 ("240 characters: 236 and ...", text[:240], text[:236] + "..."),
                 ("300 characters: the same", text, text[:236] + "...")]
        for label, message, sent in cases:
            with self.subTest(label):
                mark = len(term.received)
                self.assertEqual(self.page(gw, "1234567", message), "250 Page Sent")
                term.wait(lambda t: len(t.received) >= mark + len(block("1234567", sent)) + len(BYE)
                          and bytes(t.received).endswith(BYE), what="the logoff")
                self.assertEqual(bytes(term.received[mark:]), CR + LOGON + block("1234567", sent) + BYE)
                # STX, the id, CR, the text, CR, ETX, the checksum, CR: 254 at most
                self.assertEqual(len(block("1234567", sent)), 1 + 7 + 1 + len(sent) + 1 + 1 + 3 + 1)
                self.assertTrue(term.blocks[-1].ok)
        self.assertEqual(gw.stop(), 0)

    def test_dribbling_terminal_fails_the_page_in_bounded_time(self):
        # an answer of dots, one every 2 s for minutes and no control character: each dot is
        # within the limit for a character, the answer as a whole is not
        gw = self.start()
        term = TapTerminal(gw.serial_master, Script(answers=[b"." * 200], dribble=2.0)).start()
        self.addCleanup(term.stop)
        self.assertEqual(self.page(gw, "1234567", "slowly", timeout=60),
                         "554 Failed, Message Failed, Please Retry")
        self.assertEqual(gw.stop(), 0)


class OverTcp(Link):
    def test_tap_over_tcp_with_the_connection_cut_and_restored(self):
        # XOFF and XON in the prompt: the gateway acts on them and reads "ID="
        term = TcpTerminal(Script(prompt=b"I\x13\x11D=")).start()
        self.addCleanup(term.stop)
        where = f"tcp:127.0.0.1:{term.port}"
        gw = self.start(serial=where)
        self.assertIn(f"Serial port: {where}\n", gw.output)
        term.wait(lambda t: t.connections == 1, what="the gateway's connection")
        self.assertEqual(self.page(gw, "1234567", "over tcp"), "250 Page Sent")
        term.wait_logoffs(1)
        self.assertEqual(bytes(term.received), CR + LOGON + block("1234567", "over tcp") + BYE)
        # the terminal ends the connection: a line lost, and the next page connects again
        term.cut()
        gw.wait_output(re.escape(f"Terminal at {where} lost: the terminal closed the connection") + "\n")
        mark = len(term.received)
        self.assertEqual(self.page(gw, "1234567", "again"), "250 Page Sent")
        gw.wait_output(re.escape(f"Terminal at {where} connected again") + "\n")
        term.wait_logoffs(2)
        self.assertEqual(bytes(term.received[mark:]), CR + LOGON + block("1234567", "again") + BYE)
        self.assertEqual(term.connections, 2)
        # the terminal gone altogether: the page fails at once and says why; back, it goes
        term.refuse()
        term.cut()
        mark = len(gw.output)
        gw.wait_output(re.escape(f"Terminal at {where} lost: "), start=mark)
        self.assertEqual(self.page(gw, "1234567", "refused"), NOLOGON)
        gw.wait_output(r"Logon failed: the line to the terminal is down\n", start=mark)
        term.listen()
        self.assertEqual(self.page(gw, "1234567", "restored"), "250 Page Sent")
        self.assertEqual([b.message for b in term.blocks], ["over tcp", "again", "restored"])
        self.assertTrue(all(b.ok and b.loggedon for b in term.blocks))
        self.assertEqual(bytes(term.strays), b"")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
