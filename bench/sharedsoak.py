#!/usr/bin/env python3
"""Two gateways on one PostgreSQL, the line's holder killed again and again under load: the
soak of the shared queue. Run by hand (about five minutes for 20 kills):

    python3 bench/sharedsoak.py            # builds Release in build-bench first

Options: --build DIR (default build-bench), --no-build, --kills N (default 20), --clients N
(load clients, default 3), --rate R (their pages a second together, default 10: below what
the line takes, so the queue the kills leave drains between them).

A PostgreSQL 15 of its own (tests/integration/pgserver.py: initdb and pg_ctl in a temporary
folder, on a loopback port), one TAP terminal on TCP that answers at once
(tests/integration/tapterm.py), and two tonewire with the same settings: the spool on that database and the
terminal as their line. Clients page both gateways by SNPP all the time, each page to an id
of its own (SNPP_WAIT_SECONDS = 0: "250 Message Queued as ID" once it is stored). N times:
a few seconds of load, then the gateway that drives the line is killed with SIGKILL and the
time until the other says it drives the line is taken; the killed one is started again. At
the end every page a client heard accepted must have reached the terminal, and a page the
terminal took twice only where a gateway journalled that it sends it again because the
terminal may have it already. Exit status 0 when every goal held: no accepted page lost,
none sent twice unsaid, each line taken over within 15 s.
"""
import argparse
import collections
import os
import random
import re
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import bench  # noqa: E402
import gateway  # noqa: E402
import pgserver  # noqa: E402
import tapterm  # noqa: E402

TAKEOVER = 15.0
DRIVES = "line shared: this gateway drives the line"
LOST = "line shared: the line's lease is lost"
AGAIN = re.compile(r"Spool \S+: page (\d+) goes again: it was being sent")


class Pool:
    """The two gateways, each slot started again after its kill; every one ever started is
    kept for its journal."""

    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.slots = [None, None]
        self.every = []

    def start(self, slot):
        gw = gateway.Gateway("tonewire", config=self.config, line=False, console=False)
        gw.start(wait_for=None)
        gw.wait_output("Gateway started!", 60)
        with self.lock:
            self.slots[slot] = gw
            self.every.append(gw)
        return gw

    def live(self):
        with self.lock:
            return [g for g in self.slots if g is not None and g.proc.poll() is None]

    def holder(self):
        """The gateway whose journal says last that it drives the line."""
        for gw in self.live():
            out = gw.output
            if out.rfind(DRIVES) > out.rfind(LOST):
                return gw
        return None


def load(pool, k, stop, accepted, lock, rng, gap):
    n = 0
    while not stop.is_set():
        live = pool.live()
        if not live:
            stop.wait(0.05)
            continue
        gw = rng.choice(live)
        pager = str(1000000 + 300000 * k + n)
        n += 1
        try:
            c = bench.Client(gw.snpp_port)
            c.line()
            c.expect(f"PAGE {pager}", "250")
            c.expect(f"MESS soak {pager}", "250")
            said = c.cmd("SEND")
            c.close()
        except (OSError, AssertionError):
            continue                    # a gateway killed under the client: not accepted
        if said.startswith("250 Message Queued as"):
            with lock:
                accepted.append(pager)
        stop.wait(gap * (0.5 + rng.random()))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--kills", type=int, default=20)
    ap.add_argument("--clients", type=int, default=3)
    ap.add_argument("--rate", type=float, default=10.0, help="pages a second of all clients together")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rev = bench.prepare(build, ["tonewire"], args.no_build)
    print(f"tonewire shared-queue soak: {build} at {rev}, {os.cpu_count()} CPUs, load {bench.load()}")
    pg = pgserver.PgServer()
    term = tapterm.TcpTerminal(tapterm.Script(greeting_delay=0)).start()
    pool = None
    stop = threading.Event()
    threads = []
    ok = True
    try:
        url = pg.database()
        pool = Pool(f"SPOOL = {url}\nSNPP_WAIT_SECONDS = 0\nLINE = shared\n"
                    f"SERIAL_PORT = tcp:127.0.0.1:{term.port}\nTAP_ANSWER_SECONDS = 2\n")
        pool.start(0).wait_output(DRIVES, 30)
        pool.start(1)
        accepted, lock = [], threading.Lock()
        rng = random.Random(28)
        threads = [threading.Thread(target=load, args=(pool, k, stop, accepted, lock, random.Random(k),
                                                             args.clients / args.rate),
                                    daemon=True) for k in range(args.clients)]
        t_start = time.monotonic()
        for t in threads:
            t.start()
        takeovers = []
        for kill in range(args.kills):
            time.sleep(2 + 4 * rng.random())          # load on the line as it is
            holder = pool.holder()
            if holder is None:
                raise AssertionError("no gateway drives the line")
            other = next(g for g in pool.live() if g is not holder)
            slot = pool.slots.index(holder)
            mark = len(other.output)
            queued = int(pg.sql("SELECT count(*) FROM pages WHERE state < 2", db=url.rsplit("/", 1)[1])[0][0])
            holder.proc.kill()
            t0 = time.monotonic()
            other.wait_output(DRIVES, TAKEOVER + 15, start=mark)
            took = time.monotonic() - t0
            takeovers.append(took)
            ok &= took < TAKEOVER
            print(f"  kill {kill + 1:2}: {queued:3} pages not yet done at the kill; taken over in {took:5.2f} s"
                  f"   [{len(term.blocks)} blocks, {len(accepted)} accepted]", flush=True)
            holder.kill()
            pool.start(slot)
        time.sleep(2)
        stop.set()
        for t in threads:
            t.join(timeout=60)
        t_load = time.monotonic() - t_start
        with lock:
            want = set(accepted)
        try:
            term.wait(lambda t: want <= {b.pager for b in t.blocks}, 120, "every accepted page")
        except AssertionError:
            pass                        # what did not come is counted as lost below
        counts = collections.Counter(b.pager for b in term.blocks)
        again = set()
        for gw in pool.every:
            again |= set(AGAIN.findall(gw.output))
        lost = sorted(want - set(counts))
        twice = {p for p, n in counts.items() if n > 1}
        unsaid = sorted(twice - again)
        thrice = sorted(p for p, n in counts.items() if n > 2)
        bad = sum(1 for b in term.blocks if not b.ok)
        ok &= not lost and not unsaid and not thrice and bad == 0
        print(f"  {len(want)} pages accepted in {t_load:.0f} s ({len(want) / t_load:.1f} a second) through"
              f" {len(pool.every)} gateways; {len(counts)} paged, {len(term.blocks)} blocks"
              f" on {term.connections} connections")
        print(f"  lost {len(lost)}{' ' + str(lost[:10]) if lost else ''}; sent twice {len(twice)}, each"
              f" journalled as sent again ({len(again)} so journalled), unsaid {len(unsaid)}"
              f"{' ' + str(unsaid[:10]) if unsaid else ''}; three times {len(thrice)}; bad blocks {bad}")
        print(f"  takeover after SIGKILL: p50 {bench.percentile(takeovers, 50):.2f} s,"
              f" max {max(takeovers):.2f} s over {len(takeovers)} kills   target < 15 s each:"
              f" {bench.verdict(max(takeovers) < TAKEOVER)}")
        print(f"  no accepted page lost, none sent twice unsaid: {bench.verdict(not lost and not unsaid)}")
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=10)
        if pool is not None:
            for gw in pool.every:
                gw.kill()
        term.stop()
        pg.close()
    print(f"done, load {bench.load()}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
