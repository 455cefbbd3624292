#!/usr/bin/env python3
"""The gateway's benchmark: the real programs on loopback, their figures against the limits
their own fixed pauses set. Run by hand (it takes about six minutes, three of them the
directory's):

    python3 bench/bench.py                 # builds Release in build-bench first

Options: --build DIR (the build folder, default build-bench), --no-build (use DIR as it
is), --only NAME[,NAME] (idle, latency, throughput, mime, stress, logon, terminal,
terminal240, terminalsplit, tcp, tls, wctp, memory, http, directory), --pages N (latency pages, default 200), --logons N (logon pages,
default 20).

It prints, in one run:
  idle CPU        tonewire-sim doing nothing for 10 s, per cent of one core (the CPU time
                  of all its threads from /proc/PID/task/*/schedstat), at the start and
                  again after the load
  latency         one SNPP page through tonewire-sim, from connect to "250 Page Sent",
                  p50/p95/p99 over the pages: with the link idle before each page (300 ms
                  apart, past the previous logoff), and back to back (each page as soon as
                  the one before is answered: the tick after each transaction is the floor)
  throughput      seven SNPP and eight SMTP clients paging as fast as they are answered;
                  pages a second and their ratio to 37 a second, the ceiling of one tick
                  after each transaction of a batch
  mime            two large mails through tonewire-sim, one connection each: 1 MB of base64
                  (an attachment before the text part, so every line is looked at for a
                  boundary) and 10 MB of plain text (its lines past the page dropped), each
                  with the link idle before it; the gateway's CPU time, the wall time from
                  the end of the DATA command to the verdict, the rate, and the page each gave
  stress          every session of both services held by a client that says nothing after
                  its greeting; the time from a new SNPP client's connect to its page's
                  "250 Page Sent" (the idle clients of the service are cut for it)
  memory          the peak resident size (VmHWM) of each program at the end of its runs
  logon           tonewire against a prompt TAP terminal on a line of 9600 bit/s (960
                  characters a second, bench/pacedterm.py PROMPT: its go-ahead right after
                  the logon's ACK); one SNPP page at a time with the link idle before it (each
                  a logon of its own, past the previous logoff), from connect to "250 Page
                  Sent": the logon ends at the go-ahead, with no wait for lines to come
  terminal        tonewire against a TAP terminal on a line of 960 characters a second both
                  ways (bench/pacedterm.py), 60 transactions queued by the same fifteen
                  clients; pages a second and their ratio to the dialogue floor: the bytes
                  the terminal saw on the wire at 960 a second, plus the gateway's fixed
                  pauses, plus the time the terminal held its greeting back
  terminal240     the same with PAGE_LENGTH = 240 and texts that fill it: blocks of 254
                  characters
  terminalsplit   the same with a directory whose default pager model splits each message
                  into three pages of 80 characters: three blocks a transaction, and the
                  floor counts the tick after each transaction, not after each block
  tls             tonewire-sim with a certificate (P-256, made with openssl) and SMTPS_PORT:
                  100 SMTP sessions one after another, each connect, EHLO, QUIT in the clear
                  and again with STARTTLS and its handshake between (p50 of each and their
                  difference, the handshake's cost per session); 50 pages by SMTP with
                  STARTTLS on a new connection each, the link idle before each (p50); the
                  throughput run with the eight mail clients in TLS (four STARTTLS, four
                  implicit; SNPP has no TLS, its seven stay in the clear), and again with
                  fifteen mail clients in TLS taking a new connection and handshake for each
                  page; the resident size (VmRSS) without TLS configured, with it, with one
                  session in TLS and with all fifteen sessions open (the eight mail sessions
                  in TLS), the peak (VmHWM) over the runs, and what of it is the process's
                  own (Pss and private pages, /proc/PID/smaps_rollup) rather than library
                  pages shared with other programs
  tcp             tonewire against the same terminal taking TAP over TCP on loopback
                  (SERIAL_PORT = tcp:HOST:PORT), no line speed to wait for: the floor is the
                  gateway's fixed pauses alone
  wctp            tonewire against the WCTP carrier emulator (tests/integration/wctpcarrier.py,
                  a process of its own) over HTTPS on loopback: the first page of a batch,
                  with its connection and TLS handshake (the carrier closes after each), and a
                  page on the kept-alive connection, each from SEND to "250 Page Sent" beyond
                  the emulator's own time (from its reading of the request line to its answer
                  written); then 60
                  transactions queued by the same fifteen clients on the kept-alive connection,
                  their ratio to the delivery task's floor (a tick after each transaction,
                  plus the emulator's own time) and the gateway's CPU a page
  memory          each program idle after its start (VmRSS, VmHWM and its private pages):
                  tonewire-sim and tonewire (a pseudo-terminal as its line) with no carrier,
                  and tonewire with the WCTP carrier emulator, idle and after one page; the
                  shared libraries each has mapped, so libcurl is seen loaded only for the
                  carrier
  http            tonewire-sim with HTTP_PORT and HTTPS_PORT: POST /page with the link idle
                  before each (300 ms apart), p50 on one kept-alive connection and with a new
                  TLS connection and handshake each; fifteen clients paging as fast as they
                  are answered, each connecting again for every page (the door has eight
                  sessions: the others wait in the listen queue), against 37 a second; the
                  peak resident size with all eight web sessions holding a half-sent request
  directory       tonewire-sim with a directory of 100,000 pagers and 1,000 groups (made by
                  big_directory) and without one: the directory's load on SIGUSR1 (the
                  signal to the journal's line), the resident size idle after the start
                  (VmRSS) and the peak (VmHWM), the idle-link latency (p50) and the
                  throughput of the fifteen clients, to names with it and to ids without;
                  then the throughput again with SIGUSR1 every 0.25 s, each page answered
                  250 and seen paged
"""
import argparse
import glob
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
import gateway  # noqa: E402  (the integration tests' harness: config, ptys, console)

TICK = 1.0 / 37
CEILING = 37.0                  # single-page transactions a second, one tick after each
WAIT = 20.0


def prepare(build, targets, no_build=False):
    """targets built in a Release build at build (unless no_build), the gateway harness
    pointed at it; the commit the build is of, as git describes it"""
    if not no_build:
        subprocess.run(["cmake", "-S", ROOT, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release"],
                       check=True, stdout=subprocess.DEVNULL)
        jobs = os.environ.get("TONEWIRE_JOBS", str(os.cpu_count() or 2))
        subprocess.run(["cmake", "--build", build, "-j", jobs, "--target", *targets], check=True,
                       stdout=subprocess.DEVNULL)
    gateway.BUILD = build
    return subprocess.run(["git", "-C", ROOT, "describe", "--always", "--dirty"], capture_output=True,
                          text=True).stdout.strip()


# -- measuring the process -------------------------------------------------------------------
def cpu_ns(pid):
    """CPU time of every thread of pid so far, in nanoseconds."""
    total = 0
    for path in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass                 # a thread that ended meanwhile
    return total


def vm(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])     # kB
    return 0


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def percentile(values, p):
    v = sorted(values)
    k = (len(v) - 1) * p / 100
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


