"""The queue's limits, with the real programs on SQLite spools in temporary folders. A spool
that holds SPOOL_MAX pages, a disk that is full (a tmpfs of 16 MiB, as root) and a spool
another program holds locked refuse new pages for a later try at every door, the journal
says so once and again when they are taken again, and what was queued is still delivered;
a spool that cannot be opened or is not a gateway's stops the start, naming it."""
import json
import os
import re
import sqlite3
import subprocess
import threading
import time
import unittest

from gateway import WAIT, Gateway
from spooled import QUEUED, SpoolCase, wctp_submit
from tapterm import Script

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

    def wait_screen(self, gw, text):
        """The status screen once it shows text (its figures follow the spool within a second)"""
        deadline = time.monotonic() + WAIT
        while True:
            screen = self.status_screen(gw)
            if text in screen or time.monotonic() > deadline:
                self.assertIn(text, screen)
                return screen
            time.sleep(0.2)

    def test_a_full_spool_refuses_new_pages_and_delivers_what_it_holds(self):
        hold = threading.Event()        # the first page stays with the terminal meanwhile
        gw, term = self.gateway(Script(hold=hold), "SPOOL_MAX = 2\nSNPP_WAIT_SECONDS = 1\nSMTP_WAIT_SECONDS = 1\n"
                                "HTTP_WAIT_SECONDS = 1\n", web=True)
        first = self.queued(self.snpp_page(gw, "1234567", "First"))
        second = self.queued(self.snpp_page(gw, "2345678", "Second"))
        self.refused_at_every_door(gw)
        full = "Spool: full, 2 pages wait (SPOOL_MAX 2): new pages are refused for a later try until some are done"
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


if __name__ == "__main__":
    unittest.main()
