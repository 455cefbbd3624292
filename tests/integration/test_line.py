"""The real tonewire on its serial line: one gateway per line (a second copy started on the
same device exits 1 and leaves the line as the first one has it), and the line's speed and
format as the settings ask, read back, with what the device does not take named."""
import os
import select
import termios
import unittest

from gateway import WAIT, Gateway
from tapterm import TapTerminal


def pending(fd):
    """Whatever waits to be read on fd now, without waiting."""
    data = b""
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data


class OneGatewayPerLine(unittest.TestCase):
    def test_second_copy_exits_1_and_leaves_the_line_alone(self):
        first = Gateway("tonewire")
        first.start()
        self.addCleanup(first.kill)
        first.wait_output("Gateway started!")
        settings = termios.tcgetattr(first.serial_master)
        # a page makes the first copy call for the logon prompt; nobody reads the line yet,
        # so its CR waits there
        client = first.snpp()
        self.addCleanup(client.close)
        client.line()
        for line in ("PAGE 1234567", "MESS still mine"):
            self.assertEqual(client.cmd(line), "250 OK")
        client.send("SEND")
        self.assertTrue(select.select([first.serial_master], [], [], WAIT)[0], "no CR on the line")
        # the second copy asks for another speed: had it set up the line, it would show
        second = Gateway("tonewire", serial=first.serial, config="SERIAL_SPEED = 19200\n")
        second.start(wait_for=None)
        self.addCleanup(second.kill)
        self.assertEqual(second.wait_exit(), 1)
        self.assertIn(f"serial port {first.serial} is in use", second.output)
        self.assertNotIn("listening", second.output)
        # nothing flushed (the first copy's CR is still there), nothing set
        self.assertTrue(pending(first.serial_master).startswith(b"\r"))
        self.assertEqual(termios.tcgetattr(first.serial_master), settings)
        # and the first copy still has its line: the terminal answers, the page goes
        term = TapTerminal(first.serial_master).start()
        self.addCleanup(term.stop)
        self.assertEqual(client.line(timeout=60), "250 Page Sent")
        self.assertEqual(term.blocks[-1].message, "still mine")
        self.assertEqual(first.stop(), 0)


class LineSettings(unittest.TestCase):
    def test_speed_and_format_are_set_and_read_back(self):
        # a pseudo-terminal carries bytes without a line format: it keeps 8N1 whatever is
        # asked, and the gateway says so; the speed it takes
        refused = "does not take {}: it keeps 8N1 at {} bit/s, XON/XOFF"
        cases = [
            ("the defaults", "", termios.B9600, refused.format("7E1 at 9600 bit/s, XON/XOFF", 9600)),
            ("8N1 at 19200", "SERIAL_SPEED = 19200\nSERIAL_FORMAT = 8N1\n", termios.B19200, None),
            ("7O1 at 1200", "SERIAL_SPEED = 1200\nSERIAL_FORMAT = 7o1\n", termios.B1200,
             refused.format("7O1 at 1200 bit/s, XON/XOFF", 1200)),
            ("8N1 at 115200", "SERIAL_SPEED = 115200\nSERIAL_FORMAT = 8N1\n", termios.B115200, None),
        ]
        for label, config, speed, named in cases:
            with self.subTest(label), Gateway("tonewire", config=config) as gw:
                gw.wait_output("Gateway started!")
                iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(gw.serial_master)
                self.assertEqual((ispeed, ospeed), (speed, speed))
                self.assertEqual(iflag & (termios.IXON | termios.IXOFF), termios.IXON | termios.IXOFF)
                if named:
                    self.assertIn(f"Serial port {gw.serial} {named}\n", gw.output)
                else:
                    self.assertNotIn("does not take", gw.output)
                self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
