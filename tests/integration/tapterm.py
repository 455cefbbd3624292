"""A TAP paging terminal of our own, for the integration tests of the real gateway.

It sits on the master side of the pseudo-terminal that the gateway takes as its serial
line (TapTerminal), or listens on a loopback TCP port as an encoder that takes TAP over TCP
does (TcpTerminal); it reads everything the gateway sends, answers logons and page blocks
by a script, checks every block's framing and checksum, and records every event. Nothing it
does waits on a clock of the test's: it answers as soon as a request is complete.

The terminal's side of the dialogue:
  logged off: a CR alone is answered with the prompt ("ID="), unless the script keeps the
              terminal silent; ESC "PG1" password CR is the logon request: with the
              script's password (none by default) it is answered by the script (ACK CR by
              default), then the greeting lines; with another, refused (ESC EOT CR)
  logged on:  STX pager CR message CR ETX checksum CR is a block, of any length up to
              1024 characters, answered by the script (ACK CR by default)
  always:     EOT logs the terminal off
Anything the grammar does not expect is recorded as a stray byte (an echo, a translated
line end, a character the gateway should never send).
"""
import os
import select
import socket
import threading
import time

STX, ETX, EOT, ACK, CR, LF, NAK, ESC, RS = b"\x02", b"\x03", b"\x04", b"\x06", b"\r", b"\n", b"\x15", b"\x1b", b"\x1e"
ACKED, NAKED, REFUSED, EOTED = ACK + CR, NAK + CR, RS + CR, ESC + EOT + CR


def checksum(packet):
    """The three-character TAP checksum of the bytes from STX through ETX."""
    total = sum(packet) & 0xFFF
    return bytes([0x30 + ((total >> 8) & 0xF), 0x30 + ((total >> 4) & 0xF), 0x30 + (total & 0xF)])


class Script:
    """How the terminal answers. answers: a list of answers to the blocks in turn (then
    ACK CR), or a function (pager, message, index) -> bytes. silent: CRs left unanswered
    while logged off (None: every one). hold: a threading.Event that each block's answer
    waits for (the test decides when the terminal answers). password: what the logon
    request must carry after "PG1"; refusal: the answer to one with another. dribble: the
    seconds between the characters of each answer to a block (0: all at once)."""

    def __init__(self, prompt=b"ID=", silent=0, logon=ACKED, greeting=b"110 1.8\r\x1b[p\r",
                 greeting_delay=0.2, answers=None, hold=None, password=b"", refusal=EOTED,
                 dribble=0):
        self.prompt = prompt
        self.silent = silent
        self.logon = logon
        self.greeting = greeting
        self.greeting_delay = greeting_delay
        self.answers = answers if answers is not None else []
        self.hold = hold
        self.password = password
        self.refusal = refusal
        self.dribble = dribble

    def answer(self, pager, message, index):
        if callable(self.answers):
            return self.answers(pager, message, index)
        return self.answers[index] if index < len(self.answers) else ACKED


class Block:
    def __init__(self, raw, pager, message, ok, loggedon):
        self.raw, self.pager, self.message, self.ok, self.loggedon = raw, pager, message, ok, loggedon

    def __repr__(self):
        return f"Block({self.pager!r}, {self.message!r}, ok={self.ok}, loggedon={self.loggedon})"


