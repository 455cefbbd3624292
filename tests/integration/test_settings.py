"""Settings the real programs cannot use stop the start with exit status 1, naming the file,
the line, the key and (a secret: not) the value; a key the gateway does not know is named as
a warning and the gateway starts; a long device name is taken whole."""
import os
import re
import unittest

from gateway import Gateway


class Settings(unittest.TestCase):
    def start(self, config, program="tonewire-sim", **kw):
        gw = Gateway(program, config=config, access_code=None, **kw)
        self.addCleanup(gw.kill)
        return gw

    def test_values_that_cannot_be_used_stop_the_start(self):
        # each row's setting is the last line of the file the test writes: LINE is its number
        rows = (
            ("an access code lost to a comment", "SNPP_ACCESS_CODE = #k7-north\n",
             r"line LINE: SNPP_ACCESS_CODE has no value \(a value that holds # or ; needs double quotes"),
            ("an empty port", "SMTP_PORT =\n", r"line LINE: SMTP_PORT has no value"),
            ("a name that begins with b", "MY_IP = backend.invalid\n",
             r"line LINE: MY_IP = backend\.invalid: not an address, and no host of that name was found"),
            ("a code too long", "SNPP_ACCESS_CODE = " + "c" * 80 + "\n",
             r"line LINE: SNPP_ACCESS_CODE = \(not shown\): longer than 79 characters"),
        )
        for what, config, message in rows:
            with self.subTest(what):
                gw = self.start(config)
                gw.start(wait_for=None)
                self.assertEqual(gw.wait_exit(), 1)
                out = gw.output
                path = os.path.join(gw.dir, "TONEWIRE.CFG")
                with open(path) as f:
                    last = len(f.read().splitlines())
                self.assertRegex(out, r"(?m)^" + re.escape(path) + ", " + message.replace("LINE", str(last)))
                self.assertIn("1 setting cannot be used; the gateway does not start", out)
                self.assertNotIn("c" * 20, out)
                self.assertNotIn("k7-north", out)
                gw.kill()

    def test_an_unknown_key_is_a_warning_and_a_long_device_name_is_whole(self):
        by_id = "/dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_D-if00-port0-12345"
        gw = self.start("SNPP_ACESS_CODE = k7-north\nNETMASK = 255.255.255.0\nHOSTNAME = gw\n",
                        program="tonewire", serial=by_id).start()
        cfg = re.escape(os.path.join(gw.dir, "TONEWIRE.CFG"))
        gw.wait_output(r"(?m)^Warning: " + cfg + r", line 5: SNPP_ACESS_CODE is not a key of the gateway; "
                       r"the line is ignored$")
        gw.wait_output(r"(?m)^Serial port: " + re.escape(by_id) + "$")
        gw.wait_output(r"Cannot open serial port " + re.escape(by_id) + ": No such file or directory")
        out = gw.output
        self.assertNotIn("k7-north", out)
        self.assertNotRegex(out, r"NETMASK|HOSTNAME")
        with gw.snpp() as c:
            self.assertIn("SNPP Server Ready", c.line())
            # without the misspelt code's effect the operator commands stay refused
            self.assertEqual(c.cmd("STAT k7-north"), "421 Too Many Errors, Goodbye")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
