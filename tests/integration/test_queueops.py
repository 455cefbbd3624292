"""The queue's limits and its operator (test_queue has the queue at the doors with real
senders), with the real programs on SQLite spools in temporary
folders. A spool that holds SPOOL_MAX pages, a disk that is full (a tmpfs of 16 MiB, as root)
and a spool another program holds locked refuse new pages for a later try at every door,
the journal says so once and again when they are taken again, and what was queued is still
delivered; a spool that cannot be opened or is not a gateway's stops the start, naming it.
tonewire --queue: its words and exit statuses, a spool it never makes, its answers on
standard output and its errors on standard error, and list, show, cancel and retry on a
gateway that runs."""
import json
import os
import re
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest

from gateway import BUILD, WAIT, Gateway, free_port
from spooled import QUEUED, SpoolCase, wctp_submit
from tapterm import Script

PAGED, CANCELLED = 2, 6
BUSY = "the queue cannot take the page now, try again later"


class Limits(SpoolCase):
    def refused_at_every_door(self, gw):
        """A new page at each door gets the retryable refusal"""
        self.assertEqual(self.snpp_page(gw, "7000001", "No room"), f"554 Failed, {BUSY}")
        self.assertEqual(self.mail(gw, ["7000002"]), [f"451 Message Failed; {BUSY}"])
        status, headers, body = self.post(gw, "/page", json.dumps({"to": "7000003", "text": "No room"}))
        self.assertEqual(status, 503, body)
        self.assertEqual(headers.get("Retry-After"), "30")
        status, headers, body = self.post(gw, "/wctp", wctp_submit("7000004", "No room"), "text/xml")
        self.assertEqual(status, 503, body)
        self.assertIn('errorCode="604"', body)
        self.assertEqual(headers.get("Retry-After"), "30")

    def test_a_full_spool_refuses_new_pages_and_delivers_what_it_holds(self):
        hold = threading.Event()        # the first page stays with the terminal meanwhile
        gw, term = self.gateway(Script(hold=hold), "SPOOL_MAX = 2\nSNPP_WAIT_SECONDS = 1\nSMTP_WAIT_SECONDS = 1\n"
                                "HTTP_WAIT_SECONDS = 1\n", web=True)
        first = self.queued(self.snpp_page(gw, "1234567", "First"))
        second = self.queued(self.snpp_page(gw, "2345678", "Second"))
        self.refused_at_every_door(gw)
        full = "Spool: full, 2 pages wait (SPOOL_MAX 2): new pages are refused for a later try until some are done"
        gw.wait_output(re.escape(full))
        self.assertEqual(gw.output.count(full), 1, gw.output)
        self.wait_screen(gw, "Queue: FULL (SPOOL_MAX 2) - new pages are refused for a later try")
        hold.set()
        gw.wait_output(f"Spool {first}: page 1234567 accepted")
        gw.wait_output(f"Spool {second}: page 2345678 accepted")
        answer = self.snpp_page(gw, "3456789", "Third")
        self.assertTrue(answer == "250 Page Sent" or QUEUED.match(answer), answer)
        gw.wait_output("Spool: room again, it takes pages")
        term.wait_blocks(3)
        self.assertEqual([b.message for b in term.blocks], ["First", "Second", "Third"])

    def test_a_full_disk_refuses_new_pages_and_delivers_what_was_queued(self):
        mnt = os.path.join(self.folder, "disk")
        os.mkdir(mnt)
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", mnt],
                                                capture_output=True).returncode != 0:
            self.skipTest("a tmpfs of its own needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", mnt], capture_output=True)
        hold = threading.Event()
        gw, term = self.gateway(Script(hold=hold), "SNPP_WAIT_SECONDS = 1\nSMTP_WAIT_SECONDS = 1\n",
                                spool=os.path.join(mnt, "spool.db"))
        first = self.queued(self.snpp_page(gw, "1234567", "First"))
        second = self.queued(self.snpp_page(gw, "2345678", "Second"))
        term.wait_blocks(1)             # the first with the terminal, the second waiting
        filler = os.path.join(mnt, "filler")
        with self.assertRaises(OSError):
            with open(filler, "wb") as f:
                while True:
                    f.write(bytes(65536))
                    f.flush()
        self.assertEqual(self.snpp_page(gw, "7000001", "No room"), f"554 Failed, {BUSY}")
        self.assertEqual(self.mail(gw, ["7000002"]), [f"451 Message Failed; {BUSY}"])
        said = gw.wait_output(r"Spool: cannot be written \(spool: the disk of .*/disk is full \(\d+ KiB free; 8 MiB "
                              r"are kept for the pages queued\)\): pages are refused for a later try until it can")
        self.assertEqual(gw.output.count("Spool: cannot be written"), 1)
        hold.set()                      # the pages queued go on the disk's last room
        gw.wait_output(f"Spool {first}: page 1234567 accepted")
        gw.wait_output(f"Spool {second}: page 2345678 accepted")
        os.unlink(filler)
        answer = self.snpp_page(gw, "3456789", "Third")
        self.assertTrue(answer == "250 Page Sent" or QUEUED.match(answer), answer)
        gw.wait_output("Spool: it takes pages again", start=said.end())
        term.wait_blocks(3)
        self.assertEqual([b.message for b in term.blocks], ["First", "Second", "Third"])

    def test_a_spool_another_program_holds_locked_refuses_new_pages_until_it_lets_go(self):
        gw, term = self.gateway(config="SNPP_WAIT_SECONDS = 1\n")
        self.assertEqual(self.snpp_page(gw, "1234567", "Before"), "250 Page Sent")
        other = sqlite3.connect(self.spool, isolation_level=None)
        self.addCleanup(other.close)
        other.execute("BEGIN IMMEDIATE")   # a shell left in the middle of a change
        # the gateway waits 10 s for the lock, then refuses for a later try
        self.assertEqual(self.snpp_page(gw, "2345678", "While locked"), f"554 Failed, {BUSY}")
        said = gw.wait_output(r"Spool: cannot be written \(spool: storing messages: database is locked\): pages are "
                              r"refused for a later try until it can")
        other.execute("ROLLBACK")
        self.assertEqual(self.snpp_page(gw, "3456789", "After"), "250 Page Sent")
        gw.wait_output("Spool: it takes pages again", start=said.end())
        self.assertEqual([b.message for b in term.blocks], ["Before", "After"])

    def test_a_spool_that_cannot_be_opened_or_is_not_ours_stops_the_start(self):
        text = os.path.join(self.folder, "notes.txt")
        with open(text, "w") as f:
            f.write("x")                # one byte: SQLite alone would take it for an empty database
        other = os.path.join(self.folder, "other.db")
        db = sqlite3.connect(other)
        db.execute("CREATE TABLE t (x)")
        db.commit()
        db.close()
        newer = os.path.join(self.folder, "newer.db")
        gw = Gateway("tonewire-sim", config=f"SPOOL = {newer}\n")
        self.addCleanup(gw.kill)
        gw.start()
        gw.wait_output("Gateway started!")
        self.assertEqual(gw.stop(), 0)
        db = sqlite3.connect(newer)
        db.execute("UPDATE spool_meta SET value = '2' WHERE name = 'version'")
        db.commit()
        db.close()
        cases = [
            ("a folder that is not there", os.path.join(self.folder, "gone", "spool.db"), "unable to open database file"),
            ("a folder", self.folder, "unable to open database file"),
            ("a text file", text, "not a SQLite database"),
            ("another program's database", other, "a database that is not a gateway's spool"),
            ("a spool of another version", newer, "a spool of version 2, not 1"),
        ]
        for label, path, why in cases:
            with self.subTest(label):
                before = open(path, "rb").read() if os.path.isfile(path) else None
                gw = Gateway("tonewire-sim", config=f"SPOOL = {path}\n")
                self.addCleanup(gw.kill)
                gw.start(wait_for=None)
                self.assertEqual(gw.wait_exit(), 1)
                self.assertRegex(gw.output, re.escape(f"Cannot start: SPOOL {path}: spool {path}") + ".*" + re.escape(why))
                self.assertNotIn("Gateway started!", gw.output)
                if before is not None:
                    self.assertEqual(open(path, "rb").read(), before, "the file is left as it was")


