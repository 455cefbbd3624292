"""The gateway under load on loopback: all fifteen sessions busy at once while further
clients wait their turn, 2,000 pages from fifteen concurrent clients (mail and SNPP mixed)
through tonewire-sim and 200 through tonewire against our terminal, each accepted page on the
terminal exactly once and the counters equal to what was sent."""
import collections
import re
import select
import threading
import time
import unittest

from gateway import WAIT, Gateway
from tapterm import ACKED, NAKED, REFUSED, Script, TapTerminal

GREETING = {"smtp": r"^220 Tovik Paging Gateway .*SMTP Server Ready$",
            "snpp": r"^220 Tovik Paging Gateway .*SNPP Server Ready$"}
ACCEPTED = {"smtp": "250 Message Accepted", "snpp": "250 Page Sent"}
RUN = 120.0        # seconds a whole load run may take before its clients give up


def mail_lines(pagers, sender, subject, body):
    """One message as the lines a client sends: MAIL FROM:, recipients, DATA, header, body and "."."""
    return (["MAIL FROM:<load@example.com>"] + [f"RCPT TO:<{p}@pager.example.com>" for p in pagers] + ["DATA", f"From: {sender} <load@example.com>",
            f"Subject: {subject}", "", body, "."])


class Clients:
    """Client threads that each run a list of orders against the gateway and keep every
    verdict. An order: (service, pagers, text) where service is "smtp" (one message to up
    to eight pagers, text the subject) or "snpp" (one page, text the message)."""

    def __init__(self, gw):
        self.gw = gw
        self.verdicts = collections.defaultdict(list)   # client index -> [(order, verdict)]
        self.errors = []
        self.threads = []

    def run(self, index, service, orders):
        t = threading.Thread(target=self._client, args=(index, service, orders), daemon=True)
        self.threads.append(t)
        t.start()

    def _client(self, index, service, orders):
        try:
            c = self.gw.smtp() if service == "smtp" else self.gw.snpp()
            with c:
                greeting = c.line()
                if not re.match(GREETING[service], greeting or ""):
                    raise AssertionError(f"client {index}: greeting {greeting!r}")
                if service == "smtp":
                    got = c.cmd("HELO load.example.com")
                    if got != "250 OK":
                        raise AssertionError(f"client {index}: HELO -> {got!r}")
                for order in orders:
                    self.verdicts[index].append((order, self.order(c, service, order)))
                if c.cmd("QUIT") != "221 OK, Goodbye":
                    raise AssertionError(f"client {index}: no goodbye")
        except Exception as e:          # noqa: BLE001 - reported by the test's thread
            self.errors.append(f"client {index}: {e!r}")

    def order(self, c, service, order):
        """Send one order whole, read its replies; the verdict line."""
        _, pagers, text = order
        if service == "smtp":
            lines = mail_lines(pagers, "Load", text, "go")
            want = ["250 OK"] + ["250 Recipient OK"] * len(pagers) + ["354 Begin Input; end with <CRLF>.<CRLF>"]
        else:
            lines = [f"PAGE {pagers[0]}", f"MESS {text}", "SEND"]
            want = ["250 OK", "250 OK"]
        c.sendraw(("\r\n".join(lines) + "\r\n").encode())
        got = [c.line(timeout=RUN) for _ in want]
        if got != want:
            raise AssertionError(f"{order}: {got!r}")
        return c.line(timeout=RUN)

    def join(self, timeout=RUN):
        deadline = time.monotonic() + timeout
        for t in self.threads:
            t.join(max(0.0, deadline - time.monotonic()))
        alive = sum(t.is_alive() for t in self.threads)
        if alive:
            raise AssertionError(f"{alive} client(s) still running; errors {self.errors}")
        if self.errors:
            raise AssertionError("\n".join(self.errors))


def page_text(service, text):
    """The page text the terminal gets for an order's text."""
    return f"[Load/{text}] go" if service == "smtp" else text


