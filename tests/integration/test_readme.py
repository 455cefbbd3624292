"""The README's "Try it" block, pasted as typed into an interactive bash on a
pseudo-terminal in the top folder of the source: the simulator starts in the background
(scripts/run-sim, on the build under test), the mail and the SNPP page get their verdicts,
and kill %1 stops the gateway in order. The shell runs in a network namespace of its own
where it can (as root), so the block's fixed ports 2525 and 4444 meet nobody else's.

And the claims the pages make about the source: every link between the README and docs/
leads to a file and a heading that are there; the README's settings tables, the manual
page TONEWIRE.CFG(5) and examples/TONEWIRE.CFG.full each name every key of the settings
reader (core/config.cpp), and the tables no key it does not know; both manual pages
render without a warning from groff."""
import glob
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


def slug(heading):
    """The anchor a Markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def pages():
    """The README and the pages of docs/, each as (path from the top, text)."""
    names = ["README.md"] + sorted(os.path.relpath(p, TOP) for p in glob.glob(os.path.join(TOP, "docs", "*.md")))
    result = []
    for name in names:
        with open(os.path.join(TOP, name)) as f:
            result.append((name, f.read()))
    return result


def reader_keys():
    """The keys of the settings reader's table: the gateway's own, and the network keys it
    reads and ignores."""
    with open(os.path.join(TOP, "core", "config.cpp")) as f:
        table = re.findall(r"\b([A-Z]+)KEY\(\"([A-Z_]+)\"", f.read())
    own = {key for kind, key in table if kind != "IGNORED"}
    ignored = {key for kind, key in table if kind == "IGNORED"}
    return own, ignored


class Claims(unittest.TestCase):
    def test_every_link_between_the_pages_leads_somewhere(self):
        texts = dict(pages())
        anchors = {name: {slug(h) for h in re.findall(r"^#+ (.*)$", text, re.M)} for name, text in texts.items()}
        self.assertGreater(len(texts), 1, "docs/ holds the pages the README points to")
        for name, text in texts.items():
            for link in re.findall(r"\]\(([^)\s]+)\)", text):
                if re.match(r"[a-z]+:", link):
                    continue
                path, _, anchor = link.partition("#")
                target = os.path.normpath(os.path.join(os.path.dirname(name), path)) if path else name
                with self.subTest(page=name, link=link):
                    self.assertTrue(os.path.exists(os.path.join(TOP, target)), f"{target} is not there")
                    if anchor and target.endswith(".md"):
                        self.assertIn(anchor, anchors[target], f"{target} has no heading for #{anchor}")

    def test_every_key_of_the_reader_is_in_the_readme_the_manual_page_and_the_full_example(self):
        own, ignored = reader_keys()
        self.assertIn("SNPP_ACCESS_CODE", own)
        readme = dict(pages())["README.md"]
        settings = readme.split("\n## Settings\n", 1)[1].split("\n## ", 1)[0]
        table = {key for row in re.findall(r"^\| (.*?) \|", settings, re.M) for key in re.findall(r"`([A-Z_]+)`", row)}
        with open(os.path.join(TOP, "man", "TONEWIRE.CFG.5")) as f:
            manual = f.read()
        with open(os.path.join(TOP, "examples", "TONEWIRE.CFG.full")) as f:
            full = f.read()
        for key in sorted(own):
            with self.subTest(key=key):
                self.assertIn(key, table, "README.md's settings tables")
                self.assertRegex(manual, rf"(?m)^\.BI {key}\b", "TONEWIRE.CFG(5)")
                self.assertRegex(full, rf"(?m)^#?\s*{key}\s*=", "examples/TONEWIRE.CFG.full")
        for key in sorted(ignored):
            with self.subTest(key=key):
                self.assertRegex(manual, rf"(?m)^\.BI {key}\b", "TONEWIRE.CFG(5)")
        self.assertEqual(table - own - ignored, set(), "keys in README.md's tables that the reader does not know")

    def test_the_manual_pages_render_without_a_warning(self):
        if not shutil.which("groff"):
            self.skipTest("groff is not installed (scripts/test installs man-db, which brings it)")
        for page in ("tonewire.8", "TONEWIRE.CFG.5"):
            path = os.path.join(TOP, "man", page)
            with self.subTest(page=page):
                with open(path, "rb") as f:
                    control = [c for c in f.read() if c < 0x20 and c != 0x0A]
                self.assertEqual(control, [], "control characters in the source (a \\f turned into a form feed?)")
                done = subprocess.run(["groff", "-man", "-ww", "-z", path], capture_output=True, text=True)
                self.assertEqual(done.stderr, "")
                if shutil.which("man"):
                    done = subprocess.run(["man", "--warnings", "-l", path], capture_output=True, text=True,
                                          env={**os.environ, "MANWIDTH": "80"})
                    self.assertEqual(done.stderr, "")


if __name__ == "__main__":
    unittest.main()