# -- clients ---------------------------------------------------------------------------------
class Client:
    """A blocking CR LF line client with as little in its way as possible."""

    def __init__(self, port):
        # blocking, with the kernel's time limits: no name lookup, no poll before each read
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        limit = struct.pack("ll", int(WAIT), 0)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, limit)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, limit)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def line(self):
        while True:
            i = self.buf.find(b"\r\n")
            if i >= 0:
                text, self.buf = self.buf[:i], self.buf[i + 2:]
                return text.decode("latin-1")
            chunk = self.sock.recv(4096)
            if not chunk:
                raise AssertionError(f"connection closed; have {self.buf!r}")
            self.buf += chunk

    def send(self, text):
        self.sock.sendall(text.encode("latin-1") + b"\r\n")

    def cmd(self, text):
        self.send(text)
        return self.line()

    def expect(self, text, want):
        got = self.cmd(text)
        if not got.startswith(want):
            raise AssertionError(f"{text!r}: {got!r}, not {want!r}")
        return got

    def close(self):
        self.sock.close()

    def ehlo(self, name="bench.example.com"):
        """EHLO and its reply lines, to the last"""
        self.send(f"EHLO {name}")
        while True:
            got = self.line()
            if not got.startswith("250"):
                raise AssertionError(f"EHLO: {got!r}")
            if got[3:4] != "-":
                return

    def tls(self, ctx):
        """TLS from here on (after 220 to STARTTLS, or at once on the implicit port)"""
        if self.buf:
            raise AssertionError(f"plaintext left before TLS: {self.buf!r}")
        self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")


def smtp_open(gw, tls=None, ctx=None):
    """A mail client past its greeting and HELO; tls: "starttls" (EHLO, STARTTLS, EHLO) or
    "implicit" (TLS from the first byte on gw's SMTPS port, then EHLO)"""
    c = Client(gw.smtps_port if tls == "implicit" else gw.smtp_port)
    if tls == "implicit":
        c.tls(ctx)
    greeting = c.line()
    if not greeting.startswith("220"):
        raise AssertionError(greeting)
    if tls is None:
        c.expect("HELO bench.example.com", "250")
        return c
    if tls == "starttls":
        c.ehlo()
        c.expect("STARTTLS", "220")
        c.tls(ctx)
    c.ehlo()
    return c


def snpp_page(port, pager, message):
    """One page on a connection of its own; the seconds from connect to the verdict."""
    t0 = time.perf_counter()
    c = Client(port)
    greeting = c.line()
    if not greeting.startswith("220"):
        raise AssertionError(greeting)
    c.expect(f"PAGE {pager}", "250")
    c.expect(f"MESS {message}", "250")
    c.expect("SEND", "250 Page Sent")
    t1 = time.perf_counter()
    c.sock.sendall(b"QUIT\r\n")          # not waited for: the next page may start at once
    c.close()
    return t1 - t0


def filled(text, length):
    """text made up to length characters with a filler that is not all one letter."""
    filler = " ".join(f"w{i}" for i in range(length))
    return (text + " " + filler)[:length] if length > len(text) else text


class Pager(threading.Thread):
    """A client that sends count pages on one connection, each as soon as the last one is
    answered; verdict times in self.times. textlen: the page texts filled up to it. A mail
    client may take TLS (smtp_open's tls, with ctx), and with fresh a connection of its own
    for each page (its TLS handshake included)."""

    def __init__(self, gw, kind, n, count, start, textlen=0, tls=None, ctx=None, fresh=False, rcpt=None):
        super().__init__(daemon=True)
        self.gw, self.kind, self.n, self.count, self.start_gate = gw, kind, n, count, start
        self.textlen = textlen
        # the recipient of its pages: a pager id of its own, or what rcpt(kind, n) names
        self.rcpt = rcpt(kind, n) if rcpt else (2000000 + n if kind == "snpp" else 1000000 + n)
        self.tls, self.ctx, self.fresh = tls, ctx, fresh
        self.times = []
        self.error = None

    def run(self):
        try:
            if self.kind == "snpp":
                self.snpp()
            else:
                self.smtp()
        except Exception as e:        # reported by the caller
            self.error = e

    def snpp(self):
        c = Client(self.gw.snpp_port)
        c.line()
        self.start_gate.wait()
        for i in range(self.count):
            c.expect(f"PAGE {self.rcpt}", "250")
            c.expect(f"MESS {filled(f'Bench page {i} from SNPP client {self.n}', self.textlen)}", "250")
            c.expect("SEND", "250 Page Sent")
            self.times.append(time.perf_counter())
        c.expect("QUIT", "221")
        c.close()

    def smtp(self):
        c = None if self.fresh else smtp_open(self.gw, self.tls, self.ctx)
        self.start_gate.wait()
        for i in range(self.count):
            if self.fresh:
                if c is not None:
                    c.expect("QUIT", "221")
                    c.close()
                c = smtp_open(self.gw, self.tls, self.ctx)
            c.expect("MAIL FROM:<bench@example.com>", "250")
            c.expect(f"RCPT TO:<{self.rcpt}@pager.example.com>", "250")
            c.expect("DATA", "354")
            c.sock.sendall((f"From: Bench Desk <bench@example.com>\r\nSubject: Load {self.n}\r\n"
                            f"\r\n{filled(f'Bench mail {i} from SMTP client {self.n}', self.textlen)}\r\n").encode())
            # after EHLO the replies carry enhanced status codes
            c.expect(".", "250 Message Accepted" if self.tls is None else "250 2.0.0 Message Accepted")
            self.times.append(time.perf_counter())
        c.expect("QUIT", "221")
        c.close()


def fifteen(gw, count, textlen=0, clients=None, rcpt=None):
    """Seven SNPP and eight SMTP clients, count pages each (or the clients given, made with
    the start gate; rcpt: their recipients, as Pager takes it), started together; their
    threads once all are done."""
    start = threading.Barrier(16, timeout=WAIT)
    if clients is not None:
        clients = clients(start)
    else:
        clients = [Pager(gw, "snpp", n, count, start, textlen, rcpt=rcpt) for n in range(7)]
        clients += [Pager(gw, "smtp", n, count, start, textlen, rcpt=rcpt) for n in range(8)]
    for c in clients:
        c.start()
    start.wait()
    t0 = time.perf_counter()
    for c in clients:
        c.join(timeout=600)
    for c in clients:
        if c.error is not None or c.is_alive():
            raise AssertionError(f"{c.kind} client {c.n}: {c.error or 'still running'}")
    return t0, clients


