"""The gateway against clients and terminals that misbehave: garbage, NUL bytes, lines
without end and clients that never read, while other clients keep being served; clients
that leave as soon as their page is on its way; a terminal that falls silent in the middle
of a batch, one that answers too much, and a line that goes away and comes back; and a stop
by SIGTERM under load that leaves nothing half-written on the line."""
import random
import re
import signal
import socket
import struct
import threading
import time
import unittest

from gateway import WAIT, Gateway, LineClient, SwitchableLine
from tapterm import ACK, ACKED, CR, ESC, ETX, NAK, RS, STX, EOT, Script, TapTerminal, checksum
from test_load import GREETING, counter_lines, mail_lines, silent, statistics, wait_sessions_in

LOGON = ESC + b"PG1" + CR
BYE = CR + EOT + CR + CR + EOT + CR
ACCEPTED = {"smtp": "250 Message Accepted", "snpp": "250 Page Sent"}


def block(pager, message):
    body = STX + pager.encode() + CR + message.encode() + CR + ETX
    return body + checksum(body) + CR


def connect(gw, service):
    return gw.smtp() if service == "smtp" else gw.snpp()


def order_bytes(service, pager, text):
    """One whole page order of a service, as a client sends it in one go."""
    if service == "smtp":
        lines = ["HELO x"] + mail_lines([pager], "Load", text, "go")
    else:
        lines = [f"PAGE {pager}", f"MESS {text}", "SEND"]
    return ("\r\n".join(lines) + "\r\n").encode()


def order_replies(service):
    """The replies before the verdict of order_bytes."""
    if service == "smtp":
        return ["250 OK", "250 OK", "250 Recipient OK", "354 Begin Input; end with <CRLF>.<CRLF>"]
    return ["250 OK", "250 OK"]


def reset(c):
    """Drop the connection with a reset rather than an orderly close."""
    c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()


class Steady:
    """A well-behaved client of each service in a thread of its own, paging count times
    while the test does its worst elsewhere. Its verdicts must all be acceptances."""

    def __init__(self, gw, tag, count=10):
        self.errors = []
        self.done = 0
        self.threads = [threading.Thread(target=self._run, args=(gw, service, tag, count), daemon=True)
                        for service in ("smtp", "snpp")]
        for t in self.threads:
            t.start()

    def _run(self, gw, service, tag, count):
        try:
            with connect(gw, service) as c:
                if not re.match(GREETING[service], c.line() or ""):
                    raise AssertionError(f"{service}: no greeting")
                for n in range(count):
                    c.sendraw(order_bytes(service, f"{tag}{n:05d}", f"steady {n}"))
                    got = [c.line() for _ in order_replies(service)] + [c.line(timeout=60)]
                    if got != order_replies(service) + [ACCEPTED[service]]:
                        raise AssertionError(f"{service} page {n}: {got!r}")
                    self.done += 1
        except Exception as e:      # noqa: BLE001 - reported by the test's thread
            self.errors.append(f"{service}: {e!r}")

    def check(self, test, count=10):
        for t in self.threads:
            t.join(60)
        test.assertEqual(self.errors, [])
        test.assertEqual(self.done, 2 * count)


def flood(sock, data, seconds=1.0, most=16 << 20):
    """Send data over and over, without ever reading, as long as the gateway takes it (until
    nothing more is taken for a short while, at most most bytes); the bytes sent. A short
    send goes on where it stopped, so the stream is data repeated whole."""
    view = memoryview(data)
    at = sent = 0
    sock.setblocking(False)
    idle_since = time.monotonic()
    while sent < most and time.monotonic() - idle_since < seconds:
        try:
            n = sock.send(view[at:at + min(len(data) - at, most - sent)])
        except BlockingIOError:
            time.sleep(0.01)
            continue
        except OSError:
            break
        at = (at + n) % len(data)
        sent += n
        idle_since = time.monotonic()
    sock.setblocking(True)
    sock.settimeout(WAIT)
    return sent


def drain(c, timeout=WAIT):
    """Read a connection to its end; the lines it carried (a reset ends it as well)."""
    lines = []
    while True:
        got = c.line(timeout)
        if got is None:
            return lines
        lines.append(got)


