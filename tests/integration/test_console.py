"""The operator console of the real programs, with a pseudo-terminal as the keyboard: the
help text, the status screen with connected sessions, debug on and off, keys that do
nothing, and the stop by q that gives the terminal its settings back; and the gateway as a
job of an interactive shell, which it leaves the terminal to while in the background."""
import os
import pty
import re
import termios
import unittest

from gateway import BUILD, Gateway
from ptyshell import PtyShell

TITLE = "SMTP/SNPP Internet Paging Gateway [V2.12]"

HELP = (re.escape(TITLE + "\n") + r"[^\n]+\n" + re.escape(
    "Gateway Functions:\n"
    "\n"
    "? - Get Help (this information)\n"
    "d - Set/Unset Debug mode\n"
    "s - Print current system status\n"
    "q - Quit (e works as well)\n"
    "\n"))

CALENDAR = r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}"

SCREEN = ("\n" + re.escape(TITLE) + r"\n[^\n]+\n"
          rf"GATEWAY STATUS at {CALENDAR}  UP since {CALENDAR}\n"
          r"Session Status \(E=SMTP, P=SNPP\):\n"
          r"(?P<kinds>[^\n]*)\n(?P<numbers>[^\n]*)\n(?P<states>[^\n]*)\n"
          r"SMTP \(E\) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
          r"SNPP \(P\) Pages:  0 Good, 0 Bad, 0 Admin Reject\n"
          r"(?P<testmode>TESTMODE active - All Transactions Simulated\n)?"
          r"IXO Interface Idle\n"
          r"Memory left = \d+\n"
          r"(?P<debug>Debug mode ON\n)?"
          r"Ready!\n\n")

STARTED = "Gateway started!\n\n"


class Console(unittest.TestCase):
    def start(self, program="tonewire-sim"):
        gw = Gateway(program)
        self.addCleanup(gw.kill)
        gw.start()
        return gw, gw.wait_output(re.escape(STARTED)).end()

    def answer(self, gw, key, pattern, at):
        """Press key and wait for pattern; it must follow the console text at offset at
        directly. The match."""
        gw.key(key)
        m = gw.wait_output(pattern, start=at)
        self.assertEqual(gw.output[at:m.start()], "", "nothing comes before the answer")
        return m

    def test_help(self):
        gw, at = self.start()
        self.answer(gw, "?", HELP, at)

    def test_status_screen_shows_connected_sessions(self):
        for program, testmode in (("tonewire-sim", True), ("tonewire", False)):
            with self.subTest(program=program):
                gw, at = self.start(program)
                with gw.smtp() as mail, gw.snpp() as snpp:
                    self.assertTrue(mail.line().startswith("220 "))   # greeted: in CO
                    self.assertTrue(snpp.line().startswith("220 "))
                    at = len(gw.output)
                    m = self.answer(gw, "s", SCREEN, at)
                self.assertEqual(m["kinds"], "  E" * 8 + "  P" * 7)
                self.assertEqual(m["numbers"], "  0  1  2  3  4  5  6  7  8  9 10 11 12 13 14")
                columns = [m["states"][i:i + 3] for i in range(0, len(m["states"]), 3)]
                self.assertEqual(len(columns), 15, m["states"])
                self.assertEqual(sorted(columns[:8]), [" CO"] + [" WT"] * 7, m["states"])
                self.assertEqual(sorted(columns[8:]), [" CO"] + [" WT"] * 6, m["states"])
                self.assertEqual(m["testmode"] is not None, testmode)
                self.assertIsNone(m["debug"])
                self.assertEqual(gw.stop(), 0)

    def test_debug_on_and_off(self):
        gw, at = self.start()
        at = self.answer(gw, "d", r"Debug ON\n", at).end()
        m = self.answer(gw, "s", SCREEN, at)
        self.assertIsNotNone(m["debug"])
        at = self.answer(gw, "d", r"Debug OFF\n", m.end()).end()
        m = self.answer(gw, "s", SCREEN, at)
        self.assertIsNone(m["debug"])

    def test_keys_that_do_nothing(self):
        # upper case, other characters, a cursor key, an rxvt shift-cursor key (ESC [ d) and
        # Alt+q: none gives an answer, and the help that follows comes right after the start
        gw, at = self.start()
        for keys in (b"Q", b"E", b"S", b"D", b"x", b"\x00", b"\x1b[A", b"\x1b[d", b"\x1bq", b"\xf1"):
            gw.key(keys)
        self.answer(gw, "?", HELP, at)
        self.assertIsNone(gw.proc.poll())

    def test_q_stops_and_gives_the_terminal_back(self):
        fresh_master, fresh_slave = pty.openpty()     # the settings every new terminal has
        fresh = termios.tcgetattr(fresh_master)
        os.close(fresh_master)
        os.close(fresh_slave)
        gw, at = self.start()
        during = termios.tcgetattr(gw.keys)[3]
        self.assertFalse(during & termios.ECHO)
        self.assertFalse(during & termios.ICANON)
        self.assertEqual(gw.stop(b"q"), 0)
        self.assertNotIn("Hung", gw.output)
        self.assertTrue(gw.output.rstrip().endswith("Exiting..."), gw.output)
        self.assertEqual(termios.tcgetattr(gw.keys), fresh)


class JobControl(unittest.TestCase):
    """The gateway as a job of an interactive shell on its controlling terminal."""

    def test_a_background_gateway_leaves_the_terminal_to_the_shell(self):
        gw = Gateway("tonewire-sim")             # its settings; the shell starts it
        self.addCleanup(gw.kill)
        sh = PtyShell(gw.dir)
        self.addCleanup(sh.close)
        fresh = sh.lflag()
        self.assertTrue(fresh & termios.ECHO and fresh & termios.ICANON)
        sh.line(f"env TONEWIRE.CFG={gw.dir} {os.path.join(BUILD, 'tonewire-sim')} &")
        sh.expect(re.escape(STARTED))
        self.assertEqual(sh.lflag(), fresh, "the terminal's settings are the shell's")
        # a key typed now is the shell's: it runs s as a command, the gateway shows nothing
        sh.line("s")
        sh.expect(r"s: command not found")
        sh.line("jobs -l")
        sh.expect(r"\d+ Running")
        self.assertNotIn("GATEWAY STATUS", sh.text)
        with gw.snpp() as c:
            self.assertIn("SNPP Server Ready", c.line())
        # in the foreground it takes the keyboard, and gives it back when it stops
        sh.line("fg")
        sh.wait_lflag(lambda lf: not lf & termios.ECHO, "went into the gateway's no-echo mode")
        sh.type("s")
        sh.expect(r"GATEWAY STATUS at ")
        sh.expect(r"Ready!\n")
        # stopped with Ctrl-Z, the shell has the terminal; continued in front, the gateway
        # takes it again
        sh.type("\x1a")
        sh.expect(r"Stopped")
        self.assertEqual(sh.lflag(), fresh, "the shell set the terminal back")
        sh.line("fg")
        sh.wait_lflag(lambda lf: not lf & termios.ECHO, "went back to the gateway's no-echo mode")
        sh.type("?")
        sh.expect(r"Gateway Functions:")
        sh.type("q")
        sh.expect(r"Exiting\.\.\.\n")
        sh.line("echo status $?")
        sh.expect(r"status 0")
        self.assertEqual(sh.lflag(), fresh)


if __name__ == "__main__":
    unittest.main()
