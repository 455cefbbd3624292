"""The web door with real clients: curl for /page and /health, Python's http.client for
keep-alive and pipelining, WCTP requests written from the WCTP 1.3 DTD, HTTPS with the
test's own CA, Debian's Alertmanager with a webhook receiver (and its retry of a 503 when
the terminal first does not answer: paged once), and hostile requests, each refused with a
clear 4xx and nothing paged."""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from gateway import WAIT, Gateway, free_port
from tapterm import ACKED, Script, TapTerminal
from test_tls import PASSWORD, Pki, accounts_file, run


def web_gateway(extra=""):
    port = free_port()
    gw = Gateway(config=f"HTTP_PORT = {port}\n" + extra)
    gw.http_port = port
    return gw


def curl(*args):
    done = run("curl", "-s", "-w", "\n%{http_code}", *args)
    body, _, code = done.stdout.rpartition("\n")
    return int(code), body


WCTP_HEAD = ('<?xml version="1.0"?>\n<!DOCTYPE wctp-Operation SYSTEM "http://dtd.wctp.org/wctp-dtd-v1r3.dtd">\n'
             '<wctp-Operation wctpVersion="wctp-dtd-v1r3">\n')


def wctp_submit(recipient, code, text="Nurse call room 12"):
    return (WCTP_HEAD + '<wctp-SubmitRequest>\n<wctp-SubmitHeader submitTimestamp="2024-05-01T10:00:00">\n'
            f'<wctp-Originator senderID="ops" securityCode="{code}"/>\n<wctp-MessageControl messageID="m1"/>\n'
            f'<wctp-Recipient recipientID="{recipient}"/>\n</wctp-SubmitHeader>\n'
            f'<wctp-Payload><wctp-Alphanumeric>{text}</wctp-Alphanumeric></wctp-Payload>\n'
            '</wctp-SubmitRequest>\n</wctp-Operation>\n')


def wctp_client_message(recipient, code):
    return (WCTP_HEAD + '<wctp-SubmitClientMessage>\n<wctp-SubmitClientHeader submitTimestamp="2024-05-01T10:00:00">\n'
            f'<wctp-ClientOriginator senderID="ops" miscInfo="{code}"/>\n'
            '<wctp-ClientMessageControl/>\n'
            f'<wctp-Recipient recipientID="{recipient}"/>\n</wctp-SubmitClientHeader>\n'
            '<wctp-Payload><wctp-Alphanumeric>Alarm bed 4</wctp-Alphanumeric></wctp-Payload>\n'
            '</wctp-SubmitClientMessage>\n</wctp-Operation>\n')


