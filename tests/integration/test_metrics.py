"""The metrics file (METRICS_FILE) as a monitoring system reads it: parsed by the Prometheus
text-format parser of Debian's python3-prometheus-client (run by /usr/bin/python3, whose
packages Debian's python3-* serve), its numbers equal to what the test sent, replaced whole
(readable by the collector's own user, no temporary file left behind)."""
import json
import os
import stat
import subprocess
import time
import unittest

from gateway import WAIT, Gateway
from tapterm import Script, TapTerminal

SYSTEM_PYTHON = "/usr/bin/python3"
PARSE = """
import json, sys
from prometheus_client.parser import text_string_to_metric_families
out = {}
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        key = s.name + "".join(f";{k}={v}" for k, v in sorted(s.labels.items()))
        out[key] = [family.type, s.value]
print(json.dumps(out))
"""
MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon"]


def parse(path):
    """The samples of the file: {"name;label=value": [type, value]}."""
    done = subprocess.run([SYSTEM_PYTHON, "-c", PARSE, path], capture_output=True, text=True,
                          timeout=WAIT)
    if done.returncode != 0:
        raise AssertionError(f"the parser refused {path}:\n{done.stderr}")
    return json.loads(done.stdout)


def parser_missing():
    done = subprocess.run([SYSTEM_PYTHON, "-c", "import prometheus_client"], capture_output=True)
    return done.returncode != 0


@unittest.skipIf(parser_missing(), "python3-prometheus-client is not installed (scripts/test installs it)")
class Metrics(unittest.TestCase):
    def gateway(self, program="tonewire-sim"):
        gw = Gateway(program)
        self.path = os.path.join(gw.dir, "textfile", "tonewire.prom")
        os.mkdir(os.path.dirname(self.path))
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
            f.write(f"METRICS_FILE = {self.path}\n")
        self.addCleanup(gw.kill)
        return gw

    def wait_samples(self, want, timeout=WAIT):
        """Wait until the file's samples hold every name and value of want; the samples."""
        deadline = time.monotonic() + timeout
        got = {}
        while True:
            if os.path.exists(self.path):
                got = parse(self.path)
                if all(got.get(k, [None, None])[1] == v for k, v in want.items()):
                    return got
            if time.monotonic() > deadline:
                raise AssertionError(f"the file never held {want}; it holds {got}")
            time.sleep(0.05)

    def smtp(self, gw):
        c = gw.smtp()
        self.addCleanup(c.close)
        c.line()
        c.cmd("HELO client.example.com")
        return c

    def mail(self, c, pagers):
        c.cmd("MAIL FROM:<ops@example.com>")
        for pager in pagers:
            c.cmd(f"RCPT TO:<{pager}@pager.example.com>")
        c.cmd("DATA")
        for line in MAIL:
            c.send(line)
        return c.cmd(".", timeout=60)

    def snpp(self, gw):
        c = gw.snpp()
        self.addCleanup(c.close)
        c.line()
        return c

    def page(self, c, pager):
        c.cmd(f"PAGE {pager}")
        c.cmd("MESS hello")
        return c.cmd("SEND", timeout=60)

    def test_every_figure_equals_what_was_sent(self):
        gw = self.gateway().start()
        started = time.time()
        first = self.wait_samples({})
        zero = {f"tonewire_pages_total;service={s};verdict={v}": ["counter", 0.0]
                for s in ("smtp", "snpp") for v in ("accepted", "failed", "refused")}
        for key, value in zero.items():
            self.assertEqual(first.get(key), value, key)
        self.assertEqual(first["tonewire_info;program=tonewire-sim;version=1.0"], ["gauge", 1.0])
        self.assertEqual(first["tonewire_sessions;service=smtp"], ["gauge", 8.0])
        self.assertEqual(first["tonewire_sessions;service=snpp"], ["gauge", 7.0])
        self.assertEqual(first["tonewire_watchdog_seconds"], ["gauge", 800.0])
        self.assertAlmostEqual(first["tonewire_start_time_seconds"][1], started, delta=5)
        for name in ("tonewire_failed_logons_total", "tonewire_wrong_access_codes_total",
                     "tonewire_line_up", "tonewire_transaction_age_seconds"):
            self.assertEqual(first[name][1], 0.0, name)

        # tonewire-sim: 999999... refused, 888888... rejected (the rest of its message is
        # not paged), every other id accepted. The clients stay connected, so the last
        # renewal of the file sees them.
        idle = self.snpp(gw)
        mail, snpp = self.smtp(gw), self.snpp(gw)
        self.assertEqual(self.mail(mail, ["1234567", "9999991", "2345678"]), "554 Message Failed for ID(s) 9999991 ")
        self.assertTrue(self.mail(mail, ["8888881", "3456789"]).startswith("554 Message Failed"))
        self.assertEqual(self.page(snpp, "4567890"), "250 Page Sent")
        with gw.snpp() as guesser:
            guesser.line()
            self.assertEqual(guesser.cmd("STAT not-the-code", timeout=30), "421 Too Many Errors, Goodbye")
        self.assertTrue(self.page(snpp, "9999992").startswith("550"))
        self.assertTrue(self.page(snpp, "8888882").startswith("554"))
        got = self.wait_samples({
            "tonewire_pages_total;service=smtp;verdict=accepted": 2.0,
            "tonewire_pages_total;service=smtp;verdict=refused": 1.0,
            "tonewire_pages_total;service=smtp;verdict=failed": 1.0,
            "tonewire_pages_total;service=snpp;verdict=accepted": 1.0,
            "tonewire_pages_total;service=snpp;verdict=refused": 1.0,
            "tonewire_pages_total;service=snpp;verdict=failed": 1.0,
            "tonewire_wrong_access_codes_total": 1.0,
        })
        self.assertEqual(got["tonewire_sessions_in_use;service=smtp"], ["gauge", 1.0])
        self.assertEqual(got["tonewire_sessions_in_use;service=snpp"], ["gauge", 2.0])
        self.assertLess(got["tonewire_transaction_age_seconds"][1], 5.0)
        mode = stat.S_IMODE(os.stat(self.path).st_mode)
        self.assertEqual(mode & 0o044, 0o044, f"mode {mode:o}: the collector reads it as another user")
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["tonewire.prom"])
        idle.close()
        self.assertEqual(gw.stop(), 0)

    def test_a_failed_logon_is_counted_and_pages_no_one(self):
        # the real gateway and a terminal that never answers: the logon's attempts fail
        gw = self.gateway("tonewire")
        gw.start()
        term = TapTerminal(gw.serial_master, Script(silent=None)).start()
        self.addCleanup(term.stop)
        self.wait_samples({"tonewire_failed_logons_total": 0.0})
        c = self.snpp(gw)
        self.assertEqual(self.page(c, "1234567"), "554 Failed, no response from terminal, try again")
        got = self.wait_samples({"tonewire_failed_logons_total": 1.0})
        for v in ("accepted", "failed", "refused"):
            self.assertEqual(got[f"tonewire_pages_total;service=snpp;verdict={v}"][1], 0.0,
                             "a failed logon pages no one")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
