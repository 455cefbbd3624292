"""Strangers who hold sessions, and replies a closing session still owes: with every session
taken by silent clients, by clients that send only junk commands, or by a crowd guessing
the access code from many addresses, a legitimate client is served within seconds; an
address can be capped; the last replies of a session (QUIT's 221) reach a client that reads
slowly."""
import http.client
import re
import selectors
import smtplib
import socket
import threading
import time
import unittest

from gateway import WAIT, Gateway, LineClient, free_port
from test_tls import Pki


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


class Siege:
    """Strangers that open count silent connections to port at once (from the loopback
    addresses in sources, in turn) and a new one for each the gateway closes, at most rate a
    second, until end(). Each connection says nothing and reads only to see it closed."""

    def __init__(self, port, count, sources=("127.0.0.1",), rate=50.0):
        self.port, self.count, self.sources, self.rate = port, count, sources, rate
        self.stop = threading.Event()
        self.opened = 0
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _connect(self):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.sources[self.opened % len(self.sources)], 0))
        self.opened += 1
        try:
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        for _ in range(self.count):
            sel.register(self._connect(), selectors.EVENT_READ)
        live = self.count
        next_at = time.monotonic()
        while not self.stop.is_set():
            now = time.monotonic()
            while live < self.count and now >= next_at:
                sel.register(self._connect(), selectors.EVENT_READ)
                live += 1
                next_at = max(next_at + 1.0 / self.rate, now - 1.0)
            for key, _ in sel.select(timeout=0.02):
                try:
                    gone = key.fileobj.recv(4096) == b""
                except BlockingIOError:
                    gone = False
                except OSError:
                    gone = True
                if gone:
                    sel.unregister(key.fileobj)
                    key.fileobj.close()
                    live -= 1
        for key in list(sel.get_map().values()):
            key.fileobj.close()

    def end(self):
        self.stop.set()
        self.thread.join(WAIT)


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
            gw.wait_output(r"put off, too many wrong access codes from all addresses", timeout=60)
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
            self.assertEqual(len(re.findall(r"put off, too many wrong access codes from all addresses", out)), 1)
            self.assertEqual(gw.stop(), 0)

    def fair_gateway(self, extra=""):
        pki = Pki()
        self.addCleanup(pki.close)
        self.pki = pki
        self.smtps, self.http, self.https = free_port(), free_port(), free_port()
        return Gateway("tonewire-sim", config=f"TLS_CERT = {pki.cert}\nTLS_KEY = {pki.key}\n"
                                              f"SMTPS_PORT = {self.smtps}\nHTTP_PORT = {self.http}\n"
                                              f"HTTPS_PORT = {self.https}\n" + extra)

    def https_health(self, port=None):
        """GET /health over TLS on the web door; the seconds it took from the connect."""
        began = time.monotonic()
        conn = http.client.HTTPSConnection("127.0.0.1", port or self.https, timeout=30,
                                           context=self.pki.context())
        conn.request("GET", "/health")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        return time.monotonic() - began

    def http_health(self, source="127.0.0.1"):
        began = time.monotonic()
        conn = http.client.HTTPConnection("127.0.0.1", self.http, timeout=30, source_address=(source, 0))
        conn.request("GET", "/health")
        self.assertEqual(conn.getresponse().status, 200)
        conn.close()
        return time.monotonic() - began

    def test_a_crowd_on_the_plain_port_keeps_no_tls_client_out(self):
        # twenty silent connections to SMTP_PORT and twenty to HTTP_PORT, each closed one
        # replaced at once: a client on the TLS port of the same service is served in turn
        with self.fair_gateway() as gw:
            sieges = [Siege(gw.smtp_port, 20, [f"127.0.0.{60 + n}" for n in range(20)]),
                      Siege(self.http, 20, [f"127.0.0.{80 + n}" for n in range(20)])]
            self.addCleanup(lambda: [s.end() for s in sieges])
            time.sleep(3)           # the crowd holds every session and the queues
            took = []
            for n in range(3):
                began = time.monotonic()
                with smtplib.SMTP_SSL("127.0.0.1", self.smtps, timeout=30, context=self.pki.context()) as c:
                    self.assertEqual(c.sendmail("ops@example.com", ["1234567"],
                                                f"From: Ops\r\nSubject: tls {n}\r\n\r\nthrough\r\n"), {})
                took.append(("SMTPS", time.monotonic() - began))
                took.append(("HTTPS", self.https_health()))
            print("\nTLS clients beside a crowd on the plain port: " +
                  ", ".join(f"{door} {t:.2f} s" for door, t in took))
            for door, t in took:
                self.assertLess(t, 15, door)
            # the crowd itself was cut as silent, and kept coming
            self.assertGreater(sieges[0].opened, 20)
            self.assertGreater(sieges[1].opened, 20)
            for s in sieges:
                s.end()
            self.assertEqual(gw.stop(), 0)

    def test_sixty_idle_sockets_keep_no_web_client_out(self):
        # sixty idle sockets on the web door's eight sessions, reconnecting about six times
        # a second, from one address and then from thirty: an honest client is served
        for sources in (("127.0.0.40",), tuple(f"127.0.0.{50 + n}" for n in range(30))):
            with self.subTest(addresses=len(sources)), self.fair_gateway() as gw:
                siege = Siege(self.http, 60, sources, rate=6)
                self.addCleanup(siege.end)
                time.sleep(4)
                took = [self.http_health("127.0.0.100") for _ in range(3)]
                print(f"\nweb clients beside 60 idle sockets from {len(sources)} address(es): " +
                      ", ".join(f"{t:.2f} s" for t in took))
                for t in took:
                    self.assertLess(t, 15)
                siege.end()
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
