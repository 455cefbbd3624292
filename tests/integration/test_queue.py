"""The queue at the doors with real senders, each on a SQLite spool in the gateway's own
temporary folder: two Debian Alertmanagers that do not know of each other send the same
notification (as peers that each send after a failure do), and each pager is paged once,
the refused one refused once; an Alertmanager answered 503 while the spool is full
(SPOOL_MAX, held by an SNPP page held for later) sends again once it has room, and pages
once; Grafana-shaped notifications sent again page only their new alerts; a Postfix whose
first delivery is deferred (451, the spool full) pages once when it tries again; a WCTP
client asks for its page's state with wctp-ClientQuery; Idempotency-Key resends and GET
/page/ID with curl. The real tonewire's terminal (tests/integration/tapterm.py) counts the
blocks it takes."""
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

from gateway import BUILD, WAIT, Gateway, LineClient, free_port
from tapterm import ACKED, REFUSED, Script, TapTerminal
from test_http import AlertmanagerLog, WCTP_HEAD, curl
from test_postfix import PAGERS, POSTFIX, Postfix, Sink
from test_tls import run


def queue_gateway(program="tonewire-sim", extra=""):
    """A gateway with the web door and a spool in its folder; its SQLite file is the test's."""
    port = free_port()
    gw = Gateway(program, config=f"HTTP_PORT = {port}\n" + extra)
    with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
        f.write(f"SPOOL = {os.path.join(gw.dir, 'spool.db')}\n")
    gw.http_port = port
    gw.url = f"http://127.0.0.1:{port}"
    return gw


