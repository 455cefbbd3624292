"""A dial-up modem of our own in front of our TAP terminal, for the integration tests of the
real gateway with MODEM_DIAL.

It sits on the master side of the pseudo-terminal that the gateway takes as its serial
line. In command mode it answers a small AT command set: ATDT with the script's result for
that dial (CONNECT, BUSY, NO CARRIER, NO DIALTONE, NO ANSWER, ERROR, or nothing at all),
ATH (hang up), ATO (back online), and OK to any other AT command. Once a dial has its
CONNECT it is online: what the gateway sends goes to a TapTerminal behind it (over a
socket pair) and what the terminal answers comes back, until the escape "+++" (the call
stays, the modem listens to commands again) or the end of the call.

A pseudo-terminal has no modem lines: the gateway cannot drop DTR to hang up, and reads
carrier as always on. So the modem ends a call only on ATH, and signals a carrier that goes
the way a real modem also does, with its result "NO CARRIER" on the line; the gateway
takes that word during a call as the call's end. Script(drop_after=n) makes the carrier go
as the block after the n-th of a call begins: that block never reaches the terminal.
"""
import os
import select
import socket
import threading
import time

from tapterm import STX, TapTerminal

OK = b"\r\nOK\r\n"


class ModemScript:
    """dials: the result of each ATDT in turn, the last repeated (b"": no result at all);
    dial_delay: seconds from ATDT to its result; drop_after: blocks a call carries before
    its carrier goes (None: never); echo: the modem echoes its commands."""

    def __init__(self, dials=(b"CONNECT 9600",), dial_delay=0.2, drop_after=None, echo=False):
        self.dials = list(dials)
        self.dial_delay = dial_delay
        self.drop_after = drop_after
        self.echo = echo


class Modem:
    """The modem on fd (the master side of the gateway's line), with terminal_script for the
    terminal at the other end of its calls. Use as a context manager, or start() and stop().
    self.terminal is the TapTerminal; self.commands every AT command heard, in turn."""

    def __init__(self, fd, script=None, terminal_script=None):
        self.fd = fd
        self.script = script or ModemScript()
        self.line, far = socket.socketpair()
        self.terminal = TapTerminal(far.fileno(), terminal_script)
        self._far = far                   # kept open for the terminal's life
        self.commands = []                # the AT commands, as they came
        self.dialled = []                 # the numbers of ATDT
        self.calls = 0                    # calls that connected
        self.hangups = 0                  # calls the gateway ended with ATH
        self.drops = 0                    # calls whose carrier went
        self.call = False                 # a call's carrier is up ...
        self.online = False               # ... and data goes to the terminal
        self._blocks = 0                  # blocks of this call
        self._command = bytearray()
        self._pluses = 0
        self._quiet_since = time.monotonic()
        self._cond = threading.Condition()
        self._stop = threading.Event()
        self._thread = None

    # -- life -------------------------------------------------------------------------------
    def start(self):
        self.terminal.start()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=15)
        self.terminal.stop()
        self.line.close()
        self._far.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        while not self._stop.is_set():
            try:
                ready, _, _ = select.select([self.fd, self.line], [], [], 0.1)
            except (OSError, ValueError):
                return
            if self.line in ready:
                data = self.line.recv(4096)
                if data and self.online:
                    self._write(data)     # the terminal's answers, while the call is online
            if self.fd in ready:
                try:
                    data = os.read(self.fd, 4096)
                except OSError:           # the gateway has closed its side for now
                    time.sleep(0.05)
                    continue
                if data:
                    self._hear(data)

    def _write(self, data):
        try:
            os.write(self.fd, data)
        except OSError:
            pass

    # -- what the modem hears ---------------------------------------------------------------
    def _hear(self, data):
        quiet = time.monotonic() - self._quiet_since
        self._quiet_since = time.monotonic()
        if self.online:
            # the escape: "+++" alone after a quiet time, as a real modem wants it
            if data.strip(b"+") == b"" and (self._pluses > 0 or quiet >= 0.5):
                self._pluses += len(data)
                if self._pluses >= 3:
                    self._pluses = 0
                    self.online = False
                    self._write(OK)
                return
            self._pluses = 0
            self._relay(data)
            return
        for byte in data:
            b = bytes([byte])
            if self.script.echo:
                self._write(b)
            if b == b"\r":
                self._do(bytes(self._command).strip().upper())
                self._command.clear()
            elif b != b"\n":
                self._command += b

    def _relay(self, data):
        """Data of an online call to the terminal; the carrier may go as a block begins."""
        drop = self.script.drop_after
        for i, byte in enumerate(data):
            if byte == STX[0]:
                if drop is not None and self._blocks == drop:
                    self.line.sendall(data[:i])
                    self._drop()
                    return
                self._blocks += 1
        self.line.sendall(data)

    def _drop(self):
        with self._cond:
            self.call = self.online = False
            self.drops += 1
            self._cond.notify_all()
        self.terminal.hangup()
        self._write(b"\r\nNO CARRIER\r\n")

    def _do(self, command):
        if not command.startswith(b"AT"):
            return                        # a modem waits for AT; the rest is noise
        with self._cond:
            self.commands.append(command.decode("latin-1"))
            self._cond.notify_all()
        if command.startswith(b"ATDT"):
            self._dial(command[4:].decode("latin-1"))
        elif command.startswith(b"ATH"):
            with self._cond:
                if self.call:
                    self.hangups += 1
                self.call = self.online = False
                self._cond.notify_all()
            self.terminal.hangup()
            self._write(OK)
        elif command.startswith(b"ATO") and self.call:
            self.online = True
            self._write(b"\r\nCONNECT\r\n")
        else:
            self._write(OK)

    def _dial(self, number):
        dials = self.script.dials
        result = dials[min(len(self.dialled), len(dials) - 1)]
        with self._cond:
            self.dialled.append(number)
            self._cond.notify_all()
        if self._stop.wait(self.script.dial_delay) or not result:
            return                        # no result at all: the gateway's limit ends it
        if result.startswith(b"CONNECT"):
            self.terminal.hangup()        # a fresh call finds the terminal logged off
            with self._cond:
                self.call = self.online = True
                self.calls += 1
                self._blocks = 0
                self._cond.notify_all()
        self._write(b"\r\n" + result + b"\r\n")

    # -- for the tests ----------------------------------------------------------------------
    def wait(self, predicate, timeout=15.0, what="the modem's event"):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what}; commands {self.commands!r}")
                self._cond.wait(left)
