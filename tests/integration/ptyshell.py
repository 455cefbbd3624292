"""An interactive bash on a pseudo-terminal, for the tests that use the gateway the way a
person does at a shell: a command line typed (or a block pasted), the gateway started in
the background with `&`, brought to the foreground with `fg`, its keys typed.

The shell is a session leader with the pseudo-terminal as its controlling terminal, so job
control works as at a real terminal: a background job that reads the terminal or changes
its settings is stopped (SIGTTIN, SIGTTOU). It runs without rc files and without line
editing, so the terminal keeps the settings every new terminal has while the shell reads.
Every wait is bounded and waits for the shell's output.
"""
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

WAIT = 15.0


class PtyShell:
    PROMPT = "tw-shell$ "

    def __init__(self, cwd, env=None, argv=None):
        self.master, slave = pty.openpty()
        full = dict(os.environ)
        full.update(env or {})
        full["PS1"] = self.PROMPT
        full["TERM"] = "dumb"
        argv = argv or []
        self.proc = subprocess.Popen(argv + ["bash", "--norc", "--noprofile", "--noediting", "-i"],
                                     stdin=slave, stdout=slave, stderr=slave, cwd=cwd, env=full,
                                     start_new_session=True, preexec_fn=self._controlling)
        os.close(slave)
        self.out = b""
        self.seen = 0            # offset of the text the last expect() consumed
        self.expect(re.escape(self.PROMPT))

    @staticmethod
    def _controlling():
        # in the child, after setsid: the terminal on standard input becomes the session's
        import fcntl
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def type(self, text):
        os.write(self.master, text.encode())

    def line(self, text):
        self.type(text + "\n")

    def _read(self, timeout):
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return False
        try:
            chunk = os.read(self.master, 4096)
        except OSError:
            chunk = b""
        if not chunk:
            raise AssertionError("the shell's terminal closed; it showed:\n" + self.text)
        self.out += chunk
        return True

    @property
    def text(self):
        return self.out.decode("latin-1").replace("\r\n", "\n")

    def expect(self, pattern, timeout=WAIT):
        """Wait until the output after the last expectation matches pattern; the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.text, self.seen)
            if m:
                self.seen = m.end()
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {pattern!r} from the shell; it showed:\n{self.text}")
            self._read(left)

    def quiet_for(self, pattern, seconds):
        """Whether pattern stays absent from the output after the last expectation while the
        shell goes on for that long (a check that something does not happen)."""
        deadline = time.monotonic() + seconds
        rx = re.compile(pattern)
        while time.monotonic() < deadline:
            if rx.search(self.text, self.seen):
                return False
            self._read(max(0.0, deadline - time.monotonic()))
        return rx.search(self.text, self.seen) is None

    def lflag(self):
        """The terminal's local modes (ECHO, ICANON, ...) as they stand."""
        return termios.tcgetattr(self.master)[3]

    def wait_lflag(self, predicate, what, timeout=WAIT):
        """Wait until predicate(local modes) holds, reading the output meanwhile."""
        deadline = time.monotonic() + timeout
        while not predicate(self.lflag()):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"the terminal never {what}; it showed:\n{self.text}")
            self._read(min(left, 0.05))

    def session(self):
        """Every process of the shell's session: the shell and its jobs."""
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == self.proc.pid:      # the session id
                pids.append(int(entry))
        return pids

    def close(self):
        for pid in self.session():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=WAIT)
        os.close(self.master)
