"""Gateways that share one queue on PostgreSQL: the real tonewire against a PostgreSQL the
tests start (pgserver.PgServer: initdb and pg_ctl in a temporary folder, on a loopback port),
with a TAP terminal on TCP that either gateway can reach (tapterm.TcpTerminal). A page stored
by one gateway for a line the other drives goes out at once; a database that cannot be
reached at the start stops the gateway."""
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

    def test_a_database_that_cannot_be_reached_at_the_start_stops_it(self):
        gone = f"postgresql://tonewire@127.0.0.1:{free_port()}/paging"
        gw = Gateway("tonewire", line=False, config=f"SPOOL = {gone}\n")
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, rf"Cannot start: SPOOL {re.escape(gone)}: spool {re.escape(gone)}: cannot connect: ")


if __name__ == "__main__":
    unittest.main()
