"""A TAP paging terminal behind a line of 9600 bit/s, for the benchmark of tonewire.

It sits on the master side of the pseudo-terminal that the gateway takes as its serial line
(or, given tcp:PORT, takes the gateway's connection on that loopback port, as an encoder
that speaks TAP over TCP does) and plays a line of CPS characters a second in both
directions: a byte the gateway writes
is heard only once the bytes before it and itself have had their time on the wire, and each
byte the terminal answers is written only when its own time on the wire is over. It answers
at once, without any thinking time of its own:

  logged off: a CR (not one of the logoff sequence) is answered with "ID="; ESC "PG1" CR is
              answered with ACK CR, then the greeting lines, which wait a tick and a little
              more after the ACK; a prompt terminal (PROMPT given) sends them right after
              the ACK, its go-ahead (ESC [ p CR) at once
  logged on:  a block STX ... ETX checksum CR is answered with ACK CR
  always:     EOT logs the terminal off

One thread, one loop: a select until the next byte is due on either wire, so the timing of
the line does not hang on the scheduling of other threads. Run by bench.py as a process of
its own, with the master's descriptor passed down, or a port to listen on (0: any; it
names the port on standard error as "ready PORT"):

    python3 pacedterm.py FD [CPS [PROMPT]]
    python3 pacedterm.py tcp:PORT [CPS [PROMPT]]

It runs until its standard input closes, then prints what it saw as JSON on standard output:
every byte either way with the time it was complete on the wire, the requests, the blocks
and the logoffs, and how long it held the greeting back beyond the gateway's pause.
"""
import collections
import ctypes
import json
import os
import select
import socket
import sys
import time

STX, ETX, EOT, ACK, CR, ESC = 0x02, 0x03, 0x04, 0x06, 0x0D, 0x1B
TICK = 1.0 / 37                 # the gateway's tick
GREETING = b"110 1.8\r\x1b[p\r"
GREETING_MARGIN = 0.003         # after the gateway's pause, before the greeting starts
PR_SET_TIMERSLACK = 29


def checksum(packet):
    total = sum(packet) & 0xFFF
    return bytes([0x30 + ((total >> 8) & 0xF), 0x30 + ((total >> 4) & 0xF), 0x30 + (total & 0xF)])


class PacedTerminal:
    def __init__(self, fd, cps=960, prompt=False):
        self.fd = fd
        self.prompt = prompt                 # the greeting right after the logon's ACK
        self.char = 1.0 / cps
        self.inwire = collections.deque()    # (complete, byte, in a logoff chunk)
        self.outwire = collections.deque()   # (when it is complete on the wire, byte)
        self.in_free = 0.0                   # the wire toward the terminal is busy until then
        self.out_free = 0.0                  # ... and the wire toward the gateway
        self.rx = []                         # [complete, byte]
        self.tx = []                         # [due, written, byte]
        self.events = []                     # [time, kind, detail]
        self.pending = bytearray()
        self.loggedon = False
        self.greeting_wait = 0.0             # time the greeting waited beyond the pause
        self.blocks_bad = 0

    # -- the two wires ----------------------------------------------------------------------
    def heard(self, data, now):
        logoff = EOT in data
        for b in data:
            self.in_free = max(self.in_free, now) + self.char
            self.inwire.append((self.in_free, b, logoff))

    def say(self, data, start):
        """Put data on the wire toward the gateway, its first bit at start (or when free)."""
        t = max(self.out_free, start)
        first = t
        for b in data:
            t += self.char
            self.outwire.append((t, b))
        self.out_free = t
        return first

    # -- the terminal -----------------------------------------------------------------------
    def note(self, t, kind, detail=None):
        self.events.append([t, kind, detail])

    def hear(self, t, b, logoff):
        """Byte b is complete on the wire at time t."""
        self.rx.append([t, b])
        p = self.pending
        if p[:1] == bytes([STX]):
            p.append(b)
            etx = p.find(bytes([ETX]))
            if etx >= 0 and len(p) >= etx + 5:
                raw = bytes(p)
                p.clear()
                ok = raw[etx + 4] == CR and checksum(raw[:etx + 1]) == raw[etx + 1:etx + 4]
                if not ok:
                    self.blocks_bad += 1
                self.note(t, "block", len(raw))
                if self.loggedon:
                    self.say(bytes([ACK, CR]), t)
                    self.note(t, "answer")
            elif len(p) > 1024:
                p.clear()
        elif p[:1] == bytes([ESC]):
            p.append(b)
            if b == CR:
                request = bytes(p)
                p.clear()
                self.note(t, "request", request.decode("latin-1"))
                if request == bytes([ESC]) + b"PG1\r":
                    self.loggedon = True
                    self.say(bytes([ACK, CR]), t)
                    self.note(t, "answer")
                    if self.prompt:
                        self.say(GREETING, t)
                        return
                    # the ACK is complete at the gateway one character from now; the gateway
                    # then pauses a tick and discards what came meanwhile
                    ack = t + self.char
                    start = self.say(GREETING, ack + TICK + GREETING_MARGIN)
                    self.greeting_wait += start - (ack + TICK)
        elif b in (STX, ESC):
            p.append(b)
        elif b == EOT:
            self.loggedon = False
            self.note(t, "logoff")
        elif b == CR:
            if not logoff and not self.loggedon:
                self.say(b"ID=", t)
                self.note(t, "prompt")

    def run(self, control):
        while True:
            now = time.monotonic()
            while self.outwire and self.outwire[0][0] <= now:
                due, b = self.outwire.popleft()
                os.write(self.fd, bytes([b]))
                self.tx.append([due, time.monotonic(), b])
            while self.inwire and self.inwire[0][0] <= now:
                t, b, logoff = self.inwire.popleft()
                self.hear(t, b, logoff)
            if self.outwire and self.outwire[0][0] <= time.monotonic():
                continue
            due = [w[0][0] for w in (self.outwire, self.inwire) if w]
            timeout = max(0.0, min(due) - time.monotonic()) if due else 0.5
            ready, _, _ = select.select([self.fd, control], [], [], timeout)
            if control in ready:
                if not os.read(control, 4096):
                    return
            if self.fd in ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:          # the gateway has its side closed for now
                    time.sleep(0.01)
                    continue
                if not data:             # a connection the gateway closed: wait for the end
                    os.read(control, 4096)
                    return
                self.heard(data, time.monotonic())

    def report(self):
        return {"char": self.char, "prompt": self.prompt, "rx": self.rx, "tx": self.tx, "events": self.events,
                "greeting_wait": self.greeting_wait, "blocks_bad": self.blocks_bad}


def main():
    cps = float(sys.argv[2]) if len(sys.argv) > 2 else 960.0
    prompt = len(sys.argv) > 3 and sys.argv[3] == "PROMPT"
    try:                                 # sleeps that end when asked, not up to 50 us later
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    if sys.argv[1].startswith("tcp:"):
        listener = socket.socket()
        listener.bind(("127.0.0.1", int(sys.argv[1][4:])))
        listener.listen(1)
        print(f"ready {listener.getsockname()[1]}", file=sys.stderr, flush=True)
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        fd = conn.fileno()
    else:
        fd = int(sys.argv[1])
        print("ready", file=sys.stderr, flush=True)
    term = PacedTerminal(fd, cps, prompt)
    term.run(sys.stdin.fileno())
    json.dump(term.report(), sys.stdout)


if __name__ == "__main__":
    main()
