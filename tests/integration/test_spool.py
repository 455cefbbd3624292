"""The real gateway with a spool in a temporary folder: what was queued is delivered after a
restart; a page being sent at kill -9 goes again after it, journalled; a page the line fails
goes again 30 s later, then 60 s (the test moves the spool's time to its next try); a page
not paged within SPOOL_EXPIRE_SECONDS expires, is journalled and counted, and is never sent
late; and each door answers that its message is queued, with a tracking id, when the
terminal is slower than the sender's wait."""
import json
import re
import threading
import unittest

from gateway import WAIT
from spooled import SpoolCase, wctp_submit
from tapterm import EOTED, Script

QUEUED, SENDING, PAGED, EXPIRED = 0, 1, 2, 5


class Restart(SpoolCase):
    def test_a_restart_delivers_what_was_queued(self):
        # the terminal refuses every logon: the pages wait in the spool
        gw, term = self.gateway(Script(password=b"not ours"), "SNPP_WAIT_SECONDS = 1\nSMTP_WAIT_SECONDS = 1\n")
        ids = [self.queued(self.snpp_page(gw, "1234567", "First of three")),
               self.queued(self.snpp_page(gw, "2345678", "Second of three")),
               self.queued(self.mail(gw, ["3456789"])[0])]
        gw.wait_output("Logon failed")
        self.assertEqual(gw.stop(), 0)
        self.assertEqual([self.states(t) for t in ids], [[QUEUED]] * 3)
        self.assertEqual(term.blocks, [])
        self.due()                      # the pause after the failed logon is over
        gw, term = self.gateway()
        self.assertIn(f"Spool: {self.spool}, 3 pages waiting", gw.output)
        term.wait_blocks(3)
        self.assertEqual(sorted(b.message for b in term.blocks),
                         ["First of three", "Second of three", "[Ops Desk/Disk] Disk full on web-1"])
        for tracking, pager in zip(ids, ["1234567", "2345678", "3456789"]):
            gw.wait_output(f"Spool {tracking}: page {pager} accepted")
            self.assertEqual(self.states(tracking), [PAGED])

    def test_a_page_being_sent_at_kill_9_goes_again_and_the_journal_says_so(self):
        hold = threading.Event()        # the terminal hears the block and never answers it
        gw, term = self.gateway(Script(hold=hold), "SNPP_WAIT_SECONDS = 1\n")
        tracking = self.queued(self.snpp_page(gw, "1234567", "Rack 4 on fire"))
        term.wait_blocks(1)
        self.assertEqual(self.states(tracking), [SENDING])
        self.kill9(gw)
        cfg = "METRICS_FILE = metrics.prom\n"
        gw, term = self.gateway(config=cfg)
        gw.wait_output("Spool: 1 page was being sent when the gateway stopped: it goes again, and the terminal "
                       "may have it already")
        gw.wait_output(f"Spool {tracking}: page 1234567 goes again: it was being sent when the gateway stopped, "
                       "and the terminal may have it already")
        gw.wait_output(f"Spool {tracking}: page 1234567 accepted")
        self.assertEqual([b.message for b in term.blocks], ["Rack 4 on fire"])
        self.assertEqual(self.states(tracking), [PAGED])
        self.wait_screen(gw, "1 possible duplicates after a restart")


