#!/usr/bin/env python3
"""Several lines, and two gateways on one PostgreSQL: the real tonewire on loopback, its
figures against the goals of its lines. Run by hand (about two minutes):

    python3 bench/lines.py                 # builds Release in build-bench first

Options: --build DIR (default build-bench), --no-build, --only NAME[,NAME] (four, failover,
wake), --pages N (pages a client sends in the four run, default 32), --wakes N (pages of the
wake run through each gateway, default 20).

It prints:
  four      tonewire with one line, then with four, each a TAP terminal over TCP that plays
            a line of 960 characters a second both ways (bench/pacedterm.py tcp:PORT);
            twelve clients (six SNPP, six SMTP) paging as fast as they are answered, three
            to each line's pagers (routed by a directory). Pages a second of all lines
            together, from the first byte any terminal heard to the last; the goal: four
            lines at least 3.8 times one
  failover  two lines, north and south, a route of both; north answers its first blocks and
            then falls silent (TAP_ANSWER_SECONDS = 2). With a spool (SQLite), pages queued
            for north; without one, fifteen clients waiting for their verdicts. From north's
            first retryable failure (the journal's line, as it comes) to the arrival at
            south of each page that was north's then; the goal: within 2 s
  wake      two gateways on one PostgreSQL (started here, as tests/integration/pgserver.py
            does) with the same TCP line, driven by the first: one SNPP page at a time, a
            random pause of up to a second before each, stored by the gateway that drives the
            line and by the other; from SEND to the block at the terminal; then the CPU of
            each gateway, idle for 10 s
"""
import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import bench  # noqa: E402  (its clients, its figures)
import gateway  # noqa: E402
import pgserver  # noqa: E402
import tapterm  # noqa: E402

WAIT = 30.0


class TimedGateway(gateway.Gateway):
    """A gateway whose console output carries the time each piece of it came."""

    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.chunks = []            # (offset of the end of the chunk, time.monotonic())

    def _reader(self):
        while True:
            try:
                chunk = self.proc.stdout.read1(4096)
            except (ValueError, OSError):
                chunk = b""
            now = time.monotonic()
            with self._lock:
                if not chunk:
                    self._eof = True
                    self._lock.notify_all()
                    return
                self._out += chunk
                self.chunks.append((len(self._out), now))
                self._lock.notify_all()

    def when(self, pattern, timeout=WAIT, start=0):
        """The time the output matching pattern came, and the match."""
        m = self.wait_output(pattern, timeout, start)
        with self._lock:
            for end, t in self.chunks:
                if end >= m.end():
                    return t, m
        raise AssertionError("no time for the match")


class TimedTerminal(tapterm.TcpTerminal):
    """A TCP terminal that notes when each block came: self.times[pager] = [times]."""

    def __init__(self, script=None):
        super().__init__(script)
        self.times = {}

    def _note(self, kind, detail=None):
        if kind == "block":
            with self._cond:
                self.times.setdefault(detail.pager, []).append(time.monotonic())
        super()._note(kind, detail)

    def arrival(self, pager, timeout=WAIT):
        self.wait(lambda t: pager in t.times, timeout, f"a block for {pager}")
        with self._cond:
            return self.times[pager][0]


def directory_file(path, routes):
    """A directory: a profile per line, and pagers {id: line}."""
    with open(path, "w") as f:
        for line in sorted(set(routes.values()), key=str):
            names = line if isinstance(line, tuple) else (line,)
            f.write(f"[profile.{'_'.join(names)}]\nlength = 80\nlines = [{', '.join(repr(n) for n in names)}]\n\n"
                    .replace("'", '"'))
        for pid, line in routes.items():
            names = line if isinstance(line, tuple) else (line,)
            f.write(f'[pager."p{pid}"]\nid = "{pid}"\nprofile = "{"_".join(names)}"\n\n')


# -- four lines against one -------------------------------------------------------------------
class LineClient(threading.Thread):
    """bench.Pager's loop for a pager id of our choice."""

    def __init__(self, gw, kind, pid, count, gate):
        super().__init__(daemon=True)
        self.gw, self.kind, self.pid, self.count, self.gate = gw, kind, pid, count, gate
        self.done = 0
        self.error = None

    def run(self):
        try:
            if self.kind == "snpp":
                c = bench.Client(self.gw.snpp_port)
                c.line()
                self.gate.wait()
                for i in range(self.count):
                    c.expect(f"PAGE {self.pid}", "250")
                    c.expect(f"MESS Bench page {i} to {self.pid}", "250")
                    c.expect("SEND", "250 Page Sent")
                    self.done += 1
            else:
                c = bench.smtp_open(self.gw)
                self.gate.wait()
                for i in range(self.count):
                    c.expect("MAIL FROM:<bench@example.com>", "250")
                    c.expect(f"RCPT TO:<{self.pid}@pager.example.com>", "250")
                    c.expect("DATA", "354")
                    c.sock.sendall(f"From: Bench <bench@example.com>\r\nSubject: Load\r\n\r\n"
                                   f"Bench mail {i} to {self.pid}\r\n".encode())
                    c.expect(".", "250 Message Accepted")
                    self.done += 1
            c.expect("QUIT", "221")
            c.close()
        except Exception as e:          # reported by the caller
            self.error = e


