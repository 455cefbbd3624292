"""The gateway under a service manager: the sd_notify messages it sends to a NOTIFY_SOCKET
of the test's own (a datagram socket, as systemd binds one): READY=1 once both services
listen, STATUS= with the page counters, WATCHDOG=1 at half of WATCHDOG_USEC while both
working tasks make progress, STOPPING=1 at the start of the shutdown; and no proof of life
while a task is held: the network task stopped by ptrace, or the delivery task kept past
WATCHDOG_SECONDS by a terminal that never answers."""
import ctypes
import os
import socket
import tempfile
import threading
import time
import unittest

from gateway import WAIT, Gateway
from tapterm import Script, TapTerminal

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
FRESH = 20.0          # seconds: a task that missed two of its 10-second beats is held


class NotifySocket:
    """The service manager's end: every message with the monotonic time it came."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tonewire-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []                  # (time, text)
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(4096)
            except OSError:
                return
            with self.cond:
                for text in data.decode().split("\n"):
                    if text:
                        self.messages.append((time.monotonic(), text))
                self.cond.notify_all()

    def wait(self, predicate, what, timeout=WAIT):
        """Wait until predicate(messages) holds; the messages then."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.messages):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what}; came: {[m for _, m in self.messages]}")
                self.cond.wait(left)
            return list(self.messages)

    def watch_until(self, until):
        """Go on taking messages until the monotonic time until: the window a test watches
        for something that must not come."""
        with self.cond:
            while time.monotonic() < until:
                self.cond.wait(until - time.monotonic())

    def count(self, text, since=0.0):
        with self.cond:
            return sum(1 for t, m in self.messages if m == text and t >= since)

    def wait_count(self, text, n, since=0.0, timeout=WAIT):
        self.wait(lambda ms: sum(1 for t, m in ms if m == text and t >= since) >= n,
                  f"{n} {text} since {since:.2f}", timeout)

    def close(self):
        self.sock.close()
        os.unlink(self.path)
        os.rmdir(self.dir)


def task_thread(pid, name):
    """The thread id of the gateway's task called name."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == name:
                return int(tid)
    raise AssertionError(f"no thread {name} in {pid}")


class Notify(unittest.TestCase):
    def gateway(self, program="tonewire-sim", watchdog_usec=None, config="", **kw):
        self.notify = NotifySocket()
        self.addCleanup(self.notify.close)
        env = {"NOTIFY_SOCKET": self.notify.path}
        if watchdog_usec:
            env["WATCHDOG_USEC"] = str(watchdog_usec)
        gw = Gateway(program, env=env, config=config, **kw)
        self.addCleanup(gw.kill)
        return gw

    def test_ready_status_proofs_of_life_and_stopping(self):
        gw = self.gateway(watchdog_usec=1_000_000).start(wait_for=None)
        self.notify.wait(lambda ms: any(m == "READY=1" for _, m in ms), "READY=1")
        for port in (gw.smtp_port, gw.snpp_port):      # both listen by then
            socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
        self.notify.wait(lambda ms: any(m.startswith("STATUS=") for _, m in ms), "STATUS=")
        self.notify.wait_count("WATCHDOG=1", 3)
        with gw.snpp() as c:
            c.line()
            c.cmd("PAGE 1234567")
            c.cmd("MESS hello")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
        self.notify.wait(lambda ms: any("SNPP pages 1 good, 0 bad, 0 refused" in m for _, m in ms),
                         "a STATUS= with the page")
        gw.key(b"q")
        self.assertEqual(gw.wait_exit(), 0)
        texts = [m for _, m in self.notify.messages]
        self.assertEqual(texts.count("READY=1"), 1)
        self.assertEqual(texts.count("STOPPING=1"), 1)
        # after the stop began, only the time the page in flight may still take
        stop = texts.index("STOPPING=1")
        self.assertEqual(len(texts), stop + 2, texts[stop:])
        extend = texts[stop + 1]
        self.assertTrue(extend.startswith("EXTEND_TIMEOUT_USEC="), extend)
        self.assertGreater(int(extend.split("=")[1]), 1_000_000)
        self.assertLess(texts.index("READY=1"), texts.index("WATCHDOG=1"))
        status = [m for m in texts if m.startswith("STATUS=")]
        self.assertEqual(status[0], "STATUS=SMTP pages 0 good, 0 bad, 0 refused; SNPP pages 0 good, "
                                    "0 bad, 0 refused; terminal simulated")

    def test_no_proofs_of_life_without_a_watchdog(self):
        gw = self.gateway().start()
        self.notify.wait(lambda ms: any(m.startswith("STATUS=") for _, m in ms), "STATUS=")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(self.notify.count("WATCHDOG=1"), 0)
        self.assertEqual(self.notify.count("STOPPING=1"), 1)

    def test_no_proof_of_life_while_the_network_task_is_held(self):
        gw = self.gateway(watchdog_usec=1_000_000).start()
        self.notify.wait_count("WATCHDOG=1", 2)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        tid = task_thread(gw.proc.pid, "TASK1")
        if libc.ptrace(PTRACE_SEIZE, tid, None, None) != 0:
            self.skipTest(f"ptrace is not allowed here: {os.strerror(ctypes.get_errno())}")
        held = time.monotonic()
        try:
            self.assertEqual(libc.ptrace(PTRACE_INTERRUPT, tid, None, None), 0)
            # the proofs go on while the network task's last beat is fresh, then stop
            silent_from = held + FRESH + 1.0
            self.notify.watch_until(silent_from + 5.0)
            self.assertGreater(self.notify.count("WATCHDOG=1", since=held), 0)
            self.assertEqual(self.notify.count("WATCHDOG=1", since=silent_from), 0,
                             "a proof of life with the network task held")
        finally:
            libc.ptrace(PTRACE_DETACH, tid, None, None)
        released = time.monotonic()
        with gw.snpp() as c:                  # it serves again, and so comes round again
            self.assertIn("SNPP Server Ready", c.line())
        self.notify.wait_count("WATCHDOG=1", 2, since=released)
        self.assertEqual(gw.stop(), 0)

    def test_no_proof_of_life_while_a_delivery_outlives_WATCHDOG_SECONDS(self):
        # the real gateway and a terminal that never answers: the logon's attempts outlast
        # WATCHDOG_SECONDS, the proofs stop, then the gateway's own watchdog stops it (3)
        gw = self.gateway("tonewire", watchdog_usec=400_000, config="WATCHDOG_SECONDS = 2\n").start()
        term = TapTerminal(gw.serial_master, Script(silent=None)).start()
        self.addCleanup(term.stop)
        self.notify.wait_count("WATCHDOG=1", 3)
        with gw.snpp() as c:
            c.line()
            c.cmd("PAGE 1234567")
            c.cmd("MESS hello")
            c.send("SEND")
            term.wait(lambda t: "silent" in t.kinds(), what="the logon's first CR")
            busy = time.monotonic()
            self.assertEqual(gw.wait_exit(timeout=30), 3)
        msgs = self.notify.messages
        stopping = next(t for t, m in msgs if m == "STOPPING=1")
        late = [t - busy for t, m in msgs if m == "WATCHDOG=1" and t > busy + 2.0 + 0.3]
        self.assertEqual(late, [], "proofs of life once the delivery was older than 2 s")
        self.assertGreater(stopping - busy, 2.5, "the gateway's watchdog trips past 2 whole seconds")
        self.assertIn("Stopping: watchdog: the terminal link hung, exit status 3", gw.output)


if __name__ == "__main__":
    unittest.main()
