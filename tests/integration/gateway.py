"""Run the real programs for integration tests.

Gateway starts tonewire or tonewire-sim in a temporary directory with its own TONEWIRE.CFG
(free loopback ports), a pseudo-terminal as its console (keys in, settings checked after) and,
unless told otherwise, another pseudo-terminal as its serial line (tonewire-sim gets one only
when asked: it opens a line only when SERIAL_PORT names one). LineClient speaks a line
protocol (SMTP or SNPP) to it. Every wait is bounded and waits for an event.
"""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import tempfile
import termios
import threading
import time

BUILD = os.environ.get("TONEWIRE_BUILD", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
WAIT = 15.0          # seconds any single expected event may take
# what a sanitizer of the build prints when it finds a fault in the running program
SANITIZER_FINDINGS = ("WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                      "runtime error:")


_GIVEN_PORTS = set()


def free_port():
    """A loopback port nobody listens on, never one this process handed out before: the
    kernel may give a port it just gave again once its probe socket is closed."""
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _GIVEN_PORTS:
            _GIVEN_PORTS.add(port)
            return port


class Gateway:
    """One running gateway. Use as a context manager; stop() returns the exit status."""

    def __init__(self, program="tonewire-sim", config="", serial=None, access_code="sEcReT",
                 env=None, console=True, line=None, output="pipe"):
        self.program = os.path.join(BUILD, program)
        self.dir = tempfile.mkdtemp(prefix="tonewire-")
        self.smtp_port = free_port()
        self.snpp_port = free_port()
        self.access_code = access_code
        self.serial_master = None
        if line is None:
            line = serial is not None or program != "tonewire-sim"
        if serial is None and line:
            # a pseudo-terminal stands in for the line; its master end is the "terminal"
            self.serial_master, slave = pty.openpty()
            serial = os.ttyname(slave)
            os.close(slave)
        self.serial = serial
        lines = [f"SMTP_PORT = {self.smtp_port}", f"SNPP_PORT = {self.snpp_port}", "MY_IP = 127.0.0.1"]
        if serial is not None:
            lines.append(f"SERIAL_PORT = {serial}")
        if access_code:
            lines.append(f"SNPP_ACCESS_CODE = {access_code}")
        with open(os.path.join(self.dir, "TONEWIRE.CFG"), "w") as f:
            f.write("\n".join(lines) + "\n" + config)
        self.env = dict(os.environ)
        self.env["TONEWIRE.CFG"] = self.dir
        self.env.update(env or {})
        self.console = console
        self.output_kind = output      # standard output: "pipe", "pty" (a terminal's) or
                                       # "socket" (a stream socket, as systemd's journal's)
        self.output_master = None
        self.proc = None
        self._out = b""
        self._lock = threading.Condition()
        self._paused = False

    # -- life -------------------------------------------------------------------------------
    def start(self, wait_for="Initialized TCP/IP"):
        if self.console:
            self.keys, slave = pty.openpty()
            stdin = slave
        else:
            self.keys, stdin = None, subprocess.DEVNULL
        if self.output_kind == "pty":
            # a terminal as standard output, as an operator's console is: XON/XOFF on (^S
            # stops it, ^Q lets it go on), line ends as the gateway writes them
            self.output_master, out = pty.openpty()
            attrs = termios.tcgetattr(out)
            attrs[0] |= termios.IXON
            attrs[1] &= ~termios.OPOST
            termios.tcsetattr(out, termios.TCSANOW, attrs)
        elif self.output_kind == "socket":
            ours, theirs = socket.socketpair()
            self.output_master, out = ours.detach(), theirs.detach()
        else:
            out = subprocess.PIPE
        self.proc = subprocess.Popen([self.program], stdin=stdin, stdout=out,
                                     stderr=subprocess.STDOUT, env=self.env, cwd=self.dir)
        if self.output_master is not None:
            os.close(out)
        if self.console:
            self.console_slave = slave
        threading.Thread(target=self._reader, daemon=True).start()
        if wait_for:
            self.wait_output(wait_for)
        return self

    def _reader(self):
        while True:
            with self._lock:
                self._lock.wait_for(lambda: not self._paused)
            try:
                if self.output_master is not None:
                    chunk = os.read(self.output_master, 4096)
                else:
                    chunk = self.proc.stdout.read1(4096)
            except (ValueError, OSError):      # closed by kill(); a terminal's end: EIO
                chunk = b""
            with self._lock:
                if not chunk:
                    self._eof = True
                    self._lock.notify_all()
                    return
                self._out += chunk
                self._lock.notify_all()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.kill()

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.resume_output()
        self.check_sanitizers()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        for fd in (getattr(self, "keys", None), self.serial_master, getattr(self, "console_slave", None),
                   self.output_master):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.keys = self.serial_master = self.console_slave = self.output_master = None
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_exit(self, timeout=WAIT):
        code = self.proc.wait(timeout=timeout)
        self.check_sanitizers()
        return code

    def check_sanitizers(self):
        """Fail when a sanitizer of the build reported a fault in the program."""
        if self.proc is None:
            return
        with self._lock:
            # the reader may still be taking the report; it ends with the program's output
            self._lock.wait_for(lambda: getattr(self, "_eof", False) or self.proc.poll() is None, 5)
            out = self._out.decode("latin-1")
        for finding in SANITIZER_FINDINGS:
            if finding in out:
                at = out.index(finding)
                raise AssertionError(f"{finding} in {os.path.basename(self.program)}:\n" + out[max(0, at - 200):at + 3000])

    def pause_output(self):
        """Stop reading the gateway's standard output (a chunk already asked for still
        comes): a pipe that nobody reads."""
        with self._lock:
            self._paused = True

    def resume_output(self):
        with self._lock:
            self._paused = False
            self._lock.notify_all()

    def stop(self, key=b"q"):
        """Stop by a console key and return the exit status."""
        self.key(key)
        return self.wait_exit()

    # -- console ----------------------------------------------------------------------------
    def key(self, data):
        os.write(self.keys, data if isinstance(data, bytes) else data.encode())

    @property
    def output(self):
        with self._lock:
            return self._out.decode("latin-1")

    def wait_output(self, pattern, timeout=WAIT, start=0):
        """Wait until the console output (from offset start) matches pattern; the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                m = rx.search(self._out.decode("latin-1"), start)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "_eof", False):
                    raise AssertionError(f"no {pattern!r} on the console; it shows:\n"
                                         + self._out.decode("latin-1"))
                self._lock.wait(left)

    def wait_count(self, pattern, n, timeout=WAIT, start=0):
        """Wait until pattern has matched n times in the console output (from offset start);
        the matched texts, once there are that many."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._lock:
            while True:
                found = rx.findall(self._out.decode("latin-1"), start)
                if len(found) >= n:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or getattr(self, "_eof", False):
                    raise AssertionError(f"{len(found)} of {n} {pattern!r} on the console")
                self._lock.wait(left)

    # -- clients ----------------------------------------------------------------------------
    def smtp(self):
        return LineClient(self.smtp_port)

    def snpp(self):
        return LineClient(self.snpp_port)


class LineClient:
    """A client of a CR LF line protocol."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=WAIT)
        self.buf = b""

    def send(self, text):
        self.sendraw((text + "\r\n").encode("latin-1"))

    def sendraw(self, data):
        self.sock.sendall(data)

    def line(self, timeout=WAIT):
        """The next line without its CR LF; None when the connection has closed."""
        deadline = time.monotonic() + timeout
        while b"\r\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no reply line; have {self.buf!r}")
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                raise AssertionError(f"no reply line; have {self.buf!r}") from None
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                if self.buf:
                    rest, self.buf = self.buf, b""
                    return rest.decode("latin-1")
                return None
            self.buf += chunk
        text, self.buf = self.buf.split(b"\r\n", 1)
        return text.decode("latin-1")

    def cmd(self, text, timeout=WAIT):
        self.send(text)
        return self.line(timeout)

    def closed(self, timeout=WAIT):
        """Whether the gateway closes the connection (after any lines still to come)."""
        while True:
            got = self.line(timeout)
            if got is None:
                return True

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class SwitchableLine:
    """A serial line that a test can take away and bring back under the same name: the
    gateway is given path, a symbolic link to the slave side of a pseudo-terminal whose
    master is master. lose() closes the master (the line goes away); replace() points the
    link at a new pseudo-terminal and returns its master."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tonewire-line-")
        self.path = os.path.join(self.dir, "line")
        self.master = None
        self.replace()

    def replace(self):
        master, slave = pty.openpty()
        new = self.path + ".new"
        os.symlink(os.ttyname(slave), new)
        os.replace(new, self.path)       # the name never stands missing
        os.close(slave)
        self.master = master
        return master

    def lose(self):
        if self.master is not None:
            # the name first leads nowhere: the closed pseudo-terminal's number goes to the
            # next one opened on the machine, which may be another test's
            gone = self.path + ".new"
            os.symlink(os.path.join(self.dir, "gone"), gone)
            os.replace(gone, self.path)
            os.close(self.master)
            self.master = None

    def close(self):
        self.lose()
        shutil.rmtree(self.dir, ignore_errors=True)


def console_settings(fd):
    """The termios lflag of a terminal, to see that the gateway gave it back."""
    return termios.tcgetattr(fd)[3]