class Page(unittest.TestCase):
    def test_curl_form_json_and_health(self):
        with web_gateway() as gw:
            url = f"http://127.0.0.1:{gw.http_port}"
            code, body = curl(f"{url}/health")
            self.assertEqual((code, json.loads(body)["status"]), (200, "up"))
            code, body = curl("-d", "to=1234567", "-d", "text=Disk full", f"{url}/page")
            self.assertEqual(code, 200, body)
            self.assertEqual(json.loads(body)["results"], [{"id": "1234567", "verdict": "accepted"}])
            gw.wait_output(r"IXO GOOD 1234567:Disk full")
            code, body = curl("-H", "Content-Type: application/json", "-d",
                              json.dumps({"to": ["7654321", "9999991"], "text": "db down", "from": "ops"}),
                              f"{url}/page")
            # one id paged, the other refused for good: 200, so the sender does not resend
            self.assertEqual(code, 200, body)
            verdicts = {r["id"]: r["verdict"] for r in json.loads(body)["results"]}
            self.assertEqual(verdicts, {"7654321": "accepted", "9999991": "refused"})
            self.assertEqual(json.loads(body)["paged"], ["7654321"])
            gw.wait_output(r"IXO GOOD 7654321:\[ops/\] db down")

    def test_keepalive_and_pipelining(self):
        with web_gateway() as gw:
            c = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=WAIT)
            for i in range(3):
                c.request("POST", "/page", body=f"to=1234567&text=kept {i}",
                          headers={"Content-Type": "application/x-www-form-urlencoded"})
                r = c.getresponse()
                self.assertEqual(r.status, 200)
                r.read()
            c.close()
            s = socket.create_connection(("127.0.0.1", gw.http_port), timeout=WAIT)
            reqs = b"".join(b"POST /page HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            b"Content-Length: 18\r\n\r\nto=1234567&text=p" + str(i).encode()
                            for i in range(3))
            s.sendall(reqs + b"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            data = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                data += d
            s.close()
            texts = [json.loads(part.split(b"\r\n\r\n", 1)[1].split(b"\n")[0]).get("text")
                     for part in data.split(b"HTTP/1.1 ")[1:]]
            self.assertEqual(texts, ["p0", "p1", "p2", None])


class Hostile(unittest.TestCase):
    def test_each_refused_with_nothing_paged(self):
        with web_gateway() as gw:
            def raw(data, slow=False):
                s = socket.create_connection(("127.0.0.1", gw.http_port), timeout=30)
                try:
                    s.sendall(data)
                except OSError:
                    pass
                out = b""
                try:
                    while True:
                        d = s.recv(65536)
                        if not d:
                            break
                        out += d
                except OSError:
                    pass
                s.close()
                return int(out.split(b" ")[1]) if out.startswith(b"HTTP/1.1") else 0

            def post(path, body, ctype="application/json", headers=b""):
                return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                        f"Content-Length: {len(body)}\r\nConnection: close\r\n").encode() + headers + b"\r\n" + body

            bomb = (b'<?xml version="1.0"?><!DOCTYPE lol [<!ENTITY a "aaaaaaaaaa">'
                    b'<!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">]>'
                    b'<wctp-Operation wctpVersion="wctp-dtd-v1r3">&c;</wctp-Operation>')
            cases = [
                ("bad JSON", post("/page", b'{"to": ["1234567"], "text": '), 400),
                ("JSON without ids", post("/page", b'{"text": "x"}'), 400),
                ("bad pager id", post("/page", b'{"to": ["12345678"], "text": "x"}'), 400),
                ("1 MB body", post("/page", b"x" * (1 << 20)), 413),
                ("1,000 headers", b"POST /page HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(1000))
                 + b"Content-Length: 0\r\n\r\n", 431),
                ("not HTTP", b"HELO example.com\r\n\r\n", 400),
                ("unknown path", b"GET /etc/passwd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404),
                ("alertmanager without ids", post("/alertmanager/", b'{"status":"firing","alerts":[]}'), 400),
            ]
            for name, data, want in cases:
                with self.subTest(name):
                    self.assertEqual(raw(data), want)
            # XML with entity expansion: a WCTP failure (301), nothing paged
            code, body = curl("-H", "Content-Type: text/xml", "--data-binary", bomb.decode(),
                              f"http://127.0.0.1:{gw.http_port}/wctp")
            self.assertIn('errorCode="301"', body)
            # headers that never end: 408 within the header time limit
            s = socket.create_connection(("127.0.0.1", gw.http_port), timeout=30)
            s.sendall(b"POST /page HTTP/1.1\r\nHost: x\r\n")
            started = time.monotonic()
            out = s.recv(4096)
            s.close()
            self.assertTrue(out.startswith(b"HTTP/1.1 408"), out)
            self.assertLess(time.monotonic() - started, 25)
            self.assertNotIn("IXO", gw.output)


class Wctp(unittest.TestCase):
    def test_wctp_operations_and_refusals(self):
        accounts = tempfile.mkdtemp(prefix="tonewire-accounts-")
        self.addCleanup(shutil.rmtree, accounts, True)
        path = accounts_file(accounts)
        with web_gateway(f"ACCOUNTS_FILE = {path}\n") as gw:
            url = f"http://127.0.0.1:{gw.http_port}/wctp"

            def wctp(doc):
                return curl("-H", "Content-Type: text/xml", "--data-binary", doc, url)

            code, body = wctp(wctp_submit("1234567", PASSWORD))
            self.assertIn('<wctp-Success successCode="200"', body)
            gw.wait_output(r"IXO GOOD 1234567:Nurse call room 12")
            code, body = wctp(wctp_client_message("7654321", PASSWORD))
            self.assertRegex(body, r'<wctp-ClientSuccess[^>]* trackingNumber="TW')
            gw.wait_output(r"IXO GOOD 7654321:Alarm bed 4")
            code, body = wctp(WCTP_HEAD + '<wctp-VersionQuery inquirer="alarm-manager"/>\n</wctp-Operation>\n')
            self.assertIn("<wctp-VersionResponse", body)
            self.assertIn('dtdName="wctp-dtd-v1r3"', body)
            code, body = wctp(wctp_submit("1234567", "wrong"))
            self.assertIn('errorCode="402"', body)
            code, body = wctp(wctp_submit("12a4567", PASSWORD))
            self.assertIn('errorCode="403"', body)
            code, body = wctp('<?xml version="1.0"?><wctp-Operation wctpVersion="wctp-dtd-v1r3"><wctp-Submit')
            self.assertIn('errorCode="301"', body)
            code, body = wctp(WCTP_HEAD + '<wctp-PollForMessages pollerID="x" securityCode="y"/>\n</wctp-Operation>\n')
            self.assertIn("<wctp-Failure", body)
            self.assertEqual(gw.output.count("IXO GOOD"), 2)


class Https(unittest.TestCase):
    def test_https_port_with_the_tests_ca(self):
        pki = Pki()
        self.addCleanup(pki.close)
        port = free_port()
        with Gateway(config=f"HTTPS_PORT = {port}\nTLS_CERT = {pki.cert}\nTLS_KEY = {pki.key}\n") as gw:
            code, body = curl("--cacert", pki.ca, "-d", "to=1234567", "-d", "text=over tls",
                              f"https://localhost:{port}/page")
            self.assertEqual(code, 200, body)
            gw.wait_output(r"IXO GOOD 1234567:over tls")


class AlertmanagerLog:
    """Alertmanager's own log (debug level), read as it comes: wait() waits for a line."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        stream.close()

    def wait(self, pattern, timeout=WAIT, start=0):
        """The index of the first line from start that matches pattern."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for i in range(start, len(self.lines)):
                    if rx.search(self.lines[i]):
                        return i
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} in Alertmanager's log:\n" + "\n".join(self.lines))
                self._cond.wait(left)

    def matching(self, pattern):
        with self._cond:
            return [line for line in self.lines if re.search(pattern, line)]