def plan(smtp_pages, snpp_pages, refused, rejected, smtp_clients=8, snpp_clients=7):
    """Orders for smtp_clients mail clients and snpp_clients SNPP clients: smtp_pages pages
    in messages of up to eight recipients and snpp_pages single pages. Every pager id and
    every page text is its own. refused(n) and rejected(n) tell whether page n of a service
    goes to an id the terminal refuses or rejects; a rejected id ends its message, so it is
    always a message's last recipient. Result: {client index: (service, [orders])}."""
    clients = {}
    for c in range(smtp_clients):
        clients[c] = ("smtp", [])
    for c in range(snpp_clients):
        clients[smtp_clients + c] = ("snpp", [])
    for n in range(snpp_pages):
        c = smtp_clients + n % snpp_clients
        pager = refused("snpp", n) or rejected("snpp", n) or f"2{n:06d}"
        clients[c][1].append(("snpp", [pager], f"snpp page {n}"))
    # mail: the pages dealt out to the clients in messages of eight, the last ones shorter
    per = [smtp_pages // smtp_clients + (1 if c < smtp_pages % smtp_clients else 0) for c in range(smtp_clients)]
    n = 0
    for c in range(smtp_clients):
        left = per[c]
        while left > 0:
            count = min(8, left)
            pagers = []
            for i in range(count):
                bad = refused("smtp", n) or (rejected("smtp", n) if i == count - 1 else None)
                pagers.append(bad or f"1{n:06d}")
                n += 1
            clients[c][1].append(("smtp", pagers, f"m{n}"))
            left -= count
    return clients


def outcome(order, verdict_of):
    """What the terminal does with an order: the pages it accepts, refuses and rejects (in
    recipient order, up to the first rejected one) and the verdict line the client hears."""
    service, pagers, text = order
    paged, good, refused = [], [], []
    for p in pagers:
        paged.append(p)
        v = verdict_of(p)
        if v == "rejected":
            head = "554 Message Failed" if service == "smtp" else "554 Failed,"
            if len(pagers) == 1:
                sep = ";" if service == "smtp" else ""
                return paged, good, refused, f"{head}{sep} Rejected by Paging Terminal"
            # a message to several ids names those not paged (the rest are not tried)
            untried = pagers[len(paged):]
            lost = refused + [p] + untried
            text = f"{' '.join(lost)}; {p}: Rejected by Paging Terminal"
            if untried:
                text += "; not tried, may be sent again: " + " ".join(untried)
            if refused:
                text += "; refused: " + " ".join(refused)
            if service == "smtp":
                return paged, good, refused, f"554 Message Failed for ID(s) {text}"
            return paged, good, refused, f"554 Failed, {text}"
        (good if v == "accepted" else refused).append(p)
    if refused:
        ids = "".join(p + " " for p in refused)
        return paged, good, refused, (f"554 Message Failed for ID(s) {ids}" if service == "smtp" else f"550 Failed, {ids}")
    return paged, good, refused, ACCEPTED[service]


class Tally:
    """What a plan should give: the pages that reach the terminal, each as (pager, text) with
    its verdict, and the counters of each service."""

    def __init__(self, clients, verdict_of):
        self.pages = collections.Counter()      # (verdict, pager, page text) -> times
        self.counters = {"smtp": [0, 0, 0], "snpp": [0, 0, 0]}   # good, bad, refused
        self.verdicts = {}
        for index, (service, orders) in clients.items():
            for order in orders:
                paged, good, refused, verdict = outcome(order, verdict_of)
                self.verdicts[(index, order[2])] = verdict
                text = page_text(service, order[2])
                for p in paged:
                    self.pages[(verdict_of(p), p, text)] += 1
                self.counters[service][0] += len(good)
                self.counters[service][2] += len(refused)
                self.counters[service][1] += len(paged) - len(good) - len(refused)

    def total(self):
        return sum(self.pages.values())


def statistics(gw, c=None):
    """The counter lines of STAT (asked on SNPP connection c, else on a new one), once the
    link is idle again."""
    if c is None:
        with gw.snpp() as c:
            c.line()
            return statistics(gw, c)
    deadline = time.monotonic() + WAIT
    while True:
        c.send(f"STAT {gw.access_code}")
        lines = [c.line() for _ in range(5)]
        if lines[3] == "214 IXO Idle" or time.monotonic() > deadline:
            return lines[1:4]


def counter_lines(counters):
    return [f"214 SMTP Good:{counters['smtp'][0]}, Bad:{counters['smtp'][1]}, Rej:{counters['smtp'][2]}",
            f"214 SNPP Good:{counters['snpp'][0]}, Bad:{counters['snpp'][1]}, Rej:{counters['snpp'][2]}",
            "214 IXO Idle"]


def sessions_in(gw, state):
    """The status screen's count of sessions in state (IN, WT, CO, SN, RC or CL)."""
    mark = len(gw.output)
    gw.key("s")
    m = gw.wait_output(r"Session Status[^\n]*\n[^\n]*\n[^\n]*\n([^\n]*)\n", start=mark)
    gw.wait_output(r"Ready!", start=mark)
    return m.group(1).split().count(state)


def wait_sessions_in(gw, state, n):
    deadline = time.monotonic() + WAIT
    while sessions_in(gw, state) < n:
        if time.monotonic() > deadline:
            raise AssertionError(f"not {n} sessions in {state}")


def silent(clients, seconds=0.3):
    """Whether none of the clients' sockets has anything to read for a short while."""
    ready, _, _ = select.select([c.sock for c in clients], [], [], seconds)
    return ready == []


class Sessions(unittest.TestCase):
    def test_all_fifteen_busy_and_the_next_clients_wait_their_turn(self):
        hold = threading.Event()
        gw = Gateway("tonewire")
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script(hold=hold)).start()
        self.addCleanup(term.stop)
        smtp = [gw.smtp() for _ in range(8)]
        snpp = [gw.snpp() for _ in range(7)]
        for c in smtp + snpp:
            self.addCleanup(c.close)
        for c in smtp:
            self.assertRegex(c.line(), GREETING["smtp"])
        for c in snpp:
            self.assertRegex(c.line(), GREETING["snpp"])
        # the next client of each service is taken by neither
        extra_smtp, extra_snpp = gw.smtp(), gw.snpp()
        self.addCleanup(extra_smtp.close)
        self.addCleanup(extra_snpp.close)
        # every session has a transaction underway at once; the terminal holds the first
        for n, c in enumerate(smtp):
            c.sendraw(("\r\n".join(mail_lines([f"100000{n}"], "Load", f"s{n}", "go")) + "\r\n").encode())
        for n, c in enumerate(snpp):
            c.sendraw(f"PAGE 200000{n}\r\nMESS p{n}\r\nSEND\r\n".encode())
        for c in smtp:
            self.assertEqual([c.line(), c.line(), c.line()],
                             ["250 OK", "250 Recipient OK", "354 Begin Input; end with <CRLF>.<CRLF>"])
        for c in snpp:
            self.assertEqual([c.line(), c.line()], ["250 OK", "250 OK"])
        term.wait_blocks(1)
        wait_sessions_in(gw, "RC", 15)
        self.assertTrue(silent([extra_smtp, extra_snpp]), "a client beyond the sessions was greeted")
        hold.set()
        for c in smtp:
            self.assertEqual(c.line(timeout=60), "250 Message Accepted")
        for c in snpp:
            self.assertEqual(c.line(timeout=60), "250 Page Sent")
        term.wait_logoffs(1)
        # the fourteen that waited went within the first one's logon
        self.assertEqual(term.logons, 1)
        self.assertEqual(sorted(b.pager for b in term.blocks),
                         sorted([f"100000{n}" for n in range(8)] + [f"200000{n}" for n in range(7)]))
        # every session is still connected: the waiting clients still wait
        self.assertTrue(silent([extra_smtp, extra_snpp]), "a client beyond the sessions was greeted")
        # an SNPP client leaves: the waiting SNPP client is served, the mail client waits on
        self.assertEqual(snpp[4].cmd("QUIT"), "221 OK, Goodbye")
        self.assertTrue(snpp[4].closed())
        self.assertRegex(extra_snpp.line(), GREETING["snpp"])
        self.assertTrue(silent([extra_smtp]), "the mail client was greeted by an SNPP session")
        self.assertEqual(smtp[6].cmd("QUIT"), "221 OK, Goodbye")
        self.assertTrue(smtp[6].closed())
        self.assertRegex(extra_smtp.line(), GREETING["smtp"])
        # both are served in full
        for line, reply in (("PAGE 3000001", "250 OK"), ("MESS late", "250 OK"), ("SEND", "250 Page Sent")):
            self.assertEqual(extra_snpp.cmd(line, timeout=60), reply)
        self.assertEqual(extra_smtp.cmd("HELO x"), "250 OK")
        for line in mail_lines(["3000002"], "Load", "late", "go")[:-1]:
            extra_smtp.send(line)
        self.assertEqual(extra_smtp.line(), "250 OK")
        self.assertEqual(extra_smtp.line(), "250 Recipient OK")
        self.assertEqual(extra_smtp.line(), "354 Begin Input; end with <CRLF>.<CRLF>")
        self.assertEqual(extra_smtp.cmd(".", timeout=60), "250 Message Accepted")
        self.assertEqual(statistics(gw, extra_snpp), ["214 SMTP Good:9, Bad:0, Rej:0", "214 SNPP Good:8, Bad:0, Rej:0",
                                          "214 IXO Idle"])
        self.assertEqual(bytes(term.strays), b"")
        self.assertEqual(gw.stop(), 0)


