#!/usr/bin/env python3
"""The queue's soak: tonewire on a SQLite spool, killed with SIGKILL 50 times while clients
page it, each time started again on the same spool and the same line. Run by hand (about
four minutes):

    python3 bench/soak.py                  # builds Release in build-bench first

Options: --build DIR (default build-bench), --no-build, --kills N (default 50), --dir DIR
(the spool's folder; default a new one in /var/tmp).

Our TAP terminal (tests/integration/tapterm.py) sits on a pseudo-terminal that outlives
every gateway and takes each page at once; it is logged off (its half-heard request
dropped) at each kill, as a terminal is when its line drops. Three clients page without
pause (two by SNPP with SNPP_WAIT_SECONDS = 2, so that some hear "250 Page Sent", one by
SMTP with SMTP_WAIT_SECONDS = 0), each page with a text of its own, and note what they
heard. After the last kill the gateway runs until the spool holds no page queued or being
sent, and is stopped in order. Then, from the terminal's blocks, the spool and every
gateway's journal:

  - every page answered accepted ("250 Page Sent") or queued ("250 Message Queued as ID")
    reached the terminal (target: none lost);
  - every page the terminal had more than once was found in "sending" at a restart: its
    journal names it ("Spool ID: page N goes again: ... the terminal may have it already")
    once for each copy after the first (target: no unjournalled duplicate);
  - how many pages were answered neither way (their connection died with the gateway):
    those may or may not be paged, and are not counted against it.
"""
import argparse
import os
import pty
import random
import re
import shutil
import signal
import sqlite3
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import bench  # noqa: E402  (its build)
import gateway  # noqa: E402
from tapterm import Script, TapTerminal  # noqa: E402

QUEUED = re.compile(r"^250 (2\.0\.0 )?Message Queued as (T[0-9a-f]{20})$")


class Pager(threading.Thread):
    """A client that pages without pause, reconnecting whenever the gateway is gone; each
    page's text and what it heard in self.heard"""

    def __init__(self, kind, n, ports, stop):
        super().__init__(daemon=True)
        self.kind, self.n, self.ports, self.stop_flag = kind, n, ports, stop
        self.heard = []                       # (text, answer or None)
        self.count = 0

    def text(self):
        self.count += 1
        return f"Soak {self.kind} {self.n} page {self.count}"

    def run(self):
        while not self.stop_flag.is_set():
            port = self.ports["snpp" if self.kind == "snpp" else "smtp"]
            try:
                c = gateway.LineClient(port)
            except OSError:
                time.sleep(0.05)               # the gateway is starting again
                continue
            try:
                c.line()
                if self.kind == "smtp":
                    c.cmd("HELO soak.example.com")
                while not self.stop_flag.is_set():
                    text = self.text()
                    self.heard.append([text, None])
                    self.heard[-1][1] = self.page(c, text)
            except (OSError, AssertionError, AttributeError):
                pass                           # the gateway was killed under it
            finally:
                c.close()

    def page(self, c, text):
        pager = 1000000 + self.n
        if self.kind == "snpp":
            c.cmd(f"PAGE {pager}")
            c.cmd(f"MESS {text}")
            return c.cmd("SEND", timeout=30)
        c.cmd("MAIL FROM:<soak@example.com>")
        c.cmd(f"RCPT TO:<{pager}@pager.example.com>")
        c.cmd("DATA")
        c.send("From: S <s@example.com>")
        c.send("Subject: s")
        c.send("")
        c.send(text)
        return c.cmd(".", timeout=30)


