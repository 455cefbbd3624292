#!/usr/bin/env python3
"""The queue's benchmark: tonewire on a SQLite spool on loopback, its figures against what
the disk and the terminal allow. Run by hand on a quiet machine (about two minutes):

    python3 bench/queuebench.py            # builds Release in build-bench first

Options: --build DIR (default build-bench), --no-build, --only NAME[,NAME] (accept, queue,
big), --dir DIR (the folder of the spools: its disk is the one measured; default a new
folder in /var/tmp), --pages N (accept: requests, default 300), --big N (big: pages queued,
default 100000).

It prints, in one run:
  accept   a bare SQLite insert and commit into a table of its own, on the same disk with the
           same sync (WAL, synchronous=FULL) (bench/spoolbench.cpp bare), and POST /page to
           tonewire with HTTP_WAIT_SECONDS = 0 and a stopped terminal (its line a
           pseudo-terminal nobody answers), a new connection each, from the connect to the
           202 with the tracking id, by a client of spoolbench's own (post); N of each, a
           tenth of each in turns so that both meet the disk as it is: the p50 of each, the
           202's p95, and the ratio of the two p50s (target: <= 2)
  queue    seven SNPP and eight SMTP clients, each sending its next page as soon as it heard
           "250 Message Queued as ID" (waits 0, the terminal stopped): pages a second
           (target >= 2000), and the spool's stores per transaction
  big      a spool of N queued pages (bench/spoolbench.cpp fill): tonewire started on it,
           from exec to "Gateway started!" and to the first page answered (target < 2 s);
           its resident size idle with the terminal stopped (VmRSS, VmHWM, its own pages;
           target < 12 MiB); then tonewire on the same spool against bench/pacedterm.py (a
           TAP terminal on a line of 960 characters a second), delivering from the spool
           for 60 pages and stopped in order: the ratio of the dialogue to its floor, as
           bench.py's terminal run counts it but with one tick after each claim of
           SPOOLCLAIMMAX pages rather than after each page (target >= 97 %), and the
           resident size after it
"""
import argparse
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import bench  # noqa: E402  (the benchmark's clients, measures and the terminal's floor)
import gateway  # noqa: E402

TICK = bench.TICK
CLAIMMAX = 8                    # SPOOLCLAIMMAX: pages one claim takes
QUEUED = re.compile(r"^250 (2\.0\.0 )?Message Queued as T[0-9a-f]{20}$")
WAIT = 30.0


def verdict(ok):
    return "MET" if ok else "MISSED"


