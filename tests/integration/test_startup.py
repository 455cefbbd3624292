"""Start-up when memory is short: fewer sessions, or no serial buffers at all."""
import socket
import unittest

from gateway import Gateway

# Start-up allocates the 8 SMTP records, then the 7 SNPP records, then the serial receive
# and transmit buffers, in that order; TONEWIRE_FAILALLOC names allocations that fail.
SMTP_FIRST, SNPP_FIRST, RXBUF, TXBUF = 1, 9, 16, 17


def greeted(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        return s.recv(200).decode()


class ShortMemory(unittest.TestCase):
    def test_five_smtp_records_leave_five_sessions(self):
        with Gateway(env={"TONEWIRE_FAILALLOC": str(SMTP_FIRST + 5)}) as gw:
            self.assertIn("Only room for 5 sessions!\n", gw.output)
            clients = [gw.smtp() for _ in range(6)]
            for c in clients[:5]:
                self.assertIn("SMTP Server Ready", c.line())
            # the sixth waits unserved until one of the five leaves
            with self.assertRaises(AssertionError):
                clients[5].line(timeout=0.5)
            clients[0].close()
            self.assertIn("SMTP Server Ready", clients[5].line())
            for c in clients:
                c.close()
            self.assertIn("SNPP Server Ready", greeted(gw.snpp_port))
            self.assertEqual(gw.stop(), 0)

    def test_no_smtp_record_leaves_snpp_alone(self):
        with Gateway(env={"TONEWIRE_FAILALLOC": str(SMTP_FIRST)}) as gw:
            self.assertIn("Only room for 0 sessions!\n", gw.output)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", gw.smtp_port), timeout=5)
            self.assertIn("SNPP Server Ready", greeted(gw.snpp_port))
            self.assertEqual(gw.stop(), 0)

    def test_no_serial_buffer_ends_with_255(self):
        for which, text in ((RXBUF, "Not enough space for serial buffer (rx)"),
                            (TXBUF, "Not enough space for serial buffer (tx)")):
            with self.subTest(text=text):
                gw = Gateway(env={"TONEWIRE_FAILALLOC": str(which)})
                try:
                    gw.start(wait_for=None)
                    self.assertEqual(gw.wait_exit(), 255)
                    self.assertIn(text, gw.output)
                    self.assertNotIn("Initialized TCP/IP", gw.output)
                finally:
                    gw.kill()


if __name__ == "__main__":
    unittest.main()