def full_house(test, gw, service):
    """With one client already connected, the other sessions of service taken by idle
    clients and one more client waiting; (the idle clients, the waiting one)."""
    count = 8 if service == "smtp" else 7
    idle = [connect(gw, service) for _ in range(count - 1)]
    for c in idle:
        test.addCleanup(c.close)
        test.assertRegex(c.line(), GREETING[service])
    waiting = connect(gw, service)
    test.addCleanup(waiting.close)
    test.assertTrue(silent([waiting]), "a client beyond the sessions was greeted")
    return idle, waiting


class BadClients(unittest.TestCase):
    def gateway(self):
        gw = Gateway()
        gw.start()
        self.addCleanup(gw.kill)
        return gw

    def test_garbage_and_nul_bytes_are_answered_and_others_are_served(self):
        gw = self.gateway()
        steady = Steady(gw, "11")
        rng = random.Random(8)
        for service in ("smtp", "snpp"):
            with self.subTest(service), connect(gw, service) as c:
                c.line()
                # random bytes: every line of them is refused, until the allowance is spent
                # and the gateway says goodbye and closes; it may drop the rest unread
                c.sendraw(bytes(rng.randrange(256) for _ in range(16384)))
                lines = drain(c)
                self.assertGreater(len(lines), 10)
                goodbye = {"smtp": "421 Exceeded Error Allowance, Goodbye", "snpp": "421 Too Many Errors, Goodbye"}
                self.assertEqual(set(lines) - {"500 Command Unrecognized", goodbye[service]}, set(), lines)
        for service, command, reply in (("smtp", b"NO\0OP", "250 OK"), ("snpp", b"RE\0SE", "250 Reset OK")):
            with self.subTest(f"{service} NULs"), connect(gw, service) as c:
                c.line()
                # NULs are dropped wherever they stand: a megabyte of them makes no line and
                # never fills the input, and the command they are in is whole without them
                self.assertEqual(flood(c.sock, b"\0" * 65536, most=1 << 20), 1 << 20)
                c.sendraw(command + b"\0\r\n\0\0\0\r\n" + command.replace(b"\0", b"") + b"\r\n")
                self.assertEqual([c.line(), c.line(), c.line()], [reply, "500 Command Unrecognized", reply])
                self.assertTrue(silent([c]), "more replies than lines")
        steady.check(self)
        self.assertEqual(gw.stop(), 0)

    def test_endless_line_holds_only_its_own_session_and_a_reset_frees_it(self):
        gw = self.gateway()
        for service in ("smtp", "snpp"):
            with self.subTest(service):
                endless = connect(gw, service)
                self.addCleanup(endless.close)
                endless.line()
                steady = Steady(gw, "12" if service == "smtp" else "13")
                # megabytes without a line end: the gateway takes what fits and holds the
                # client back, and gives it no answer
                self.assertGreater(flood(endless.sock, b"x" * 65536), 1 << 20)
                steady.check(self)
                self.assertTrue(silent([endless]), "an answer to a line that never ended")
                idle, waiting = full_house(self, gw, service)
                # the client resets its connection: its session serves the next client
                reset(endless)
                self.assertRegex(waiting.line(), GREETING[service])
                for c in idle + [waiting]:
                    c.close()

    def test_client_that_never_reads_its_replies_is_dropped(self):
        gw = self.gateway()
        for service, command in (("smtp", b"NOOP\r\n"), ("snpp", b"HELP\r\n")):
            with self.subTest(service):
                lazy = socket.socket()
                lazy.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                lazy.connect(("127.0.0.1", gw.smtp_port if service == "smtp" else gw.snpp_port))
                never = LineClient.__new__(LineClient)
                never.sock, never.buf = lazy, b""
                self.addCleanup(never.close)
                never.line()
                idle, waiting = full_house(self, gw, service)
                # commands whose replies come to far more than 64 KiB, never read; meanwhile
                # another client of the same service is served
                sent = []
                sender = threading.Thread(target=lambda: sent.append(flood(lazy, command * 4096, 1.0, 4 << 20)),
                                          daemon=True)
                sender.start()
                served = idle[0]
                served.sendraw(order_bytes(service, "1400001" if service == "smtp" else "1500001", "served"))
                self.assertEqual([served.line() for _ in order_replies(service)] + [served.line(timeout=60)],
                                 order_replies(service) + [ACCEPTED[service]])
                # the gateway drops the client that does not read, and its session serves
                # the client that waited
                self.assertRegex(waiting.line(timeout=30), GREETING[service])
                sender.join(WAIT)
                self.assertFalse(sender.is_alive())
                # it reads at last: far fewer replies than its commands called for, then the end
                replies = len(drain(never))
                per = 1 if service == "smtp" else 9      # HELP: eight lines and "250 OK"
                self.assertLess(replies, sent[0] // len(command) * per // 2, "the client was never dropped")
                for c in idle + [waiting]:
                    c.close()
        self.assertEqual(gw.stop(), 0)


class LeavingClients(unittest.TestCase):
    def test_client_that_leaves_after_send_or_the_dot_is_still_paged_and_counted(self):
        # the terminal holds its first answer until every client has gone
        hold = threading.Event()
        gw = Gateway("tonewire")
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script(hold=hold)).start()
        self.addCleanup(term.stop)
        services = ["smtp"] * 8 + ["snpp"] * 7
        clients = [connect(gw, service) for service in services]
        for c, service in zip(clients, services):
            self.addCleanup(c.close)
            self.assertRegex(c.line(), GREETING[service])
        pagers = [f"16000{n:02d}" for n in range(15)]
        for c, service, pager in zip(clients, services, pagers):
            # every reply read up to the last command ...
            if service == "smtp":
                self.assertEqual(c.cmd("MAIL FROM:<load@example.com>"), "250 OK")
                self.assertEqual(c.cmd(f"RCPT TO:<{pager}@pager.example.com>"), "250 Recipient OK")
                self.assertEqual(c.cmd("DATA"), "354 Begin Input; end with <CRLF>.<CRLF>")
            else:
                self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
                self.assertEqual(c.cmd("MESS left"), "250 OK")
        for c, service, pager in zip(clients, services, pagers):
            # ... and the connection closed right behind "." or SEND
            last = mail_lines([pager], "Load", "left", "go")[3:] if service == "smtp" else ["SEND"]
            c.sendraw(("\r\n".join(last) + "\r\n").encode())
            c.close()
        term.wait_blocks(1)
        # each session notices its client gone and listens again; one whose page is still
        # with the terminal sends the next client away
        wait_sessions_in(gw, "WT", 15)
        with gw.smtp() as c:
            self.assertEqual(c.line(), "421 SERVER DOWN, Goodbye")
            self.assertTrue(c.closed())
        hold.set()
        term.wait_blocks(15)
        term.wait_logoffs(1)
        self.assertEqual(sorted((b.pager, b.message) for b in term.blocks),
                         [(p, "[Load/left] go" if n < 8 else "left") for n, p in enumerate(pagers)])
        self.assertTrue(all(b.ok and b.loggedon for b in term.blocks))
        self.assertEqual(term.logons, 1)
        self.assertEqual(statistics(gw), ["214 SMTP Good:8, Bad:0, Rej:0", "214 SNPP Good:7, Bad:0, Rej:0",
                                          "214 IXO Idle"])
        # every session serves again: fifteen new clients are all greeted
        clients = [connect(gw, service) for service in services]
        for c, service in zip(clients, services):
            self.addCleanup(c.close)
            self.assertRegex(c.line(), GREETING[service])
        self.assertEqual(gw.stop(), 0)


