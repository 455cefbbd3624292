"""What the spool's integration tests share: a gateway (tonewire with our TAP terminal, or
tonewire-sim) on a SQLite spool in a temporary folder of the test's own, so the spool
outlives the gateway and the next one starts on it; the doors' clients; tonewire --queue on
the gateway's settings; and the spool file read and moved as a test needs (a page's next try
or its age), which is how a test drives the spool's time without waiting for it.
"""
import http.client
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from gateway import BUILD, WAIT, Gateway, free_port
from tapterm import Script, TapTerminal

MAIL = ["From: Ops Desk <ops@example.com>", "Subject: Disk", "", "Disk full on web-1"]
QUEUED = re.compile(r"^250 Message Queued as (T[0-9a-f]{20})$")
WCTP_HEAD = ('<?xml version="1.0"?>\n<!DOCTYPE wctp-Operation SYSTEM "http://dtd.wctp.org/wctp-dtd-v1r3.dtd">\n'
             '<wctp-Operation wctpVersion="wctp-dtd-v1r3">\n')


def wctp_submit(recipient, text, message_id="m1"):
    return (WCTP_HEAD + '<wctp-SubmitRequest>\n<wctp-SubmitHeader submitTimestamp="2024-05-01T10:00:00">\n'
            f'<wctp-Originator senderID="ops"/>\n<wctp-MessageControl messageID="{message_id}"/>\n'
            f'<wctp-Recipient recipientID="{recipient}"/>\n</wctp-SubmitHeader>\n'
            f'<wctp-Payload><wctp-Alphanumeric>{text}</wctp-Alphanumeric></wctp-Payload>\n'
            '</wctp-SubmitRequest>\n</wctp-Operation>\n')


class SpoolCase(unittest.TestCase):
    """A test of a gateway with a spool. self.spool: the spool file, in a folder that outlives
    each gateway the test starts on it."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tonewire-spool-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.spool = os.path.join(self.folder, "spool.db")

    # -- the gateway ----------------------------------------------------------------------------
    def gateway(self, script=None, config="", program="tonewire", web=False, spool=None):
        """A started gateway on the spool (and with a terminal of script, for tonewire); (gw, term)."""
        extra = f"SPOOL = {spool or self.spool}\n"
        if web:
            port = free_port()
            extra += f"HTTP_PORT = {port}\nSESSIONS_PER_ADDRESS = 0\n"
        gw = Gateway(program, config=extra + config)
        gw.http_port = port if web else None
        self.addCleanup(gw.kill)
        term = None
        if program == "tonewire":
            term = TapTerminal(gw.serial_master, script or Script())
            if term.script.hold is not None:
                self.addCleanup(term.script.hold.set)
            self.addCleanup(term.stop)
        gw.start()
        if term is not None:
            term.start()
        gw.wait_output("Gateway started!")
        return gw, term

    def kill9(self, gw):
        """The gateway killed as a power loss or a crash would end it: no word of its own"""
        os.kill(gw.proc.pid, signal.SIGKILL)
        self.assertEqual(gw.proc.wait(timeout=WAIT), -signal.SIGKILL)

    # -- the doors ------------------------------------------------------------------------------
    def snpp_page(self, gw, pager, text):
        """One SNPP page on a connection of its own: the answer to SEND"""
        with gw.snpp() as c:
            self.assertIn("SNPP Server Ready", c.line())
            self.assertEqual(c.cmd(f"PAGE {pager}"), "250 OK")
            self.assertEqual(c.cmd(f"MESS {text}"), "250 OK")
            answer = c.cmd("SEND", timeout=60)
            c.send("QUIT")
            return answer

    def queued(self, answer):
        """The tracking id of a "250 Message Queued as ID" answer"""
        m = QUEUED.match(answer or "")
        self.assertIsNotNone(m, answer)
        return m.group(1)

    def mail(self, gw, pagers, lmtp=False):
        """One mail to pagers on a connection of its own: its verdict lines (one a recipient
        over LMTP)"""
        with gw.smtp() as c:
            self.assertIn("SMTP Server Ready", c.line())
            if lmtp:
                c.send("LHLO client.example.com")
                while c.line().startswith("250-"):
                    pass
            else:
                self.assertEqual(c.cmd("HELO client.example.com"), "250 OK")
            self.assertIn("250", c.cmd("MAIL FROM:<ops@example.com>"))
            for pager in pagers:
                self.assertIn("250", c.cmd(f"RCPT TO:<{pager}@pager.example.com>"))
            self.assertIn("354", c.cmd("DATA"))
            for line in MAIL:
                c.send(line)
            c.send(".")
            return [c.line(timeout=60) for _ in (pagers if lmtp else [None])]

    def post(self, gw, path, body, ctype="application/json"):
        """A request to the web door: (status, headers, body)"""
        c = http.client.HTTPConnection("127.0.0.1", gw.http_port, timeout=60)
        try:
            c.request("POST", path, body=body.encode(), headers={"Content-Type": ctype})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read().decode()
        finally:
            c.close()

    # -- the operator ---------------------------------------------------------------------------
    def queue(self, cfgdir, *words):
        """tonewire --queue words on the settings in cfgdir: (exit status, stdout, stderr)"""
        env = dict(os.environ)
        env["TONEWIRE.CFG"] = cfgdir
        done = subprocess.run([os.path.join(BUILD, "tonewire"), "--queue", *words], env=env, capture_output=True,
                              text=True, timeout=WAIT)
        return done.returncode, done.stdout, done.stderr

    # -- the spool file -------------------------------------------------------------------------
    def rows(self, sql, args=()):
        """What the spool holds, read beside the gateway (as tonewire --queue reads it)"""
        db = sqlite3.connect(self.spool, timeout=WAIT, isolation_level=None)
        try:
            return db.execute(sql, args).fetchall()
        finally:
            db.close()

    def change(self, sql, args=()):
        """The spool changed beside the gateway: the test moves the spool's time"""
        db = sqlite3.connect(self.spool, timeout=WAIT, isolation_level=None)
        try:
            db.execute(sql, args)
        finally:
            db.close()

    def due(self):
        """Every queued page due now: its next try, whatever pause it waits, is now"""
        self.change("UPDATE pages SET nexttry = 0 WHERE state = 0")

    def states(self, tracking):
        """The states of message tracking's pages, in their order"""
        return [s for (s,) in self.rows("SELECT p.state FROM pages p JOIN messages m ON m.id = p.message "
                                        "WHERE m.tracking = ? ORDER BY p.seq", (tracking,))]

    def status_screen(self, gw):
        """The status screen, from the key s"""
        mark = len(gw.output)
        gw.key("s")
        gw.wait_output(r"Ready!\n", start=mark)
        return gw.output[mark:]

    def wait_screen(self, gw, text):
        """The status screen once it shows text: the spool's figures follow a change within
        a second"""
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.status_screen(gw)
            if text in screen or time.monotonic() > deadline:
                self.assertIn(text, screen)
                return screen
            time.sleep(0.2)