class TapTerminal:
    """The terminal on fd (the master side of the gateway's serial line). Use as a context
    manager, or start() and stop()."""

    def __init__(self, fd, script=None):
        self.fd = fd
        self.script = script or Script()
        self.received = bytearray()       # every byte from the gateway, in order
        self.events = []                  # (kind, detail): prompt, logon, block, logoff, stray
        self.blocks = []
        self.logons = 0
        self.logoffs = 0                  # EOT characters heard; a logoff sequence has two
        self.strays = bytearray()
        self.hangups = 0                  # reads that found the gateway's side closed
        self.passwords = []               # the password of each logon request, in turn
        self.loggedon = False
        self._pending = bytearray()       # a request being gathered
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = None
        self._silent = self.script.silent

    # -- life -------------------------------------------------------------------------------
    def start(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self.script.hold is not None:
            self.script.hold.set()
        if self._thread:
            self._thread.join(timeout=15)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
            except (OSError, ValueError):
                return
            if not ready:
                continue
            try:
                data = os.read(self.fd, 4096)
            except OSError:               # the gateway has closed its side for now
                with self._cond:
                    self.hangups += 1
                    self._cond.notify_all()
                time.sleep(0.05)
                continue
            if not data:
                continue
            with self._cond:
                self.received += data
                self._cond.notify_all()
            self._hear(data)

    # -- what the terminal hears ------------------------------------------------------------
    def _note(self, kind, detail=None):
        with self._cond:
            self.events.append((kind, detail))
            self._cond.notify_all()

    def _send(self, data, dribble=0):
        if not dribble:
            if data:
                os.write(self.fd, data)
            return
        for i in range(len(data)):        # a character at a time, as a slow terminal does
            if self._stop.wait(dribble):
                return
            os.write(self.fd, data[i:i + 1])

    def _hear(self, data):
        # A chunk that carries an EOT is (part of) the logoff sequence: its CRs call for
        # nothing. The gateway writes each half of the sequence in one piece.
        logoff = EOT in data
        for byte in data:
            b = bytes([byte])
            p = self._pending
            if p[:1] == STX:
                p += b
                self._block_byte()
            elif p[:1] == ESC:
                p += b
                if b == CR:
                    self._request(bytes(p))
                    p.clear()
            elif b == STX or b == ESC:
                p += b
            elif b == EOT:
                self.logoffs += 1
                self.loggedon = False
                self._note("logoff")
            elif b == CR:
                if not logoff and not self.loggedon:
                    self._prompt()
            else:
                self.strays += b
                self._note("stray", b)

    def _prompt(self):
        if self._silent is None:
            self._note("silent")
            return
        if self._silent > 0:
            self._silent -= 1
            self._note("silent")
            return
        self._note("prompt")
        self._send(self.script.prompt)

    def _request(self, request):
        if not request.startswith(ESC + b"PG1"):
            self.strays += request
            self._note("stray", request)
            return
        password = request[4:-1]
        self.passwords.append(password)
        answer = self.script.logon if password == self.script.password else self.script.refusal
        accepted = ACK in answer
        if accepted:
            self.loggedon = True
            self.logons += 1
        self._note("logon", accepted)
        self._send(answer)
        if accepted and self.script.greeting:
            # after the gateway has read the ACK and discarded what came with it
            time.sleep(self.script.greeting_delay)
            self._send(self.script.greeting)

    def _block_byte(self):
        p = self._pending
        # STX pager CR message CR ETX c c c CR
        etx = p.find(ETX)
        if etx < 0 or len(p) < etx + 5:
            if len(p) > 1024:              # never a block: give up on it
                self.strays += p
                p.clear()
            return
        raw = bytes(p)
        p.clear()
        body = raw[1:etx]
        fields = body.split(CR)
        ok = (len(fields) == 3 and fields[2] == b"" and raw[etx + 4:etx + 5] == CR
              and checksum(raw[:etx + 1]) == raw[etx + 1:etx + 4])
        pager = fields[0].decode("latin-1") if fields else ""
        message = fields[1].decode("latin-1") if len(fields) > 1 else ""
        block = Block(raw, pager, message, ok, self.loggedon)
        index = len(self.blocks)
        with self._cond:
            self.blocks.append(block)
        self._note("block", block)
        if not self.loggedon:
            return
        if self.script.hold is not None:
            self.script.hold.wait(timeout=60)
        self._send(self.script.answer(pager, message, index), self.script.dribble)

    # -- for the tests ----------------------------------------------------------------------
    def wait(self, predicate, timeout=15.0, what="the terminal's event"):
        """Wait until predicate(self) holds; fail after timeout seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what}; events {self.events!r}, received {bytes(self.received)!r}")
                self._cond.wait(left)

    def wait_logoffs(self, sequences, timeout=15.0):
        """Wait until that many logoff sequences (two EOTs each) have come."""
        self.wait(lambda t: t.logoffs >= 2 * sequences, timeout, f"{sequences} logoff sequence(s)")

    def wait_blocks(self, n, timeout=15.0):
        self.wait(lambda t: len(t.blocks) >= n, timeout, f"{n} block(s)")

    def unfinished(self):
        """What the gateway has begun to send and not finished: a block or a logon request
        still open (empty when every request it sent is whole)."""
        with self._cond:
            return bytes(self._pending)

    def kinds(self):
        with self._cond:
            return [k for k, _ in self.events]

    def hangup(self):
        """The call or the connection has ended: the terminal is logged off, and what it
        was gathering is dropped."""
        with self._cond:
            self.loggedon = False
            self._pending.clear()


class TcpTerminal(TapTerminal):
    """The same terminal on a loopback TCP port (self.port), one connection at a time, as a
    paging encoder or a serial device server takes TAP. cut() ends the connection from the
    terminal's side; refuse() stops listening, so connections are refused, and listen()
    takes them again on the same port. Its record runs on across connections."""

    def __init__(self, script=None):
        super().__init__(None, script)
        self.listener = None
        self.port = 0
        self.conn = None
        self.connections = 0              # connections accepted
        self.closed = 0                   # connections that ended (either side)
        self.listen()

    def listen(self):
        with self._cond:
            self.listener = socket.socket()
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.listener.bind(("127.0.0.1", self.port))
            self.port = self.listener.getsockname()[1]
            self.listener.listen(1)

    def refuse(self):
        with self._cond:
            if self.listener is not None:
                self.listener.close()
            self.listener = None

    def cut(self):
        """End the connection in hand, as the terminal (or a network fault) does."""
        with self._cond:
            self._end()

    def _end(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None
            self.fd = None
            self.closed += 1
            self.loggedon = False
            self._pending.clear()
            self._cond.notify_all()

    def stop(self):
        super().stop()
        with self._cond:
            self._end()
            self.refuse()

    def _send(self, data, dribble=0):
        try:
            super()._send(data, dribble)
        except (OSError, TypeError):          # the connection ended meanwhile
            pass

    def _run(self):
        while not self._stop.is_set():
            with self._cond:
                watch = self.conn if self.conn is not None else self.listener
            if watch is None:
                self._stop.wait(0.05)
                continue
            try:
                ready, _, _ = select.select([watch], [], [], 0.1)
            except (OSError, ValueError):    # closed by cut() or refuse() meanwhile
                continue
            if not ready:
                continue
            with self._cond:
                if watch is self.listener:
                    conn, _ = self.listener.accept()
                    if self.conn is not None:     # one terminal, one connection
                        conn.close()
                        continue
                    self.conn, self.fd = conn, conn.fileno()
                    self.connections += 1
                    self._cond.notify_all()
                    continue
                if watch is not self.conn:
                    continue
                try:
                    data = self.conn.recv(4096)
                except OSError:
                    data = b""
                if not data:                  # the gateway closed the connection
                    self._end()
                    continue
                self.received += data
                self._cond.notify_all()
            self._hear(data)