class Terminal(unittest.TestCase):
    def gateway(self, script, line=None):
        gw = Gateway("tonewire", serial=line and line.path)
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(line.master if line else gw.serial_master, script).start()
        self.addCleanup(term.stop)
        return gw, term

    def post_in_order(self, gw, clients, pagers, first_posted=0):
        """Each client sends its SNPP page, in turn: each is posted before the next is sent."""
        for n, (c, pager) in enumerate(zip(clients, pagers)):
            c.sendraw(order_bytes("snpp", pager, f"page {pager}"))
            self.assertEqual([c.line(), c.line()], ["250 OK", "250 OK"])
            wait_sessions_in(gw, "RC", first_posted + n + 1)

    def snpp_clients(self, gw, n):
        clients = [gw.snpp() for _ in range(n)]
        for c in clients:
            self.addCleanup(c.close)
            c.line()
        return clients

    def test_terminal_silent_in_the_middle_of_a_batch(self):
        # the first page waits until all are posted; the second is never answered
        hold = threading.Event()
        pagers = ["1800001", "1800002", "1800003", "1800004"]
        gw, term = self.gateway(Script(hold=hold, answers=lambda p, m, i: b"" if p == pagers[1] else ACKED))
        clients = self.snpp_clients(gw, 4)
        self.post_in_order(gw, clients, pagers)
        hold.set()
        verdicts = [c.line(timeout=60) for c in clients]
        self.assertEqual(verdicts, ["250 Page Sent", "554 Failed, Message Failed, Please Retry",
                                    "250 Page Sent", "250 Page Sent"])
        term.wait_logoffs(1)
        # the silent page is not sent again, and the batch goes on within the same logon
        self.assertEqual(bytes(term.received),
                         CR + LOGON + b"".join(block(p, f"page {p}") for p in pagers) + BYE)
        self.assertEqual(statistics(gw), counter_lines({"smtp": [0, 0, 0], "snpp": [3, 1, 0]}))
        self.assertEqual(gw.stop(), 0)

    def test_terminal_that_answers_too_much_text(self):
        # hundreds or thousands of characters before each control character: in the answer
        # to the logon request, in the lines after it, and before the verdicts on the pages
        def answer(pager, message, index):
            return {"1900001": b"r" * 300 + RS + CR, "1900002": b"a" * 5000 + ACK + CR,
                    "1900003": b"n" * 300 + NAK + CR}.get(pager, ACKED)

        greeting = b"g" * 400 + CR + b"h" * 5000 + CR
        gw, term = self.gateway(Script(logon=b"l" * 5000 + ACKED, greeting=greeting, answers=answer))
        with gw.smtp() as c:
            c.line()
            c.sendraw(("\r\n".join(["HELO x"] + mail_lines(["1900001", "1900002", "1900004"], "Load", "long", "go"))
                       + "\r\n").encode())
            self.assertEqual([c.line() for _ in range(6)][2:], ["250 Recipient OK"] * 3 +
                             ["354 Begin Input; end with <CRLF>.<CRLF>"])
            # only the refused id goes back, never the terminal's text
            self.assertEqual(c.line(timeout=60), "554 Message Failed for ID(s) 1900001 ")
        term.wait_logoffs(1)
        with gw.snpp() as c:
            c.line()
            for pager, verdict in (("1900003", "554 Failed, Rejected by Paging Terminal"),
                                   ("1900002", "250 Page Sent"), ("1900001", "550 Failed, 1900001 ")):
                c.sendraw(order_bytes("snpp", pager, "long"))
                self.assertEqual([c.line(), c.line(), c.line(timeout=60)], ["250 OK", "250 OK", verdict])
        # the NAKed block goes again three times (TAP_RETRIES) before it is rejected
        self.assertEqual([b.pager for b in term.blocks],
                         ["1900001", "1900002", "1900004"] + ["1900003"] * 4 + ["1900002", "1900001"])
        self.assertEqual(bytes(term.strays), b"")
        self.assertTrue(all(b.ok and b.loggedon for b in term.blocks))
        self.assertEqual(statistics(gw), counter_lines({"smtp": [2, 0, 1], "snpp": [1, 1, 1]}))
        self.assertEqual(gw.stop(), 0)

    def test_line_that_goes_away_in_the_middle_of_a_batch_and_comes_back(self):
        line = SwitchableLine()
        self.addCleanup(line.close)
        # the terminal never answers the first page; two more wait behind it
        pagers = ["2000001", "2000002", "2000003"]
        gw, term = self.gateway(Script(answers=lambda p, m, i: b"" if p == pagers[0] else ACKED),
                                line)
        clients = self.snpp_clients(gw, 3)
        self.post_in_order(gw, clients[:1], pagers[:1])
        term.wait_blocks(1)
        self.post_in_order(gw, clients[1:], pagers[1:], first_posted=1)
        # the line goes away under the page in flight: it has no answer, at once; the next
        # finds the line down, raises it, finds it still away and fails its logon
        term.stop()
        line.lose()
        gw.wait_output(re.escape(f"Serial port {line.path} lost: "))
        self.assertEqual(clients[0].line(timeout=60), "554 Failed, Message Failed, Please Retry")
        self.assertEqual(clients[1].line(timeout=60), "554 Failed, no response from terminal, try again")
        gw.wait_output("Logon failed: the line to the terminal is down")
        # a new line is there under its name; it is raised again and the last is delivered
        second = TapTerminal(line.replace()).start()
        self.addCleanup(second.stop)
        self.assertEqual(clients[2].line(timeout=60), "250 Page Sent")
        gw.wait_output(re.escape(f"Serial port {line.path} open again"))
        second.wait_logoffs(1)
        self.assertEqual(bytes(second.received), CR + LOGON + block(pagers[2], f"page {pagers[2]}") + BYE)
        self.assertEqual(statistics(gw, clients[0]), counter_lines({"smtp": [0, 0, 0], "snpp": [1, 1, 0]}))
        self.assertEqual(gw.stop(), 0)


