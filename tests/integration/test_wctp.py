"""The real tonewire with a paging carrier that takes WCTP (SERIAL_PORT = wctp:URL): our
carrier emulator on loopback HTTPS with a CA of the test's own. Each of the carrier's answers
reaches the sender by SMTP, LMTP and SNPP as its verdict; a carrier that closes in the middle
of its answer gets each page once; certificates are verified; a carrier that never answers
fails the page within its time limit and the gateway runs on; the orderly stop waits for the
request in flight; the security code shows nowhere; settings the link cannot use stop the
start; tonewire-sim ignores the carrier. The HTTP client library is loaded only for a
carrier: neither program links it, a gateway without one never maps it, and one whose
library cannot be loaded does not start."""
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from gateway import BUILD, WAIT, Gateway
from wctpcarrier import WctpCarrier

SECRET = "Sekr1t-Code"
MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Lunch", "", "Meet at noon"]
TEXT = "[Ops Desk/Lunch] Meet at noon"

ACCEPTED = ("250 Message Accepted", "250 2.0.0 Message Accepted for ID {id}", "250 Page Sent")
RETRY = ("451 Message Failed; Message Failed, Please Retry",
         "451 4.0.0 Message Failed; Message Failed, Please Retry",
         "554 Failed, Message Failed, Please Retry")
NOLINE = ("451 Message Failed; Line Problem", "451 4.0.0 Message Failed; Line Problem",
          "554 Failed, Line Problem")


def refused(code, text=None):
    """The replies of a page the carrier refused for good, with its words."""
    words = f"(carrier: {code} {text or f'refused {code} by rule'})"
    return (f"554 Message Failed for ID(s) {{id}} {words}", "550 5.1.1 Message Failed for ID {id}",
            f"550 Failed, {{id}} {words}")


# Each rule of the emulator (by recipient id) and the replies of SMTP, LMTP and SNPP
RULES = [
    ("1000001", "success", ACCEPTED),
    ("1000002", "fail:403", refused(403)),
    ("1000003", "fail:401", refused(401)),
    ("1000004", "failecho:402", refused(402, "bad **** ***********")),   # "code": a piece of it
    ("1000005", "fail:301", refused(301)),
    ("1000006", "fail:303", refused(303)),
    ("1000007", "fail:410", refused(410)),
    ("1000008", "fail:500", RETRY),
    ("1000009", "fail:604", RETRY),
    ("1000010", "malformed", RETRY),
    ("1000011", "http:503", RETRY),
    ("1000012", "http:404", RETRY),
    ("1000013", "close", RETRY),
    ("1000014", "midclose", RETRY),
    ("1000015", "huge", RETRY),
]


def metric(gw, name):
    """A sample's value in the metrics file, or None when it is not (yet) there."""
    try:
        with open(os.path.join(gw.dir, "tonewire.prom")) as f:
            m = re.search(rf"^{name}(?:{{[^}}]*}})? (\S+)$", f.read(), re.M)
    except FileNotFoundError:
        return None
    return m.group(1) if m else None


class CarrierCase(unittest.TestCase):
    """A carrier emulator and a gateway towards it, each stopped at the test's end."""

    def carrier(self, rules=None, tls="ca", **kw):
        c = WctpCarrier(rules, tls=tls, **kw).start()
        self.addCleanup(c.stop)
        return c

    def gateway(self, carrier, extra="", ca=True, program="tonewire", start=True):
        cfg = (f"SERIAL_PORT = wctp:{carrier.url}\nWCTP_SENDER_ID = gw1\n"
               f"WCTP_SECURITY_CODE = {SECRET}\n")
        if ca and carrier.ca_file:
            cfg += f"WCTP_CA_FILE = {carrier.ca_file}\n"
        gw = Gateway(program, config=cfg + extra, serial="/dev/null")
        gw.config_file = os.path.join(gw.dir, "TONEWIRE.CFG")
        with open(gw.config_file, "a") as f:
            f.write(f"METRICS_FILE = {os.path.join(gw.dir, 'tonewire.prom')}\n")
        self.addCleanup(self.no_secret, gw)
        self.addCleanup(gw.kill)
        if start:
            gw.start()
        return gw

    def no_secret(self, gw):
        self.assertNotIn(SECRET, gw.output, "the security code reached the console")

    # -- the three doors -------------------------------------------------------------------
    def smtp(self, gw, lmtp=False):
        c = gw.smtp()
        self.addCleanup(c.close)
        self.assertIn("SMTP Server Ready", c.line())
        if lmtp:
            c.send("LHLO client.example.com")
            while c.line().startswith("250-"):
                pass
        else:
            self.assertEqual(c.cmd("HELO client.example.com"), "250 OK")
        return c

    def mail(self, c, pagers, lmtp=False):
        """One message to pagers; its verdict lines (one per recipient over LMTP)."""
        self.assertIn("250", c.cmd("MAIL FROM:<ops@example.com>"))
        for pager in pagers:
            self.assertIn("250", c.cmd(f"RCPT TO:<{pager}@pager.example.com>"))
        self.assertIn("354", c.cmd("DATA"))
        for line in MAIL:
            c.send(line)
        c.send(".")
        return [c.line(timeout=60) for _ in (pagers if lmtp else [None])]

    def snpp(self, gw):
        c = gw.snpp()
        self.addCleanup(c.close)
        self.assertIn("SNPP Server Ready", c.line())
        return c

    def page(self, c, pager, text="Meet at noon"):
        self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {text}"), "250 OK")
        return c.cmd("SEND", timeout=60)


