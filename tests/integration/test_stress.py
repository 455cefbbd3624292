"""Strangers who hold sessions, and replies a closing session still owes: with every session
taken by silent clients a legitimate client is served within seconds; an address can be
capped; the last replies of a session (QUIT's 221) reach a client that reads slowly."""
import socket
import time
import unittest

from gateway import Gateway, LineClient


def silent(port):
    """A client that connects, reads nothing and says nothing."""
    return socket.create_connection(("127.0.0.1", port), timeout=10)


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