def post(gw, path, body, ctype="application/json", headers=None):
    """(status, body) of a POST to the gateway's web door."""
    data = body if isinstance(body, bytes) else body.encode()
    req = urllib.request.Request(gw.url + path, data=data, method="POST",
                                 headers={"Content-Type": ctype, **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def queue_command(gw, *args):
    """tonewire --queue on the gateway's settings."""
    env = dict(os.environ)
    env["TONEWIRE.CFG"] = gw.dir
    return subprocess.run([os.path.join(BUILD, "tonewire"), "--queue", *args], capture_output=True, text=True,
                          env=env, timeout=WAIT)


def hold_the_spool(gw):
    """An SNPP page held for an hour: with SPOOL_MAX = 1 the spool is full. Its tracking id."""
    hold = time.strftime("%y%m%d%H%M%S", time.localtime(time.time() + 3600))
    with LineClient(gw.snpp_port) as c:
        c.line()
        for cmd in ("PAGE 5555555", f"HOLD {hold}", "MESS later"):
            c.cmd(cmd)
        queued = c.cmd("SEND")
        c.cmd("QUIT")
    m = re.match(r"250 Message Queued as (T[0-9a-f]+)", queued)
    if m is None:
        raise AssertionError(f"the held page: {queued!r}")
    return m.group(1)


def alertmanager(case, gw, pager, route="", start=None):
    """Alertmanager alone (no peers) with one webhook receiver, the gateway's
    /alertmanager/pager, and one alert fired at it by amtool (starting at start, when
    given, so that two of them hold the same alert); its log."""
    web = free_port()
    storage = os.path.join(gw.dir, f"am-{web}")
    os.mkdir(storage)
    config = os.path.join(storage, "alertmanager.yml")
    with open(config, "w") as f:
        f.write(f"""route:
  receiver: pager
  group_wait: 1s
  group_interval: 2s
  repeat_interval: 1h
{route}receivers:
  - name: pager
    webhook_configs:
      - url: {gw.url}/alertmanager/{pager}
""")
    am = subprocess.Popen(["prometheus-alertmanager", f"--config.file={config}", "--log.level=debug",
                           f"--storage.path={storage}", f"--web.listen-address=127.0.0.1:{web}",
                           "--cluster.listen-address="],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    case.addCleanup(lambda: (am.kill(), am.wait()))
    log = AlertmanagerLog(am.stderr)
    args = ["amtool", f"--alertmanager.url=http://127.0.0.1:{web}", "alert", "add", "DiskFull",
            "instance=web-1", "severity=critical", "--annotation=summary=no room on web-1"]
    if start is not None:
        args.append(f"--start={start}")
    deadline = time.monotonic() + WAIT
    while True:
        posted = run(*args)
        if posted.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    case.assertEqual(posted.returncode, 0, posted.stderr)
    return log


class Counting:
    """The real tonewire and its terminal, which refuses the ids in refused and counts the
    blocks it accepts, by pager."""

    def __init__(self, case, extra="", refused=(), hold=None):
        self.gw = queue_gateway("tonewire", extra)
        self.gw.start()
        case.addCleanup(self.gw.kill)
        self.refused = set(refused)
        self.lock = threading.Lock()
        self.given = []
        self.term = TapTerminal(self.gw.serial_master, Script(answers=self.answer, hold=hold)).start()
        case.addCleanup(self.term.stop)

    def answer(self, pager, message, index):
        verdict = REFUSED if pager in self.refused else ACKED
        with self.lock:
            self.given.append((pager, message, verdict))
        return verdict

    def pages(self, pager, verdict=ACKED):
        with self.lock:
            return [m for p, m, v in self.given if p == pager and v == verdict]


@unittest.skipUnless(shutil.which("prometheus-alertmanager"), "Debian's prometheus-alertmanager is not installed")
class AlertmanagerPeers(unittest.TestCase):
    def test_two_alertmanagers_with_the_same_alert_page_each_pager_once(self):
        """Alertmanager's peers each send a notification when they cannot tell that the
        other did: two that are not clustered, holding the same alert (the same labels and
        start), send the same notification, and the second is a duplicate. The refused id
        is refused once, and each notification is answered 200, so neither sends again."""
        t = Counting(self, refused={"9999991"})
        start = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() - 60))
        logs = [alertmanager(self, t.gw, "1234567,9999991", start=start) for _ in range(2)]
        for log in logs:
            log.wait(r'msg="Notify success"', timeout=30)
        t.gw.wait_output(r"message a duplicate of T[0-9a-f]+: nothing is paged again")
        # a flush of each group after its success: a chance to send again, not taken
        for log in logs:
            log.wait(r"msg=flushing", start=log.wait(r'msg="Notify success"') + 1)
        self.assertEqual(t.pages("1234567"), ["[FIRING:1] DiskFull: no room on web-1"])
        self.assertEqual(len(t.pages("9999991", REFUSED)), 1)
        for log in logs:
            self.assertEqual(log.matching(r"Notify attempt failed"), [])
        listed = queue_command(t.gw, "list", "all").stdout.splitlines()
        self.assertEqual(len(listed), 1, listed)
        self.assertRegex(listed[0], r"http high +1234567:paged 9999991:refused")

    def test_a_notification_answered_503_while_the_spool_is_full_pages_once_after(self):
        """SPOOL_MAX = 1, and a page held for an hour fills it: the notification is answered
        503 (the queue cannot take it now) and nothing is stored; once the operator cancels
        the held page, Alertmanager's next try is stored and paged, once."""
        t = Counting(self, extra="SPOOL_MAX = 1\n")
        held = hold_the_spool(t.gw)
        log = alertmanager(self, t.gw, "1234567")
        log.wait(r"unexpected status code 503", timeout=30)
        t.gw.wait_output(r"message not stored: spool: full")
        self.assertEqual(queue_command(t.gw, "cancel", held).returncode, 0)
        log.wait(r'msg="Notify success"', timeout=60)
        t.gw.wait_output(r"Spool T[0-9a-f]+: page 1234567 accepted")
        log.wait(r"msg=flushing", start=log.wait(r'msg="Notify success"') + 1)
        self.assertEqual(t.pages("1234567"), ["[FIRING:1] DiskFull: no room on web-1"])
        self.assertEqual(t.pages("5555555"), [], "the cancelled page never went")


def grafana(alerts, title=None):
    """A Grafana notification (unified alerting's webhook) of alerts: (fingerprint, instance)."""
    return json.dumps({
        "receiver": "pager", "status": "firing", "orgId": 1, "version": "1", "state": "alerting",
        "groupKey": '{}/{}:{alertname="HighCPU"}', "truncatedAlerts": 0,
        "title": title or f"[FIRING:{len(alerts)}] HighCPU (prod)",
        "message": "**Firing**\n\nValue: B=97\nLabels:\n - alertname = HighCPU\n",
        "groupLabels": {"alertname": "HighCPU"}, "commonLabels": {"alertname": "HighCPU"},
        "commonAnnotations": {},
        "alerts": [{"status": "firing", "labels": {"alertname": "HighCPU", "instance": inst},
                    "annotations": {"summary": f"cpu at 97% on {inst}"}, "startsAt": "2027-01-04T10:00:00Z",
                    "endsAt": "0001-01-01T00:00:00Z", "fingerprint": fp} for fp, inst in alerts]})


class Resends(unittest.TestCase):
    def test_grafana_notifications_sent_again_page_their_new_alerts_alone(self):
        with queue_gateway() as gw:
            a, b, c = ("a1a1a1a1a1a1a1a1", "db-1"), ("b2b2b2b2b2b2b2b2", "db-2"), ("c3c3c3c3c3c3c3c3", "db-3")
            code, body = post(gw, "/grafana/1234567", grafana([a, b]))
            self.assertEqual(code, 200, body)
            gw.wait_output(r"IXO GOOD 1234567:\[FIRING:2\] HighCPU \(prod\): cpu at 97% on db-1")
            first = json.loads(body)["tracking"]
            code, body = post(gw, "/grafana/1234567", grafana([a, b]))
            self.assertEqual((code, json.loads(body)["tracking"], json.loads(body)["duplicate"]), (200, first, True))
            code, body = post(gw, "/grafana/1234567", grafana([a, b, c]))
            self.assertEqual(code, 200, body)
            gw.wait_output(r"IXO GOOD 1234567:\[FIRING:1\] HighCPU: cpu at 97% on db-3")
            self.assertEqual(len(re.findall(r"IXO GOOD 1234567:", gw.output)), 2, gw.output)

    def test_idempotency_key_resends_and_get_page(self):
        with queue_gateway() as gw:
            key = "Idempotency-Key: 5d1c8a80-9f4e-4f7a-9d2e-0b6f2b1e7c11"
            code, body = curl("-H", key, "-d", "to=1234567,7654321", "-d", "text=Disk full",
                              "-d", "priority=high", f"{gw.url}/page")
            self.assertEqual(code, 200, body)
            tracking = json.loads(body)["tracking"]
            for _ in range(2):
                code, body = curl("-H", key, "-d", "to=1234567,7654321", "-d", "text=Disk full",
                                  f"{gw.url}/page")
                answer = json.loads(body)
                self.assertEqual((code, answer["tracking"], answer["duplicate"], answer["paged"]),
                                 (200, tracking, True, ["1234567", "7654321"]))
            # a new pager with the same key is paged: the key is each pager's
            code, body = curl("-H", key, "-d", "to=1234567,2222222", "-d", "text=Disk full", f"{gw.url}/page")
            self.assertEqual(code, 200, body)
            gw.wait_output(r"IXO GOOD 2222222:Disk full")
            for pager in ("1234567", "7654321", "2222222"):
                self.assertEqual(len(re.findall(rf"IXO GOOD {pager}:", gw.output)), 1, gw.output)
            code, body = curl(f"{gw.url}/page/{tracking}")
            state = json.loads(body)
            self.assertEqual((code, state["status"], state["priority"]), (200, "paged", "high"))
            self.assertEqual([(p["id"], p["state"], p["tries"]) for p in state["pagers"]],
                             [("1234567", "paged", 1), ("7654321", "paged", 1)])
            code, body = curl(f"{gw.url}/page/T00000000000000000000")
            self.assertEqual(code, 404, body)


@unittest.skipUnless(os.path.exists(POSTFIX), "Postfix is not installed (scripts/test installs postfix)")
@unittest.skipUnless(os.geteuid() == 0, "a Postfix of the test's own needs root")
class PostfixRetries(unittest.TestCase):
    def start(self, extra="", hold=None, lmtp_extra=""):
        self.t = Counting(self, extra=extra, hold=hold)
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        self.postfix = Postfix(self.t.gw.smtp_port, self.sink.port)
        if lmtp_extra:
            with open(os.path.join(self.postfix.conf, "main.cf"), "a") as f:
                f.write(lmtp_extra)
        self.postfix.start()
        self.addCleanup(self.postfix.stop)

    def test_a_mail_deferred_while_the_spool_is_full_pages_once_when_tried_again(self):
        """SPOOL_MAX = 2, one page held: a mail to two ids does not fit, and each recipient
        hears 451; once the held page is cancelled, Postfix's next try pages each id once."""
        self.start(extra="SPOOL_MAX = 2\n")
        held = hold_the_spool(self.t.gw)
        self.postfix.send(["1111111", "2222222"], "Disk", "full")
        for rcpt in ("1111111", "2222222"):
            self.postfix.wait_status(f"{rcpt}@{PAGERS}", "deferred")
        self.assertEqual(queue_command(self.t.gw, "cancel", held).returncode, 0)
        for rcpt in ("1111111", "2222222"):
            self.postfix.wait_status(f"{rcpt}@{PAGERS}", "sent", flush=True)
        for pager in ("1111111", "2222222"):
            self.assertEqual(self.t.pages(pager), ["[Ops Desk/Disk] full"], pager)
        self.assertEqual(self.sink.messages, [])

    def test_a_mail_delivered_again_after_its_answer_was_missed_is_paged_once(self):
        """Postfix gives up on the gateway's answer after 2 s (lmtp_data_done_timeout) while
        the terminal takes its time: the mail is stored, Postfix defers it and delivers it
        again, and its Message-ID tells the second delivery a duplicate: paged once."""
        hold = threading.Event()
        self.start(hold=hold, lmtp_extra="lmtp_data_done_timeout = 2s\n")
        self.postfix.send(["1111111"], "Disk", "full")
        self.postfix.wait_status(f"1111111@{PAGERS}", "deferred")
        hold.set()
        self.postfix.wait_status(f"1111111@{PAGERS}", "sent", flush=True)
        self.t.gw.wait_output(r"message a duplicate of T[0-9a-f]+: nothing is paged again")
        self.assertEqual(self.t.pages("1111111"), ["[Ops Desk/Disk] full"])
        self.assertEqual(self.sink.messages, [])


class WctpQuery(unittest.TestCase):
    def query(self, gw, tracking, recipient="1234567"):
        code, body = post(gw, "/wctp", WCTP_HEAD + f'<wctp-ClientQuery senderID="nurses" recipientID="{recipient}" '
                          f'trackingNumber="{tracking}"/>\n</wctp-Operation>\n', "text/xml")
        self.assertEqual(code, 200, body)
        return ET.fromstring(body.split("\n", 2)[2]).find("wctp-ClientQueryResponse")

    def test_a_wctp_client_asks_for_its_pages_state(self):
        with queue_gateway() as gw:
            code, body = post(gw, "/wctp", WCTP_HEAD + '<wctp-SubmitClientMessage>\n<wctp-SubmitClientHeader>\n'
                              '<wctp-ClientOriginator senderID="nurses"/>\n'
                              '<wctp-ClientMessageControl deliveryPriority="HIGH"/>\n'
                              '<wctp-Recipient recipientID="1234567"/>\n</wctp-SubmitClientHeader>\n'
                              '<wctp-Payload><wctp-Alphanumeric>Bed 4</wctp-Alphanumeric></wctp-Payload>\n'
                              '</wctp-SubmitClientMessage>\n</wctp-Operation>\n', "text/xml")
            self.assertEqual(code, 200, body)
            tracking = ET.fromstring(body.split("\n", 2)[2]).find(".//wctp-ClientSuccess").get("trackingNumber")
            self.assertRegex(tracking, r"^T[0-9a-f]{20}$")
            status = self.query(gw, tracking).find("wctp-ClientMessage/wctp-ClientStatusInfo")
            self.assertEqual(status.find("wctp-Notification").get("type"), "DELIVERED")
            header = status.find("wctp-ClientResponseHeader")
            self.assertEqual((header.find("wctp-Originator").get("senderID"),
                              header.find("wctp-Recipient").get("recipientID")), ("1234567", "nurses"))
            # a page held for later is queued
            held = hold_the_spool(gw)
            status = self.query(gw, held, "5555555").find("wctp-ClientMessage/wctp-ClientStatusInfo")
            self.assertEqual(status.find("wctp-Notification").get("type"), "QUEUED")
            # refused by the terminal: a failure, not to be sent again
            code, body = post(gw, "/wctp", WCTP_HEAD + '<wctp-SubmitRequest>\n<wctp-SubmitHeader>\n'
                              '<wctp-Originator senderID="nurses"/>\n<wctp-MessageControl messageID="r1"/>\n'
                              '<wctp-Recipient recipientID="9999991"/>\n</wctp-SubmitHeader>\n'
                              '<wctp-Payload><wctp-Alphanumeric>Bed 5</wctp-Alphanumeric></wctp-Payload>\n'
                              '</wctp-SubmitRequest>\n</wctp-Operation>\n', "text/xml")
            self.assertEqual(code, 200, body)
            refused = gw.wait_output(r"Spool (T[0-9a-f]+): page 9999991 refused").group(1)
            failure = self.query(gw, refused, "9999991").find(".//wctp-Failure")
            self.assertEqual(failure.get("errorCode"), "403")
            self.assertEqual(self.query(gw, "T99999999999999999999").find("wctp-Failure").get("errorCode"), "504")


if __name__ == "__main__":
    unittest.main()