class Stop(unittest.TestCase):
    """SIGTERM while fifteen clients page as fast as they can."""

    def load(self, gw, verdicts, dropped):
        """Fifteen clients ordering pages in a loop; each verdict goes into verdicts as
        (pager, verdict line), a page whose connection ended without any answer to it into
        dropped. A 421 in the middle of an order is an answer: that page was not taken."""
        def client(service, k):
            pager = None
            try:
                with connect(gw, service) as c:
                    c.line()
                    for n in range(10000):
                        pager = f"{21 + k}{n:05d}"
                        c.sendraw(order_bytes(service, pager, f"stop {k} {n}"))
                        for want in order_replies(service):
                            got = c.line(timeout=60)
                            if got != want:
                                if got is None:
                                    dropped.append(pager)
                                else:
                                    verdicts.append((pager, got))
                                return
                        verdict = c.line(timeout=60)
                        if verdict is None:
                            dropped.append(pager)
                            return
                        verdicts.append((pager, verdict))
                        if verdict.startswith("421 "):
                            return      # the stop fell before the page was taken: goodbye
            except (OSError, AssertionError):
                if pager is not None:
                    dropped.append(pager)
        threads = [threading.Thread(target=client, args=("smtp" if k < 8 else "snpp", k), daemon=True)
                   for k in range(15)]
        for t in threads:
            t.start()
        return threads

    def test_sigterm_under_load_exits_0_and_leaves_only_whole_texts_on_the_line(self):
        for program in ("tonewire", "tonewire-sim"):
            with self.subTest(program):
                gw = Gateway(program, line=True)
                gw.start()
                self.addCleanup(gw.kill)
                term = TapTerminal(gw.serial_master).start()
                self.addCleanup(term.stop)
                verdicts, dropped = [], []
                threads = self.load(gw, verdicts, dropped)
                if program == "tonewire":
                    term.wait_blocks(20, timeout=60)
                else:
                    gw.wait_count(r"IXO GOOD", 60, timeout=60)
                gw.proc.send_signal(signal.SIGTERM)
                self.assertEqual(gw.wait_exit(), 0)
                for t in threads:
                    t.join(WAIT)
                self.assertFalse(any(t.is_alive() for t in threads))
                # every client heard an answer to its last page before the gateway ended
                self.assertEqual(dropped, [])
                # every page a client heard accepted went to the terminal, and no other
                accepted = {p for p, v in verdicts if v in ACCEPTED.values()}
                self.assertGreater(len(accepted), 0)
                last = {v for p, v in verdicts if v not in ACCEPTED.values()}
                self.assertLessEqual(last, {"421 SERVER DOWN, Goodbye",
                                            "554 Message Failed; gateway shutting down, try again",
                                            "451 Message Failed; gateway shutting down, try again",
                                            "554 Failed, gateway shutting down, try again"})
                if program == "tonewire":
                    # once the terminal has read all the gateway wrote (it finds the line
                    # closed), the last batch has ended with a whole logoff sequence and
                    # nothing is unfinished
                    term.wait(lambda t: t.hangups > 0, what="the line closed")
                    self.assertEqual(term.unfinished(), b"")
                    self.assertGreaterEqual(term.logoffs, 2)
                    self.assertEqual(term.logoffs % 2, 0)
                    self.assertFalse(term.loggedon)
                    self.assertEqual(bytes(term.strays), b"")
                    self.assertTrue(all(b.ok and b.loggedon for b in term.blocks))
                    self.assertEqual(accepted, {b.pager for b in term.blocks})
                else:
                    shown = set(re.findall(r"IXO GOOD (\d+):", gw.output))
                    self.assertLessEqual(accepted, shown)
                    # the simulator's line carries whole logoff sequences and nothing else
                    term.wait(lambda t: t.hangups > 0, what="the line closed")
                    data = bytes(term.received)
                    self.assertGreater(len(data), 0)
                    self.assertEqual(data, b"\r\x04\r\r\x04\r" * (len(data) // 6))
                term.stop()
                gw.kill()


if __name__ == "__main__":
    unittest.main()
