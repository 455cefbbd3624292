#!/usr/bin/env python3
"""The operator's page, measured on the real tonewire-sim on loopback, with Debian's chromium
(headless, through chromium-driver and python3-selenium) as its browsers. Run by hand, on a
quiet machine (about four minutes):

    python3 bench/pagebench.py                 # --build DIR (default build), a Release build
    python3 bench/pagebench.py --spool         # the same with a SQLite spool, whose queue the
                                               # page lists (an ask of the spool's task)

It prints:
  size            the page and its files (/, /ui/app.js, /ui/style.css, /ui/icon.svg)
  served          GET / and GET /ui/status, each on a connection of its own (the page's
                  requests close theirs) with the login's cookie, as a browser sends them
                  once logged in, connect to the last byte: p50, p95 over 300 each
  idle CPU        the gateway's CPU time (all threads, /proc/PID/task/*/schedstat) over 60 s
                  with one browser watching the page (logged in: a password check at its
                  first request, then its cookie), and over 20 s with none, in per cent of
                  one core
  paging          7 SNPP and 8 SMTP clients paging as fast as they are answered (bench.py's
                  throughput run, 30 pages each), alone and while 10 browsers watch the page:
                  pages a second, and the second's ratio to the first
"""
import argparse
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import bench  # noqa: E402  (its measures, its clients and the integration tests' harness)

CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"
USER, PASSWORD = "oncall", "bench night"


def get(port, path, login):
    """One GET on a connection of its own, with login (a header line): (seconds from connect
    to the last byte, body bytes, the header)."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port), timeout=bench.WAIT)
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{login}\r\n\r\n".encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    t1 = time.perf_counter()
    s.close()
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 200"):
        raise AssertionError(f"GET {path}: {head[:80]!r}")
    return t1 - t0, len(body), head.decode()


def browser(url, auth, profile):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--no-first-run", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    b = webdriver.Chrome(service=Service(DRIVER), options=options)
    b.execute_cdp_cmd("Network.enable", {})
    b.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": auth}})
    b.get(url)
    deadline = time.monotonic() + bench.WAIT
    while "Logged in as" not in b.find_element("id", "user").text:
        if time.monotonic() > deadline:
            raise AssertionError("the page did not load")
        time.sleep(0.1)
    return b


def rate_of(gw, count):
    _, clients = bench.fifteen(gw, count)
    times = sorted(t for c in clients for t in c.times)
    return (len(times) - 1) / (times[-1] - times[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--browsers", type=int, default=10)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--spool", action="store_true", help="with a SQLite spool: the page lists the queue too")
    args = ap.parse_args()
    os.environ["TONEWIRE_BUILD"] = args.build
    bench.gateway.BUILD = args.build
    work = tempfile.mkdtemp(prefix="tonewire-pagebench-")
    made = subprocess.run(["mkpasswd", "-m", "yescrypt", PASSWORD], capture_output=True, text=True, check=True)
    accounts = os.path.join(work, "accounts")
    with open(accounts, "w") as f:
        f.write(f"{USER}:{made.stdout.strip()}:operator\n")
    os.chmod(accounts, 0o600)
    port = bench.gateway.free_port()
    config = f"HTTP_PORT = {port}\nACCOUNTS_FILE = {accounts}\nAUTH_CLEAR_ON_LOOPBACK = YES\n"
    if args.spool:
        config += f"SPOOL = {os.path.join(work, 'spool.db')}\n"
    gw = bench.gateway.Gateway("tonewire-sim", line=True, config=config)
    gw.start()
    drain = bench.Drain(gw.serial_master)
    drain.start()
    browsers = []
    auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    url = f"http://127.0.0.1:{port}/"
    try:
        gw.wait_output("Gateway started!")
        pid = gw.proc.pid
        # a browser's first request logs in (a password check), the others bring its cookie
        first = get(port, "/", "Authorization: " + auth)[2]
        cookie = "Cookie: " + first.split("Set-Cookie: ", 1)[1].split(";", 1)[0]
        total = sum(get(port, p, cookie)[1] for p in ("/", "/ui/app.js", "/ui/style.css", "/ui/icon.svg"))
        print(f"size            the page and its files: {total} bytes = {total / 1024:.1f} KiB"
              f"   target < 100 KB: {bench.verdict(total < 100_000)}")
        for path, n in (("/", 300), ("/ui/status", 300)):
            times = [get(port, path, cookie)[0] for _ in range(n)]
            p50, p95 = bench.percentile(times, 50), bench.percentile(times, 95)
            print(f"served          GET {path}, connect to its last byte, {n}: p50 {p50 * 1e3:.2f} ms,"
                  f" p95 {p95 * 1e3:.2f} ms   target p50 < 5 ms: {bench.verdict(p50 < 5e-3)}   [load {bench.load()}]")
        time.sleep(1.0)
        pct, _ = bench.idle_cpu(gw, 20.0)
        print(f"idle CPU        no browser, 20 s: {pct:.4f} % of one core")
        profile = tempfile.mkdtemp(prefix="chromium-", dir=work)
        browsers.append(browser(url, auth, profile))
        time.sleep(3.0)                     # past its first renewal
        c0, t0 = bench.cpu_ns(pid), time.monotonic()
        time.sleep(args.seconds)
        c1, t1 = bench.cpu_ns(pid), time.monotonic()
        pct = 100.0 * (c1 - c0) / ((t1 - t0) * 1e9)
        print(f"idle CPU        one browser watching, {args.seconds:.0f} s: {pct:.4f} % of one core"
              f" ({(c1 - c0) / 1e6:.1f} ms of CPU)   target < 0.5 %: {bench.verdict(pct < 0.5)}   [load {bench.load()}]")
        browsers.pop().quit()
        alone = rate_of(gw, 30)
        for i in range(args.browsers):
            browsers.append(browser(url, auth, tempfile.mkdtemp(prefix="chromium-", dir=work)))
        time.sleep(3.0)
        watched = rate_of(gw, 30)
        again = [b.find_element("id", "updated").text for b in browsers]
        print(f"paging          7 SNPP + 8 SMTP clients, 450 pages: {alone:.2f} pages/s alone, {watched:.2f} pages/s"
              f" while {args.browsers} browsers watch ({100 * watched / alone:.1f} %)"
              f"   target within noise (>= 97 %): {bench.verdict(watched / alone >= 0.97)}   [load {bench.load()}]")
        if any(not text.startswith("Updated") for text in again):
            print("  (a browser's page did not renew itself)")
    finally:
        for b in browsers:
            b.quit()
        drain.stop = True
        gw.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