def alertmanager(case, gw, pager, route="", summary="no room on web-1"):
    """Alertmanager with one webhook receiver, the gateway's /alertmanager/pager, and one
    alert fired at it through amtool (its summary as given); its log, when the test reads
    it."""
    web = free_port()
    config = os.path.join(gw.dir, "alertmanager.yml")
    with open(config, "w") as f:
        f.write(f"""route:
  receiver: pager
  group_wait: 1s
{route}receivers:
  - name: pager
    webhook_configs:
      - url: http://127.0.0.1:{gw.http_port}/alertmanager/{pager}
""")
    am = subprocess.Popen(["prometheus-alertmanager", f"--config.file={config}", "--log.level=debug",
                           f"--storage.path={gw.dir}", f"--web.listen-address=127.0.0.1:{web}",
                           "--cluster.listen-address="],       # alone: no gossip to settle first
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    case.addCleanup(lambda: (am.kill(), am.wait()))
    log = AlertmanagerLog(am.stderr)
    deadline = time.monotonic() + WAIT
    while True:
        posted = run("amtool", f"--alertmanager.url=http://127.0.0.1:{web}", "alert", "add",
                     "DiskFull", "instance=web-1", f"--annotation=summary={summary}")
        if posted.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    case.assertEqual(posted.returncode, 0, posted.stderr)
    return log


@unittest.skipUnless(shutil.which("prometheus-alertmanager"), "Debian's prometheus-alertmanager is not installed")
class Alertmanager(unittest.TestCase):
    def test_webhook_pages(self):
        with web_gateway() as gw:
            alertmanager(self, gw, "1234567")
            gw.wait_output(r"IXO GOOD 1234567:\[FIRING:1\] DiskFull: no room on web-1", timeout=30)

    def test_a_refused_id_among_good_ones_ends_the_notification(self):
        """A notification for three ids, one of which the terminal refuses for good: the two
        good ids are paged once. Answered 422, Alertmanager took the notification as failed
        and sent it whole again at every flush of its group (the good ids were paged 8 times
        in 2 minutes at a 15 s group_interval); answered 200 with each id's verdict, it logs
        the notification and sends it again only after repeat_interval (1 h here). Its group
        is flushed every group_interval whatever happens, so five flushes after the first
        page at a 2 s group_interval are five chances to send it again, as many as the 2
        minutes at 15 s gave minus three: a resend would show in the count of pages."""
        with web_gateway() as gw:
            log = alertmanager(self, gw, "1234567,9999991,7654321",
                               route="  group_interval: 2s\n  repeat_interval: 1h\n")
            gw.wait_output(r"HTTP \d+ \[127\.0\.0\.1\]: page 7654321 accepted", timeout=30)
            success = log.wait(r'msg="Notify success"', timeout=WAIT)
            at = success
            for _ in range(5):
                at = log.wait(r"msg=flushing", start=at + 1, timeout=WAIT)
            self.assertEqual(log.matching(r"Notify attempt failed"), [])
            self.assertEqual(len(log.matching(r'msg="Notify success"')), 1)
            for pager in ("1234567", "7654321"):
                self.assertEqual(len(re.findall(rf"IXO GOOD {pager}:", gw.output)), 1, gw.output)
            self.assertEqual(re.findall(r"HTTP \d+ \[127\.0\.0\.1\]: page 9999991 (.*)", gw.output),
                             ["refused by the terminal"])

    def test_retried_webhook_pages_once_when_the_terminal_answers(self):
        # the real gateway; the terminal leaves the first block unanswered, so the first
        # webhook is answered 503 (a later try may page), and Alertmanager tries again
        pager = "1234567"
        port = free_port()
        gw = Gateway("tonewire", config=f"HTTP_PORT = {port}\nTAP_ANSWER_SECONDS = 2\n")
        gw.http_port = port
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script(answers=[b""])).start()
        self.addCleanup(term.stop)
        log = alertmanager(self, gw, pager, route="  group_interval: 1s\n  repeat_interval: 1h\n")
        # Alertmanager's retry backoff is its own (exponential, from about half a second, and
        # counted from the start of the attempt before): the bound is generous
        gw.wait_output(rf"HTTP \d+ \[127\.0\.0\.1\]: page {pager} accepted", timeout=60)
        success = log.wait(r'msg="Notify success".*attempts=2', timeout=WAIT)
        # a flush of the group after the success: Alertmanager had its chance to page again
        log.wait(r'msg=flushing', start=success + 1, timeout=WAIT)
        # two posts: the first answered 503, the second 200 (the success)
        self.assertEqual(log.matching(r"Notify attempt failed"), log.matching(r"unexpected status code 503"))
        self.assertEqual(len(log.matching(r"unexpected status code 503")), 1)
        self.assertEqual(len(log.matching(r'msg="Notify success"')), 1)
        self.assertEqual(re.findall(rf"HTTP \d+ \[127\.0\.0\.1\]: page {pager} (.*)", gw.output),
                         ["failed: Message Failed, Please Retry", "accepted"])
        # the terminal saw the first block too; only the blocks it ACKed count as paged
        acked = [b for i, b in enumerate(term.blocks)
                 if b.pager == pager and b.ok and b.loggedon and term.script.answer(b.pager, b.message, i) == ACKED]
        self.assertEqual([b.message for b in acked], ["[FIRING:1] DiskFull: no room on web-1"])
        self.assertEqual([b.message for b in term.blocks], [acked[0].message] * 2)


if __name__ == "__main__":
    unittest.main()