class Volume(unittest.TestCase):
    """Many pages from fifteen clients at once: each accepted page reaches the terminal
    exactly once, refused and rejected ones are answered as such, every client hears the
    verdict of each of its orders, and the counters match."""

    def check_verdicts(self, clients, tally, plan_):
        for index, (service, orders) in plan_.items():
            heard = clients.verdicts[index]
            self.assertEqual([o for o, _ in heard], orders, f"client {index} did not finish")
            for order, verdict in heard:
                self.assertEqual(verdict, tally.verdicts[(index, order[2])], order)

    def test_two_thousand_pages_through_the_simulated_terminal(self):
        # pages 13, 113, ... of each service go to a refused id, mail pages 57, 157, ... and
        # SNPP pages 77, 177, ... to a rejected one
        def refused(service, n):
            return f"999999{n % 10}" if n % 100 == 13 else None

        def rejected(service, n):
            return f"888888{n % 10}" if n % 100 == (57 if service == "smtp" else 77) else None

        def verdict_of(pager):
            return "refused" if pager.startswith("999999") else "rejected" if pager.startswith("888888") else "accepted"

        plan_ = plan(1800, 200, refused, rejected)
        tally = Tally(plan_, verdict_of)
        self.assertEqual(tally.total(), 2000)
        with Gateway(line=True) as gw:
            term = TapTerminal(gw.serial_master).start()
            self.addCleanup(term.stop)
            clients = Clients(gw)
            for index, (service, orders) in plan_.items():
                clients.run(index, service, orders)
            clients.join()
            self.check_verdicts(clients, tally, plan_)
            kinds = {"GOOD": "accepted", "BADPIN": "refused", "BAD (REJECT)": "rejected"}
            lines = gw.wait_count(r"IXO (GOOD|BADPIN|BAD \(REJECT\)) (\d+):([^\r\n]*)\r?\n", tally.total())
            shown = collections.Counter((kinds[k], p, t) for k, p, t in lines)
            self.assertEqual(shown, tally.pages)
            self.assertEqual(statistics(gw), counter_lines(tally.counters))
            # the simulated terminal's line carries whole logoff sequences and nothing else
            self.assertEqual(bytes(term.strays), b"")
            self.assertEqual(term.blocks, [])
            self.assertEqual(term.unfinished(), b"")
            self.assertEqual(term.logoffs % 2, 0)
            self.assertEqual(gw.stop(), 0)

    def test_two_hundred_pages_through_the_terminal(self):
        # the terminal refuses ids ending in 3 and rejects those ending in 57
        def refused(service, n):
            return f"9{n:06d}" if n % 10 == 3 else None

        def rejected(service, n):
            return f"8{n:06d}" if n % 100 == 57 else None

        def verdict_of(pager):
            return "refused" if pager[0] == "9" else "rejected" if pager[0] == "8" else "accepted"

        def answer(pager, message, index):
            return {"refused": REFUSED, "rejected": NAKED}.get(verdict_of(pager), ACKED)

        plan_ = plan(130, 70, refused, rejected)
        tally = Tally(plan_, verdict_of)
        self.assertEqual(tally.total(), 200)
        gw = Gateway("tonewire")
        gw.start()
        self.addCleanup(gw.kill)
        term = TapTerminal(gw.serial_master, Script(answers=answer)).start()
        self.addCleanup(term.stop)
        clients = Clients(gw)
        for index, (service, orders) in plan_.items():
            clients.run(index, service, orders)
        clients.join()
        self.check_verdicts(clients, tally, plan_)
        term.wait(lambda t: t.logoffs >= 2 and t.logoffs % 2 == 0 and not t.loggedon, what="the last logoff")
        got = collections.Counter((verdict_of(b.pager), b.pager, b.message) for b in term.blocks)
        # a NAKed block goes again, three more times (TAP_RETRIES), before it is rejected
        want = collections.Counter({k: n * (4 if k[0] == "rejected" else 1) for k, n in tally.pages.items()})
        self.assertEqual(got, want)
        self.assertEqual(statistics(gw), counter_lines(tally.counters))
        self.assertEqual(bytes(term.strays), b"")
        for b in term.blocks:
            self.assertTrue(b.ok and b.loggedon, b)
        self.assertEqual(term.unfinished(), b"")
        self.assertEqual(gw.stop(), 0)


if __name__ == "__main__":
    unittest.main()
