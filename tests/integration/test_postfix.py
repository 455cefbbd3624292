"""A real Postfix in front of the real tonewire, as docs/mail-servers.md sets it up: Postfix
relays the pager domain to the gateway's loopback port over LMTP, and the gateway pages our
TAP terminal on a pseudo-terminal. A mail to three ids, one refused, gives two pages and a
bounce that names only the refused id; so does one whose second id the terminal rejects,
with the third paged at once all the same; a mail whose second id fails once in a way a
retry cures gives one page per id once Postfix has tried again. Over TLS: Postfix with
{smtp,lmtp}_tls_security_level = encrypt, trusting the test's own CA, pages through the
gateway's STARTTLS, over SMTP and over LMTP.

The Postfix is the test's own: its settings and queue in a temporary folder, listening on a
loopback port, started and stopped by the test, its bounces handed to a small SMTP sink of
the test's. It needs root (Postfix's master runs as root and its daemons as the postfix
user) and Debian's postfix package; scripts/test installs it unconfigured, so no system
mail server runs."""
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
from test_tls import Pki
from tapterm import ACKED, EOTED, NAKED, REFUSED, Script, TapTerminal

POSTFIX = "/usr/sbin/postfix"
PAGERS = "pager.example.net"
SENDERS = "sender.example.net"
RETRY_WAIT = 120.0     # Postfix retries after a second or two; this bounds the wait
FLUSH_EVERY = 5.0      # while a retry is awaited, the queue is flushed this often

MASTER_CF = """\
{port}    inet  n       -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
smtp      unix  -       -       n       -       -       smtp
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
"""

MAIN_CF = """\
compatibility_level = 3.6
queue_directory = {dir}/queue
data_directory = {dir}/data
meta_directory = /etc/postfix
maillog_file = {dir}/maillog
maillog_file_prefixes = {dir}
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = relay.test.example
mydomain = test.example
myorigin = test.example
mydestination =
alias_maps =
alias_database =
local_recipient_maps =
mynetworks = 127.0.0.0/8
relay_domains = {pagers}
smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination
# as docs/mail-servers.md has it: the pager domain over LMTP, eight ids a delivery, a few at a time
transport_maps = inline:{{ {{{pagers} = {transport}}}, {{{senders} = smtp:[127.0.0.1]:{sink}}} }}
lmtp_destination_recipient_limit = 8
lmtp_destination_concurrency_limit = 2
# retry within seconds, for the test
queue_run_delay = 1s
minimal_backoff_time = 1s
maximal_backoff_time = 2s
delay_warning_time = 0
smtputf8_enable = no
biff = no
{tls}"""

# Postfix insisting on TLS to the gateway, over SMTP (STARTTLS on the gateway's mail port) or
# LMTP, trusting the CA that signed the gateway's certificate; the session's TLS is logged
TLS_CF = """\
{proto}_tls_security_level = encrypt
{proto}_tls_CAfile = {ca}
{proto}_tls_loglevel = 1
"""