def open_spool(path, sql):
    db = sqlite3.connect(path, timeout=30, isolation_level=None)
    try:
        return db.execute(sql).fetchall()
    finally:
        db.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--kills", type=int, default=50)
    ap.add_argument("--dir", default=None)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rev = bench.prepare(build, ["tonewire"], args.no_build)
    folder = args.dir or tempfile.mkdtemp(prefix="tonewire-soak-", dir="/var/tmp")
    spool = os.path.join(folder, "spool.db")
    master, slave = pty.openpty()
    line = os.ttyname(slave)
    term = TapTerminal(master, Script()).start()
    ports = {"smtp": gateway.free_port(), "snpp": gateway.free_port()}
    config = (f"SPOOL = {spool}\nSNPP_WAIT_SECONDS = 2\nSMTP_WAIT_SECONDS = 0\n"
              f"SESSIONS_PER_ADDRESS = 0\n")
    journals = []
    print(f"tonewire soak: {build} at {rev}, {args.kills} kills, spool {spool}")

    def start():
        gw = gateway.Gateway("tonewire", config=config, serial=line)
        gw.smtp_port, gw.snpp_port = ports["smtp"], ports["snpp"]
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "w") as f:
            f.write(f"SMTP_PORT = {ports['smtp']}\nSNPP_PORT = {ports['snpp']}\nMY_IP = 127.0.0.1\n"
                    f"SERIAL_PORT = {line}\n" + config)
        gw.start()
        gw.wait_output("Gateway started!", timeout=30)
        return gw

    stop = threading.Event()
    clients = [Pager("snpp", 1, ports, stop), Pager("snpp", 2, ports, stop), Pager("smtp", 3, ports, stop)]
    gw = start()
    for c in clients:
        c.start()
    rnd = random.Random(27)
    t0 = time.monotonic()
    sending_at_kill = 0
    try:
        for kill in range(args.kills):
            time.sleep(rnd.uniform(0.3, 2.5))
            sending_at_kill += open_spool(spool, "SELECT count(*) FROM pages WHERE state = 1")[0][0]
            os.kill(gw.proc.pid, signal.SIGKILL)
            gw.proc.wait()
            gw.check_sanitizers()
            journals.append(gw.output)
            gw.kill()
            term.hangup()                      # the line dropped: the terminal is logged off
            gw = start()
        took = time.monotonic() - t0
        stop.set()
        for c in clients:
            c.join(timeout=60)
        deadline = time.monotonic() + 600
        while open_spool(spool, "SELECT count(*) FROM pages WHERE state < 2")[0][0] > 0:
            if time.monotonic() > deadline:
                raise AssertionError("the spool still holds pages not done after 600 s")
            time.sleep(0.5)
        rc = gw.stop()
        journals.append(gw.output)
        gw.kill()
    finally:
        stop.set()
        gw.kill()
        term.stop()
    journal = "\n".join(journals)
    heard = [h for c in clients for h in c.heard]
    accepted = [t for t, a in heard if a == "250 Page Sent" or a == "250 Message Accepted"]
    queued = [t for t, a in heard if a is not None and QUEUED.match(a)]
    other = [(t, a) for t, a in heard if a is not None and t not in accepted and t not in queued]
    unanswered = [t for t, a in heard if a is None]
    blocks = {}
    for b in term.blocks:
        text = b.message.split("] ", 1)[1] if b.message.startswith("[") else b.message
        blocks[text] = blocks.get(text, 0) + 1
    lost = [t for t in accepted + queued if t not in blocks]
    tracking = {}
    for tr, text in open_spool(spool, "SELECT tracking, CAST(text AS TEXT) FROM messages"):
        tracking[text.split("] ", 1)[1] if text.startswith("[") else text] = tr
    again = {}
    for tr, pager in re.findall(r"Spool (T[0-9a-f]{20}): page (\d+) goes again: it was being sent when the gateway "
                                r"stopped", journal):
        again[tr] = again.get(tr, 0) + 1
    duplicates = {t: n for t, n in blocks.items() if n > 1}
    unjournalled = [t for t, n in duplicates.items() if again.get(tracking.get(t, ""), 0) < n - 1]
    said_again = sum(int(n) for n in re.findall(r"Spool: (\d+) pages? (?:was|were) being sent when the gateway "
                                                r"stopped", journal))
    print(f"  {args.kills} kills in {took:.1f} s; {len(heard)} pages sent by {len(clients)} clients:"
          f" {len(accepted)} answered accepted, {len(queued)} queued, {len(other)} refused or failed,"
          f" {len(unanswered)} unanswered (their connection died with the gateway)")
    print(f"  the terminal took {len(term.blocks)} blocks of {len(blocks)} pages; {sending_at_kill} pages were in"
          f" \"sending\" at the kills, {said_again} said to go again at the restarts, {len(duplicates)} paged more"
          f" than once")
    print(f"  lost (answered accepted or queued, never paged): {len(lost)}   target 0:"
          f" {'MET' if not lost else 'MISSED'}")
    print(f"  paged more than once without the journal's word: {len(unjournalled)}   target 0:"
          f" {'MET' if not unjournalled else 'MISSED'}")
    for t in lost[:10]:
        print(f"    lost: {t}")
    for t in unjournalled[:10]:
        print(f"    unjournalled: {t} x{duplicates[t]} ({tracking.get(t)})")
    for t, a in other[:5]:
        print(f"    answered: {t}: {a}")
    print(f"  the last gateway stopped with status {rc}")
    if args.dir is None:
        shutil.rmtree(folder, ignore_errors=True)
    sys.exit(0 if not lost and not unjournalled else 1)


if __name__ == "__main__":
    main()
