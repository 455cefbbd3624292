"""Several lines in one gateway: the real tonewire with LINE sections, each line a TAP
terminal on TCP of our own (tapterm.TcpTerminal). Pages go to the lines their profiles
route them to, side by side; a line that fails a page in a way a retry may cure passes it
on to the next line of its route, with a spool and without; the journal, the metrics and
/health name each line; settings that cannot be right stop the start."""
import json
import os
import re
import subprocess
import threading
import time
import unittest
import urllib.request

from gateway import BUILD, WAIT, Gateway, free_port
from tapterm import Script, TcpTerminal


def directory(profiles, pagers):
    """A directory file's text: profiles {name: [lines]}, pagers {name: (id, profile)}."""
    out = []
    for name, lines in profiles.items():
        route = ", ".join(f'"{l}"' for l in lines)
        out.append(f"[profile.{name}]\nlength = 80\nlines = [{route}]\n")
    for name, (pid, profile) in pagers.items():
        out.append(f'[pager."{name}"]\nid = "{pid}"\nprofile = "{profile}"\n')
    return "\n".join(out)


class Lines(unittest.TestCase):
    def terminal(self, script=None):
        term = TcpTerminal(script or Script()).start()
        self.addCleanup(term.stop)
        return term

    def start(self, terms, profiles, pagers, extra="", wait=True):
        """tonewire with a LINE section for each (name, terminal) of terms and a directory."""
        gw = Gateway("tonewire", line=False)
        with open(os.path.join(gw.dir, "directory.toml"), "w") as f:
            f.write(directory(profiles, pagers))
        config = f"DIRECTORY_FILE = {gw.dir}/directory.toml\n" + extra.format(dir=gw.dir)
        for name, term in terms:
            config += f"LINE = {name}\nSERIAL_PORT = tcp:127.0.0.1:{term.port}\nTAP_ANSWER_SECONDS = 2\n"
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
            f.write(config)
        gw.start(wait_for=None)
        self.addCleanup(gw.kill)
        if wait:
            gw.wait_output("Gateway started!")
        return gw

    def page(self, gw, pagers, message, timeout=WAIT):
        c = gw.snpp()
        self.addCleanup(c.close)
        self.assertIn("SNPP Server Ready", c.line())
        for p in pagers:
            self.assertEqual(c.cmd(f"PAGE {p}"), "250 OK")
        self.assertEqual(c.cmd(f"MESS {message}"), "250 OK")
        verdict = c.cmd("SEND", timeout=timeout)
        c.close()
        return verdict

    def test_pages_go_to_the_lines_their_profiles_name(self):
        north, south = self.terminal(), self.terminal()
        gw = self.start([("north", north), ("south", south)], {"n": ["north"], "s": ["south"]},
                        {"dr.smith": ("1111111", "n"), "nurse": ("2222222", "s")})
        self.assertIn("line north: Serial port: tcp:127.0.0.1:", gw.output)
        self.assertEqual(self.page(gw, ["dr.smith", "nurse"], "both lines"), "250 Page Sent")
        north.wait_blocks(1)
        south.wait_blocks(1)
        self.assertEqual([b.pager for b in north.blocks], ["1111111"])
        self.assertEqual([b.pager for b in south.blocks], ["2222222"])
        # an id without a route goes to the first line
        self.assertEqual(self.page(gw, ["3333333"], "no route"), "250 Page Sent")
        north.wait_blocks(2)
        self.assertEqual(north.blocks[-1].pager, "3333333")

    def test_a_silent_line_passes_its_page_on_to_the_next_of_the_route(self):
        dead = self.terminal(Script(silent=None))       # takes the connection, never prompts
        live = self.terminal()
        gw = self.start([("north", dead), ("south", live)], {"both": ["north", "south"]},
                        {"dr.smith": ("1111111", "both")})
        self.assertEqual(self.page(gw, ["dr.smith"], "failover", timeout=60), "250 Page Sent")
        self.assertEqual([b.pager for b in live.blocks], ["1111111"])
        gw.wait_output(r"page dr\.smith goes on to line south")
        gw.wait_output(r"line north: down")
        # while north is down its pages go to south at once, without a try on north
        start = time.monotonic()
        self.assertEqual(self.page(gw, ["dr.smith"], "again"), "250 Page Sent")
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(len(live.blocks), 2)

    def test_with_a_spool_a_line_gone_silent_mid_batch_finishes_on_the_next_line(self):
        hold = threading.Event()
        north = self.terminal(Script(hold=hold))
        south = self.terminal()
        gw = self.start([("north", north), ("south", south)], {"both": ["north", "south"]},
                        {f"p{i}": (f"100000{i}", "both") for i in range(6)},
                        extra="SPOOL = {dir}/spool.db\nSNPP_WAIT_SECONDS = 60\n")
        answers = []
        def send(i):
            answers.append(self.page(gw, [f"p{i}"], f"page {i}", timeout=60))
        threads = [threading.Thread(target=send, args=(i,)) for i in range(6)]
        for t in threads:
            t.start()
        north.wait(lambda t: len(t.blocks) >= 1, what="north's first block")
        north.stop()                                    # silent mid-batch, its connection gone
        hold.set()
        for t in threads:
            t.join(timeout=90)
        self.assertEqual(sorted(answers), ["250 Page Sent"] * 6)
        paged = {b.pager for b in north.blocks[:1]} | {b.pager for b in south.blocks}
        self.assertEqual(paged, {f"100000{i}" for i in range(6)})

    def test_four_lines_page_side_by_side(self):
        terms = [(f"l{i}", self.terminal(Script(dribble=0.02))) for i in range(4)]
        gw = self.start(terms, {f"r{i}": [f"l{i}"] for i in range(4)},
                        {f"p{i}{j}": (f"{i}{j}00000", f"r{i}") for i in range(4) for j in range(3)})
        start = time.monotonic()
        answers = []
        def send(i):
            answers.append(self.page(gw, [f"p{i}{j}" for j in range(3)], f"line {i}"))
        threads = [threading.Thread(target=send, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(answers, ["250 Page Sent"] * 4)
        for i, (_, term) in enumerate(terms):
            self.assertEqual([b.pager for b in term.blocks], [f"{i}{j}00000" for j in range(3)])
        # each logon overlapped the others: together no slower than one line's share twice
        self.assertLess(time.monotonic() - start, 30)

    def test_the_metrics_and_health_name_each_line(self):
        north, south = self.terminal(), self.terminal(Script(silent=None))
        port = free_port()
        gw = self.start([("north", north), ("south", south)], {"s": ["south"]}, {"x": ("1111111", "s")},
                        extra=f"HTTP_PORT = {port}\nMETRICS_FILE = {{dir}}/tw.prom\n")
        self.assertTrue(self.page(gw, ["x"], "to the silent line", timeout=60).startswith("554"))
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=WAIT) as r:
            health = json.loads(r.read())
        self.assertEqual(health["status"], "up")
        self.assertEqual({l["line"]: l["answering"] for l in health["lines"]}, {"north": True, "south": False})
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            with open(os.path.join(gw.dir, "tw.prom")) as f:
                text = f.read()
            if 'tonewire_terminal_answering{gateway="tw",line="south"} 0' in text:
                break
            time.sleep(0.1)
        self.assertIn('tonewire_terminal_answering{gateway="tw",line="north"} 1', text)
        self.assertIn('tonewire_failed_logons_total{gateway="tw",line="south"} 1', text)


class Faults(unittest.TestCase):
    """Settings of lines that cannot be right: the start stops with exit status 1, naming
    the file, the line and why."""

    def run_with(self, config, directory_text=None):
        gw = Gateway("tonewire", line=False)
        extra = config
        if directory_text is not None:
            with open(os.path.join(gw.dir, "directory.toml"), "w") as f:
                f.write(directory_text)
            extra = f"DIRECTORY_FILE = {gw.dir}/directory.toml\n" + extra
        with open(os.path.join(gw.dir, "TONEWIRE.CFG"), "a") as f:
            f.write(extra)
        gw.start(wait_for=None)
        self.addCleanup(gw.kill)
        self.assertEqual(gw.wait_exit(), 1)
        return gw.output

    def test_faults_of_lines_are_named(self):
        rows = [
            ("a gateway key in a line's section", "LINE = north\nSERIAL_PORT = tcp:127.0.0.1:1\nSMTP_PORT = 2\n",
             None, r"line \d+: SMTP_PORT = 2: not a key of a line \(in the section of LINE north\)"),
            ("two lines on one device", "LINE = a\nSERIAL_PORT = tcp:127.0.0.1:9\nLINE = b\nSERIAL_PORT = tcp:127.0.0.1:9\n",
             None, r"line \d+: LINE b: the device of line a too"),
            ("two lines of one name", "LINE = a\nSERIAL_PORT = tcp:127.0.0.1:8\nLINE = A\nSERIAL_PORT = tcp:127.0.0.1:9\n",
             None, r"LINE A: a second line of this name"),
            ("a line's name that cannot be one", "LINE = no/slash\n", None, r"LINE = no/slash: not a line's name"),
            ("a route naming no line", "LINE = a\nSERIAL_PORT = tcp:127.0.0.1:8\n",
             '[profile.p]\nlength = 20\nlines = ["a", "b"]\n', r"profile\.p\.lines: names no line of the settings \(b\)"),
        ]
        for what, config, dirtext, said in rows:
            with self.subTest(what):
                out = self.run_with(config, dirtext)
                self.assertRegex(out, said)


if __name__ == "__main__":
    unittest.main()