class Carrier(CarrierCase):
    def test_each_answer_of_the_carrier_to_its_verdict_by_each_door(self):
        carrier = self.carrier({pid: rule for pid, rule, _ in RULES})
        gw = self.gateway(carrier)
        smtp, lmtp, snpp = self.smtp(gw), self.smtp(gw, lmtp=True), self.snpp(gw)
        for pid, rule, want in RULES:
            with self.subTest(rule=rule):
                got = (self.mail(smtp, [pid])[0], self.mail(lmtp, [pid], lmtp=True)[0], self.page(snpp, pid))
                self.assertEqual(got, tuple(w.format(id=pid) for w in want))
        # every page reached the carrier once for each door: none went twice, not even those
        # whose connection closed after the request or in the middle of the answer
        received = carrier.wait_received(3 * len(RULES))
        time.sleep(0.2)
        self.assertEqual(len(carrier.received), 3 * len(RULES))
        for pid, rule, _ in RULES:
            self.assertEqual(sum(r["recipient"] == pid for r in received), 3, rule)
        self.assertEqual({r["text"] for r in received}, {TEXT, "Meet at noon"})
        self.assertEqual({r["sender"] for r in received}, {"gw1"})
        self.assertEqual({r["code"] for r in received}, {SECRET})
        self.assertEqual(len({r["messageid"] for r in received}), len(received), "a messageID for each")
        # the journal: the carrier's words, the settings of ours it named, the pages it may have
        out = gw.output
        self.assertIn("Carrier refused the page to 1000002: 403 refused 403 by rule", out)
        self.assertIn("it does not know the gateway's WCTP_SENDER_ID", out)
        self.assertIn("it does not take the gateway's WCTP_SECURITY_CODE", out)
        self.assertIn("Carrier did not take the page to 1000011, to be tried again: HTTP 503", out)
        self.assertIn("page 1000002 refused by the carrier", out)
        for pid in ("1000010", "1000013", "1000014", "1000015"):
            self.assertIn(f"Carrier: the page to {pid} went out and no usable answer came", out)
        for pid in ("1000008", "1000011"):
            self.assertNotIn(f"Carrier: the page to {pid} went out and no usable answer", out)

    def test_pages_of_a_batch_share_one_connection(self):
        carrier = self.carrier()
        gw = self.gateway(carrier)
        c = self.smtp(gw, lmtp=True)
        ids = [f"20000{i}" for i in range(1, 9)]
        self.assertEqual(self.mail(c, ids, lmtp=True),
                         [f"250 2.0.0 Message Accepted for ID {i}" for i in ids])
        self.assertEqual(self.page(self.snpp(gw), "2000009"), "250 Page Sent")
        received = carrier.wait_received(9)
        self.assertEqual([r["recipient"] for r in received], ids + ["2000009"])
        self.assertEqual({r["conn"] for r in received}, {1}, "one kept-alive connection")
        self.assertEqual({r["form"] for r in received}, {"SubmitRequest"})

    def test_after_a_close_in_the_middle_of_an_answer_the_next_page_goes_once(self):
        carrier = self.carrier({"3000001": "midclose"})
        gw = self.gateway(carrier)
        c = self.snpp(gw)
        self.assertEqual(self.page(c, "3000001"), RETRY[2])
        self.assertEqual(self.page(c, "3000002"), "250 Page Sent")
        received = carrier.wait_received(2)
        time.sleep(0.2)
        self.assertEqual([r["recipient"] for r in carrier.received], ["3000001", "3000002"])
        self.assertEqual([r["conn"] for r in received], [1, 2], "a fresh connection after the close")
        gw.wait_output("Carrier: the page to 3000001 went out and no usable answer came; the carrier "
                       "may have it, and its sender's retry may page it twice")

    def test_certificates(self):
        cases = [
            ("a certificate of another CA, no CA file", "untrusted", False, NOLINE),
            ("the test's CA, not trusted without WCTP_CA_FILE", "ca", False, NOLINE),
            ("the test's CA for another host name", "wronghost", True, NOLINE),
            ("the test's CA in WCTP_CA_FILE", "ca", True, ACCEPTED),
        ]
        for label, tls, ca, want in cases:
            with self.subTest(label):
                carrier = self.carrier(tls=tls)
                gw = self.gateway(carrier, ca=ca)
                self.assertEqual(self.page(self.snpp(gw), "4000001"), want[2])
                if want is NOLINE:
                    self.assertEqual(carrier.received, [], "nothing sent to a carrier not verified")
                    gw.wait_output("Carrier did not take the page to 4000001, to be tried again: "
                                   "(SSL|.*certificate)")
                gw.kill()

    def test_plain_http_and_the_client_message_form(self):
        carrier = self.carrier(tls=None)
        gw = self.gateway(carrier, "WCTP_FORM = SubmitClientMessage\nWCTP_MAX_LENGTH = 12\n")
        self.assertEqual(self.page(self.snpp(gw), "5000001", "a text longer than twelve"), "250 Page Sent")
        [r] = carrier.wait_received(1)
        self.assertEqual((r["form"], r["sender"], r["code"], r["text"]),
                         ("SubmitClientMessage", "gw1", SECRET, "a text lo..."))

    def test_a_carrier_that_never_answers_fails_the_page_in_time_and_the_gateway_runs_on(self):
        carrier = self.carrier({"6000001": "silent"})
        gw = self.gateway(carrier, "WCTP_TIMEOUT_SECONDS = 2\nWATCHDOG_SECONDS = 30\n")
        c = self.snpp(gw)
        began = time.monotonic()
        self.assertEqual(self.page(c, "6000001"), RETRY[2])
        self.assertLess(time.monotonic() - began, 10, "the request ends at its own time limit")
        gw.wait_output("Carrier did not take the page to 6000001, to be tried again: .*timed out")
        gw.wait_output("Carrier: the page to 6000001 went out and no usable answer came")
        deadline = time.monotonic() + WAIT
        while metric(gw, "tonewire_line_up") != "0" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(metric(gw, "tonewire_line_up"), "0", "no answer: the link is down")
        # the next page goes, and the link is up again; the watchdog never stopped anything
        self.assertEqual(self.page(c, "6000002"), "250 Page Sent")
        deadline = time.monotonic() + WAIT
        while metric(gw, "tonewire_line_up") != "1" and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(metric(gw, "tonewire_line_up"), "1")
        self.assertNotIn("hung", gw.output)
        self.assertEqual(gw.stop(), 0)

    def test_the_orderly_stop_lets_the_request_in_flight_finish(self):
        cases = [("slow: the carrier's answer reaches the sender", "slow:2", "250 Page Sent"),
                 ("silent: the time limit ends it, try again", "silent", RETRY[2])]
        for label, rule, want in cases:
            with self.subTest(label):
                carrier = self.carrier({"7000001": rule})
                gw = self.gateway(carrier, "WCTP_TIMEOUT_SECONDS = 3\n")
                c = self.snpp(gw)
                self.assertEqual(c.cmd("PAGE 7000001"), "250 OK")
                self.assertEqual(c.cmd("MESS in flight"), "250 OK")
                c.send("SEND")
                carrier.wait_received(1)
                gw.key(b"q")
                self.assertEqual(c.line(timeout=30), want)
                self.assertEqual(gw.wait_exit(timeout=30), 0)
                self.assertEqual(len(carrier.received), 1)
                gw.kill()

    def test_settings_the_link_cannot_use_stop_the_start(self):
        carrier = self.carrier()
        cases = [
            ("WCTP_SENDER_ID = \n", "WCTP_SENDER_ID has no value"),
            ("WCTP_CA_FILE = /nonexistent/ca.pem\n",
             "Cannot start: WCTP_CA_FILE /nonexistent/ca.pem: No such file or directory"),
            ("WCTP_TIMEOUT_SECONDS = 100\n", "Cannot start: WCTP_TIMEOUT_SECONDS = 100: a transaction of 8 "
                                             "pages could take 808 s, not under WATCHDOG_SECONDS = 800"),
            ("MODEM_DIAL = 5551234\n", "Cannot start: MODEM_DIAL: a carrier over WCTP is not dialled"),
            ("SERIAL_PORT = wctp:ftp://127.0.0.1/wctp\n", "SERIAL_PORT = wctp:ftp://127.0.0.1/wctp: not a URL of http or https"),
            (f"WCTP_SECURITY_CODE = {SECRET}{'x' * 130}\n", "WCTP_SECURITY_CODE = (not shown): not a security code"),
        ]
        for extra, said in cases:
            with self.subTest(said):
                gw = self.gateway(carrier, extra, start=False)
                gw.start(wait_for=None)
                self.assertEqual(gw.wait_exit(), 1)
                self.assertIn(said, gw.output)
                gw.kill()
        # without a sender id at all
        gw = self.gateway(carrier, start=False)
        with open(gw.config_file) as f:
            cfg = f.read().replace("WCTP_SENDER_ID = gw1\n", "")
        with open(gw.config_file, "w") as f:
            f.write(cfg)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertIn("Cannot start: WCTP_SENDER_ID: the carrier needs the sender id", gw.output)
        self.assertEqual(carrier.received, [])

    def test_the_simulator_ignores_the_carrier(self):
        carrier = self.carrier()
        gw = self.gateway(carrier, program="tonewire-sim")
        self.assertEqual(self.page(self.snpp(gw), "1234567"), "250 Page Sent")
        self.assertIn("Serial port: none, the terminal is simulated", gw.output)
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(carrier.received, [])
        self.assertEqual(carrier.connections, 0)