class Drain(threading.Thread):
    """Reads what tonewire-sim sends on its line (only logoff sequences), so it never fills."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.bytes = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if ready:
                    self.bytes += len(os.read(self.fd, 4096))
            except OSError:
                time.sleep(0.05)


# -- the runs --------------------------------------------------------------------------------
def idle_cpu(gw, seconds=10.0):
    pid = gw.proc.pid
    c0, t0 = cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_ns(pid), time.monotonic()
    return 100.0 * (c1 - c0) / ((t1 - t0) * 1e9), (c1 - c0) / 1e3


def latency(gw, pages, spacing, rcpt=None):
    """pages SNPP pages one after another, spacing seconds apart (0: back to back), to
    3000000 + i % 1000 or to rcpt(i); the seconds of each"""
    out = []
    for i in range(pages):
        t = time.perf_counter()
        out.append(snpp_page(gw.snpp_port, rcpt(i) if rcpt else 3000000 + i % 1000, f"Latency page {i}"))
        if spacing:
            left = spacing - (time.perf_counter() - t)
            if left > 0:
                time.sleep(left)
    return out


def ms(x):
    return f"{x * 1e3:7.3f} ms"


def report_latency(name, values, target):
    p50, p95, p99 = (percentile(values, p) for p in (50, 95, 99))
    print(f"  {name:<13} p50 {ms(p50)}  p95 {ms(p95)}  p99 {ms(p99)}   "
          f"(min {ms(min(values))}, max {ms(max(values))})  {target(p50)}")
    return p50


def verdict(ok):
    return "MET" if ok else "MISSED"


def run_sim(args, results):
    # with a line for its logoffs, as the simulator has with SERIAL_PORT set
    gw = gateway.Gateway("tonewire-sim", line=True)
    gw.start()
    drain = Drain(gw.serial_master)
    drain.start()
    try:
        gw.wait_output("Gateway started!")
        time.sleep(1.0)
        if "idle" in args.only:
            pct, us = idle_cpu(gw)
            results["idle"] = pct
            print(f"idle CPU        {pct:.4f} % of one core over 10 s ({us:.0f} us of CPU)"
                  f"   target < 0.1 %: {verdict(pct < 0.1)}   [load {load()}]")
        if "latency" in args.only:
            print(f"latency         one SNPP page, connect to \"250 Page Sent\", {args.pages} pages"
                  f"   [load {load()}]")
            c0 = cpu_ns(gw.proc.pid)
            idle = latency(gw, args.pages, 0.3)
            c1 = cpu_ns(gw.proc.pid)
            p = report_latency("idle link", idle, lambda p50: f"target p50 < 1 ms: {verdict(p50 < 1e-3)}")
            results["idle_p50"] = p
            b2b = latency(gw, args.pages, 0)
            c2 = cpu_ns(gw.proc.pid)
            p = report_latency("back to back", b2b,
                               lambda p50: f"target p50 within 1 ms of a tick ({TICK * 1e3:.3f} ms): "
                                           f"{verdict(abs(p50 - TICK) < 1e-3)}")
            results["b2b_p50"] = p
            print(f"  gateway CPU a page (all threads): {(c1 - c0) / args.pages / 1e3:.0f} us idle link,"
                  f" {(c2 - c1) / args.pages / 1e3:.0f} us back to back")
        if "throughput" in args.only:
            count = args.throughput_pages
            t0, clients = fifteen(gw, count)
            times = sorted(t for c in clients for t in c.times)
            rate = (len(times) - 1) / (times[-1] - times[0])
            results["throughput"] = rate / CEILING
            print(f"throughput      7 SNPP + 8 SMTP clients, {len(times)} pages: {rate:.2f} pages/s"
                  f" = {100 * rate / CEILING:.1f} % of the ceiling of {CEILING:.0f}/s"
                  f"   target >= 97 %: {verdict(rate / CEILING >= 0.97)}   [load {load()}]")
        if "mime" in args.only:
            run_mime(gw, results)
        if "idle" in args.only and ("latency" in args.only or "throughput" in args.only or "mime" in args.only):
            time.sleep(1.0)
            pct, us = idle_cpu(gw)
            results["idle_after"] = pct
            print(f"idle CPU        {pct:.4f} % of one core over 10 s after the load ({us:.0f} us)"
                  f"   target < 0.1 %: {verdict(pct < 0.1)}")
        hwm = vm(gw.proc.pid, "VmHWM")
        results["hwm_sim"] = hwm
        print(f"memory          tonewire-sim VmHWM {hwm} kB = {hwm / 1024:.2f} MiB"
              f"   target < 4 MiB: {verdict(hwm < 4096)}")
        rc = gw.stop()
        if rc != 0:
            print(f"  (tonewire-sim stopped with status {rc})")
    finally:
        drain.stop = True
        gw.kill()


def mime_mails():
    """The two large mails: (name, bytes of the message, the start of the page it must give)."""
    import base64
    filler = base64.b64encode(bytes(range(256)) * 3)[:76]
    lines = [b"From: =?utf-8?Q?B=C3=A9nch_Desk?= <bench@example.com>", b"Subject: Big attachment",
             b"MIME-Version: 1.0", b'Content-Type: multipart/mixed; boundary="b"', b"", b"--b",
             b"Content-Type: application/octet-stream", b"Content-Transfer-Encoding: base64", b""]
    lines += [filler] * (1000000 // 78)
    lines += [b"--b", b"Content-Type: text/plain; charset=utf-8", b"Content-Transfer-Encoding: base64", b"",
              base64.b64encode("Caf\u00e9 after the attachment\r\n".encode()), b"--b--"]
    attach = b"\r\n".join(lines) + b"\r\n"
    text = b"The quick brown fox jumps over the lazy dog; a line of plain text to read. 0123"
    plain = (b"From: Bench Desk <bench@example.com>\r\nSubject: Plain\r\n\r\n"
             + (text + b"\r\n") * (10000000 // (len(text) + 2)))
    return [("1 MB base64", attach, "[Bench Desk/Big attachment] Cafe after the"),
            ("10 MB plain", plain, "[Bench Desk/Plain] The quick brown fox"),
            ]


def mime_mail(gw, message):
    """One large mail on a connection of its own: (wall seconds from DATA's 354 to the
    verdict, the gateway's CPU nanoseconds meanwhile)."""
    c = Client(gw.smtp_port)
    c.line()
    c.expect("HELO bench.example.com", "250")
    c.expect("MAIL FROM:<bench@example.com>", "250")
    c.expect("RCPT TO:<1234567@pager.example.com>", "250")
    c.expect("DATA", "354")
    c0, t0 = cpu_ns(gw.proc.pid), time.perf_counter()
    sender = threading.Thread(target=c.sock.sendall, args=(message + b".\r\n",))
    sender.start()
    verdict_line = c.line()
    t1, c1 = time.perf_counter(), cpu_ns(gw.proc.pid)
    sender.join()
    if verdict_line != "250 Message Accepted":
        raise AssertionError(verdict_line)
    c.sock.sendall(b"QUIT\r\n")
    c.close()
    return t1 - t0, c1 - c0


def run_mime(gw, results):
    for name, message, page in mime_mails():
        # the link idle, past the logoff of the batch before (four ticks), so that the figure
        # is the mail's reading and its page, not a wait for the line
        time.sleep(0.3)
        mark = len(gw.output)
        wall, cpu = mime_mail(gw, message)
        gw.wait_output(re.escape(f"IXO GOOD 1234567:{page}"), start=mark)
        rate = len(message) / wall / 1e6
        results[f"mime {name}"] = rate
        target = f"   target >= 100 MB/s: {verdict(rate >= 100)}" if "plain" in name else ""
        print(f"mime            {name} ({len(message)} bytes): {wall * 1e3:.1f} ms from DATA to the"
              f" verdict, {rate:.1f} MB/s, gateway CPU {cpu / 1e6:.1f} ms{target}   [load {load()}]")


def run_stress(results):
    """A page through a gateway whose every session is held by a silent client."""
    gw = gateway.Gateway("tonewire-sim")
    gw.start()
    held = []
    try:
        for port, count in ((gw.smtp_port, 8), (gw.snpp_port, 7)):
            for _ in range(count):
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                s.recv(200)                   # its greeting: the session is taken
                held.append(s)
        t = time.perf_counter()
        snpp_page(gw.snpp_port, 4000000, "Through the crowd")
        took = time.perf_counter() - t
        results["stress"] = took
        print(f"stress          15 sessions held by silent clients: a page in {took:.2f} s from connect"
              f" to \"250 Page Sent\"   target < 15 s: {verdict(took < 15)}   [load {load()}]")
    finally:
        for s in held:
            s.close()
        gw.kill()


def tls_session(port, ctx, starttls, page=None):
    """One SMTP session: greeting, EHLO, (STARTTLS, handshake, EHLO,) a page or none, QUIT;
    the seconds it took"""
    import ssl  # noqa: F401  (only this run needs it)
    t = time.perf_counter()
    raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    f = raw.makefile("rb")

    def reply(sock_file):
        while True:
            line = sock_file.readline()
            if line[3:4] != b"-":
                return line
    reply(f)
    raw.sendall(b"EHLO bench\r\n")
    reply(f)
    sock, sf = raw, f
    if starttls:
        raw.sendall(b"STARTTLS\r\n")
        reply(f)
        sock = ctx.wrap_socket(raw, server_hostname="localhost")
        sf = sock.makefile("rb")
        sock.sendall(b"EHLO bench\r\n")
        reply(sf)
    if page is not None:
        sock.sendall(b"MAIL FROM:<ops@example.com>\r\nRCPT TO:<%d>\r\nDATA\r\n" % page)
        for _ in range(3):
            reply(sf)
        sock.sendall(b"From: ops\r\nSubject: tls\r\n\r\nbench\r\n.\r\n")
        got = reply(sf)
        if not got.startswith(b"250"):
            raise RuntimeError(f"page {page}: {got!r}")
    sock.sendall(b"QUIT\r\n")
    reply(sf)
    took = time.perf_counter() - t
    sock.close()
    return took


def rollup(pid):
    """/proc/PID/smaps_rollup's figures in kB: Rss, Pss, Private_Dirty, Shared_Clean, ..."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def run_tls(results):
    """The cost of TLS: time per session, throughput with the mail clients on TLS, and memory
    with every session open."""
    import ssl
    import tempfile
    d = tempfile.mkdtemp(prefix="tonewire-bench-tls-")
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    ctx = ssl.create_default_context(cafile=cert)
    plain_gw = gateway.Gateway("tonewire-sim")
    plain_gw.start()
    time.sleep(0.5)
    rss_plain = vm(plain_gw.proc.pid, "VmRSS")
    roll_plain = rollup(plain_gw.proc.pid)
    plain_gw.kill()
    smtps = gateway.free_port()
    gw = gateway.Gateway("tonewire-sim", config=f"TLS_CERT = {cert}\nTLS_KEY = {key}\nSMTPS_PORT = {smtps}\n")
    gw.smtps_port = smtps
    gw.start()
    held = []
    try:
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        rss_idle = vm(gw.proc.pid, "VmRSS")
        roll_idle = rollup(gw.proc.pid)
        clear = [tls_session(gw.smtp_port, ctx, False) for _ in range(100)]
        tls = [tls_session(gw.smtp_port, ctx, True) for _ in range(100)]
        cost = percentile(tls, 50) - percentile(clear, 50)
        results["tls handshake"] = cost
        print(f"tls             a session in the clear p50 {ms(percentile(clear, 50))}, with STARTTLS"
              f" p50 {ms(percentile(tls, 50))} (p95 {ms(percentile(tls, 95))}): the handshake costs"
              f" {ms(cost)} a session   [load {load()}]")
        pages = []
        for i in range(50):
            time.sleep(0.3)             # the link idle, past the previous logoff
            pages.append(tls_session(gw.smtp_port, ctx, True, page=1000000 + i))
        results["tls page"] = percentile(pages, 50)
        print(f"tls             a page by SMTP with STARTTLS on a new connection, link idle: p50"
              f" {ms(percentile(pages, 50))}, p95 {ms(percentile(pages, 95))}   target p50 < 10 ms:"
              f" {verdict(percentile(pages, 50) < 0.010)}")

        # every session open: the eight mail sessions in TLS (the first alone, to tell the
        # first handshake's cost from the next ones'), the seven SNPP sessions in the clear
        time.sleep(0.5)
        held.append(smtp_open(gw, "starttls", ctx))
        time.sleep(0.3)
        rss_one = vm(gw.proc.pid, "VmRSS")
        held += [smtp_open(gw, ("starttls", "implicit")[n % 2], ctx) for n in range(7)]
        for _ in range(7):
            c = Client(gw.snpp_port)
            c.line()
            held.append(c)
        time.sleep(0.3)
        rss_held = vm(gw.proc.pid, "VmRSS")
        roll_held = rollup(gw.proc.pid)
        hwm_held = vm(gw.proc.pid, "VmHWM")
        per = (rss_held - rss_one) / 7
        results["tls memory"] = per
        print(f"tls             resident size (VmRSS): {rss_plain} kB without TLS, {rss_idle} kB with a certificate"
              f" loaded, {rss_one} kB with one session in TLS, {rss_held} kB with all 15 sessions open (8 in"
              f" TLS, 7 SNPP): {per:.0f} kB a TLS session after the first; peak so far (VmHWM) {hwm_held} kB"
              f"   target < 8 MiB: {verdict(hwm_held < 8192)}")
        while held:
            held.pop().close()

        # The throughput of the clear run, every mail client on TLS: SNPP has none, so its
        # seven clients stay in the clear; four mail clients take STARTTLS, four the
        # implicit port, each on one connection
        def held_tls(start):
            cs = [Pager(gw, "snpp", n, 30, start) for n in range(7)]
            return cs + [Pager(gw, "smtp", n, 30, start, tls=("starttls", "implicit")[n % 2], ctx=ctx)
                         for n in range(8)]

        # fifteen mail clients on TLS, each page a new connection and handshake, eight on
        # STARTTLS and seven on the implicit port, sharing the eight mail sessions
        def fresh_tls(start):
            return [Pager(gw, "smtp", n, 30, start, tls=("starttls", "implicit")[n % 2], ctx=ctx, fresh=True)
                    for n in range(15)]

        for name, clients, what in (("tls throughput", held_tls, "7 SNPP (no TLS) + 8 SMTP clients in TLS"
                                     " (4 STARTTLS, 4 implicit), one connection each"),
                                    ("tls throughput fresh", fresh_tls, "15 SMTP clients in TLS (8 STARTTLS,"
                                     " 7 implicit), a new connection and handshake each page")):
            time.sleep(0.5)
            _, cs = fifteen(gw, 30, clients=clients)
            times = sorted(t for c in cs for t in c.times)
            rate = (len(times) - 1) / (times[-1] - times[0])
            results[name] = rate / CEILING
            print(f"tls             {what}, {len(times)} pages: {rate:.2f} pages/s = {100 * rate / CEILING:.1f} %"
                  f" of {CEILING:.0f}/s   target >= 97 %: {verdict(rate / CEILING >= 0.97)}   [load {load()}]")
        hwm = vm(gw.proc.pid, "VmHWM")
        results["tls hwm"] = hwm
        print(f"tls             peak resident size (VmHWM) after the throughput runs: {hwm} kB"
              f"   target < 8 MiB: {verdict(hwm < 8192)}")
        for label, r in (("without TLS", roll_plain), ("certificate loaded", roll_idle),
                         ("15 sessions open", roll_held)):
            print(f"tls             {label:<18} Pss {r['Pss']} kB, private {r['Private_Clean'] + r['Private_Dirty']}"
                  f" kB (dirty {r['Private_Dirty']} kB), shared clean {r['Shared_Clean']} kB")
        results["tls private"] = roll_held["Private_Dirty"] - roll_plain["Private_Dirty"]
    finally:
        for c in held:
            c.close()
        gw.kill()
        import shutil
        shutil.rmtree(d, ignore_errors=True)


def floor_of(rep, transactions=None):
    """The dialogue floor of what the terminal saw: (span, floor, breakdown). The span runs
    from the first bit of the first byte the gateway sent to the last byte of its last
    logoff. Within it every byte takes its time on the wire, and the gateway's own pauses
    come on top: a tick after each answer's control character (the CR after it travels
    meanwhile), a tick after each transaction (a message to one pager; its parts, when its
    model splits it, are blocks of the one transaction: transactions, None one a block), two
    after each half of a logoff (its three characters travel meanwhile; the pauses after the
    last half lie past the span), and the time the terminal held its greeting back past the
    pause after the logon's ACK."""
    char = rep["char"]
    rx, tx, events = rep["rx"], rep["tx"], rep["events"]
    kinds = [e[1] for e in events]
    answers = kinds.count("answer")
    blocks = kinds.count("block") if transactions is None else transactions
    logoffs = kinds.count("logoff")            # EOTs: two a sequence
    sequences = logoffs // 2
    start = rx[0][0] - char
    end = rx[-1][0]
    wire_chars = len(rx) + len(tx) - answers - 3 * sequences - 3 * (sequences - 1)
    # the go-ahead that comes with the logon's ACK is read at once: no tick after that ACK
    logons = kinds.count("request")
    pauses = TICK * (answers - (logons if rep.get("prompt") else 0) + blocks + 2 * sequences + 3 * (sequences - 1))
    floor = wire_chars * char + pauses + rep["greeting_wait"]
    late = [w - d for d, w, _ in tx]
    return end - start, floor, {
        "rx": len(rx), "tx": len(tx), "answers": answers, "blocks": kinds.count("block"),
        "logons": kinds.count("request"), "prompts": kinds.count("prompt"),
        "sequences": sequences, "wire": wire_chars * char, "pauses": pauses,
        "greeting_wait": rep["greeting_wait"], "bad": rep["blocks_bad"],
        "late_mean": sum(late) / len(late), "late_max": max(late)}


