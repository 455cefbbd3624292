"""The README's "Try it" block, pasted as typed into an interactive bash on a
pseudo-terminal in the top folder of the source: the simulator starts in the background
(scripts/run-sim, on the build under test), the mail and the SNPP page get their verdicts,
and kill %1 stops the gateway in order. The shell runs in a network namespace of its own
where it can (as root), so the block's fixed ports 2525 and 4444 meet nobody else's."""
import os
import re
import shutil
import socket
import subprocess
import tempfile
import unittest

from gateway import BUILD
from ptyshell import PtyShell

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
WAIT = 60.0           # the block's own steps (a build when one is due) and its clients


def try_it_block():
    """The indented block that follows the README's "## Try it" heading, as lines."""
    with open(os.path.join(TOP, "README.md")) as f:
        text = f.read()
    section = text.split("\n## Try it\n", 1)[1].split("\n## ", 1)[0]
    m = re.search(r"\n\n((?:    .*\n)+)", section)
    return [line[4:] for line in m.group(1).splitlines()]


def own_network():
    """A command prefix that runs the shell in a network namespace of its own with the
    loopback up; None when this machine allows none."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return None
    done = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True)
    if done.returncode != 0:
        return None
    return ["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"]


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def path_without(*names):
    """A folder for PATH with every program of this PATH but names (the first of each name,
    as the shell would find it), as on a machine where their packages are missing."""
    folder = tempfile.mkdtemp(prefix="tonewire-path-")
    for d in os.environ.get("PATH", "").split(os.pathsep):
        if not os.path.isdir(d):
            continue
        for name in os.listdir(d):
            target = os.path.join(folder, name)
            if name not in names and not os.path.lexists(target):
                os.symlink(os.path.join(d, name), target)
    return folder


class TryIt(unittest.TestCase):
    def setUp(self):
        for tool in ("swaks", "nc"):
            if not shutil.which(tool):
                self.skipTest(f"{tool} is not installed (scripts/test installs it)")
        self.prefix = own_network()
        if self.prefix is None and not (port_free(2525) and port_free(4444)):
            self.skipTest("no network namespace here, and ports 2525 and 4444 are taken")

    def test_a_build_that_cannot_start_names_what_is_missing_and_the_block_stops(self):
        path = path_without("cmake")
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        empty = tempfile.mkdtemp(prefix="tonewire-nobuild-")   # no program there: a build is due
        self.addCleanup(shutil.rmtree, empty, ignore_errors=True)
        sh = PtyShell(TOP, env={"TONEWIRE_BUILD": empty, "PATH": path}, argv=self.prefix)
        self.addCleanup(sh.close)
        sh.type("\n".join(try_it_block()) + "\n")
        sh.expect(r"scripts/run-sim: cannot build tonewire-sim: missing cmake\n\s+sudo apt install cmake\n",
                  timeout=WAIT)
        # the wait for the port ends with the job: the rest of the block runs and fails
        sh.line("echo the block is over")
        sh.expect(r"(?<!echo )the block is over", timeout=WAIT)
        self.assertNotIn("Gateway started!", sh.text)
        self.assertEqual(os.listdir(empty), [], "nothing was built")

    def test_the_block_works_pasted_into_an_interactive_shell(self):
        prefix = self.prefix
        block = try_it_block()
        self.assertEqual(block[0], "scripts/run-sim &")
        self.assertEqual(block[-1], "kill %1")
        sh = PtyShell(TOP, env={"TONEWIRE_BUILD": os.path.abspath(BUILD)}, argv=prefix)
        self.addCleanup(sh.close)
        sh.type("\n".join(block) + "\n")          # pasted whole, as a person pastes it
        sh.expect(r"Gateway started!", timeout=WAIT)
        sh.expect(r"Stopping: signal SIGTERM, exit status 0", timeout=WAIT)
        sh.expect(r"Exiting\.\.\.", timeout=WAIT)
        sh.line("wait; echo jobs left: $(jobs | wc -l)")
        sh.expect(r"jobs left: 0", timeout=WAIT)
        # the gateway's lines and the clients' come in the order the terminal got them
        for what, line in (("the mail's verdict", r"<-  250 2.0.0 Message Accepted"),
                           ("the mail's page", r"SMTP \d+ \[127\.0\.0\.1\]: page 1234567 accepted"),
                           ("the SNPP verdict", r"250 Page Sent"),
                           ("the SNPP page", r"SNPP \d+ \[127\.0\.0\.1\]: page 1234567 accepted")):
            self.assertRegex(sh.text, line, what)
        self.assertNotRegex(sh.text, r"Stopped|command not found|Connection refused")


if __name__ == "__main__":
    unittest.main()