def mapped(gw, name):
    """Whether the running gateway has a file whose name starts with name mapped."""
    with open(f"/proc/{gw.proc.pid}/maps") as f:
        return any(os.path.basename(line.split()[-1]).startswith(name)
                   for line in f if len(line.split()) >= 6)


class HttpClientLibrary(CarrierCase):
    LIB = "libcurl.so"

    def test_neither_program_links_it(self):
        for program in ("tonewire", "tonewire-sim"):
            with self.subTest(program):
                out = subprocess.run(["readelf", "-d", os.path.join(BUILD, program)],
                                     capture_output=True, text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)
                self.assertTrue(needed, out)
                self.assertFalse([n for n in needed if n.startswith("libcurl")], needed)

    def test_loaded_only_with_a_carrier(self):
        for program in ("tonewire", "tonewire-sim"):
            with self.subTest(program):
                gw = Gateway(program)
                self.addCleanup(gw.kill)
                gw.start()
                self.assertFalse(mapped(gw, self.LIB), "mapped without a carrier")
                self.assertEqual(gw.stop(), 0)
        carrier = self.carrier()
        gw = self.gateway(carrier)
        self.assertIn("Carrier: WCTP at", gw.output)
        self.assertTrue(mapped(gw, self.LIB), "not mapped with a carrier")
        self.assertEqual(self.page(self.snpp(gw), "1000001"), "250 Page Sent")
        self.assertEqual(gw.stop(), 0)

    def test_a_library_that_cannot_be_loaded_stops_the_start(self):
        # a file of that name first on the loader's path that is no library
        libdir = tempfile.mkdtemp(prefix="tonewire-lib-")
        self.addCleanup(shutil.rmtree, libdir, ignore_errors=True)
        with open(os.path.join(libdir, "libcurl.so.4"), "w") as f:
            f.write("not a library\n")
        carrier = self.carrier()
        gw = self.gateway(carrier, start=False)
        gw.env["LD_LIBRARY_PATH"] = libdir
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, r"cannot load the HTTP client library libcurl\.so\.4: "
                                    r".*libcurl\.so\.4: \S.*")
        self.assertIn("the gateway does not start", gw.output)
        self.assertEqual(carrier.connections, 0)
        # without a carrier the same gateway starts: nothing of the library is needed
        plain = Gateway("tonewire", env={"LD_LIBRARY_PATH": libdir})
        self.addCleanup(plain.kill)
        plain.start()
        self.assertEqual(plain.stop(), 0)


if __name__ == "__main__":
    unittest.main()