# The runs of tonewire against pacedterm.py: how the terminal is reached, its line speed, the
# settings, the length of the page texts, and the heading of the figures
# (and for terminalsplit a directory whose default model splits each message into three
# pages of 80 characters: each page a block of the transaction)
SPLITDIRECTORY = '[profile.default]\nlength = 80\nlong = "split"\nparts = 3\n'
TERMINALS = {
    "terminal": ("pty", 960, "", 0, "TAP terminal at 960 characters/s"),
    "terminal240": ("pty", 960, "PAGE_LENGTH = 240\n", 300, "TAP terminal at 960 characters/s, PAGE_LENGTH = 240"),
    "terminalsplit": ("pty", 960, "DIRECTORY_FILE = split.toml\n", 230,
                      "TAP terminal at 960 characters/s, each message split in 3 pages of 80 characters",
                      {"split.toml": SPLITDIRECTORY}),
    "tcp": ("tcp", 1e9, "", 0, "TAP terminal over TCP on loopback"),
}


def run_terminal(args, results, name):
    line, cps, config, textlen, heading = TERMINALS[name][:5]
    files = TERMINALS[name][5] if len(TERMINALS[name]) > 5 else {}
    script = os.path.join(HERE, "pacedterm.py")
    if line == "tcp":
        term = subprocess.Popen([sys.executable, script, "tcp:0", str(cps)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        port = int(term.stderr.readline().split()[1])          # "ready PORT"
        gw = gateway.Gateway("tonewire", config=config, serial=f"tcp:127.0.0.1:{port}")
    else:
        gw = gateway.Gateway("tonewire", config=config)
        term = subprocess.Popen([sys.executable, script, str(gw.serial_master), str(cps)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                pass_fds=[gw.serial_master])
        term.stderr.readline()                 # "ready"
    for file, text in files.items():
        with open(os.path.join(gw.dir, file), "w") as f:
            f.write(text)
    try:
        gw.start()
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        t0, clients = fifteen(gw, 4, textlen)
        time.sleep(0.5)                        # the logoff sequence
        term.stdin.close()
        rep = json.loads(term.stdout.read())
        term.wait(timeout=WAIT)
        pages = sum(len(c.times) for c in clients)
        span, floor, b = floor_of(rep, pages)
        rate = pages / span
        ratio = floor / span
        results[name] = ratio
        print(f"{name:<15} tonewire, {heading}, {pages} transactions   [load {load()}]")
        print(f"  {b['blocks']} blocks ({b['bad']} bad) in {b['logons']} logon(s), {b['sequences']} logoff"
              f" sequence(s); on the wire {b['rx']} characters to the terminal, {b['tx']} from it")
        print(f"  dialogue {span:.3f} s = {rate:.3f} pages/s; floor {floor:.3f} s = {pages / floor:.3f} pages/s"
              f" (wire {b['wire']:.3f} s + pauses {b['pauses']:.3f} s + greeting held {b['greeting_wait'] * 1e3:.1f} ms)")
        print(f"  {100 * ratio:.2f} % of the dialogue floor   target >= 97 %: {verdict(ratio >= 0.97)}"
              f"   (the terminal's writes were late by {b['late_mean'] * 1e6:.0f} us on average,"
              f" {b['late_max'] * 1e6:.0f} us at most)")
        hwm = vm(gw.proc.pid, "VmHWM")
        results["hwm_tap"] = max(hwm, results.get("hwm_tap", 0))
        print(f"memory          tonewire VmHWM {hwm} kB = {hwm / 1024:.2f} MiB"
              f"   target < 4 MiB: {verdict(hwm < 4096)}")
        rc = gw.stop()
        if rc != 0:
            print(f"  (tonewire stopped with status {rc})")
    finally:
        if term.poll() is None:
            term.kill()
        gw.kill()


class Emulator:
    """The WCTP carrier emulator as a process of its own (so its work takes no time from the
    benchmark's clients): its port, its CA, and the records of the requests it answered."""

    def __init__(self, rules):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="bench-wctp-")
        script = os.path.join(ROOT, "tests", "integration", "wctpcarrier.py")
        self.proc = subprocess.Popen([sys.executable, script, "--dir", self.dir, "--tls", "ca",
                                      "--rules", json.dumps(rules)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])         # "PORT n"
        self.done = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("DONE "):
                with self.cond:
                    self.done.append(json.loads(line[5:]))
                    self.cond.notify_all()

    def wait_done(self, n):
        """The records once n requests have been answered."""
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.done) >= n, WAIT):
                raise AssertionError(f"the emulator answered {len(self.done)} requests, not {n}")
            return list(self.done)

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)