class Retries(SpoolCase):
    def next_try(self, tracking):
        """Seconds from a page's last verdict to its next try"""
        ((nexttry, updated),) = self.rows("SELECT p.nexttry, p.updated FROM pages p JOIN messages m "
                                          "ON m.id = p.message WHERE m.tracking = ?", (tracking,))
        return nexttry - updated

    def test_a_page_the_line_fails_goes_again_after_30_s_then_60_s(self):
        # the terminal logs off (EOT) on the first two blocks, then takes the page
        gw, term = self.gateway(Script(answers=[EOTED, EOTED]), "SNPP_WAIT_SECONDS = 1\n")
        tracking = self.queued(self.snpp_page(gw, "1234567", "Try and try again"))
        failed = f"Spool {tracking}: page 1234567 not sent \\(Message Failed, Please Retry\\): tried again in "
        gw.wait_output(failed + "30 s")
        self.assertEqual(self.states(tracking), [QUEUED])
        self.assertEqual(self.next_try(tracking), 30)
        self.due()                      # 30 s pass: the delivery task takes it within its beat
        gw.wait_output(failed + "60 s", timeout=WAIT + 10)
        self.assertEqual(self.next_try(tracking), 60)
        self.due()
        gw.wait_output(f"Spool {tracking}: page 1234567 accepted", timeout=WAIT + 10)
        self.assertEqual([b.message for b in term.blocks], ["Try and try again"] * 3)
        rc, out, _ = self.queue(gw.dir, "show", tracking)
        self.assertEqual(rc, 0)
        self.assertRegex(out, r"pager     1234567 +paged +tries 3, line main")

    def test_a_page_not_paged_in_time_expires_and_is_never_sent_late(self):
        # a terminal that answers nothing at all, not even the logon's CR
        script = Script(silent=None)
        gw, term = self.gateway(script, "SNPP_WAIT_SECONDS = 1\nSPOOL_EXPIRE_SECONDS = 60\nMETRICS_FILE = m.prom\n")
        tracking = self.queued(self.snpp_page(gw, "1234567", "Too late to matter"))
        ((accepted, expires),) = self.rows("SELECT accepted, expires FROM messages WHERE tracking = ?", (tracking,))
        self.assertEqual(expires - accepted, 60)
        gw.wait_output("Logon failed: no ID= prompt")
        # 59 of its 60 s pass: the spool's task expires it at its next look (every 10 s)
        self.change("UPDATE pages SET accepted = accepted - 59, expires = expires - 59")
        self.change("UPDATE messages SET accepted = accepted - 59, expires = expires - 59")
        gw.wait_output(f"Spool: {tracking}: page 1234567 expired, not paged within 60 s of its acceptance after "
                       r"1 try", timeout=WAIT + 10)
        self.assertEqual(self.states(tracking), [EXPIRED])
        screen = self.wait_screen(gw, "Queue: 0 queued, 0 sending, 0 paged, 0 refused, 0 failed, 1 expired, "
                                      "0 cancelled")
        self.assertIn("since the start 1 expired", screen)
        # the terminal answers again: a later page goes, the expired one never
        term._silent = 0
        answer = self.snpp_page(gw, "2345678", "Right on time")
        self.assertTrue(answer == "250 Page Sent" or answer.startswith("250 Message Queued as"), answer)
        term.wait_blocks(1)
        self.assertEqual([b.message for b in term.blocks], ["Right on time"])
        with open(f"{gw.dir}/m.prom") as f:
            metrics = f.read()
        self.assertRegex(metrics, r'tonewire_queue_expired_total\{gateway="m"\} 1\n')


class Doors(SpoolCase):
    def test_each_door_answers_queued_with_a_tracking_id_when_the_terminal_is_slow(self):
        hold = threading.Event()        # the first block's answer waits for the test
        waits = "SMTP_WAIT_SECONDS = 1\nSNPP_WAIT_SECONDS = 1\nHTTP_WAIT_SECONDS = 1\n"
        gw, term = self.gateway(Script(hold=hold), waits, web=True)
        ids = {}
        ids["snpp"] = self.queued(self.snpp_page(gw, "1000001", "By SNPP"))
        ids["smtp"] = self.queued(self.mail(gw, ["1000002"])[0])
        lmtp = self.mail(gw, ["1000003", "1000004"], lmtp=True)
        self.assertEqual(len(lmtp), 2)
        for line in lmtp:
            self.assertRegex(line, r"^250 2\.0\.0 Message Queued as T[0-9a-f]{20}$")
        ids["lmtp"] = lmtp[0].rsplit(" ", 1)[1]
        self.assertEqual(lmtp[1].rsplit(" ", 1)[1], ids["lmtp"], "one message, one tracking id")
        status, headers, body = self.post(gw, "/page", json.dumps({"to": "1000005", "text": "By the web"}))
        self.assertEqual(status, 202, body)
        answer = json.loads(body)
        self.assertEqual(answer["status"], "queued")
        ids["web"] = answer["tracking"]
        self.assertEqual(headers["Location"], f"/page/{ids['web']}")
        status, _, body = self.post(gw, "/wctp", wctp_submit("1000006", "By WCTP"), "text/xml")
        self.assertEqual(status, 200, body)
        m = re.search(r'trackingNumber[ =]"?(T[0-9a-f]{20})', body)
        self.assertIsNotNone(m, body)
        ids["wctp"] = m.group(1)
        self.assertIn("queued", body)
        self.assertEqual(len(set(ids.values())), 5, ids)
        hold.set()
        term.wait_blocks(6)
        self.assertEqual(sorted(b.pager for b in term.blocks), [f"100000{i}" for i in range(1, 7)])
        for door, tracking in ids.items():
            with self.subTest(door):
                gw.wait_output(f"Spool {tracking}: page 100000[1-6] accepted")
                self.assertTrue(all(s == PAGED for s in self.states(tracking)))


if __name__ == "__main__":
    unittest.main()