class PostgresLibrary(SpoolCase):
    def test_libpq_is_loaded_for_a_postgresql_spool_alone(self):
        for program in ("tonewire", "tonewire-sim"):
            with self.subTest(program):
                out = subprocess.run(["readelf", "-d", os.path.join(BUILD, program)],
                                     capture_output=True, text=True, check=True).stdout
                needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", out)
                self.assertTrue(needed, out)
                self.assertFalse([n for n in needed if n.startswith("libpq")], needed)
        gw, _ = self.gateway(program="tonewire-sim")
        with open(f"/proc/{gw.proc.pid}/maps") as f:
            self.assertNotIn("libpq.so", f.read(), "mapped for a SQLite spool")
        self.assertEqual(gw.stop(), 0)
        # a PostgreSQL spool loads it: libpq's own words say why its server cannot be had
        url = f"postgresql://tonewire@127.0.0.1:{free_port()}/paging"
        gw = Gateway("tonewire-sim", config=f"SPOOL = {url}\n")
        self.addCleanup(gw.kill)
        gw.start(wait_for=None)
        self.assertEqual(gw.wait_exit(), 1)
        self.assertRegex(gw.output, r"Cannot start: SPOOL postgresql://tonewire@127\.0\.0\.1:\d+/paging.*"
                                    r"(Connection refused|could not connect)")