def run_wctp(args, results):
    first_id, warm_id = "2999998", "2999999"
    carrier = Emulator({first_id: "success-close"})
    cfg = (f"SERIAL_PORT = wctp:https://127.0.0.1:{carrier.port}/wctp\nWCTP_SENDER_ID = bench\n"
           f"WCTP_SECURITY_CODE = bench-code\nWCTP_CA_FILE = {carrier.dir}/ca.pem\n")
    gw = gateway.Gateway("tonewire", config=cfg, serial="/dev/null")
    try:
        gw.start()
        gw.wait_output("Gateway started!")
        print(f"wctp            tonewire, WCTP carrier emulator over HTTPS on loopback   [load {load()}]")
        c = Client(gw.snpp_port)
        c.line()
        beyond = {first_id: [], warm_id: []}
        # the carrier closes after each page to first_id, so each of those opens a connection;
        # the first page to warm_id opens the one the others keep
        order = [first_id] * 20 + [warm_id] * 21
        for i, pid in enumerate(order):
            c.expect(f"PAGE {pid}", "250")
            c.expect(f"MESS first page {i}", "250")
            t0 = time.monotonic()
            c.expect("SEND", "250 Page Sent")
            t1 = time.monotonic()
            rec = carrier.wait_done(i + 1)[i]
            if i != 20:
                beyond[pid].append((t1 - t0) - (rec["t_done"] - rec["t_line"]))
            time.sleep(0.1)                 # the link idle again: the next is the first of its batch
        c.expect("QUIT", "221")
        c.close()
        first, warm = beyond[first_id], beyond[warm_id]
        results["wctp_first"] = percentile(first, 95)
        print(f"  first page of a batch, connection and TLS handshake: {ms(percentile(first, 50))} p50,"
              f" {ms(percentile(first, 95))} p95, {ms(max(first))} max beyond the emulator"
              f"   target < 20 ms: {verdict(percentile(first, 95) < 0.020)}")
        print(f"  a page on the kept-alive connection: {ms(percentile(warm, 50))} p50,"
              f" {ms(percentile(warm, 95))} p95 beyond the emulator")
        before = len(carrier.done)
        c0 = cpu_ns(gw.proc.pid)
        t0, clients = fifteen(gw, 4)
        c1 = cpu_ns(gw.proc.pid)
        pages = sum(len(x.times) for x in clients)
        recs = carrier.wait_done(before + pages)[before:]
        span = recs[-1]["t_done"] - recs[0]["t_line"]
        own = sum(r["t_done"] - r["t_line"] for r in recs)
        floor = own + (pages - 1) * TICK     # the tick after the last lies past the span
        ratio = floor / span
        results["wctp"] = ratio
        conns = len({r["conn"] for r in recs})
        print(f"  {pages} transactions on {conns} connection(s): {span:.3f} s = {pages / span:.2f} pages/s;"
              f" floor {floor:.3f} s ({pages - 1} ticks {(pages - 1) * TICK:.3f} s + the emulator's"
              f" own {own:.3f} s)")
        print(f"  {100 * ratio:.2f} % of the delivery task's floor   target >= 97 %: {verdict(ratio >= 0.97)}")
        print(f"  gateway CPU a page (all threads, the doors' sessions and TLS included):"
              f" {(c1 - c0) / pages / 1e3:.0f} us")
        hwm = vm(gw.proc.pid, "VmHWM")
        print(f"memory          tonewire with a WCTP carrier VmHWM {hwm} kB = {hwm / 1024:.2f} MiB")
        rc = gw.stop()
        if rc != 0:
            print(f"  (tonewire stopped with status {rc})")
    finally:
        gw.kill()
        carrier.stop()