def spoolbench(build, *args):
    done = subprocess.run([os.path.join(build, "spoolbench"), *args], capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        raise AssertionError(f"spoolbench {' '.join(args)}: {done.stderr}")
    return done.stdout


def stopped_gateway(spool, extra=""):
    """tonewire on spool, its line a pseudo-terminal nobody answers: the terminal is stopped"""
    gw = gateway.Gateway("tonewire", config=f"SPOOL = {spool}\nSPOOL_MAX = 10000000\n" + extra)
    return gw


# -- accept ----------------------------------------------------------------------------------
def post_page(port, n):
    """POST /page on a connection of its own: the seconds from the connect to the 202"""
    body = json.dumps({"to": f"{1000000 + n % 1000000:07d}", "text": f"Queued page {n}"}).encode()
    head = (f"POST /page HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(head + body)
    got = b""
    while b"\r\n\r\n" not in got or b"}" not in got:
        chunk = s.recv(4096)
        if not chunk:
            break
        got += chunk
    t1 = time.perf_counter()
    s.close()
    if not got.startswith(b"HTTP/1.1 202"):
        raise AssertionError(f"POST /page: {got[:200]!r}")
    return t1 - t0


def run_accept(args, results):
    port = gateway.free_port()
    gw = stopped_gateway(os.path.join(args.dir, "accept.db"),
                         f"HTTP_PORT = {port}\nHTTP_WAIT_SECONDS = 0\nSESSIONS_PER_ADDRESS = 0\n")
    gw.start()
    try:
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        for i in range(20):             # the spool's and the door's first touches
            post_page(port, i)
        # the journal's lines wait in the gateway's buffer meanwhile: the thread that would
        # read them shares the interpreter with the client being timed
        gw.pause_output()
        # the two in turns, a tenth of each at a time, so that both meet the disk as it is;
        # the requests from spoolbench too, so that no interpreter stands in their time
        bare, times = [], []
        rounds = 10
        for r in range(rounds):
            out = spoolbench(args.build, "bare", os.path.join(args.dir, "bare.db"), str(args.pages // rounds))
            bare += [float(x) / 1e6 for x in re.findall(r"^t ([0-9.]+)$", out, re.M)]
            out = spoolbench(args.build, "post", str(port), str(args.pages // rounds), str(100 + r * 1000))
            times += [float(x) / 1e6 for x in re.findall(r"^t ([0-9.]+)$", out, re.M)]
        gw.resume_output()
        bare_p50 = bench.percentile(bare, 50)
        p50, p95 = bench.percentile(times, 50), bench.percentile(times, 95)
        ratio = p50 / bare_p50
        results["accept ratio"] = ratio
        print(f"accept          a bare insert and commit (WAL, synchronous=FULL) p50 {bare_p50 * 1e3:.3f} ms;"
              f" POST /page connect to 202 p50 {p50 * 1e3:.3f} ms, p95 {p95 * 1e3:.3f} ms: {ratio:.2f} x"
              f"   target <= 2 x: {verdict(ratio <= 2)}   [load {bench.load()}]")
    finally:
        gw.kill()


# -- queue -----------------------------------------------------------------------------------
class Queuer(threading.Thread):
    """A client that sends count pages on one connection, each as soon as the last one was
    answered queued; the answer times in self.times"""

    def __init__(self, gw, kind, n, count, start):
        super().__init__(daemon=True)
        self.gw, self.kind, self.n, self.count, self.start_gate = gw, kind, n, count, start
        self.times = []
        self.error = None

    def run(self):
        try:
            if self.kind == "snpp":
                c = bench.Client(self.gw.snpp_port)
                c.line()
            else:
                c = bench.smtp_open(self.gw)
            self.start_gate.wait()
            for i in range(self.count):
                if self.kind == "snpp":
                    c.expect(f"PAGE {2000000 + self.n}", "250")
                    c.expect(f"MESS Queue page {i} from SNPP client {self.n}", "250")
                    got = c.cmd("SEND")
                else:
                    c.expect("MAIL FROM:<bench@example.com>", "250")
                    c.expect(f"RCPT TO:<{1000000 + self.n}@pager.example.com>", "250")
                    c.expect("DATA", "354")
                    c.sock.sendall(f"From: Bench <bench@example.com>\r\nSubject: Q {self.n}\r\n\r\n"
                                   f"Queue mail {i} from SMTP client {self.n}\r\n".encode())
                    got = c.cmd(".")
                if not QUEUED.match(got):
                    raise AssertionError(f"{self.kind} {self.n}: {got!r}")
                self.times.append(time.perf_counter())
            c.close()
        except Exception as e:        # reported by the caller
            self.error = e


def run_queue(args, results):
    gw = stopped_gateway(os.path.join(args.dir, "queue.db"), "SMTP_WAIT_SECONDS = 0\nSNPP_WAIT_SECONDS = 0\n")
    gw.start()
    try:
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        count = 200
        start = threading.Barrier(16, timeout=WAIT)
        clients = [Queuer(gw, "snpp", n, count, start) for n in range(7)]
        clients += [Queuer(gw, "smtp", n, count, start) for n in range(8)]
        for c in clients:
            c.start()
        start.wait()
        c0 = bench.cpu_ns(gw.proc.pid)
        for c in clients:
            c.join(timeout=600)
        c1 = bench.cpu_ns(gw.proc.pid)
        for c in clients:
            if c.error is not None or c.is_alive():
                raise AssertionError(f"{c.kind} client {c.n}: {c.error or 'still running'}")
        times = sorted(t for c in clients for t in c.times)
        rate = (len(times) - 1) / (times[-1] - times[0])
        results["queue rate"] = rate
        stored = len(re.findall(r"stored for 1 pager", gw.output))
        print(f"queue           7 SNPP + 8 SMTP clients, {len(times)} pages answered queued: {rate:.0f} pages/s"
              f"   target >= 2000/s: {verdict(rate >= 2000)}   [load {bench.load()}]")
        print(f"  gateway CPU a page (all threads): {(c1 - c0) / len(times) / 1e3:.0f} us; {stored} messages stored")
    finally:
        gw.kill()


# -- big -------------------------------------------------------------------------------------
def fresh_copy(src, dst):
    for suffix in ("", "-wal", "-shm", "-reserve"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
    shutil.copyfile(src, dst)


def first_answer(gw, t0):
    """The seconds from t0 to the answer to one SNPP page (queued)"""
    c = bench.Client(gw.snpp_port)
    c.line()
    c.expect("PAGE 1234567", "250")
    c.expect("MESS After the restart", "250")
    got = c.cmd("SEND")
    t1 = time.monotonic()
    c.close()
    if not QUEUED.match(got):
        raise AssertionError(f"SEND: {got!r}")
    return t1 - t0


def memory(pid):
    roll = bench.rollup(pid)
    return bench.vm(pid, "VmRSS"), bench.vm(pid, "VmHWM"), roll["Private_Clean"] + roll["Private_Dirty"]


def run_big(args, results):
    full = os.path.join(args.dir, "full.db")
    t = time.monotonic()
    spoolbench(args.build, "fill", full, str(args.big))
    print(f"big             {args.big} pages queued by spoolbench fill in {time.monotonic() - t:.1f} s,"
          f" {os.path.getsize(full) / 2**20:.1f} MiB   [load {bench.load()}]")
    run = os.path.join(args.dir, "run.db")
    fresh_copy(full, run)
    gw = stopped_gateway(run, "SNPP_WAIT_SECONDS = 0\n")
    t0 = time.monotonic()
    gw.start(wait_for=None)
    try:
        gw.wait_output("Gateway started!", timeout=WAIT)
        started = time.monotonic() - t0
        served = first_answer(gw, t0)
        results["big start"] = served
        print(f"  restart: \"Gateway started!\" {started:.3f} s after exec, the first page answered at"
              f" {served:.3f} s   target < 2 s: {verdict(served < 2)}")
        time.sleep(12)                  # past the spool's first look at the queue (10 s)
        rss, hwm, own = memory(gw.proc.pid)
        results["big rss"] = rss
        print(f"  resident, terminal stopped: VmRSS {rss} kB = {rss / 1024:.2f} MiB, VmHWM {hwm} kB,"
              f" own pages {own} kB   target < 12 MiB: {verdict(rss < 12 * 1024)}")
    finally:
        gw.kill()
    # the same spool delivered to a paced terminal
    fresh_copy(full, run)
    gw = gateway.Gateway("tonewire", config=f"SPOOL = {run}\nSPOOL_MAX = 10000000\n")
    script = os.path.join(HERE, "pacedterm.py")
    term = subprocess.Popen([sys.executable, script, str(gw.serial_master), "960"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=[gw.serial_master])
    term.stderr.readline()                     # "ready"
    try:
        gw.start()
        gw.wait_output("Gateway started!")
        pages = 60
        gw.wait_count(r"Spool T[0-9a-f]{20}: page \d+ accepted", pages, timeout=120)
        rss, hwm, own = memory(gw.proc.pid)
        rc = gw.stop()
        term.stdin.close()
        rep = json.loads(term.stdout.read())
        term.wait(timeout=WAIT)
        span, floor, b = bench.floor_of(rep)
        batches = math.ceil(b["blocks"] / CLAIMMAX)
        floor += TICK * (batches - b["blocks"])     # a tick after each claim, not each page
        ratio = floor / span
        results["big delivery"] = ratio
        print(f"  delivery from the spool to a TAP terminal at 960 characters/s: {b['blocks']} blocks in"
              f" {b['logons']} logon(s), {span:.3f} s = {b['blocks'] / span:.3f} pages/s; floor {floor:.3f} s"
              f" (wire {b['wire']:.3f} s, a tick after each answer, {batches} claims, the logoff)")
        print(f"  {100 * ratio:.2f} % of the dialogue floor   target >= 97 %: {verdict(ratio >= 0.97)}"
              f"   (stopped with status {rc})")
        results["big rss delivering"] = rss
        print(f"  resident while delivering: VmRSS {rss} kB = {rss / 1024:.2f} MiB, VmHWM {hwm} kB, own pages"
              f" {own} kB   target < 12 MiB: {verdict(rss < 12 * 1024)}")
    finally:
        if term.poll() is None:
            term.kill()
        gw.kill()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--only", default="accept,queue,big")
    ap.add_argument("--dir", default=None)
    ap.add_argument("--pages", type=int, default=300)
    ap.add_argument("--big", type=int, default=100000)
    args = ap.parse_args()
    args.only = set(args.only.split(","))
    args.build = os.path.abspath(args.build)
    rev = bench.prepare(args.build, ["tonewire", "spoolbench"], args.no_build)
    made = args.dir is None
    if made:
        args.dir = tempfile.mkdtemp(prefix="tonewire-queuebench-", dir="/var/tmp")
    print(f"tonewire queue benchmark: {args.build} at {rev}, {os.cpu_count()} CPUs, spools in {args.dir},"
          f" load {bench.load()}")
    results = {}
    try:
        if "accept" in args.only:
            run_accept(args, results)
        if "queue" in args.only:
            run_queue(args, results)
        if "big" in args.only:
            run_big(args, results)
    finally:
        if made:
            shutil.rmtree(args.dir, ignore_errors=True)
    print(f"done, load {bench.load()}")


if __name__ == "__main__":
    main()
