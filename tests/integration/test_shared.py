"""Gateways that share one queue on PostgreSQL: the real tonewire against a PostgreSQL the
tests start (pgserver.PgServer: initdb and pg_ctl in a temporary folder, on a loopback port),
with a TAP terminal on TCP that either gateway can reach (tapterm.TcpTerminal). One gateway
drives the line while the other stands by; killed with SIGKILL under load, it is replaced
within 15 s, and no page it accepted is lost or sent by both. A page stored by one gateway
for a line the other drives goes out at once. A database lost while a gateway runs: the
doors answer retryably, the line finishes what it holds, and the journal says so once each
way; one that cannot be reached at the start stops it."""
import collections
import os
import re
import threading
import time
import unittest
import urllib.error
import urllib.request

from gateway import WAIT, Gateway, LineClient, free_port
from pgserver import INSTALLED, WHY_NOT, PgServer
from tapterm import Script, TcpTerminal

TAKEOVER = 15.0         # the longest a line may stand undriven after its holder died


@unittest.skipUnless(INSTALLED, WHY_NOT)
class Shared(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pg = PgServer()

    @classmethod
    def tearDownClass(cls):
        cls.pg.close()

    def terminal(self, script=None):
        term = TcpTerminal(script or Script()).start()
        self.addCleanup(term.stop)
        return term

    def gateway(self, url, term, extra="", drives=None):
        """tonewire on the spool url with the line shared on term; drives: wait until it
        drives the line."""
        gw = Gateway("tonewire", line=False,
                     config=f"SPOOL = {url}\nSNPP_WAIT_SECONDS = 0\n{extra}LINE = shared\n"
                            f"SERIAL_PORT = tcp:127.0.0.1:{term.port}\nTAP_ANSWER_SECONDS = 2\n")
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        gw.wait_output("Gateway started!")
        if drives:
            gw.wait_output("line shared: this gateway drives the line")
        return gw

    def page(self, gw, pager, text, timeout=WAIT):
        """One SNPP page on a connection of its own; the verdict line (None: the connection
        ended first)."""
        try:
            with LineClient(gw.snpp_port) as c:
                c.line(timeout)
                if c.cmd(f"PAGE {pager}", timeout) != "250 OK" or c.cmd(f"MESS {text}", timeout) != "250 OK":
                    return None
                return c.cmd("SEND", timeout)
        except (OSError, AssertionError):
            return None

    def test_the_holder_killed_under_load_is_replaced_and_no_page_is_lost_or_sent_twice(self):
        url = self.pg.database()
        term = self.terminal(Script(dribble=0.02))      # about 15 pages a second
        first = self.gateway(url, term, drives=True)
        second = self.gateway(url, term)
        accepted, lock, stop = [], threading.Lock(), threading.Event()
        gateways = [first, second]

        def load(k):
            n = 0
            while not stop.is_set():
                gw = gateways[n % len(gateways)]
                pager = str(1000000 + 100000 * k + n)
                n += 1
                said = self.page(gw, pager, f"load {pager}", timeout=5)
                if said is not None and said.startswith("250 Message Queued as"):
                    with lock:
                        accepted.append(pager)
                stop.wait(0.05)

        threads = [threading.Thread(target=load, args=(k,), daemon=True) for k in range(2)]
        for t in threads:
            t.start()
        # a batch that lasts longer than a lease: the holder renews it between its pages, so
        # the other gateway never takes the line while it is driven
        term.wait(lambda t: len(t.blocks) >= 20, 30, "20 blocks")
        started = time.monotonic()
        term.wait(lambda t: time.monotonic() - started > 14, 30, "14 s of paging")
        self.assertNotIn("this gateway drives the line", second.output)
        self.assertEqual(term.connections, 1)
        gateways.remove(first)
        first.proc.kill()                               # SIGKILL, mid-batch
        killed = time.monotonic()
        said = len(second.output)
        second.wait_output("line shared: this gateway drives the line", TAKEOVER + 5, start=said)
        self.assertLess(time.monotonic() - killed, TAKEOVER)
        with lock:
            then = len(accepted)
        term.wait(lambda t: len(accepted) >= then + 10, 30, "10 pages more after the takeover")
        stop.set()
        for t in threads:
            t.join(timeout=WAIT)
        with lock:
            want = set(accepted)
        term.wait(lambda t: want <= {b.pager for b in t.blocks}, 60, "every accepted page")
        counts = collections.Counter(b.pager for b in term.blocks)
        again = set(re.findall(r"page (\d+) goes again: it was being sent", second.output))
        twice = {p for p, n in counts.items() if n > 1}
        self.assertLessEqual(twice, again, "sent twice without the journal saying it may be")
        self.assertEqual([p for p, n in counts.items() if n > 2], [])
        self.assertTrue(all(b.ok for b in term.blocks))

    def idle(self, db, tasks):
        """Wait until tasks line tasks wait for work: their connections idle after their
        last look for a due page (or their LISTEN), the statements before a line's wait."""
        deadline = time.monotonic() + WAIT
        while True:
            n = int(self.pg.sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
                                "state = 'idle' AND (query LIKE 'SELECT COALESCE(min(nexttry)%' OR "
                                "query LIKE 'LISTEN%')", db=db)[0][0])
            if n >= tasks:
                return
            self.assertLess(time.monotonic(), deadline, "the line tasks never wait")
            time.sleep(0.02)

    def test_a_page_stored_by_the_other_gateway_goes_out_at_once(self):
        """The gateway that drives the line hears of the other's page from the database: it
        does not wait for its lease's timer (3 s) to look again. Each page is stored once
        both line tasks wait, the driver's timer begun anew after the page before."""
        url = self.pg.database()
        db = url.rsplit("/", 1)[1]
        term = self.terminal(Script(greeting_delay=0))
        first = self.gateway(url, term, drives=True)
        second = self.gateway(url, term)
        took = 0.0
        for i in range(6):
            self.idle(db, 2)
            start = time.monotonic()
            self.assertTrue(self.page(second, f"20000{i:02d}", f"via the other {i}").startswith(
                "250 Message Queued as"))
            term.wait_blocks(i + 1)
            took += time.monotonic() - start
        self.assertLess(took, 9, "six pages, each woken by the database, not by a timer of 3 s")
        self.assertEqual([b.pager for b in term.blocks], [f"20000{i:02d}" for i in range(6)])
        self.assertEqual(first.output.count("line shared: this gateway drives the line"), 1)
        self.assertNotIn("this gateway drives the line", second.output)

    def test_a_database_lost_while_running_then_back(self):
        url = self.pg.database()
        hold = threading.Event()
        term = self.terminal(Script(hold=hold))
        port = free_port()
        gw = self.gateway(url, term, extra=f"HTTP_PORT = {port}\nSMTP_WAIT_SECONDS = 0\n", drives=True)
        self.addCleanup(self.pg.started)
        # a page in hand when the database goes: its block waits for the terminal's answer
        self.assertTrue(self.page(gw, "3000001", "in hand").startswith("250 Message Queued as"))
        term.wait_blocks(1)
        self.pg.stop()
        hold.set()
        gw.wait_output(r"line shared: Delivery: .*: the pages in hand are sent")
        # the doors answer retryably
        gw.wait_output(r"Spool: cannot be written \(.*\): pages are refused for a later try until it can")
        self.assertEqual(self.page(gw, "3000002", "while it is gone"),
                         "554 Failed, the queue cannot take the page now, try again later")
        with gw.smtp() as c:
            c.line()
            c.cmd("HELO client.example.com")
            c.cmd("MAIL FROM:<ops@example.com>")
            c.cmd("RCPT TO:<3000003@pager.example.com>")
            c.cmd("DATA")
            c.send("From: ops@example.com\r\nSubject: gone\r\n\r\nwhile it is gone\r\n.")
            self.assertRegex(c.line(), r"^451 ")
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{port}/page",
                                                          data=b"to=3000004&text=gone"), timeout=WAIT)
        self.assertEqual(e.exception.code, 503)
        self.assertIsNotNone(e.exception.headers.get("Retry-After"))
        # back: the verdict of the page in hand is told, and nothing is sent again
        self.pg.start()
        gw.wait_output(r"line shared: Spool: 1 verdict told now that the spool is reached again", 30)
        gw.wait_output(r"Spool: it takes pages again", 30)
        self.assertTrue(self.page(gw, "3000005", "after").startswith("250 Message Queued as"))
        gw.wait_output(r"page 3000005 accepted")
        self.assertEqual([b.pager for b in term.blocks], ["3000001", "3000005"])
        states = dict(self.pg.sql("SELECT pagerid, state FROM pages", db=url.rsplit("/", 1)[1]))
        self.assertEqual(states, {"3000001": "2", "3000005": "2"})
        for said in ("Spool: cannot be written", "Spool: it takes pages again",
                     "the spool is told once it is reached again", "line shared: Delivery: the spool is reached again"):
            self.assertEqual(gw.output.count(said), 1, said)
        self.assertNotIn("goes again", gw.output)

    def test_a_database_that_cannot_be_reached_at_the_start_stops_it(self):
        gone = f"postgresql://tonewire@127.0.0.1:{free_port()}/paging"
        gw = Gateway("tonewire", line=False, config=f"SPOOL = {gone}\n")
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, rf"Cannot start: SPOOL {re.escape(gone)}: spool {re.escape(gone)}: cannot connect: ")


if __name__ == "__main__":
    unittest.main()
