"""Strangers who hold sessions, and replies a closing session still owes: with every session
taken by silent clients, by clients that send only junk commands, or by a crowd guessing
the access code from many addresses, a legitimate client is served within seconds; an
address can be capped; the last replies of a session (QUIT's 221) reach a client that reads
slowly."""
import re
import socket
import threading
import time
import unittest

from gateway import WAIT, Gateway, LineClient


def silent(port):
    """A client that connects, reads nothing and says nothing."""
    return socket.create_connection(("127.0.0.1", port), timeout=10)


class FromAddress(LineClient):
    """A client that connects from another loopback address (127.0.0.x)."""

    def __init__(self, port, source):
        self.sock = socket.socket()
        self.sock.bind((source, 0))
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""


class Crowd:
    """Strangers in threads, each running job(stop) until stop is set or it gives up."""

    def __init__(self):
        self.stop = threading.Event()
        self.threads = []

    def run(self, job, *args):
        t = threading.Thread(target=job, args=(self.stop, *args), daemon=True)
        t.start()
        self.threads.append(t)

    def end(self):
        self.stop.set()
        for t in self.threads:
            t.join(WAIT)


def junk_sender(stop, port, source, line, every, greeted):
    """A stranger that greets nothing useful: one whole junk line every few seconds, for as
    long as the gateway keeps it."""
    try:
        with FromAddress(port, source) as c:
            c.line()
            greeted.release()
            while not stop.wait(every):
                c.send(line)
                if c.line() in (None, "421 Timeout, Goodbye", "421 Too Many Errors, Goodbye",
                                "421 Exceeded Error Allowance, Goodbye"):
                    return
    except (OSError, AssertionError):
        return


def guesser(stop, port, source):
    """A stranger that guesses the access code again and again, one session after another
    (a tenth of a second apart, so the crowd does not starve the tests that run beside it)."""
    n = 0
    while not stop.wait(0.1):
        try:
            with FromAddress(port, source) as c:
                greeting = c.line()
                if greeting is None or not greeting.startswith("220"):
                    time.sleep(0.1)      # refused for its address: try again shortly
                    continue
                n += 1
                c.send(f"STAT Zq{n}")
                c.closed()
        except (OSError, AssertionError):
            time.sleep(0.1)


def honest_page(test, gw, source, text):
    """An honest SNPP client from source pages 1234567; the seconds it took from its connect."""
    began = time.monotonic()
    with FromAddress(gw.snpp_port, source) as c:
        test.assertIn("SNPP Server Ready", c.line(timeout=30))
        test.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
        test.assertEqual(c.cmd(f"MESS {text}"), "250 OK")
        test.assertEqual(c.cmd("SEND"), "250 Page Sent")
        took = time.monotonic() - began
        test.assertEqual(c.cmd("QUIT"), "221 OK, Goodbye")
    return took