def paced_terminal(cps):
    script = os.path.join(HERE, "pacedterm.py")
    p = subprocess.Popen([sys.executable, script, "tcp:0", str(cps)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    port = int(p.stderr.readline().split()[1])          # "ready PORT"
    return p, port


def four_run(nlines, pages):
    """nlines paced terminals, twelve clients: (pages, span, per-line blocks)."""
    terms = [paced_terminal(960) for _ in range(nlines)]
    gw = gateway.Gateway("tonewire", line=False)
    clients_ids = [("snpp", 2000000 + n) for n in range(6)] + [("smtp", 1000000 + n) for n in range(6)]
    routes = {pid: f"l{i % nlines}" for i, (_, pid) in enumerate(clients_ids)}
    directory_file(os.path.join(gw.dir, "directory.toml"), routes)
    with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
        f.write(f"DIRECTORY_FILE = {gw.dir}/directory.toml\n")
        for i, (_, port) in enumerate(terms):
            f.write(f"LINE = l{i}\nSERIAL_PORT = tcp:127.0.0.1:{port}\n")
    try:
        gw.start(wait_for=None)
        gw.wait_output("Gateway started!", WAIT)
        gate = threading.Barrier(len(clients_ids) + 1, timeout=WAIT)
        clients = [LineClient(gw, kind, pid, pages, gate) for kind, pid in clients_ids]
        for c in clients:
            c.start()
        gate.wait()
        for c in clients:
            c.join(timeout=600)
        for c in clients:
            if c.error is not None or c.is_alive():
                raise AssertionError(f"{c.kind} client {c.pid}: {c.error or 'still running'}")
        time.sleep(0.5)                 # the logoff sequences
        reps = []
        for p, _ in terms:
            p.stdin.close()
            reps.append(json.loads(p.stdout.read()))
            p.wait(timeout=WAIT)
        first = min(r["rx"][0][0] - r["char"] for r in reps)
        last = max(r["rx"][-1][0] for r in reps)
        blocks = [sum(1 for e in r["events"] if e[1] == "block") for r in reps]
        rc = gw.stop()
        if rc != 0:
            print(f"  (tonewire stopped with status {rc})")
        return sum(c.done for c in clients), last - first, blocks
    finally:
        for p, _ in terms:
            if p.poll() is None:
                p.kill()
        gw.kill()


def run_four(args, results):
    print(f"four            tonewire, TAP terminals over TCP at 960 characters/s, 12 clients x {args.pages} pages"
          f"   [load {bench.load()}]")
    one_pages, one_span, one_blocks = four_run(1, args.pages)
    four_pages, four_span, four_blocks = four_run(4, args.pages)
    one, four = one_pages / one_span, four_pages / four_span
    ratio = four / one
    results["four"] = ratio
    print(f"  one line:   {one_pages} pages in {one_span:.3f} s = {one:.3f} pages/s")
    print(f"  four lines: {four_pages} pages in {four_span:.3f} s = {four:.3f} pages/s"
          f" (blocks per line {four_blocks})")
    print(f"  {ratio:.2f} times one line   target >= 3.8: {bench.verdict(ratio >= 3.8)}")


# -- failover ----------------------------------------------------------------------------------
def failover_run(spool, answered=4, queued=12):
    north = TimedTerminal(tapterm.Script(answers=[tapterm.ACKED] * answered + [b""] * 100)).start()
    south = TimedTerminal().start()
    gw = TimedGateway("tonewire", line=False)
    ids = [3000000 + i for i in range(answered + queued)]
    directory_file(os.path.join(gw.dir, "directory.toml"), {pid: ("north", "south") for pid in ids})
    with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
        f.write(f"DIRECTORY_FILE = {gw.dir}/directory.toml\n")
        if spool:
            f.write(f"SPOOL = {gw.dir}/spool.db\nSNPP_WAIT_SECONDS = 0\n")
        for name, term in (("north", north), ("south", south)):
            f.write(f"LINE = {name}\nSERIAL_PORT = tcp:127.0.0.1:{term.port}\nTAP_ANSWER_SECONDS = 2\n")
    threads = []
    try:
        gw.start(wait_for=None)
        gw.wait_output("Gateway started!", WAIT)

        def page(pid):
            c = bench.Client(gw.snpp_port)
            c.line()
            c.expect(f"PAGE {pid}", "250")
            c.expect(f"MESS failover {pid}", "250")
            c.expect("SEND", "250")
            c.close()

        # north takes its first pages; then the rest come while it falls silent
        for pid in ids[:answered]:
            page(pid)
        north.wait(lambda t: len(t.blocks) >= answered, WAIT, f"{answered} blocks")
        for pid in ids[answered:]:
            t = threading.Thread(target=page, args=(pid,), daemon=True)
            t.start()
            threads.append(t)
        failed, _ = gw.when(r"goes on to line south", 60)
        late = []
        for pid in ids[answered:]:
            at = south.arrival(str(pid), 60)
            late.append(at - failed)
        on_north = sum(1 for b in north.blocks if b.pager in {str(p) for p in ids[answered:]})
        return late, on_north
    finally:
        for t in threads:
            t.join(timeout=WAIT)
        gw.kill()
        north.stop()
        south.stop()


def run_failover(args, results):
    print(f"failover        tonewire, two TCP terminals, north falls silent after 4 blocks   [load {bench.load()}]")
    for spool in (True, False):
        late, tried = failover_run(spool)
        worst = max(late)
        results["failover_spool" if spool else "failover"] = worst
        print(f"  {'with a spool (SQLite), 12 pages queued' if spool else 'without a spool, 12 senders waiting'}:"
              f" {tried} block(s) of them tried on north; at south {bench.ms(min(late))} to {bench.ms(worst)}"
              f" after north's first failure (p50 {bench.ms(bench.percentile(late, 50))})"
              f"   target < 2 s: {bench.verdict(worst < 2.0)}")


# -- wake-ups through PostgreSQL ------------------------------------------------------------
def run_wake(args, results):
    print(f"wake            two tonewire on one PostgreSQL 15, one TCP line driven by the first   [load {bench.load()}]")
    pg = pgserver.PgServer()
    term = TimedTerminal(tapterm.Script(greeting_delay=0)).start()   # a logon costs a few ms
    gws = []
    try:
        url = pg.database()
        cfg = (f"SPOOL = {url}\nSNPP_WAIT_SECONDS = 0\nLINE = shared\nSERIAL_PORT = tcp:127.0.0.1:{term.port}\n")
        for name in ("first", "second"):
            gw = TimedGateway("tonewire", config=cfg, line=False)
            gws.append(gw)
            gw.start(wait_for=None)
            gw.wait_output("Gateway started!", WAIT)
            if name == "first":
                gw.wait_output("line shared: this gateway drives the line", WAIT)
        pid = 4000000
        rng = random.Random(28)
        for gw, label in ((gws[0], "stored by the gateway that drives the line"),
                          (gws[1], "stored by the other gateway")):
            late = []
            for _ in range(args.wakes):
                time.sleep(rng.random())
                pid += 1
                c = bench.Client(gw.snpp_port)
                c.line()
                c.expect(f"PAGE {pid}", "250")
                c.expect("MESS wake", "250")
                t0 = time.monotonic()
                c.expect("SEND", "250 Message Queued")
                c.close()
                late.append(term.arrival(str(pid)) - t0)
            key = "wake_own" if gw is gws[0] else "wake_other"
            results[key] = bench.percentile(late, 50)
            print(f"  {label}: SEND to the block p50 {bench.ms(bench.percentile(late, 50))},"
                  f" p95 {bench.ms(bench.percentile(late, 95))}, max {bench.ms(max(late))}")
        driving = sum(1 for gw in gws if "this gateway drives the line" in gw.output)
        print(f"  gateways that drove the line: {driving}; terminal connections {term.connections}")
        c0 = [bench.cpu_ns(gw.proc.pid) for gw in gws]
        t0 = time.monotonic()
        time.sleep(10)
        idle = [(bench.cpu_ns(gw.proc.pid) - c) / 1e9 / (time.monotonic() - t0) * 100 for gw, c in zip(gws, c0)]
        results["wake_idle"] = max(idle)
        print(f"  idle CPU, 10 s: {idle[0]:.4f} % and {idle[1]:.4f} % of one core (the one that drives the line"
              f" renews its lease every 3 s)   target < 0.1 %: {bench.verdict(max(idle) < 0.1)}")
    finally:
        for gw in gws:
            gw.kill()
        term.stop()
        pg.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--only", default="four,failover,wake")
    ap.add_argument("--pages", type=int, default=32)
    ap.add_argument("--wakes", type=int, default=20)
    args = ap.parse_args()
    args.only = set(args.only.split(","))
    build = os.path.abspath(args.build)
    rev = bench.prepare(build, ["tonewire"], args.no_build)
    print(f"tonewire lines benchmark: {build} at {rev}, {os.cpu_count()} CPUs, load {bench.load()}")
    results = {}
    if "four" in args.only:
        run_four(args, results)
    if "failover" in args.only:
        run_failover(args, results)
    if "wake" in args.only:
        run_wake(args, results)
    print(f"done, load {bench.load()}")


if __name__ == "__main__":
    main()
