"""TLS and who may page, with real clients on loopback: Python's smtplib (starttls, login),
swaks (--tls, --tlsc, --auth), openssl s_client (STARTTLS and implicit TLS), a client that
stalls in its handshake while every session is taken, a renewed certificate read on SIGUSR1,
the plaintext pipelined behind STARTTLS, an expired and a wrong-host certificate refused by
openssl s_client and Python's ssl, SNPP LOGIn, the allow-lists with 127.0.0.x
addresses, and Debian's Alertmanager 0.25 with its default require_tls."""
import os
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from gateway import WAIT, Gateway, LineClient, free_port

PASSWORD = "correct horse"


def run(*argv, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=WAIT, **kw)


class Pki:
    """A test CA of its own and a server certificate for localhost signed by it, made with
    openssl in a temporary directory; renew() signs a new one in its place."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tonewire-pki-")
        self.ca = os.path.join(self.dir, "ca.pem")
        self.cakey = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "fullchain.pem")
        self.key = os.path.join(self.dir, "privkey.pem")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", self.cakey, "-out", self.ca, "-days", "2", "-subj", "/CN=Tonewire Test CA").check_returncode()
        self.renew("localhost")

    def renew(self, cn, days="2", expired=False):
        """A new certificate for cn (and 127.0.0.1); expired: one whose days ended in 2020,
        signed with openssl ca, the one command of openssl that takes dates in the past."""
        csr = os.path.join(self.dir, "server.csr")
        ext = os.path.join(self.dir, "ext.cnf")
        with open(ext, "w") as f:
            f.write(f"subjectAltName=DNS:{cn},IP:127.0.0.1\n")
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", self.key + ".new", "-out", csr, "-subj", f"/CN={cn}").check_returncode()
        if expired:
            cnf = os.path.join(self.dir, "ca.cnf")
            with open(os.path.join(self.dir, "index.txt"), "w"):
                pass
            with open(cnf, "w") as f:
                f.write(f"[ca]\ndefault_ca = test\n[test]\ndatabase = {self.dir}/index.txt\n"
                        f"new_certs_dir = {self.dir}\nserial = {self.dir}/ca.srl\ndefault_md = sha256\n"
                        "policy = any\nunique_subject = no\n[any]\ncommonName = supplied\n")
            with open(os.path.join(self.dir, "ca.srl"), "w") as f:
                f.write("1000\n")
            run("openssl", "ca", "-batch", "-notext", "-config", cnf, "-cert", self.ca, "-keyfile", self.cakey,
                "-in", csr, "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-extfile", ext,
                "-out", self.cert + ".new").check_returncode()
        else:
            run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.cakey, "-CAcreateserial",
                "-days", days, "-extfile", ext, "-out", self.cert + ".new").check_returncode()
        os.replace(self.key + ".new", self.key)
        os.replace(self.cert + ".new", self.cert)

    def context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return ctx

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def accounts_file(directory):
    path = os.path.join(directory, "accounts")
    made = run("mkpasswd", "-m", "yescrypt", PASSWORD)
    made.check_returncode()
    with open(path, "w") as f:
        f.write("# user:hash, made by mkpasswd\nops:" + made.stdout.strip() + "\n")
    os.chmod(path, 0o600)                      # the gateway refuses a file others may write
    return path


def mail(subject):
    return f"From: Ops Desk <ops@example.com>\r\nSubject: {subject}\r\n\r\nDisk full\r\n"


class Tls(unittest.TestCase):
    def setUp(self):
        self.pki = Pki()
        self.addCleanup(self.pki.close)
        self.smtps = free_port()
        self.accounts = accounts_file(self.pki.dir)

    def gateway(self, extra=""):
        return Gateway(config=f"TLS_CERT = {self.pki.cert}\nTLS_KEY = {self.pki.key}\n"
                              f"SMTPS_PORT = {self.smtps}\nACCOUNTS_FILE = {self.accounts}\n" + extra)

    def test_smtplib_starttls_and_login(self):
        with self.gateway("SMTP_ALLOW = 127.0.0.2\n") as gw:
            with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=WAIT) as c:
                code, ehlo = c.ehlo()
                self.assertEqual(code, 250)
                self.assertIn(b"STARTTLS", ehlo)
                self.assertNotIn(b"AUTH", ehlo)            # no password in the clear
                c.starttls(context=self.pki.context())
                code, ehlo = c.ehlo()
                self.assertNotIn(b"STARTTLS", ehlo)
                self.assertIn(b"AUTH PLAIN LOGIN", ehlo)
                with self.assertRaises(smtplib.SMTPSenderRefused) as refused:
                    c.sendmail("ops@example.com", ["1234567@pager.example.com"], mail("before"))
                self.assertEqual(refused.exception.smtp_code, 530)
                c.login("ops", PASSWORD)
                self.assertEqual(c.sendmail("ops@example.com", ["1234567@pager.example.com"], mail("CPU")), {})
            gw.wait_output(r"SMTP \d \[127\.0\.0\.1\]: logged in as ops")
            gw.wait_output(r"page 1234567 accepted")
            # LOGIN with a wrong password: 535 after the pause, and the journal names no password
            with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=WAIT) as c:
                c.starttls(context=self.pki.context())
                c.ehlo()
                started = time.monotonic()
                with self.assertRaises(smtplib.SMTPAuthenticationError) as wrong:
                    c.login("ops", "wrong horse")
                self.assertEqual(wrong.exception.smtp_code, 535)
                self.assertGreaterEqual(time.monotonic() - started, 2.5)
            gw.wait_output(r"wrong password for ops")
            self.assertNotIn("horse", gw.output)

    def test_swaks_tls_tlsc_and_auth(self):
        with self.gateway() as gw:
            for mode, port in (("--tls", gw.smtp_port), ("--tlsc", self.smtps)):
                with self.subTest(mode):
                    out = run("swaks", "--server", f"127.0.0.1:{port}", mode, "--tls-verify",
                              "--tls-ca-path", self.pki.ca, "--auth", "PLAIN", "--auth-user", "ops",
                              "--auth-password", PASSWORD, "--from", "ops@example.com",
                              "--to", "1234567@pager.example.com", "--header", "Subject: swaks " + mode,
                              "--body", "Meet at noon")
                    self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                    self.assertIn("<~  235 2.7.0 Authentication successful", out.stdout)
                    self.assertIn("<~  250 2.0.0 Message Accepted", out.stdout)
            gw.wait_count(r"logged in as ops", 2)

    def test_openssl_s_client_starttls_and_implicit(self):
        with self.gateway() as gw:
            for argv in (["-starttls", "smtp", "-connect", f"127.0.0.1:{gw.smtp_port}"],
                         ["-connect", f"127.0.0.1:{self.smtps}"]):
                with self.subTest(argv[0]):
                    out = run("openssl", "s_client", "-CAfile", self.pki.ca, "-verify_hostname", "localhost",
                              "-verify_return_error", "-crlf", "-quiet", *argv, input="EHLO s-client\nQUIT\n")
                    self.assertEqual(out.returncode, 0, out.stderr)
                    self.assertIn("221 2.0.0 OK, Goodbye", out.stdout)

    def test_clients_refuse_an_expired_or_wrong_host_certificate(self):
        """Each row: the certificate, the client and the port it takes, what the client says
        and the line the gateway's journal has for the handshake the client broke off."""
        def s_client(host, starttls):
            def attempt(gw):
                argv = (["-starttls", "smtp", "-connect", f"127.0.0.1:{gw.smtp_port}"] if starttls
                        else ["-connect", f"127.0.0.1:{self.smtps}"])
                out = run("openssl", "s_client", "-CAfile", self.pki.ca, "-verify_hostname", host,
                          "-verify_return_error", *argv, input="")
                self.assertNotEqual(out.returncode, 0)
                return out.stdout + out.stderr
            return attempt

        def python_ssl(host, starttls):
            def attempt(gw):
                with socket.create_connection(("127.0.0.1", gw.smtp_port if starttls else self.smtps),
                                              timeout=WAIT) as raw:
                    if starttls:
                        f = raw.makefile("rb")
                        f.readline()
                        raw.sendall(b"STARTTLS\r\n")
                        self.assertTrue(f.readline().startswith(b"220 "))
                    with self.assertRaises(ssl.SSLCertVerificationError) as refused:
                        self.pki.context().wrap_socket(raw, server_hostname=host)
                return str(refused.exception)
            return attempt

        expired = "Warning: the certificate in TLS_CERT .* has expired: clients that check it refuse it"
        rows = [
            # certificate, client, the client's verdict, the gateway's journal line
            ("expired", s_client("localhost", True), "verify error:num=10:certificate has expired",
             "handshake: sslv3 alert certificate expired"),
            ("expired", python_ssl("localhost", False), "certificate verify failed: certificate has expired",
             "handshake: sslv3 alert certificate expired"),
            ("wrong host", s_client("pager.example.org", False), "verify error:num=62:hostname mismatch",
             "handshake: sslv3 alert bad certificate"),
            ("wrong host", python_ssl("pager.example.org", True),
             "certificate verify failed: Hostname mismatch, certificate is not valid for 'pager.example.org'",
             "handshake: sslv3 alert bad certificate"),
        ]
        for cert in ("expired", "wrong host"):
            # the wrong host: the clients ask for pager.example.org, the certificate is localhost's
            self.pki.renew("localhost", expired=cert == "expired")
            with self.gateway() as gw:
                self.assertEqual(bool(re.search(expired, gw.output)), cert == "expired")
                for row_cert, attempt, verdict, journal in rows:
                    if row_cert != cert:
                        continue
                    with self.subTest(cert=cert, verdict=verdict):
                        start = len(gw.output)
                        self.assertIn(verdict, attempt(gw))
                        gw.wait_output(r"SMTP \d \[127\.0\.0\.1\]: TLS handshake failed: " + re.escape(journal),
                                       start=start)
                # nothing was paged, and the gateway serves on
                self.assertNotIn("accepted", gw.output)
                with LineClient(gw.smtp_port) as c:
                    self.assertEqual(c.line()[:4], "220 ")

    def test_plaintext_pipelined_behind_starttls_is_dropped(self):
        with self.gateway() as gw, socket.create_connection(("127.0.0.1", gw.smtp_port), timeout=WAIT) as raw:
            f = raw.makefile("rb")
            self.assertTrue(f.readline().startswith(b"220"))
            raw.sendall(b"EHLO x\r\nSTARTTLS\r\nRCPT TO:<1234567>\r\n")
            while not f.readline().startswith(b"250 "):
                pass
            self.assertTrue(f.readline().startswith(b"220 2.0.0 Ready to start TLS"))
            tls = self.pki.context().wrap_socket(raw, server_hostname="localhost")
            tf = tls.makefile("rb")
            tls.sendall(b"DATA\r\n")
            self.assertEqual(tf.readline(), b"554 Need MAIL FROM or RCPT TO\r\n")
            tls.sendall(b"QUIT\r\n")
            self.assertEqual(tf.readline(), b"221 OK, Goodbye\r\n")
            tls.close()

    def test_a_client_stalled_in_its_handshake_is_cut_under_stress(self):
        with self.gateway() as gw:
            stalled = [socket.create_connection(("127.0.0.1", self.smtps), timeout=WAIT) for _ in range(8)]
            self.addCleanup(lambda: [s.close() for s in stalled])
            waiting = LineClient(gw.smtp_port)     # every session is taken: it waits
            started = time.monotonic()
            self.assertTrue(waiting.line(timeout=30).startswith("220 "))
            self.assertLess(time.monotonic() - started, 25)
            self.assertEqual(waiting.cmd("HELO x"), "250 OK")
            waiting.close()
            # meanwhile a client on the implicit port still pages
            with smtplib.SMTP_SSL("127.0.0.1", self.smtps, timeout=WAIT, context=self.pki.context()) as c:
                c.login("ops", PASSWORD)
                self.assertEqual(c.sendmail("ops@example.com", ["1234567"], mail("after")), {})

    def test_a_renewed_certificate_is_read_on_sigusr1(self):
        with self.gateway() as gw:
            def served_cn():
                with socket.create_connection(("127.0.0.1", self.smtps), timeout=WAIT) as raw:
                    ctx = ssl.create_default_context(cafile=self.pki.ca)
                    ctx.check_hostname = False
                    with ctx.wrap_socket(raw) as tls:
                        return dict(x[0] for x in tls.getpeercert()["subject"])["commonName"]
            self.assertEqual(served_cn(), "localhost")
            self.pki.renew("renewed.localhost")
            start = len(gw.output)
            gw.proc.send_signal(signal.SIGUSR1)
            gw.wait_output(r"Reload: TLS certificate .* for renewed\.localhost", start=start)
            self.assertEqual(served_cn(), "renewed.localhost")
            gw.wait_output(r"Reload: 1 account from ", start=start)
            # a broken key: the journal says why, and the certificate in use stays
            with open(self.pki.key, "w") as f:
                f.write("not a key\n")
            start = len(gw.output)
            gw.proc.send_signal(signal.SIGUSR1)
            gw.wait_output(r"Reload: TLS_KEY .*; the certificate in use stays", start=start)
            self.assertEqual(served_cn(), "renewed.localhost")
            self.assertIsNone(gw.proc.poll())

    def test_files_that_cannot_be_right_are_refused(self):
        with self.gateway() as gw:
            # at a reload: a certificate past 1 MiB, an accounts file others may write, and
            # one emptied; each is named, and what is in use stays
            with open(self.pki.cert, "a") as f:
                f.write("\n" * (1024 * 1024))
            os.chmod(self.accounts, 0o666)
            start = len(gw.output)
            gw.proc.send_signal(signal.SIGUSR1)
            gw.wait_output(r"Reload: TLS_CERT .*fullchain\.pem: \d+ bytes, larger than any certificate chain or "
                           r"key \(1048576 at most\); the certificate in use stays", start=start)
            gw.wait_output(r"Reload: ACCOUNTS_FILE .*accounts: writable by everyone \(mode 0666\), .*; the "
                           r"accounts in use stay", start=start)
            os.chmod(self.accounts, 0o600)
            open(self.accounts, "w").close()
            start = len(gw.output)
            gw.proc.send_signal(signal.SIGUSR1)
            gw.wait_output(r"Reload: ACCOUNTS_FILE .*accounts: no accounts in it \(1 in use\); the accounts in use "
                           r"stay", start=start)
            with smtplib.SMTP_SSL("127.0.0.1", self.smtps, timeout=WAIT, context=self.pki.context()) as c:
                c.login("ops", PASSWORD)
            self.assertIsNone(gw.proc.poll())
        # at the start: a group-writable accounts file stops it
        self.accounts = accounts_file(self.pki.dir)
        os.chmod(self.accounts, 0o620)
        self.pki.renew("localhost")
        gw = self.gateway()
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, r"Cannot start: ACCOUNTS_FILE .*accounts: writable by its group \(mode 0620\)")

    def test_a_certificate_that_cannot_load_stops_the_start(self):
        with open(self.pki.key, "w") as f:
            f.write("garbage\n")
        gw = self.gateway()
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, r"Cannot start: TLS_KEY .*privkey\.pem: no private key")