class Command(SpoolCase):
    def settings(self, text):
        """A folder with a TONEWIRE.CFG of text"""
        d = tempfile.mkdtemp(prefix="tonewire-cfg-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "TONEWIRE.CFG"), "w") as f:
            f.write(text)
        return d

    def test_its_words_and_exit_statuses(self):
        cfg = self.settings(f"SPOOL = {self.spool}\n")
        usage = "usage: tonewire --queue list [all] | show ID | cancel ID | retry ID\n"
        for words in ([], ["list", "x"], ["show"], ["frob", "T1"], ["cancel", "T1", "T2"]):
            with self.subTest(words=words):
                self.assertEqual(self.queue(cfg, *words), (2, "", usage))
        # no spool yet: the command makes none
        self.assertEqual(self.queue(cfg, "list"),
                         (1, "", f"tonewire --queue: spool {self.spool}: no such file (the gateway makes it when it "
                                 "starts)\n"))
        self.assertFalse(os.path.exists(self.spool))
        self.assertEqual(self.queue(self.settings("SMTP_PORT = 2525\n"), "list"),
                         (1, "", "tonewire --queue: no SPOOL in the settings: pages are not queued\n"))
        # a spool that cannot be had: a folder, a file of something else (left as it was)
        self.assertEqual(self.queue(self.settings(f"SPOOL = {self.folder}\n"), "list"),
                         (1, "", f"tonewire --queue: spool {self.folder}: not a file\n"))
        notes = os.path.join(self.folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("x")
        self.assertEqual(self.queue(self.settings(f"SPOOL = {notes}\n"), "show", "T1"),
                         (1, "", f"tonewire --queue: spool {notes}: not a SQLite database (the file holds something "
                                 "else)\n"))
        with open(notes) as f:
            self.assertEqual(f.read(), "x")
        rc, out, err = self.queue(self.settings(f"SPOOL = {self.spool}\nSPOOL_MAX = x\n"), "list")
        self.assertEqual((rc, out), (1, ""))
        self.assertIn("line 2: SPOOL_MAX = x: not a number of pages", err)
        self.assertIn("tonewire --queue: 1 setting cannot be used", err)
        gw, _ = self.gateway(program="tonewire-sim")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual(self.queue(cfg, "list"), (0, "no page waits\n", ""))
        self.assertEqual(self.queue(cfg, "list", "all"), (0, "the spool holds no message\n", ""))
        self.assertEqual(self.queue(cfg, "show", "Tnope\x1b[2J"),
                         (1, "", "tonewire --queue: no message Tnope [2J in the spool\n"))
        # a warning of the settings goes with the errors, never into the answer
        rc, out, err = self.queue(self.settings(f"SPOOL = {self.spool}\nNO_SUCH_KEY = 1\n"), "list")
        self.assertEqual((rc, out), (0, "no page waits\n"))
        self.assertIn("NO_SUCH_KEY is not a key of the gateway", err)

    def test_list_show_cancel_and_retry_on_a_gateway_that_runs(self):
        script = Script(password=b"not yet")     # the terminal refuses the logons for now
        gw, term = self.gateway(script, "SNPP_WAIT_SECONDS = 1\n")
        first = self.queued(self.snpp_page(gw, "1234567", "Rack 4 is hot"))
        second = self.queued(self.snpp_page(gw, "2345678", "Rack 5 is hot"))
        gw.wait_count("Logon failed", 1)
        rc, out, err = self.queue(gw.dir, "list")
        self.assertEqual((rc, err), (0, ""))
        line = r"  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d  snpp normal "
        self.assertRegex(out, f"^{first}{line}1234567:queued\n{second}{line}2345678:queued\n$")
        rc, out, err = self.queue(gw.dir, "show", first)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn(f"tracking  {first}\n", out)
        self.assertIn("text      Rack 4 is hot\n", out)
        self.assertRegex(out, r"pager     1234567 +queued +tries 1, line main, .*: no response from terminal, try again")
        self.assertEqual(self.queue(gw.dir, "cancel", first), (0, f"{first}: 1 page cancelled\n", ""))
        self.assertEqual(self.queue(gw.dir, "cancel", first),
                         (1, "", f"tonewire --queue: {first}: no page of it could be cancelled (only a queued page "
                                 "can be)\n"))
        self.assertEqual(self.states(first), [CANCELLED])
        script.password = b""           # the terminal takes logons: the retried page goes
        self.assertEqual(self.queue(gw.dir, "retry", first), (0, f"{first}: 1 page queued again\n", ""))
        self.assertEqual(self.queue(gw.dir, "cancel", second), (0, f"{second}: 1 page cancelled\n", ""))
        gw.wait_output(f"Spool {first}: page 1234567 accepted", timeout=WAIT + 10)
        self.assertEqual([b.message for b in term.blocks], ["Rack 4 is hot"])
        self.assertEqual((self.states(first), self.states(second)), ([PAGED], [CANCELLED]))
        # the command beside a gateway storing pages: each answer whole, each page stored
        answers, errors = [], []

        def pages():
            try:
                for i in range(20):
                    answers.append(self.snpp_page(gw, f"30000{i:02d}", f"Burst {i}"))
            except Exception as e:  # noqa: BLE001  (reported below)
                errors.append(e)
        burst = threading.Thread(target=pages)
        burst.start()
        while burst.is_alive():
            rc, out, err = self.queue(gw.dir, "list", "all")
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(all(re.match(r"^T[0-9a-f]{20}  ", x) for x in out.splitlines()), out)
        burst.join()
        self.assertEqual(errors, [])
        self.assertEqual(len(answers), 20)
        rc, out, _ = self.queue(gw.dir, "list", "all")
        self.assertEqual(len(out.splitlines()), 22)


if __name__ == "__main__":
    unittest.main()