def mapped_libs(pid):
    """The shared libraries pid has mapped, by file name."""
    with open(f"/proc/{pid}/maps") as f:
        names = {os.path.basename(p[-1]) for p in (line.split() for line in f) if len(p) >= 6}
    return {n for n in names if ".so" in n}


def run_memory(results):
    carrier = Emulator({})
    cases = [("tonewire-sim, no carrier", "tonewire-sim", {}),
             ("tonewire, no carrier", "tonewire", {}),
             ("tonewire, WCTP carrier", "tonewire",
              dict(serial="/dev/null",
                   config=f"SERIAL_PORT = wctp:https://127.0.0.1:{carrier.port}/wctp\nWCTP_SENDER_ID = bench\n"
                          f"WCTP_SECURITY_CODE = bench-code\nWCTP_CA_FILE = {carrier.dir}/ca.pem\n"))]
    print(f"memory          each program idle after its start   [load {load()}]")
    try:
        for label, program, kw in cases:
            gw = gateway.Gateway(program, **kw)
            try:
                gw.start()
                gw.wait_output("Gateway started!")
                time.sleep(1.0)
                pid = gw.proc.pid
                libs = mapped_libs(pid)
                curl = "libcurl mapped" if any(n.startswith("libcurl") for n in libs) else "no libcurl"
                roll = rollup(pid)
                rss, hwm = vm(pid, "VmRSS"), vm(pid, "VmHWM")
                results[f"idle rss {label}"] = rss
                print(f"  {label:<26} VmRSS {rss} kB = {rss / 1024:.2f} MiB, VmHWM {hwm} kB,"
                      f" private {roll['Private_Clean'] + roll['Private_Dirty']} kB; {len(libs)} libraries, {curl}")
                if kw:                      # the carrier: one page through it too
                    snpp_page(gw.snpp_port, 2999999, "bench memory")
                    time.sleep(0.5)
                    roll = rollup(pid)
                    print(f"  {'... after one page':<26} VmRSS {vm(pid, 'VmRSS')} kB, VmHWM {vm(pid, 'VmHWM')} kB,"
                          f" private {roll['Private_Clean'] + roll['Private_Dirty']} kB")
                gw.stop()
            finally:
                gw.kill()
    finally:
        carrier.stop()


