"""Hostile clients against the front ends of tonewire-sim on loopback: pager ids that are not
ids, lines that try to end a message early or smuggle a command, and a guesser of the access
code, who waits out a pause for each wrong code and is locked out after ten, and guessers of
passwords who spend the budget over all addresses while others are put off. Each case is a
client's raw bytes, the replies it must get and the pages that must (and must not) go."""
import base64
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gateway import WAIT, Gateway, LineClient, free_port
from test_http import wctp_submit
from test_tls import PASSWORD, accounts_file

GREETING_SMTP = r"^220 .*SMTP Server Ready$"
GREETING_SNPP = r"^220 .*SNPP Server Ready$"
BEGIN = "354 Begin Input; end with <CRLF>.<CRLF>"
MAIL = b"MAIL FROM:<ops@example.net>\r\n"
# what a smuggled second mail would be: its envelope and its text
FORGED = (b"MAIL FROM:<forged@evil.example>\r\nRCPT TO:<7654321>\r\nDATA\r\nFrom: Forged\r\n\r\n"
          b"forged page\r\n")
TOOMANY = "421 Too Many Errors, Goodbye"
LATER_CODE = "421 Too many wrong access codes lately, try again later"


def paged(gw, pager):
    """The console lines of the simulated terminal for pager."""
    return re.findall(rf"IXO GOOD {pager}:(.*?)\r?\n", gw.output)


class FromAddress(LineClient):
    """A client that connects from another loopback address."""

    def __init__(self, port, source):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""


