"""The metrics file (METRICS_FILE) as a monitoring system reads it: parsed by the Prometheus
text-format parser of Debian's python3-prometheus-client (run by /usr/bin/python3, whose
packages Debian's python3-* serve), its numbers equal to what the test sent, replaced whole
(readable by the collector's own user, no temporary file left behind); a silent terminal seen
in the figures; and two gateways' files in one folder read by Debian's
prometheus-node-exporter, kept apart by their gateway label."""
import json
import os
import shutil
import socket
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from gateway import WAIT, Gateway, free_port
from tapterm import Script, TapTerminal, TcpTerminal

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


def parse(path, gateway="tonewire"):
    """The samples of the file: {"name;label=value": [type, value]}. With gateway, every
    sample must carry gateway=GATEWAY (the file's name), which is then left out of the keys."""
    done = subprocess.run([SYSTEM_PYTHON, "-c", PARSE, path], capture_output=True, text=True,
                          timeout=WAIT)
    if done.returncode != 0:
        raise AssertionError(f"the parser refused {path}:\n{done.stderr}")
    samples = json.loads(done.stdout)
    if gateway is None:
        return samples
    out = {}
    for key, value in samples.items():
        parts = key.split(";")
        if f"gateway={gateway}" not in parts:
            raise AssertionError(f"{key} does not name gateway {gateway}")
        out[";".join(p for p in parts if p != f"gateway={gateway}")] = value
    return out


def parser_missing():
    done = subprocess.run([SYSTEM_PYTHON, "-c", "import prometheus_client"], capture_output=True)
    return done.returncode != 0


@unittest.skipIf(parser_missing(), "python3-prometheus-client is not installed (scripts/test installs it)")
class Metrics(unittest.TestCase):
    def gateway(self, program="tonewire-sim", **kw):
        gw = Gateway(program, **kw)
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
                     "tonewire_line_up", "tonewire_transaction_age_seconds",
                     "tonewire_last_accepted_time_seconds"):
            self.assertEqual(first[name][1], 0.0, name)
        self.assertEqual(first["tonewire_terminal_answering"], ["gauge", 1.0])
        for s in ("smtp", "snpp"):
            for v in ("no_answer", "line_problem", "logon_failed"):
                self.assertEqual(first[f"tonewire_pages_not_sent_total;service={s};verdict={v}"], ["counter", 0.0])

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
        self.assertAlmostEqual(got["tonewire_last_accepted_time_seconds"][1], time.time(), delta=60)
        self.assertEqual(got["tonewire_sessions_in_use;service=snpp"], ["gauge", 2.0])
        self.assertLess(got["tonewire_transaction_age_seconds"][1], 5.0)
        mode = stat.S_IMODE(os.stat(self.path).st_mode)
        self.assertEqual(mode & 0o044, 0o044, f"mode {mode:o}: the collector reads it as another user")
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["tonewire.prom"])
        idle.close()
        self.assertEqual(gw.stop(), 0)

    def test_the_web_doors_pages_are_its_own(self):
        port = free_port()
        gw = self.gateway(config=f"HTTP_PORT = {port}\n").start()
        for pager, code in (("1234567", 200), ("9999991", 422)):
            req = urllib.request.Request(f"http://127.0.0.1:{port}/page", data=f"to={pager}&text=hi".encode())
            try:
                with urllib.request.urlopen(req, timeout=60) as r:
                    self.assertEqual(r.status, code)
            except urllib.error.HTTPError as e:
                self.assertEqual(e.code, code)
        got = self.wait_samples({
            "tonewire_pages_total;service=http;verdict=accepted": 1.0,
            "tonewire_pages_total;service=http;verdict=refused": 1.0,
            "tonewire_pages_total;service=http;verdict=failed": 0.0,
            "tonewire_sessions;service=http": 8.0,
        })
        for verdict in ("accepted", "failed", "refused"):
            self.assertEqual(got[f"tonewire_pages_total;service=snpp;verdict={verdict}"][1], 0.0, verdict)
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
        self.assertEqual(got["tonewire_pages_not_sent_total;service=snpp;verdict=logon_failed"][1], 1.0)
        self.assertEqual(gw.stop(), 0)

    def test_a_silent_tcp_terminal_shows_in_the_figures(self):
        # a terminal that takes the connection and never says a word: the line is up, and
        # yet every page goes unsent, and the figures say so at once
        term = TcpTerminal(Script(silent=None)).start()
        self.addCleanup(term.stop)
        gw = self.gateway("tonewire", serial=f"tcp:127.0.0.1:{term.port}")
        gw.start()
        self.wait_samples({"tonewire_terminal_answering": 1.0})
        mail = self.smtp(gw)
        self.assertEqual(self.mail(mail, ["1234567", "2345678"]),
                         "451 Message Failed; no response from terminal, try again")
        got = self.wait_samples({"tonewire_terminal_answering": 0.0,
                                 "tonewire_pages_not_sent_total;service=smtp;verdict=logon_failed": 2.0,
                                 "tonewire_failed_logons_total": 1.0})
        self.assertEqual(got["tonewire_last_accepted_time_seconds"][1], 0.0)
        # the terminal speaks again: the next page goes, and the figures follow
        term._silent = 0
        before = time.time()
        self.assertEqual(self.page(self.snpp(gw), "3456789"), "250 Page Sent")
        got = self.wait_samples({"tonewire_terminal_answering": 1.0,
                                 "tonewire_pages_total;service=snpp;verdict=accepted": 1.0})
        self.assertGreaterEqual(got["tonewire_last_accepted_time_seconds"][1], int(before))
        self.assertEqual(gw.stop(), 0)


NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"


@unittest.skipIf(parser_missing(), "python3-prometheus-client is not installed (scripts/test installs it)")
@unittest.skipUnless(os.path.exists(NODE_EXPORTER),
                     "prometheus-node-exporter is not installed (scripts/test installs it)")
class TwoGatewaysOneFolder(unittest.TestCase):
    """Debian's node-exporter reads one textfile folder where two gateways write their files:
    it serves both, each under its own gateway label, and reports no scrape error."""

    def scrape(self, port):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=WAIT) as r:
            return r.read().decode()

    def exporter(self, folder):
        port = free_port()
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        proc = subprocess.Popen([NODE_EXPORTER, "--collector.disable-defaults", "--collector.textfile",
                                 f"--collector.textfile.directory={folder}",
                                 f"--web.listen-address=127.0.0.1:{port}"],
                                stdout=subprocess.DEVNULL, stderr=log)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        # it listens within moments; each look is a connect, bounded in all
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    log.seek(0)
                    raise AssertionError("node-exporter does not listen: " + log.read().decode())
                time.sleep(0.05)

    def samples(self, port):
        """node-exporter's samples: {"name;label=value...": [type, value]}, every label kept."""
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(self.scrape(port))
        self.addCleanup(os.remove, f.name)
        return parse(f.name, gateway=None)

    def test_both_gateways_are_served_apart(self):
        folder = tempfile.mkdtemp(prefix="tonewire-textfile-")
        self.addCleanup(shutil.rmtree, folder, True)
        gateways = {}
        for name in ("tonewire-north", "tonewire-south"):
            gw = Gateway("tonewire-sim")
            with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
                f.write(f"METRICS_FILE = {os.path.join(folder, name + '.prom')}\n")
            gw.start()
            self.addCleanup(gw.kill)
            gateways[name] = gw
        # a page through the north gateway only
        with gateways["tonewire-north"].snpp() as c:
            c.line()
            c.cmd("PAGE 1234567")
            c.cmd("MESS hello")
            self.assertEqual(c.cmd("SEND"), "250 Page Sent")
        port = self.exporter(folder)
        accepted = "tonewire_pages_total;gateway={};service=snpp;verdict=accepted"
        info = "tonewire_info;gateway={};program=tonewire-sim;version=1.0"
        deadline = time.monotonic() + WAIT
        while True:
            got = self.samples(port)
            if (got.get(accepted.format("tonewire-north"), [None, 0])[1] == 1.0
                    and all(info.format(name) in got for name in gateways)):
                break
            if time.monotonic() > deadline:
                raise AssertionError(f"node-exporter never served the north page: {got}")
            time.sleep(0.1)
        self.assertEqual(got["node_textfile_scrape_error"][1], 0.0)
        for name in gateways:
            self.assertEqual(got[info.format(name)][1], 1.0)
            self.assertEqual(got[f"tonewire_line_up;gateway={name}"][1], 0.0)
        self.assertEqual(got[accepted.format("tonewire-south")][1], 0.0)
        for gw in gateways.values():
            self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
