"""The mail front end of tonewire-sim on loopback: messages in one connection and their
verdicts from the simulated terminal, eight clients at once and a ninth that waits, client
bytes that must not reach the console raw, and mail from real SMTP clients."""
import re
import shutil
import subprocess
import unittest

from gateway import WAIT, Gateway

MESSAGE = [
    "DATA",
    "From: Ops Desk <ops@example.com>",
    "Subject: Lunch",
    "",
    "Meet at noon",
    "",
    "Room 5",
    ".",
]
PAGE = "[Ops Desk/Lunch] Meet at noon  Room 5"


def page_line(kind, pager, text):
    """The console line of the simulated terminal for one page, as a pattern."""
    return re.escape(f"IXO {kind} {pager}:{text}") + r"\r?\n"


class Smtp(unittest.TestCase):
    def send_message(self, c, pagers, lines=MESSAGE):
        """MAIL FROM:, RCPT TO: for each pager id, then the message; the verdict line."""
        self.assertEqual(c.cmd("MAIL FROM:<ops@example.com>"), "250 OK")
        for pager in pagers:
            self.assertEqual(c.cmd(f"RCPT TO:<{pager}@pager.example.com>"), "250 Recipient OK")
        self.assertEqual(c.cmd(lines[0]), "354 Begin Input; end with <CRLF>.<CRLF>")
        for line in lines[1:]:
            c.send(line)
        return c.line()

    def test_several_messages_in_one_connection(self):
        with Gateway() as gw, gw.smtp() as c:
            self.assertEqual(c.line(), "220 Tovik Paging Gateway [V2.12] [Tonewire 1.0]; SMTP Server Ready")
            self.assertEqual(c.cmd("HELO client.example.com"), "250 OK")
            self.assertEqual(self.send_message(c, ["1234567"]), "250 Message Accepted")
            gw.wait_output(page_line("GOOD", "1234567", PAGE))
            mark = len(gw.output)
            self.assertEqual(self.send_message(c, ["999999", "7654321"]),
                             "554 Message Failed for ID(s) 999999 ")
            gw.wait_output(page_line("BADPIN", "999999", PAGE), start=mark)
            gw.wait_output(page_line("GOOD", "7654321", PAGE), start=mark)
            mark = len(gw.output)
            self.assertEqual(self.send_message(c, ["888888", "1234567"]),
                             "554 Message Failed for ID(s) 888888 1234567; 888888: Rejected by Paging "
                             "Terminal; not tried, may be sent again: 1234567")
            gw.wait_output(page_line("BAD (REJECT)", "888888", PAGE), start=mark)
            # a message without a sender is refused, and its recipients go with it
            nosender = ["DATA", "Subject: Lunch", "", "Meet", "."]
            self.assertEqual(self.send_message(c, ["1234567"], nosender),
                             "554 Message Failed; Requires From: in Message")
            self.assertEqual(c.cmd("DATA"), "554 Need MAIL FROM or RCPT TO")
            self.assertEqual(c.cmd("QUIT"), "221 OK, Goodbye")
            self.assertTrue(c.closed())
            self.assertNotIn("[/Lunch]", gw.output)
            self.assertEqual(gw.stop(), 0)

    def test_eight_clients_at_once_and_a_ninth_that_waits(self):
        with Gateway() as gw:
            clients = [gw.smtp() for _ in range(8)]
            try:
                for c in clients:
                    self.assertRegex(c.line(), r"^220 ")
                ninth = gw.smtp()
                clients.append(ninth)
                # every one of the eight has a message underway at the same time
                for n, c in enumerate(clients[:8]):
                    c.sendraw((f"MAIL FROM:<ops@example.com>\r\nRCPT TO:<10000{n}>\r\n" + "\r\n".join(MESSAGE)
                               + "\r\n").encode())
                for c in clients[:8]:
                    self.assertEqual(c.line(), "250 OK")
                    self.assertEqual(c.line(), "250 Recipient OK")
                    self.assertEqual(c.line(), "354 Begin Input; end with <CRLF>.<CRLF>")
                    self.assertEqual(c.line(), "250 Message Accepted")
                for n in range(8):
                    gw.wait_output(page_line("GOOD", f"10000{n}", PAGE))
                # many passes have gone by: the ninth still has no greeting
                ninth.sock.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    ninth.sock.recv(1)
                ninth.sock.settimeout(WAIT)
                self.assertEqual(clients[3].cmd("QUIT"), "221 OK, Goodbye")
                self.assertTrue(clients[3].closed())
                self.assertRegex(ninth.line(), r"^220 Tovik Paging Gateway ")
                self.assertEqual(ninth.cmd("NOOP"), "250 OK")
            finally:
                for c in clients:
                    c.close()

    def test_client_bytes_reach_the_console_as_blanks(self):
        with Gateway() as gw, gw.smtp() as c:
            c.line()
            lines = ["DATA", "From: Ops\x1b]0;owned\x07 <ops@example.com>", "",
                     "a\x1b[2Jb\x7f\xe9c", "."]
            self.assertEqual(self.send_message(c, ["1234567"], lines), "250 Message Accepted")
            # control characters are blanks; the 8-bit byte, not UTF-8, is Windows-1252 "e"
            gw.wait_output(page_line("GOOD", "1234567", "[Ops ]0;owned ] a [2Jb ec"))
            self.assertNotIn("\x1b", gw.output)
            self.assertNotIn("\x07", gw.output)

    def test_long_line_and_line_without_end(self):
        with Gateway() as gw, gw.smtp() as c:
            c.line()
            # 1500 characters are one line, not run: its tail is not a command of its own
            tail = "RCPT TO:<7654321>"
            c.send("NOOP" + " " * (1500 - 4 - len(tail)) + tail)
            self.assertEqual(c.line(), "500 Line too long")
            self.assertEqual(c.cmd("DATA"), "554 Need MAIL FROM or RCPT TO")
            # input without a line end waits; the lines after it are handled once it ends
            c.sendraw(b"NO")
            self.assertEqual(c.cmd("OP"), "250 OK")
            self.assertEqual(c.cmd("QUIT"), "221 OK, Goodbye")

    def real_client_message(self):
        return ("From: Ops Desk <ops@example.com>\r\nSubject: Lunch\r\nX-Note: dropped\r\n\r\n"
                "Meet at noon\r\n\r\nRoom 5\r\n")

    def test_swaks_delivers_a_page(self):
        if shutil.which("swaks") is None:
            self.skipTest("swaks is not installed (scripts/test installs it)")
        with Gateway() as gw:
            run = subprocess.run(
                ["swaks", "--server", "127.0.0.1", "--port", str(gw.smtp_port),
                 "--from", "ops@example.com", "--to", "1234567@pager.example.com",
                 "--header", "From: Ops Desk <ops@example.com>", "--header", "Subject: Lunch",
                 "--body", "Meet at noon\n\nRoom 5", "--timeout", str(int(WAIT))],
                capture_output=True, text=True, timeout=2 * WAIT)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("<-  250 2.0.0 Message Accepted", run.stdout)
            gw.wait_output(page_line("GOOD", "1234567", PAGE))

    def test_curl_delivers_a_page(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed (scripts/test installs it)")
        with Gateway() as gw:
            run = subprocess.run(
                ["curl", "-sS", f"smtp://127.0.0.1:{gw.smtp_port}", "--mail-from", "ops@example.com",
                 "--mail-rcpt", "7654321@pager.example.com", "--mail-rcpt", "999999@pager.example.com",
                 "--upload-file", "-", "--max-time", str(int(WAIT))],
                input=self.real_client_message(), capture_output=True, text=True, timeout=2 * WAIT)
            # curl reports the 554 of the refused id as a failure of the upload
            self.assertNotEqual(run.returncode, 0)
            gw.wait_output(page_line("GOOD", "7654321", PAGE))
            gw.wait_output(page_line("BADPIN", "999999", PAGE))
            run = subprocess.run(
                ["curl", "-sS", f"smtp://127.0.0.1:{gw.smtp_port}", "--mail-from", "ops@example.com",
                 "--mail-rcpt", "7654321@pager.example.com", "--upload-file", "-",
                 "--max-time", str(int(WAIT))],
                input=self.real_client_message(), capture_output=True, text=True, timeout=2 * WAIT)
            self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    unittest.main()