class Hostile(unittest.TestCase):
    def exchange(self, c, greeting, data, replies):
        """Send data at once; the replies, in order."""
        self.assertRegex(c.line(), greeting)
        c.sendraw(data)
        return [c.line() for _ in replies]

    def test_hostile_lines_and_ids(self):
        long_dot = b"x" * 1023 + b"."
        cases = [
            # (label, service, bytes, replies, pager paged with that text (or None), pagers never paged)
            ("SNPP: ten digits are no id", "snpp",
             b"PAGE 1234567890\r\nMESS hi\r\nSEND\r\n",
             ["550 Error, Invalid Pager ID", "250 OK", "503 Error, Missing PAGER or MESSAGE"], None, ["1234567"]),
            ("SNPP: letters and an empty id", "snpp",
             b"PAGE abc\r\nPAGE\r\nPAGE 12 34\r\n",
             ["550 Error, Invalid Pager ID"] * 3, None, []),
            ("SMTP: a local part that is not all digits", "smtp",
             b"RCPT TO:<123-4567@pager.example.net>\r\nRCPT TO:<ops@pager.example.net>\r\n"
             b"RCPT TO:<12345678@pager.example.net>\r\nDATA\r\n",
             ["550 Error, Illegal Pager ID"] * 3 + ["554 Need MAIL FROM or RCPT TO"], None, ["123", "1234567"]),
            ("SMTP: a bare address is taken whole", "smtp",
             MAIL + b"RCPT TO:2345678@pager.example.net\r\nDATA\r\nFrom: Ops\r\n\r\nhi\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"], ("2345678", "[Ops] hi"), []),
            ("SMTP: a dot with a bare LF does not end the message", "smtp",
             MAIL + b"RCPT TO:<3456789>\r\nDATA\r\nFrom: Ops\r\n\r\nhello\r\n.\nRCPT TO:<7654321>\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"], ("3456789", "[Ops] hello . RCPT TO:<7654321>"),
             ["7654321"]),
            ("SMTP: a dot with a bare CR does not end the message", "smtp",
             MAIL + b"RCPT TO:<4567890>\r\nDATA\r\nFrom: Ops\r\n\r\nhello\r\n.\rQUIT\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"], ("4567890", "[Ops] hello . QUIT"), []),
            ("SMTP: a bare LF before the dot smuggles no second mail", "smtp",
             MAIL + b"RCPT TO:<3456780>\r\nDATA\r\nFrom: Ops\r\n\r\none\n.\r\n" + FORGED + b"\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"],
             ("3456780", "[Ops] one . MAIL FROM:<forged@evil.example..."), ["7654321"]),
            ("SMTP: a bare CR before the dot smuggles no second mail", "smtp",
             MAIL + b"RCPT TO:<3456781>\r\nDATA\r\nFrom: Ops\r\n\r\none\r.\r\n" + FORGED + b"\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"],
             ("3456781", "[Ops] one . MAIL FROM:<forged@evil.example..."), ["7654321"]),
            ("SMTP: no DATA without MAIL FROM", "smtp",
             b"RCPT TO:<7654321>\r\nDATA\r\nFrom: Ops\r\n",
             ["250 Recipient OK", "554 Need MAIL FROM or RCPT TO", "500 Command Unrecognized"], None, ["7654321"]),
            ("SMTP: a long line's tail is no line of its own", "smtp",
             MAIL + b"RCPT TO:<5678901>\r\nDATA\r\nFrom: Ops\r\n\r\n" + long_dot + b"\r\nRCPT TO:<7654321>\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"], ("5678901", "[Ops] " + "x" * 36 + "..."), ["7654321"]),
            ("SMTP: a long command is not run", "smtp",
             b"NOOP" + b" " * 1100 + b"RCPT TO:<7654321>\r\nDATA\r\n",
             ["500 Line too long", "554 Need MAIL FROM or RCPT TO"], None, ["7654321"]),
            ("SMTP: stuffed dots are removed", "smtp",
             MAIL + b"RCPT TO:<6789012>\r\nDATA\r\nFrom: Ops\r\n\r\n..env\r\n..\r\n.\r\n",
             ["250 OK", "250 Recipient OK", BEGIN, "250 Message Accepted"], ("6789012", "[Ops] .env ."), []),
            # SNPP has no relays to smuggle past: a line holding only "." ends DATA whatever
            # line ends stand around it, as a sender of a text read from a file sends it
            ("SNPP: a dot with a bare LF ends DATA", "snpp",
             b"PAGE 7890123\r\nDATA\r\nhello\r\n.\nSEND\r\n",
             ["250 OK", BEGIN, "250 OK", "250 Page Sent"], ("7890123", "hello"), []),
            ("SNPP: lines ended by bare LFs, then a dot and CR LF, end DATA", "snpp",
             b"PAGE 7890124\r\nDATA\r\none\ntwo\n.\r\nSEND\r\n",
             ["250 OK", BEGIN, "250 OK", "250 Page Sent"], ("7890124", "one two"), []),
            ("SNPP: a bare CR before the dot ends DATA", "snpp",
             b"PAGE 7890125\r\nDATA\r\none\r.\r\nSEND\r\n",
             ["250 OK", BEGIN, "250 OK", "250 Page Sent"], ("7890125", "one"), []),
            ("SNPP: a long command is not run", "snpp",
             b"PAGE 8901234\r\nMESS " + b"m" * 1100 + b"SEND\r\nMESS short\r\nSEND\r\n",
             ["250 OK", "500 Line too long", "250 OK", "250 Page Sent"], ("8901234", "short"), []),
        ]
        with Gateway() as gw:
            for label, service, data, replies, page, never in cases:
                with self.subTest(label):
                    c = gw.smtp() if service == "smtp" else gw.snpp()
                    with c:
                        greeting = GREETING_SMTP if service == "smtp" else GREETING_SNPP
                        self.assertEqual(self.exchange(c, greeting, data, replies), replies)
                        if page:
                            gw.wait_output(re.escape(f"IXO GOOD {page[0]}:{page[1]}") + r"\r?\n")
                        self.assertEqual(c.cmd("QUIT"), "221 OK, Goodbye")
                    for pager in never:
                        self.assertEqual(paged(gw, pager), [], pager)
            self.assertEqual(gw.stop(), 0)

    def test_access_code_guesser_waits_and_is_locked_out(self):
        with Gateway(access_code="sEcReT") as gw:
            port = gw.snpp_port
            # a wrong code is answered after a pause, in which another client is served
            guesser = gw.snpp()
            self.addCleanup(guesser.close)
            self.assertRegex(guesser.line(), GREETING_SNPP)
            guesser.send("STAT sEcXeT")          # one early character wrong, the last right
            with gw.snpp() as other:
                self.assertRegex(other.line(), GREETING_SNPP)
                for cmd, reply in (("PAGE 1234567", "250 OK"), ("MESS meanwhile", "250 OK"),
                                   ("SEND", "250 Page Sent")):
                    self.assertEqual(other.cmd(cmd), reply)
                self.assertEqual(guesser.line(), TOOMANY)
            self.assertTrue(guesser.closed())
            # nine more wrong codes, six sessions at a time: the address is locked out
            for batch in (6, 3):
                clients = [gw.snpp() for _ in range(batch)]
                try:
                    for n, c in enumerate(clients):
                        self.assertRegex(c.line(), GREETING_SNPP)
                        c.send(f"EXIT Zq{n}" if n % 2 else f"STAT {'x' * 79}")
                    for c in clients:
                        self.assertEqual(c.line(), TOOMANY)
                finally:
                    for c in clients:
                        c.close()
            with gw.snpp() as c:
                self.assertRegex(c.line(), GREETING_SNPP)
                self.assertEqual(c.cmd("STAT secret"), TOOMANY)      # the right code, refused
            gw.wait_output(r"SNPP \d+ \[127\.0\.0\.1\]: STAT refused, too many wrong access codes")
            # another address is served, and its EXIT is journalled with its address
            with FromAddress(port, "127.0.0.2") as c:
                self.assertRegex(c.line(), GREETING_SNPP)
                c.send("STAT SECRET")
                lines = [c.line() for _ in range(5)]
                self.assertRegex(lines[0], r"^214 Time: ")
                self.assertEqual(lines[4], "250 OK - End Statistics")
                self.assertEqual(c.cmd("EXIT secret"), "221 OK, Goodbye")
            self.assertEqual(gw.wait_exit(), 0)
            out = gw.output
            self.assertEqual(len(re.findall(r"SNPP \d+ \[127\.0\.0\.1\]: wrong access code for (STAT|EXIT)\r?\n",
                                            out)), 10)
            self.assertRegex(out, r"SNPP \d+ \[127\.0\.0\.2\]: EXIT with the access code, the gateway stops")
            self.assertRegex(out, r"Stopping: SNPP EXIT from 127\.0\.0\.2, exit status 0")
            # the journal never shows a code, right or wrong
            self.assertNotIn("secret", out.lower())
            self.assertNotIn("Zq", out)
            self.assertNotIn("x" * 79, out)

    def test_a_locked_address_stays_locked_whatever_others_guess(self):
        # 127.0.0.5 locks itself with ten wrong codes; then thirteen other addresses give
        # ten each, enough to push any table of the last 128 wrong codes round
        with Gateway(access_code="sEcReT") as gw:
            def guesses(source, n):
                for i in range(n):
                    with FromAddress(gw.snpp_port, source) as c:
                        c.line()
                        c.send(f"STAT Zq{i}")
                        c.closed()

            guesses("127.0.0.5", 10)
            others = [threading.Thread(target=guesses, args=(f"127.0.0.{20 + n}", 10)) for n in range(13)]
            for t in others:
                t.start()
            for t in others:
                t.join(120)
            # the right code, from the locked address: refused; from one never seen: put off,
            # never told it is wrong
            for source, said in (("127.0.0.5", TOOMANY), ("127.0.0.99", LATER_CODE)):
                with FromAddress(gw.snpp_port, source) as c:
                    self.assertRegex(c.line(), GREETING_SNPP)
                    self.assertEqual(c.cmd("STAT secret"), said, source)
                    self.assertTrue(c.closed())
            out = gw.output
            self.assertEqual(len(re.findall(r"wrong access code for STAT", out)), 100)
            self.assertEqual(len(re.findall(r"Lockout: 100 wrong tries of the access code within the hour from "
                                            r"all addresses together: STAT and EXIT are put off for every "
                                            r"address not locked \(try again later\) for the next \d+ minutes",
                                            out)), 1)
            self.assertNotIn("Zq", out)
            gw.kill()

    def test_password_guessers_spend_the_budget_not_the_innocents_login(self):
        # ten addresses give ten wrong passwords each, over SNPP and SMTP at once: they lock
        # themselves, and every other address is put off with a temporary answer at every
        # door (a sender tries again), its right password never read as wrong
        accounts = tempfile.mkdtemp(prefix="tonewire-accounts-")
        self.addCleanup(shutil.rmtree, accounts, True)
        http = free_port()
        settings = (f"ACCOUNTS_FILE = {accounts_file(accounts)}\nSMTP_ALLOW = 127.0.0.2\nSNPP_ALLOW = 127.0.0.2\n"
                    f"HTTP_ALLOW = 127.0.0.2\nHTTP_PORT = {http}\nAUTH_CLEAR_ON_LOOPBACK = YES\n")
        wrong = base64.b64encode(b"\0ops\0wrong horse").decode()
        right = base64.b64encode(f"\0ops\0{PASSWORD}".encode()).decode()
        with Gateway(config=settings) as gw:
            def snpp(source, n):
                with FromAddress(gw.snpp_port, source) as c:
                    c.line()
                    for _ in range(n):
                        self.assertEqual(c.cmd("LOGIn ops wrong-horse"), "550 Error, Invalid Login")

            def smtp(source, n):
                with FromAddress(gw.smtp_port, source) as c:
                    c.line()
                    c.send("EHLO x")
                    while not c.line().startswith("250 "):
                        pass
                    for _ in range(n):
                        self.assertEqual(c.cmd(f"AUTH PLAIN {wrong}"), "535 5.7.8 Authentication credentials invalid")

            guessers = [threading.Thread(target=snpp if n < 7 else smtp, args=(f"127.0.0.{30 + n}", 10))
                        for n in range(10)]
            for t in guessers:
                t.start()
            for t in guessers:
                t.join(120)
            gw.wait_output(r"Lockout: 100 wrong tries of a password within the hour from all addresses together")
            started = time.monotonic()
            with FromAddress(gw.snpp_port, "127.0.0.99") as c:
                c.line()
                self.assertEqual(c.cmd(f"LOGIn ops {PASSWORD}"), "421 Too many wrong passwords lately, try again later")
            with FromAddress(gw.smtp_port, "127.0.0.99") as c:
                c.line()
                c.send("EHLO x")
                while not c.line().startswith("250 "):
                    pass
                self.assertEqual(c.cmd(f"AUTH PLAIN {right}"),
                                 "454 4.7.0 Too many wrong passwords lately, try again later")
            web = subprocess.run(["curl", "-s", "-i", "--interface", "127.0.0.99", "-u", f"ops:{PASSWORD}",
                                  "-d", "to=1234567&text=x", f"http://127.0.0.1:{http}/page"],
                                 capture_output=True, text=True, timeout=WAIT)
            self.assertRegex(web.stdout, r"^HTTP/1.1 503 ")
            self.assertIn("Retry-After: 30", web.stdout)
            web = subprocess.run(["curl", "-s", "--interface", "127.0.0.99", "-H", "Content-Type: text/xml",
                                  "--data-binary", wctp_submit("1234567", PASSWORD), f"http://127.0.0.1:{http}/wctp"],
                                 capture_output=True, text=True, timeout=WAIT)
            self.assertIn('errorCode="604"', web.stdout)    # WCTP's retryable failure
            self.assertGreaterEqual(time.monotonic() - started, 4 * 2.5, "each put off after the pause")
            # a guesser is refused as wrong, its right password or not
            with FromAddress(gw.snpp_port, "127.0.0.30") as c:
                c.line()
                self.assertEqual(c.cmd(f"LOGIn ops {PASSWORD}"), "550 Error, Invalid Login")
            out = gw.output
            self.assertEqual(len(re.findall(r"wrong password for ops", out)), 100)
            self.assertNotIn("logged in as", out)
            self.assertNotIn("horse", out)
            self.assertNotIn("IXO", out)
            gw.kill()


if __name__ == "__main__":
    unittest.main()