class Stress(unittest.TestCase):
    def test_silent_clients_on_every_session_do_not_keep_a_page_out(self):
        with Gateway("tonewire-sim") as gw:
            held = [silent(gw.smtp_port) for _ in range(8)] + [silent(gw.snpp_port) for _ in range(7)]
            self.addCleanup(lambda: [s.close() for s in held])
            # every session has greeted its stranger before the real client comes
            for s in held:
                self.assertTrue(s.recv(200).startswith(b"220 "))
            began = time.monotonic()
            c = LineClient(gw.snpp_port)
            self.assertIn("SNPP Server Ready", c.line(timeout=30))
            self.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
            self.assertEqual(c.cmd("MESS through the crowd"), "250 OK")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
            took = time.monotonic() - began
            c.close()
            # the strangers of the SNPP service heard why they were let go; the mail
            # sessions had nobody waiting and keep theirs
            cut = 0
            for s in held[8:]:
                s.settimeout(1)
                try:
                    if b"421 Timeout, Goodbye" in s.recv(200):
                        cut += 1
                except socket.timeout:
                    pass
            self.assertGreaterEqual(cut, 1)
            for s in held[:8]:
                s.settimeout(0.2)
                with self.assertRaises(socket.timeout):
                    s.recv(200)
            self.assertLess(took, 30)
            self.assertEqual(gw.stop(), 0)

    def test_junk_commands_on_every_session_do_not_keep_a_page_out(self):
        # fifteen strangers from fifteen addresses, each sending a whole NOOP (SNPP: RESE)
        # every 2 s on its session; then an honest mail and an honest page
        with Gateway("tonewire-sim") as gw:
            crowd = Crowd()
            self.addCleanup(crowd.end)
            greeted = threading.Semaphore(0)
            for n in range(8):
                crowd.run(junk_sender, gw.smtp_port, f"127.0.0.{10 + n}", "NOOP", 2, greeted)
            for n in range(7):
                crowd.run(junk_sender, gw.snpp_port, f"127.0.0.{20 + n}", "RESE", 2, greeted)
            for _ in range(15):
                self.assertTrue(greeted.acquire(timeout=WAIT))
            took = honest_page(self, gw, "127.0.0.100", "through the junk")
            began = time.monotonic()
            with FromAddress(gw.smtp_port, "127.0.0.101") as c:
                self.assertIn("SMTP Server Ready", c.line(timeout=30))
                for cmd, reply in (("HELO honest", "250 OK"), ("MAIL FROM:<ops@example.net>", "250 OK"),
                                   ("RCPT TO:<2345678>", "250 Recipient OK"),
                                   ("DATA", "354 Begin Input; end with <CRLF>.<CRLF>")):
                    self.assertEqual(c.cmd(cmd), reply)
                c.sendraw(b"From: Ops\r\nSubject: honest\r\n\r\nthrough the junk\r\n.\r\n")
                self.assertEqual(c.line(), "250 Message Accepted")
            took_smtp = time.monotonic() - began
            print(f"\nhonest clients among junk senders: SNPP {took:.2f} s, SMTP {took_smtp:.2f} s")
            # each service's burst of cuts is journalled once it is over, with the addresses
            for label, first in (("SNPP", 20), ("SMTP", 10)):
                m = gw.wait_output(rf"{label}: (\d+) clients? cut while every session was taken and a "
                                   rf"client waited \((\d+) idle, (\d+) with junk commands, 0 in a pause "
                                   rf"after a wrong code\), from ([0-9. ]+)\r?\n", timeout=40)
                self.assertGreaterEqual(int(m.group(1)), 1)
                for addr in m.group(4).split():
                    self.assertRegex(addr, r"^127\.0\.0\.\d+$")
                    self.assertIn(int(addr.rsplit(".", 1)[1]), range(first, first + 8))
            crowd.end()
            self.assertEqual(gw.stop(), 0)

    def test_a_crowd_guessing_the_access_code_keeps_no_page_out(self):
        # 28 strangers from 28 addresses, two sessions each at most, guess the access code
        # as fast as they are answered; honest clients from other addresses page meanwhile
        with Gateway("tonewire-sim", config="SESSIONS_PER_ADDRESS = 2\n") as gw:
            crowd = Crowd()
            self.addCleanup(crowd.end)
            for n in range(28):
                crowd.run(guesser, gw.snpp_port, f"127.0.0.{30 + n}")
            gw.wait_count(r"wrong access code for STAT", 20, timeout=30)
            took = [honest_page(self, gw, f"127.0.0.{100 + n}", f"amid guessers {n}") for n in range(3)]
            print("\nhonest clients among 28 guessers: " + ", ".join(f"{t:.2f} s" for t in took))
            gw.wait_output(r"Lockout: 100 wrong tries of the access code", timeout=60)
            gw.wait_output(r"refused, too many wrong access codes from all addresses", timeout=60)
            time.sleep(2)           # the crowd is refused on meanwhile, unjournalled
            crowd.end()
            # the burst of cuts is journalled once it is over, with the addresses
            gw.wait_output(r"SNPP: \d+ clients? cut while every session was taken and a client waited "
                           r"\(\d+ idle, \d+ with junk commands, [1-9]\d* in a pause after a wrong code\), "
                           r"from 127\.0\.0\.", timeout=80)
            out = gw.output
            self.assertEqual(len(re.findall(r"Lockout: 100 wrong tries of the access code", out)), 1)
            self.assertNotIn("Zq", out)
            # the refusals of the spent budget are journalled once, not once a guess
            self.assertEqual(len(re.findall(r"refused, too many wrong access codes from all addresses", out)), 1)
            self.assertEqual(gw.stop(), 0)

    def test_sessions_per_address(self):
        with Gateway("tonewire-sim", config="SESSIONS_PER_ADDRESS = 2\n") as gw:
            a, b = gw.snpp(), gw.snpp()
            self.assertIn("SNPP Server Ready", a.line())
            self.assertIn("SNPP Server Ready", b.line())
            third = gw.snpp()
            self.assertEqual(third.line(), "421 Too many connections from your address, Goodbye")
            self.assertTrue(third.closed())
            self.assertEqual(a.cmd("QUIT"), "221 OK, Goodbye")
            self.assertTrue(a.closed())
            again = gw.snpp()
            self.assertIn("SNPP Server Ready", again.line())
            for c in (b, third, again):
                c.close()
            self.assertEqual(gw.stop(), 0)

    def test_the_last_replies_reach_a_client_that_reads_slowly(self):
        with Gateway("tonewire-sim") as gw:
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", gw.snpp_port))
            s.settimeout(15)
            # a hundred help texts and QUIT in one go, nothing read meanwhile: the replies
            # pile up in the gateway's own queue before the session closes
            s.sendall(b"HELP\r\n" * 100 + b"QUIT\r\n")
            time.sleep(1)                  # let the session answer every line unread
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            s.close()
            lines = got.decode().split("\r\n")
            self.assertEqual(lines[-2:], ["221 OK, Goodbye", ""])
            self.assertEqual(lines.count("250 OK"), 100)
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
