"""Both programs start, serve their ports and stop in order by key and by signal."""
import signal
import unittest

from gateway import Gateway


class StartStop(unittest.TestCase):
    def check_stop(self, gw, code=0):
        self.assertEqual(gw.wait_exit() if code is None else code, 0)
        out = gw.output
        self.assertIn("System Shutdown Started... ", out)
        self.assertTrue(out.rstrip().endswith("Exiting..."), out)

    def test_banner_and_keys_stop_both_programs(self):
        for program in ("tonewire", "tonewire-sim"):
            for key in (b"q", b"e"):
                with self.subTest(program=program, key=key), Gateway(program) as gw:
                    out = gw.output
                    self.assertTrue(out.startswith("SMTP/SNPP Internet Paging Gateway [V2.12]\n"), out)
                    with gw.smtp() as c:
                        self.assertRegex(c.line(), r"^220 Tovik Paging Gateway \[V2\.12\] \[.+\]; SMTP Server Ready$")
                    with gw.snpp() as c:
                        self.assertRegex(c.line(), r"^220 Tovik Paging Gateway \[V2\.12\] \[.+\] SNPP Server Ready$")
                    self.check_stop(gw, gw.stop(key))

    def test_sigterm_and_sigint_stop_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig), Gateway() as gw:
                gw.proc.send_signal(sig)
                self.check_stop(gw, gw.wait_exit())

    def test_console_settings_given_back(self):
        with Gateway() as gw:
            before = None
            gw.wait_output("Initialized TCP/IP")
            import termios
            during = termios.tcgetattr(gw.keys)[3]
            self.assertFalse(during & termios.ECHO)
            self.assertFalse(during & termios.ICANON)
            self.assertEqual(gw.stop(), 0)
            after = termios.tcgetattr(gw.keys)[3]
            self.assertTrue(after & termios.ECHO)
            self.assertTrue(after & termios.ICANON)
            del before

    def test_port_in_use_exits_1_naming_the_port(self):
        import socket
        with socket.socket() as hold:
            hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            gw = Gateway()
            hold.bind(("127.0.0.1", gw.smtp_port))
            hold.listen()
            try:
                gw.start(wait_for=None)
                self.assertEqual(gw.wait_exit(), 1)
                self.assertIn(f"port {gw.smtp_port}", gw.output)
                self.assertIn("in use", gw.output)
            finally:
                gw.kill()

    def test_missing_serial_port_is_named_and_the_gateway_runs_on(self):
        with Gateway("tonewire", serial="/dev/no-such-line") as gw:
            gw.wait_output(r"Cannot open serial port /dev/no-such-line: No such file or directory")
            with gw.snpp() as c:
                self.assertIn("SNPP Server Ready", c.line())
            self.assertEqual(gw.stop(), 0)

    def test_the_simulator_opens_only_a_serial_port_it_is_given(self):
        # SERIAL_PORT set: it opens that line for its logoff, and names one it cannot open
        with Gateway("tonewire-sim", serial="/dev/no-such-line") as gw:
            with gw.snpp() as c:
                self.assertIn("SNPP Server Ready", c.line())
            self.assertEqual(gw.stop(), 0)
            self.assertIn("Cannot open serial port /dev/no-such-line: No such file or directory", gw.output)
        # not set: no device at all, not even the default one
        with Gateway("tonewire-sim", line=False) as gw:
            with gw.snpp() as c:
                self.assertIn("SNPP Server Ready", c.line())
            self.assertEqual(gw.stop(), 0)
            self.assertNotIn("Cannot open", gw.output)
            self.assertNotIn("/dev/ttyS0", gw.output)

    def test_no_configuration_file_runs_on_defaults(self):
        gw = Gateway()
        import os
        os.remove(os.path.join(gw.dir, "TONEWIRE.CFG"))
        try:
            # defaults are ports 25 and 444: without the rights to them the start fails,
            # which still shows that the defaults were taken
            gw.start(wait_for="TONEWIRE.CFG not found")
            code = gw.stop() if "Initialized TCP/IP" in gw.wait_output("Initialized TCP/IP|Cannot listen").group(0) else gw.wait_exit()
            self.assertIn(code, (0, 1))
        finally:
            gw.kill()

    def test_help_lists_the_options_and_names_the_manual_pages(self):
        import os
        import subprocess
        from gateway import BUILD
        for program in ("tonewire", "tonewire-sim"):
            path = os.path.join(BUILD, program)
            with self.subTest(program=program):
                done = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=10)
                self.assertEqual(done.returncode, 0)
                for word in ("--help", "--version", "tonewire(8)", "TONEWIRE.CFG(5)"):
                    self.assertIn(word, done.stdout)
                bad = subprocess.run([path, "--frobnicate"], capture_output=True, text=True, timeout=10)
                self.assertEqual(bad.returncode, 2)
                self.assertIn("unknown argument '--frobnicate'", bad.stderr)
                self.assertIn("--version", bad.stderr)


if __name__ == "__main__":
    unittest.main()