class WhoMayPage(unittest.TestCase):
    """The allow-lists and the accounts as a table, with clients on 127.0.0.x addresses."""

    def client(self, port, source):
        c = LineClient.__new__(LineClient)
        c.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=(source, 0))
        c.buf = b""
        return c

    def test_allow_lists_and_accounts(self):
        tmp = tempfile.mkdtemp(prefix="tonewire-acct-")
        self.addCleanup(shutil.rmtree, tmp, True)
        accounts = accounts_file(tmp)
        rows = (
            # label, settings, source, SMTP answer to MAIL FROM (or the greeting), SNPP to PAGE
            ("in the lists", "SMTP_ALLOW = 127.0.0.2\nSNPP_ALLOW = 127.0.0.0/30\n", "127.0.0.2", "250 OK",
             "250 OK"),
            ("outside, no accounts", "SMTP_ALLOW = 127.0.0.2\nSNPP_ALLOW = 127.0.0.2\n", "127.0.0.3",
             "554 ", "421 "),
            ("outside, with accounts", f"SMTP_ALLOW = 127.0.0.2\nSNPP_ALLOW = 127.0.0.2\nACCOUNTS_FILE = {accounts}\n",
             "127.0.0.3", "530 Authentication required", "550 Error, Login Required"),
        )
        for label, settings, source, smtp_says, snpp_says in rows:
            with self.subTest(label), Gateway(config=settings) as gw:
                with self.client(gw.smtp_port, source) as c:
                    greeting = c.line()
                    if smtp_says.startswith("554"):
                        self.assertTrue(greeting.startswith(smtp_says), greeting)
                        self.assertTrue(c.closed())
                    else:
                        self.assertTrue(greeting.startswith("220"))
                        self.assertTrue(c.cmd("MAIL FROM:<ops@example.com>").startswith(smtp_says))
                with self.client(gw.snpp_port, source) as c:
                    greeting = c.line()
                    if snpp_says.startswith("421"):
                        self.assertTrue(greeting.startswith(snpp_says), greeting)
                        self.assertTrue(c.closed())
                        continue
                    self.assertTrue(greeting.startswith("220"))
                    self.assertEqual(c.cmd("PAGE 1234567"), snpp_says)
                    if "ACCOUNTS_FILE" not in settings:
                        continue
                    self.assertEqual(c.cmd("LOGIn ops wrong horse", timeout=10), "550 Error, Invalid Login")
                    self.assertEqual(c.cmd(f"LOGIn ops {PASSWORD}"), "250 Login Accepted")
                    self.assertEqual(c.cmd("PAGE 1234567"), "250 OK")
                    self.assertEqual(c.cmd("MESS disk full"), "250 OK")
                    self.assertEqual(c.cmd("SEND"), "250 Page Sent")
                gw.wait_output(r"SNPP \d+ \[127\.0\.0\.3\]: logged in as ops")