def run_logon(args, results):
    script = os.path.join(HERE, "pacedterm.py")
    gw = gateway.Gateway("tonewire")
    term = subprocess.Popen([sys.executable, script, str(gw.serial_master), "960", "PROMPT"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            pass_fds=[gw.serial_master])
    term.stderr.readline()                     # "ready"
    try:
        gw.start()
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        times = []
        for i in range(args.logons):
            times.append(snpp_page(gw.snpp_port, 1234567, f"Logon page {i}"))
            time.sleep(0.5)                    # past the logoff: the link idle again
        term.stdin.close()
        rep = json.loads(term.stdout.read())
        term.wait(timeout=WAIT)
        logons = [e[1] for e in rep["events"]].count("request")
        results["logon_max"] = max(times)
        print(f"logon           tonewire, prompt TAP terminal at 9600 bit/s, {len(times)} idle-link pages"
              f" in {logons} logons   [load {load()}]")
        report_latency("idle link", times,
                       lambda p50: f"target every page < 0.5 s: {verdict(max(times) < 0.5 and logons == len(times))}")
        rc = gw.stop()
        if rc != 0:
            print(f"  (tonewire stopped with status {rc})")
    finally:
        if term.poll() is None:
            term.kill()
        gw.kill()


# -- the web door ----------------------------------------------------------------------------
class WebClient:
    """A blocking HTTP/1.1 client on one connection (TLS when ctx is given): POST /page and
    its response read whole by Content-Length."""

    def __init__(self, port, ctx=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if ctx is not None:
            self.sock = ctx.wrap_socket(self.sock, server_hostname="localhost")
        self.buf = b""

    def page(self, pager, text, close=False):
        body = f"to={pager}&text={text}".encode()
        head = (f"POST /page HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                f"Content-Length: {len(body)}\r\n{'Connection: close' + chr(13) + chr(10) if close else ''}\r\n")
        self.sock.sendall(head.encode() + body)
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError(f"connection closed; have {self.buf!r}")
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
        while len(rest) < length:
            rest += self.sock.recv(65536)
        self.buf = rest[length:]
        status = int(head.split(b" ", 2)[1])
        if status != 200:
            raise AssertionError(f"POST /page: {head!r}")
        return status

    def close(self):
        self.sock.close()


def run_http(results):
    """POST /page through tonewire-sim: latency kept alive and with a new TLS connection each,
    fifteen clients against the ceiling, and the peak resident size with every web session busy."""
    import ssl
    import tempfile
    d = tempfile.mkdtemp(prefix="tonewire-bench-http-")
    cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost"], check=True, capture_output=True)
    ctx = ssl.create_default_context(cafile=cert)
    port, tport = gateway.free_port(), gateway.free_port()
    # every client comes from 127.0.0.1: without the setting the door's own cap (half its
    # sessions per address) would send most of the fifteen away
    gw = gateway.Gateway("tonewire-sim", config=f"HTTP_PORT = {port}\nHTTPS_PORT = {tport}\n"
                                                f"TLS_CERT = {cert}\nTLS_KEY = {key}\nSESSIONS_PER_ADDRESS = 0\n")
    gw.start()
    try:
        gw.wait_output("Gateway started!")
        time.sleep(0.5)
        print(f"http            POST /page through tonewire-sim, link idle before each   [load {load()}]")
        c = WebClient(port)
        kept = []
        for i in range(100):
            t = time.perf_counter()
            c.page(3000000 + i, f"Web+page+{i}")
            kept.append(time.perf_counter() - t)
            time.sleep(0.3)
        c.close()
        results["http keepalive p50"] = report_latency(
            "keep-alive", kept, lambda p50: f"target p50 < 2 ms: {verdict(p50 < 0.002)}")
        fresh = []
        for i in range(50):
            t = time.perf_counter()
            c = WebClient(tport, ctx)
            c.page(3100000 + i, f"TLS+page+{i}", close=True)
            fresh.append(time.perf_counter() - t)
            c.close()
            time.sleep(0.3)
        results["http tls p50"] = report_latency(
            "new TLS each", fresh, lambda p50: f"target p50 < 10 ms: {verdict(p50 < 0.010)}")
        # fifteen clients, each on its own kept connection: the door has eight sessions, so
        # eight connections are served and seven wait in the listen queue until a session is
        # free; each client therefore closes after every page and connects again
        count = 20
        errors = []
        start = threading.Barrier(16, timeout=WAIT)

        def client(n):
            try:
                start.wait()
                for i in range(count):
                    w = WebClient(port)
                    w.page(4000000 + n * 100 + i, f"Load+{n}+{i}", close=True)
                    w.close()
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(15)]
        for th in threads:
            th.start()
        start.wait()
        t0 = time.perf_counter()
        for th in threads:
            th.join(timeout=600)
        took = time.perf_counter() - t0
        if errors:
            raise AssertionError(f"web clients: {errors[:3]}")
        rate = 15 * count / took
        results["http throughput"] = rate
        print(f"  15 clients    {15 * count} pages in {took:.2f} s = {rate:.1f} pages/s, {100 * rate / CEILING:.1f} %"
              f" of {CEILING:.0f}/s   target >= 97 %: {verdict(rate >= 0.97 * CEILING)}")
        # every web session busy: eight clients with a request half sent
        held = []
        for n in range(8):
            s_ = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s_.sendall(b"POST /page HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nto=1")
            held.append(s_)
        time.sleep(0.5)
        pid = gw.proc.pid
        roll = rollup(pid)
        hwm = vm(pid, "VmHWM")
        results["http hwm"] = hwm
        print(f"  memory        VmRSS {vm(pid, 'VmRSS')} kB, peak VmHWM {hwm} kB = {hwm / 1024:.2f} MiB, private"
              f" {roll['Private_Clean'] + roll['Private_Dirty']} kB, Pss {roll['Pss']} kB with every web session busy"
              f"   target < 8 MiB: {verdict(hwm < 8 * 1024)}")
        for s_ in held:
            s_.close()
    finally:
        gw.kill()


# -- the directory ---------------------------------------------------------------------------
DIRPAGERS, DIRGROUPS = 100000, 1000


def big_directory(pagers=DIRPAGERS, groups=DIRGROUPS):
    """A directory of five pager models, pagers staff.000000 on (ids 1000000, 1000007, ...:
    one in five of each model and one in five of none, the default), and groups team-0000
    on, of 30 pagers each, every tenth holding the group before it too"""
    import random
    rnd = random.Random(26)
    out = [f"# bench/bench.py: {pagers} pagers, {groups} groups\n",
           '[profile.wide]\nlength = 120\nlong = "split"\nparts = 3\n',
           '[profile.numeric]\nlength = 20\nkind = "numeric"\n', '[profile.tone]\nkind = "tone"\n',
           '[profile.german]\nlength = 80\ncharset = "iso646-de"\n', "[profile.default]\nlength = 80\n"]
    models = ["wide", "numeric", "tone", "german", None]
    for i in range(pagers):
        model = models[i % 5]
        out.append(f'[pager."staff.{i:06d}"]\nid = "{1000000 + 7 * i}"\n' + (f'profile = "{model}"\n' if model else ""))
    for g in range(groups):
        members = [f'"staff.{rnd.randrange(pagers):06d}"' for _ in range(30)]
        if g % 10 == 0 and g > 0:
            members.append(f'"team-{g - 1:04d}"')
        out.append(f"[group.team-{g:04d}]\nmembers = [{', '.join(members)}]\n")
    return "\n".join(out)


def staff(kind, n):
    """The pager a benchmark client pages by name: one of the alpha pagers of no model (the
    default one, 80 characters), so the page is the one an id would get"""
    return f"staff.{(n + (7 if kind == 'smtp' else 0)) * 5 + 4:06d}"


def page_rate(clients):
    times = sorted(t for c in clients for t in c.times)
    return len(times), (len(times) - 1) / (times[-1] - times[0])


def run_directory(args, results):
    """A directory of 100,000 pagers and 1,000 groups in tonewire-sim: its load at the start
    and on SIGUSR1, the resident size it adds and the peak while it is read, and the idle-link
    latency and the throughput with it in use, beside the same without a directory; then
    reloads under the load of fifteen clients, with every page answered and paged"""
    import tempfile
    d = tempfile.mkdtemp(prefix="tonewire-bench-dir-")
    path = os.path.join(d, "directory.toml")
    with open(path, "w") as f:
        f.write(big_directory())
    size = os.path.getsize(path)
    print(f"directory       {DIRPAGERS} pagers, {DIRGROUPS} groups, 5 models: {size / 2**20:.1f} MiB of TOML"
          f"   [load {load()}]")
    figures = {}
    for label, config, rcpt in (("without", "", None), ("with", f"DIRECTORY_FILE = {path}\n", staff)):
        gw = gateway.Gateway("tonewire-sim", config=config)
        t0 = time.monotonic()
        gw.start(wait_for=None)
        try:
            gw.wait_output("Gateway started!", timeout=60)
            started = time.monotonic() - t0
            time.sleep(1.0)
            pid = gw.proc.pid
            f = figures[label] = {"start": started, "rss": vm(pid, "VmRSS"), "hwm": vm(pid, "VmHWM")}
            if label == "with":
                m = re.search(r"Directory: directory .*: (\d+) pagers, (\d+) groups", gw.output)
                if m is None or (int(m.group(1)), int(m.group(2))) != (DIRPAGERS, DIRGROUPS):
                    raise AssertionError("the directory did not load:\n" + gw.output)
                loads = []
                for _ in range(5):
                    mark = len(gw.output)
                    t = time.perf_counter()
                    gw.proc.send_signal(signal.SIGUSR1)
                    gw.wait_output(r"Reload: directory ", start=mark, timeout=60)
                    loads.append(time.perf_counter() - t)
                    time.sleep(0.5)
                f["loads"] = loads
                f["rss_reloaded"] = vm(pid, "VmRSS")
                f["hwm_reloaded"] = vm(pid, "VmHWM")
            f["latency"] = percentile(latency(gw, args.pages, 0.3, rcpt and (lambda i: staff("snpp", i % 700))), 50)
            time.sleep(0.5)
            f["pages"], f["rate"] = page_rate(fifteen(gw, args.throughput_pages, rcpt=rcpt)[1])
            if label == "with":
                # fifteen clients paging names while the directory is read again and again
                stop = threading.Event()
                reloads = [0]

                def reloader():
                    while not stop.wait(0.25):
                        gw.proc.send_signal(signal.SIGUSR1)
                        reloads[0] += 1
                threading.Thread(target=reloader, daemon=True).start()
                mark = len(gw.output)
                try:
                    clients = fifteen(gw, args.throughput_pages, rcpt=rcpt)[1]
                finally:
                    stop.set()
                f["reload_pages"], f["reload_rate"] = page_rate(clients)
                time.sleep(0.5)
                seen = len(re.findall(r"IXO GOOD \d+:(?:\[Bench Desk/Load \d+\] )?Bench (?:page|mail) \d+ from",
                                      gw.output[mark:]))
                f["reload_seen"], f["reloads"] = seen, reloads[0]
                f["reloaded"] = len(re.findall(r"Reload: directory ", gw.output[mark:]))
            gw.stop()
        finally:
            gw.kill()
    import shutil
    shutil.rmtree(d, ignore_errors=True)
    w0, w1 = figures["without"], figures["with"]
    loads = w1["loads"]
    more = (w1["rss"] - w0["rss"]) / 1024
    results["directory load"] = max(loads)
    results["directory rss"] = more
    print(f"  load on SIGUSR1 (read, checked, sorted; signal to the journal's line), 5 times: p50"
          f" {percentile(loads, 50):.3f} s, max {max(loads):.3f} s   target < 1 s: {verdict(max(loads) < 1)}")
    print(f"  start to \"Gateway started!\": {w1['start']:.3f} s with it, {w0['start']:.3f} s without")
    print(f"  resident (VmRSS) idle after the start: {w1['rss']} kB with it, {w0['rss']} kB without: {more:.1f} MiB"
          f" more   target < 24 MiB: {verdict(more < 24)}; after 5 reloads {w1['rss_reloaded']} kB")
    print(f"  peak (VmHWM): {w1['hwm']} kB after the start ({(w1['hwm'] - w0['hwm']) / 1024:.1f} MiB over the run"
          f" without), {w1['hwm_reloaded']} kB after the reloads: the parsed document while the file is read")
    print(f"  idle-link page latency p50: {ms(w1['latency'])} to a name with it, {ms(w0['latency'])} to an id without")
    print(f"  7 SNPP + 8 SMTP clients: {w1['rate']:.2f} pages/s to names with it ({100 * w1['rate'] / CEILING:.1f} %),"
          f" {w0['rate']:.2f} pages/s to ids without ({100 * w0['rate'] / CEILING:.1f} %)")
    ok = w1["reload_seen"] == w1["reload_pages"]
    results["directory reload"] = w1["reload_rate"] / CEILING
    print(f"  the same with SIGUSR1 every 0.25 s ({w1['reloads']} sent, {w1['reloaded']} reloads journalled):"
          f" {w1['reload_pages']} pages answered 250, {w1['reload_seen']} paged, {w1['reload_rate']:.2f} pages/s"
          f" ({100 * w1['reload_rate'] / CEILING:.1f} %)   target no page lost or refused: {verdict(ok)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--only", default="idle,latency,throughput,mime,stress,logon,terminal,terminal240,terminalsplit,"
                                      "tcp,tls,wctp,memory,http,directory")
    ap.add_argument("--pages", type=int, default=200)
    ap.add_argument("--logons", type=int, default=20, help="idle-link pages against the prompt terminal")
    ap.add_argument("--throughput-pages", type=int, default=30, help="pages per client")
    args = ap.parse_args()
    args.only = set(args.only.split(","))
    build = os.path.abspath(args.build)
    rev = prepare(build, ["tonewire", "tonewire-sim"], args.no_build)
    print(f"tonewire benchmark: {build} at {rev}, {os.cpu_count()} CPUs, load {load()}")
    results = {}
    if args.only & {"idle", "latency", "throughput", "mime"}:
        run_sim(args, results)
    if "stress" in args.only:
        run_stress(results)
    if "logon" in args.only:
        run_logon(args, results)
    if "tls" in args.only:
        run_tls(results)
    for name in TERMINALS:
        if name in args.only:
            run_terminal(args, results, name)
    if "wctp" in args.only:
        run_wctp(args, results)
    if "memory" in args.only:
        run_memory(results)
    if "http" in args.only:
        run_http(results)
    if "directory" in args.only:
        run_directory(args, results)
    print(f"done, load {load()}")


if __name__ == "__main__":
    main()
