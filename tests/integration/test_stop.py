"""The orderly stop with a page in flight: a terminal that holds its answer well past
"Stopping" (longer than any fixed pause of the stop) still has its page finished within the
page's own time limits, and the client hears the verdict before the gateway ends."""
import signal
import threading
import time
import unittest

from gateway import Gateway
from tapterm import Script, TapTerminal

HOLD = 4.0            # seconds the terminal keeps its answer after "Stopping"; the gateway
                      # waits 10 s for an answer, and its own stop pauses are 2 s at most


class StopWithAPageInFlight(unittest.TestCase):
    def test_a_slow_answer_after_the_stop_gets_its_verdict(self):
        hold = threading.Event()
        gw = Gateway("tonewire")
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script(hold=hold)).start()
        self.addCleanup(term.stop)
        c = gw.snpp()
        self.addCleanup(c.close)
        self.assertIn("SNPP Server Ready", c.line())
        self.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
        self.assertEqual(c.cmd("MESS held past the stop"), "250 OK")
        c.send("SEND")
        term.wait_blocks(1)
        gw.proc.send_signal(signal.SIGTERM)
        gw.wait_output("Stopping: signal SIGTERM, exit status 0")
        stopping = time.monotonic()
        # the terminal is slow, not the test: it answers HOLD seconds after the stop began
        timer = threading.Timer(HOLD, hold.set)
        timer.start()
        self.addCleanup(timer.cancel)
        self.assertEqual(c.line(timeout=HOLD + 15), "250 Page Sent")
        self.assertGreaterEqual(time.monotonic() - stopping, HOLD)
        self.assertEqual(c.line(), "421 SERVER DOWN, Goodbye")
        self.assertTrue(c.closed())
        self.assertEqual(gw.wait_exit(), 0)
        self.assertEqual([b.pager for b in term.blocks], ["1234567"])
        term.wait_logoffs(1)
        self.assertEqual(term.unfinished(), b"")


if __name__ == "__main__":
    unittest.main()