@unittest.skipUnless(shutil.which("prometheus-alertmanager"), "Debian's prometheus-alertmanager is not installed")
class Alertmanager(unittest.TestCase):
    """Alertmanager 0.25 with its default require_tls sends through STARTTLS to the gateway,
    checking the certificate against the test's CA (tls_config.ca_file)."""

    def test_alertmanager_pages_through_starttls(self):
        pki = Pki()
        self.addCleanup(pki.close)
        with Gateway(config=f"TLS_CERT = {pki.cert}\nTLS_KEY = {pki.key}\n") as gw:
            web, cluster = free_port(), free_port()
            config = os.path.join(pki.dir, "alertmanager.yml")
            with open(config, "w") as f:
                f.write(f"""route:
  receiver: pager
  group_wait: 1s
receivers:
  - name: pager
    email_configs:
      - to: 1234567@pager.example.com
        from: alertmanager@example.com
        smarthost: 127.0.0.1:{gw.smtp_port}
        hello: alertmanager.example.com
        headers:
          Subject: 'Disk full on web-1'
        text: 'web-1 has no room left'
        html: ''
        tls_config:
          ca_file: {pki.ca}
          server_name: localhost
""")
            am = subprocess.Popen(["prometheus-alertmanager", f"--config.file={config}",
                                   f"--storage.path={pki.dir}", f"--web.listen-address=127.0.0.1:{web}",
                                   f"--cluster.listen-address=127.0.0.1:{cluster}"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.addCleanup(lambda: (am.kill(), am.wait(), am.stderr.close()))
            deadline = time.monotonic() + WAIT
            while True:
                posted = run("amtool", f"--alertmanager.url=http://127.0.0.1:{web}", "alert", "add",
                             "DiskFull", "instance=web-1")
                if posted.returncode == 0 or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            self.assertEqual(posted.returncode, 0, posted.stderr)
            gw.wait_output(r"page 1234567 accepted", timeout=30)
            gw.wait_output(r"IXO GOOD 1234567:\[alertmanager@")


if __name__ == "__main__":
    unittest.main()