class Sink:
    """The sender's mail server: an SMTP server on loopback that keeps every message."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.messages = []
        self.cond = threading.Condition()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        f = conn.makefile("rb")
        conn.sendall(b"220 sink ready\r\n")
        data = None
        for raw in f:
            line = raw.rstrip(b"\r\n")
            if data is not None:
                if line == b".":
                    with self.cond:
                        self.messages.append(b"\n".join(data).decode("latin-1"))
                        self.cond.notify_all()
                    data = None
                    conn.sendall(b"250 kept\r\n")
                else:
                    data.append(line[1:] if line.startswith(b".") else line)
                continue
            verb = line[:4].upper()
            if verb == b"DATA":
                data = []
                conn.sendall(b"354 go on\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                break
            elif verb == b"EHLO":
                conn.sendall(b"250 sink\r\n")
            else:
                conn.sendall(b"250 ok\r\n")
        conn.close()

    def wait(self, n, timeout=RETRY_WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while len(self.messages) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.messages)} of {n} messages at the sink")
                self.cond.wait(left)
            return list(self.messages)

    def close(self):
        self.sock.close()


class Postfix:
    """A Postfix of the test's own, relaying the pager domain to the gateway."""

    def __init__(self, gateway_port, sink_port, proto="lmtp", ca=None):
        """proto: how the pager domain goes to the gateway, "lmtp" or "smtp"; ca: the CA
        file of the gateway's certificate, and Postfix then sends only over TLS."""
        self.dir = tempfile.mkdtemp(prefix="tonewire-postfix-")
        os.chmod(self.dir, 0o755)            # the postfix user works in the queue below it
        self.conf = os.path.join(self.dir, "conf")
        os.mkdir(self.conf)
        os.mkdir(os.path.join(self.dir, "queue"))     # Postfix makes what is below it
        self.port = free_port()
        transport = (f"lmtp:inet:127.0.0.1:{gateway_port}" if proto == "lmtp"
                     else f"smtp:[127.0.0.1]:{gateway_port}")
        tls = ""
        if ca is not None:
            # the postfix user reads it: a copy beside the settings
            trusted = os.path.join(self.conf, "gateway-ca.pem")
            shutil.copyfile(ca, trusted)
            os.chmod(trusted, 0o644)
            tls = TLS_CF.format(proto=proto, ca=trusted)
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(MAIN_CF.format(dir=self.dir, pagers=PAGERS, senders=SENDERS, transport=transport,
                                   sink=sink_port, tls=tls))
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            f.write(MASTER_CF.format(port=f"127.0.0.1:{self.port}"))
        self.log = os.path.join(self.dir, "maillog")

    def postfix(self, *args):
        return subprocess.run([POSTFIX, "-c", self.conf, *args], capture_output=True, text=True,
                              timeout=WAIT)

    def start(self):
        run = self.postfix("start")
        if run.returncode != 0:
            raise AssertionError("postfix start: " + run.stdout + run.stderr)
        deadline = time.monotonic() + WAIT
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return self
            except OSError:
                if time.monotonic() > deadline:
                    raise AssertionError("Postfix does not listen; its log:\n" + self.logtext())
                time.sleep(0.05)

    def master(self):
        """The pid of the running master, or None."""
        try:
            with open(os.path.join(self.dir, "queue", "pid", "master.pid")) as f:
                pid = int(f.read().split()[0])
            os.kill(pid, 0)
            return pid
        except (OSError, ValueError, IndexError):
            return None

    def stop(self):
        pid = self.master()
        self.postfix("stop")
        deadline = time.monotonic() + WAIT
        while pid is not None and self.master() == pid and time.monotonic() < deadline:
            time.sleep(0.05)
        if self.master() is not None:
            self.postfix("abort")
        shutil.rmtree(self.dir, ignore_errors=True)

    def logtext(self):
        try:
            with open(self.log, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def statuses(self):
        """(recipient, status) of every delivery attempt in the log, in order."""
        return re.findall(r"to=<([^>]+)>.*? status=(\w+)", self.logtext())

    def wait_status(self, recipient, status, timeout=RETRY_WAIT, flush=False):
        """Wait until the log has status for recipient. flush: a retry is awaited; the
        queue is flushed every FLUSH_EVERY seconds meanwhile, since Postfix may skip a
        deferred mail whose first delivery it still counts as in progress ("skipped, still
        being delivered") and then wait its backoff again."""
        deadline = time.monotonic() + timeout
        flushed = time.monotonic()
        while (recipient, status) not in self.statuses():
            now = time.monotonic()
            if now > deadline:
                raise AssertionError(f"no status={status} for {recipient}; the log:\n" + self.logtext())
            if flush and now - flushed >= FLUSH_EVERY:
                self.postfix("flush")
                flushed = now
            time.sleep(0.1)

    def send(self, rcpts, subject, body):
        """Submit one mail from ops@SENDERS to rcpts over SMTP."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        f = s.makefile("rb")

        def reply():
            while True:
                line = f.readline().decode()
                if line[3:4] != "-":
                    return line

        def cmd(text, want):
            s.sendall(text.encode() + b"\r\n")
            got = reply()
            if not got.startswith(want):
                raise AssertionError(f"{text!r}: {got!r}")

        if not reply().startswith("220"):
            raise AssertionError("no greeting from Postfix")
        cmd("EHLO client.test.example", "250")
        cmd(f"MAIL FROM:<ops@{SENDERS}>", "250")
        for r in rcpts:
            cmd(f"RCPT TO:<{r}@{PAGERS}>", "250")
        cmd("DATA", "354")
        s.sendall(f"From: Ops Desk <ops@{SENDERS}>\r\nTo: pagers\r\nSubject: {subject}\r\n\r\n{body}\r\n.\r\n"
                  .encode())
        if not reply().startswith("250"):
            raise AssertionError("Postfix did not take the mail")
        cmd("QUIT", "221")
        s.close()


@unittest.skipUnless(os.path.exists(POSTFIX), "Postfix is not installed (scripts/test installs postfix)")
@unittest.skipUnless(os.geteuid() == 0, "a Postfix of the test's own needs root")
class PostfixInFront(unittest.TestCase):
    def setUp(self):
        self.answers = {}                     # pager -> the answers its blocks get in turn
        self.given = []                       # (pager, answer) of every block, in order
        self.lock = threading.Lock()
        self.gw = Gateway("tonewire")
        self.gw.start()
        self.addCleanup(self.gw.kill)
        self.term = TapTerminal(self.gw.serial_master, Script(answers=self.answer)).start()
        self.addCleanup(self.term.stop)
        self.sink = Sink()
        self.addCleanup(self.sink.close)
        self.postfix = Postfix(self.gw.smtp_port, self.sink.port).start()
        self.addCleanup(self.postfix.stop)

    def answer(self, pager, message, index):
        with self.lock:
            turns = self.answers.get(pager, [])
            answer = turns.pop(0) if turns else ACKED
            self.given.append((pager, answer))
            return answer

    def paged(self, pager):
        """How often the terminal accepted a page for pager."""
        with self.lock:
            return self.given.count((pager, ACKED))

    def test_a_refused_id_bounces_alone(self):
        self.answers["9999999"] = [REFUSED]
        self.postfix.send(["1111111", "9999999", "2222222"], "Lunch", "Meet at noon")
        for rcpt, status in (("1111111", "sent"), ("9999999", "bounced"), ("2222222", "sent")):
            self.postfix.wait_status(f"{rcpt}@{PAGERS}", status)
        self.assertEqual(sorted(b.pager for b in self.term.blocks), ["1111111", "2222222", "9999999"])
        self.assertEqual((self.paged("1111111"), self.paged("2222222"), self.paged("9999999")), (1, 1, 0))
        self.assertEqual(self.term.blocks[0].message, "[Ops Desk/Lunch] Meet at noon")
        bounce = self.sink.wait(1)[0]
        self.assertEqual(re.findall(r"Final-Recipient: rfc822; ?(\S+)", bounce), [f"9999999@{PAGERS}"])
        self.assertIn("550 5.1.1 Message Failed for ID 9999999", bounce)
        self.assertNotIn("1111111", bounce)
        self.assertNotIn("2222222", bounce)
        # one try each: no id was deferred and sent again
        self.assertEqual(len(re.findall(rf"to=<\d+@{re.escape(PAGERS)}>.*status=", self.postfix.logtext())), 3)

    def test_a_rejected_id_bounces_alone_and_the_ids_after_it_are_paged_at_once(self):
        # the terminal rejects every block for 8888881, however often it is sent
        self.answers["8888881"] = [NAKED] * 10
        self.postfix.send(["1234567", "8888881", "9999991"], "Lunch", "Meet at noon")
        for rcpt, status in (("1234567", "sent"), ("8888881", "bounced"), ("9999991", "sent")):
            self.postfix.wait_status(f"{rcpt}@{PAGERS}", status)
        self.assertEqual((self.paged("1234567"), self.paged("8888881"), self.paged("9999991")), (1, 0, 1))
        self.assertEqual([b.pager for b in self.term.blocks if b.pager != "8888881"], ["1234567", "9999991"])
        bounce = self.sink.wait(1)[0]
        self.assertEqual(re.findall(r"Final-Recipient: rfc822; ?(\S+)", bounce), [f"8888881@{PAGERS}"])
        self.assertIn("554 5.0.0 Message Failed; Rejected by Paging Terminal", bounce)
        self.assertNotIn("1234567", bounce)
        self.assertNotIn("9999991", bounce)
        # one delivery for the three: nothing deferred, nothing tried again
        self.assertEqual(len(re.findall(rf"to=<\d+@{re.escape(PAGERS)}>.*status=", self.postfix.logtext())), 3)
        self.assertNotIn("status=deferred", self.postfix.logtext())

    def test_a_retryable_failure_is_tried_again_and_each_id_paged_once(self):
        self.answers["2222222"] = [EOTED]     # "Message Failed, Please Retry" once
        self.postfix.send(["1111111", "2222222", "3333333"], "Retry", "Call the desk")
        self.postfix.wait_status(f"2222222@{PAGERS}", "deferred")
        for rcpt in ("1111111", "2222222", "3333333"):
            self.postfix.wait_status(f"{rcpt}@{PAGERS}", "sent", flush=True)
        for pager in ("1111111", "2222222", "3333333"):
            self.assertEqual(self.paged(pager), 1, pager)
        # the second id was tried twice, the one after it first went untried, then once
        pagers = [b.pager for b in self.term.blocks]
        self.assertEqual(pagers.count("2222222"), 2)
        self.assertEqual(pagers.count("1111111"), 1)
        self.assertEqual(pagers.count("3333333"), 1)
        self.assertEqual(self.sink.messages, [])     # nothing bounced



@unittest.skipUnless(os.path.exists(POSTFIX), "Postfix is not installed (scripts/test installs postfix)")
@unittest.skipUnless(os.geteuid() == 0, "a Postfix of the test's own needs root")
class PostfixOverTls(unittest.TestCase):
    """Postfix with {smtp,lmtp}_tls_security_level = encrypt in front of a gateway with a
    certificate signed by the test's own CA: the page reaches the terminal, and Postfix's log
    shows the TLS session, trusted through the CA it was given."""

    def test_postfix_sends_only_over_tls(self):
        for proto in ("smtp", "lmtp"):
            with self.subTest(proto):
                pki = Pki()
                self.addCleanup(pki.close)
                gw = Gateway("tonewire", config=f"TLS_CERT = {pki.cert}\nTLS_KEY = {pki.key}\n")
                gw.start()
                self.addCleanup(gw.kill)
                term = TapTerminal(gw.serial_master, Script()).start()
                self.addCleanup(term.stop)
                sink = Sink()
                self.addCleanup(sink.close)
                postfix = Postfix(gw.smtp_port, sink.port, proto=proto, ca=pki.ca).start()
                self.addCleanup(postfix.stop)
                postfix.send(["1111111", "2222222"], f"Over {proto}", "Disk full")
                for rcpt in ("1111111", "2222222"):
                    postfix.wait_status(f"{rcpt}@{PAGERS}", "sent")
                self.assertEqual(sorted(b.pager for b in term.blocks), ["1111111", "2222222"])
                self.assertEqual(term.blocks[0].message, f"[Ops Desk/Over {proto}] Disk full")
                log = postfix.logtext()
                self.assertRegex(log, rf"postfix/{proto}\[\d+\]: Trusted TLS connection established to "
                                      rf"127\.0\.0\.1\[127\.0\.0\.1\]:{gw.smtp_port}: TLSv1\.[23] ")
                self.assertNotIn("Untrusted", log)
                self.assertEqual(sink.messages, [])     # nothing bounced


if __name__ == "__main__":
    unittest.main()
