"""The operator's page in a real browser: Debian's chromium, headless, driven by
chromium-driver through python3-selenium, against the real tonewire on a TCP terminal
(tapterm.py) with a spool. The page loads with no console error, shows a line going down
within 5 s when its terminal stops, sends a test page through its form (the terminal sees
it), refuses the form without its token, and cancels a queued page; what clients sent is
shown as text. A screenshot of each is kept in the build folder (test_page/). The acts'
checks (origin, token, role) and /metrics, read by prometheus_client's parser, are tried
with Python's own HTTP client as well."""
import base64
import http.client
import json
import os
import re
import shutil
import tempfile
import time
import unittest
import urllib.parse

from gateway import BUILD, WAIT, Gateway, free_port
from tapterm import ACKED, NAKED, Script, TcpTerminal
from test_tls import run

CHROMIUM = "/usr/bin/chromium"
REJECTED = "3456789"        # the terminal NAKs every block to it: rejected, failed for good
DRIVER = "/usr/bin/chromedriver"
SHOTS = os.path.join(BUILD, "test_page")
PASSWORDS = {"oncall": "night shift", "viewer": "just looking"}


def selenium_missing():
    try:
        import selenium  # noqa: F401
    except ImportError:
        return True
    return not (os.path.exists(CHROMIUM) and os.path.exists(DRIVER))


def parser_missing():
    try:
        import prometheus_client.parser  # noqa: F401
    except ImportError:
        return True
    return False


def accounts(directory):
    """An operator and a sender, with their hashes made by mkpasswd."""
    lines = []
    for user, role in (("oncall", ":operator"), ("viewer", "")):
        made = run("mkpasswd", "-m", "yescrypt", PASSWORDS[user])
        made.check_returncode()
        lines.append(f"{user}:{made.stdout.strip()}{role}")
    path = os.path.join(directory, "accounts")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.chmod(path, 0o600)
    return path


def basic(user):
    return "Basic " + base64.b64encode(f"{user}:{PASSWORDS[user]}".encode()).decode()


class PageGateway:
    """The real tonewire on a terminal on TCP, its web door on the loopback with logins
    in the clear there, accounts, and a spool."""

    def __init__(self, extra="", spool=True, terminal=True, script=None):
        self.dir = tempfile.mkdtemp(prefix="tonewire-page-")
        self.term = TcpTerminal(script or Script()).start() if terminal else None
        port = self.term.port if terminal else free_port()
        self.http_port = free_port()
        config = (f"HTTP_PORT = {self.http_port}\nACCOUNTS_FILE = {accounts(self.dir)}\n"
                  "AUTH_CLEAR_ON_LOOPBACK = YES\nHTTP_WAIT_SECONDS = 5\n" + extra)
        if spool:
            config += f"SPOOL = {os.path.join(self.dir, 'spool.db')}\n"
        self.gw = Gateway("tonewire", serial=f"tcp:127.0.0.1:{port}", config=config)
        self.url = f"http://127.0.0.1:{self.http_port}"

    def start(self):
        self.gw.start()
        self.gw.wait_output("Gateway started!")
        return self

    def close(self):
        self.gw.kill()
        if self.term is not None:
            self.term.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def request(self, method, path, body=None, user="oncall", headers=None):
        """One request with its own connection: (status, headers, body as text)."""
        c = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=WAIT)
        try:
            h = {"Authorization": basic(user)} if user else {}
            if body is not None:
                h["Content-Type"] = "application/x-www-form-urlencoded"
                body = urllib.parse.urlencode(body)
            h.update(headers or {})
            c.request(method, path, body=body, headers=h)
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read().decode()
        finally:
            c.close()

    def status(self, user="oncall"):
        code, _, body = self.request("GET", "/ui/status", user=user)
        assert code == 200, (code, body)
        return json.loads(body)


@unittest.skipIf(selenium_missing(), "chromium, chromium-driver and python3-selenium are not installed "
                                     "(scripts/test installs them)")
class InTheBrowser(unittest.TestCase):
    def setUp(self):
        self.page = PageGateway(script=Script(answers=lambda pager, m, i: NAKED if pager == REJECTED else ACKED))
        self.addCleanup(self.page.close)
        self.page.start()
        self.browser = self.open_browser("oncall")

    def open_browser(self, user):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        profile = tempfile.mkdtemp(prefix="tonewire-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless=new", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--window-size=1200,1000", f"--user-data-dir={profile}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")   # chromium's sandbox refuses root
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        self.addCleanup(browser.quit)
        browser.set_page_load_timeout(WAIT)
        # the login a person would type into the browser's own prompt, sent with every request
        browser.execute_cdp_cmd("Network.enable", {})
        browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": basic(user)}})
        browser.get(self.page.url + "/")
        self.until(browser, lambda b: "Logged in as" in b.find_element("id", "user").text, "the login shown")
        return browser

    def until(self, browser, predicate, what, timeout=WAIT):
        from selenium.common.exceptions import StaleElementReferenceException
        from selenium.webdriver.support.ui import WebDriverWait
        try:
            # the page renders its tables anew with each renewal: an element found just before
            # one is gone, and is looked for again
            WebDriverWait(browser, timeout, poll_frequency=0.1,
                          ignored_exceptions=[StaleElementReferenceException]).until(predicate)
        except Exception:
            self.shot(browser, "failed-" + self._testMethodName)
            raise AssertionError(f"the page did not show {what} within {timeout} s:\n"
                                 + browser.find_element("tag name", "body").text) from None

    def click(self, browser, css):
        """Click what css finds, found again when a renewal of the page replaced it meanwhile."""
        from selenium.common.exceptions import StaleElementReferenceException
        for _ in range(20):
            try:
                browser.find_element("css selector", css).click()
                return
            except StaleElementReferenceException:
                continue
        raise AssertionError(f"{css} was replaced at every try")

    def shot(self, browser, name):
        os.makedirs(SHOTS, exist_ok=True)
        browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def errors(self, browser):
        return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]

    def text(self, css):
        return self.browser.find_element("css selector", css).text

    def snpp_page(self, pager, text):
        client = self.page.gw.snpp()
        try:
            client.line()
            for line in (f"PAGE {pager}", f"MESS {text}"):
                self.assertEqual(client.cmd(line), "250 OK")
            return client.cmd("SEND", timeout=30)
        finally:
            client.close()

    def test_loads_without_a_console_error_and_shows_the_line_going_down(self):
        b = self.browser
        self.assertIn("tonewire", self.text("#program"))
        self.assertIn("running", self.text("#gateway"))
        self.assertEqual(self.errors(b), [])
        csp = self.page.request("GET", "/")[1]["Content-Security-Policy"]
        self.assertIn("default-src 'none'", csp)
        self.assertIn("script-src 'self'", csp)
        # a page raises the line to the terminal: up
        self.assertRegex(self.snpp_page("1234567", "line check"), r"^250 ")
        self.until(b, lambda b: b.find_elements("css selector", "#lines tr[data-line=main] td[data-state=up]"),
                   "the line up")
        self.until(b, lambda b: "line check" in self.text("#recent tbody"), "the page among the last pages")
        self.shot(b, "up")
        b.set_window_size(390, 844)      # a phone's width: the tables scroll, the page does not
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"), 390)
        self.shot(b, "phone")
        b.set_window_size(1200, 1000)
        # the terminal goes away: the page shows the line down within 5 s, without a reload
        self.page.term.stop()
        gone = time.monotonic()
        self.until(b, lambda b: b.find_elements("css selector", "#lines tr[data-line=main] td[data-state=down]"),
                   "the line down", timeout=5)
        self.assertLess(time.monotonic() - gone, 5)
        self.shot(b, "down")
        self.assertEqual(self.errors(b), [], "console errors")

    def test_the_form_sends_a_test_page_and_hostile_text_stays_text(self):
        b = self.browser
        self.until(b, lambda b: not b.find_element("id", "act").get_attribute("hidden"), "the operator's form")
        hostile = '<script>document.title=2</script><b>x</b>'
        b.find_element("css selector", "#testpage [name=pager]").send_keys("7654321")
        b.find_element("css selector", "#testpage [name=text]").send_keys(hostile)
        b.find_element("css selector", "#testpage button").click()
        self.until(b, lambda b: "Test page paged" in self.text("#message"), "the test page's verdict")
        self.page.term.wait_blocks(1)
        self.assertEqual(self.page.term.blocks[-1].pager, "7654321")
        self.assertIn("<script>", self.page.term.blocks[-1].message)
        self.until(b, lambda b: "<script>" in self.text("#recent tbody"), "the text among the last pages")
        # shown as the characters it is: no element made of it, nothing of it ran
        self.assertEqual(b.find_elements("css selector", "#recent b, #recent script, #message b"), [])
        self.assertEqual(b.title, "Tonewire")
        # the journal's writer may print its line just after the answer
        self.page.gw.wait_output(re.escape("oncall sends a test page from the operator's page"))
        self.shot(b, "test-page")
        self.assertEqual(self.errors(b), [])

    def test_the_form_without_its_token_is_refused_and_nothing_is_paged(self):
        b = self.browser
        self.until(b, lambda b: not b.find_element("id", "act").get_attribute("hidden"), "the operator's form")
        cases = [("no token", "", "no token with the form"),
                 ("a stale token", "0" * 32, "the page's token is stale")]
        for label, token, said in cases:
            with self.subTest(label):
                b.execute_script("document.querySelector('#testpage [name=token]').value = arguments[0]", token)
                b.find_element("css selector", "#testpage [name=pager]").clear()
                b.find_element("css selector", "#testpage [name=pager]").send_keys("1234567")
                b.find_element("css selector", "#testpage [name=text]").clear()
                b.find_element("css selector", "#testpage [name=text]").send_keys("not to be sent")
                b.find_element("css selector", "#testpage button").click()
                self.until(b, lambda b: said in self.text("#message"), f"the refusal of {label}")
        self.shot(b, "no-token")
        self.assertEqual(self.page.term.blocks, [], "nothing reached the terminal")
        self.assertNotIn("not to be sent", json.dumps(self.page.status()["recent"]))

    def test_an_operator_cancels_a_queued_page(self):
        b = self.browser
        self.page.term.stop()            # the terminal takes no connection: the page stays queued
        code, _, body = self.page.request("POST", "/page", {"to": "2345678", "text": "to be cancelled"})
        self.assertEqual(code, 202, body)
        tracking = json.loads(body)["tracking"]
        row = f"#queued tbody tr[data-tracking={tracking}]"
        self.until(b, lambda b: b.find_elements("css selector", row + " button[data-act='/ui/cancel']"),
                   "the queued page with its Cancel")
        self.shot(b, "queued")
        self.click(b, row + " button[data-act='/ui/cancel']")
        self.until(b, lambda b: f"cancelled 1 page of {tracking}" in self.text("#message"), "the cancel done")
        self.until(b, lambda b: not b.find_elements("css selector", row), "the message gone from the queue")
        self.page.gw.wait_output(re.escape(f"oncall cancelled message {tracking} from the operator's page: 1 page"))
        # a cancel of what is done already: said, nothing changes
        token = self.page.status()["you"]["token"]
        code, _, body = self.page.request("POST", "/ui/cancel", {"tracking": tracking, "token": token},
                                          headers={"Origin": self.page.url})
        self.assertEqual(code, 409, body)
        self.assertIn("nothing to cancel", json.loads(body)["error"])
        # a retry queues the cancelled page again, and the page lists it once more
        code, _, body = self.page.request("POST", "/ui/retry", {"tracking": tracking, "token": token},
                                          headers={"Origin": self.page.url})
        self.assertEqual((code, json.loads(body)["done"]), (200, f"queued again 1 page of {tracking}"), body)
        self.until(b, lambda b: b.find_elements("css selector", row), "the message queued again")
        self.page.gw.wait_output(re.escape(f"oncall queued again message {tracking} from the operator's page: 1 page"))
        self.assertEqual(self.errors(b), [])

    def test_an_operator_sends_a_failed_page_again_from_the_last_pages(self):
        b = self.browser
        code, _, body = self.page.request("POST", "/page", {"to": REJECTED, "text": "rejected twice"})
        self.assertEqual(code, 422, body)          # failed for good: nothing a retry of the sender's would page
        retry = "#recent button[data-act='/ui/retry']"
        self.until(b, lambda b: b.find_elements("css selector", retry), "the failed page with its Retry")
        tracking = b.find_element("css selector", retry).get_attribute("data-tracking")
        self.click(b, retry)
        self.until(b, lambda b: f"queued again 1 page of {tracking}" in self.text("#message"), "the retry done")
        # it goes to the terminal again, and is rejected again: the last pages say so twice
        self.until(b, lambda b: len(b.find_elements("css selector", retry)) == 2, "the second failure")
        self.page.gw.wait_output(re.escape(f"oncall queued again message {tracking} from the operator's page: 1 page"))
        self.assertEqual([blk.pager for blk in self.page.term.blocks].count(REJECTED), 8, "4 tries, twice")
        self.assertEqual(self.errors(b), [])

    def test_a_sender_sees_the_page_and_may_not_act(self):
        viewer = self.open_browser("viewer")
        self.assertIn("viewer (sender)", viewer.find_element("id", "user").text)
        self.assertTrue(viewer.find_element("id", "act").get_attribute("hidden"))
        self.shot(viewer, "sender")
        self.assertEqual(self.errors(viewer), [])


class Acts(unittest.TestCase):
    """The checks of an act with a plain HTTP client: its origin, its token, its account's
    role; and the page's own answers to what is no act."""

    def setUp(self):
        self.page = PageGateway(spool=False)
        self.addCleanup(self.page.close)
        self.page.start()

    def test_origin_token_and_role(self):
        p = self.page
        token = p.status()["you"]["token"]
        self.assertRegex(token, r"^[0-9a-f]{32}$")
        self.assertEqual(p.status("viewer")["you"], {"user": "viewer", "role": "sender", "token": ""})
        own = {"Origin": p.url}
        form = {"pager": "1234567", "text": "drill", "token": token}
        cases = [
            ("another origin", form, "oncall", {"Origin": "http://evil.example"}, 403, "does not come from"),
            ("no origin, a foreign referer", form, "oncall", {"Referer": "http://evil.example/x"}, 403,
             "does not come from"),
            ("neither origin nor referer", form, "oncall", {}, 403, "does not come from"),
            ("a sender", dict(form, token=""), "viewer", own, 403, "may see the page but not act"),
            ("no login", form, None, own, 401, "log in"),
            ("an invalid id", dict(form, pager="12ab"), "oncall", own, 400, "Invalid Pager ID"),
            ("an unknown name", dict(form, pager="dr.who"), "oncall", own, 400, "Invalid Pager ID"),
            ("no text", dict(form, text=""), "oncall", own, 400, "no text"),
            ("a cancel without a spool", {"tracking": "T00", "token": token}, "oncall", own, 409, "no queue"),
        ]
        for label, body, user, headers, code, said in cases:
            with self.subTest(label):
                path = "/ui/cancel" if "tracking" in body else "/ui/page"
                got, _, text = p.request("POST", path, body, user=user, headers=headers)
                self.assertEqual(got, code, text)
                self.assertIn(said, json.loads(text)["error"])
        self.assertEqual(p.term.blocks, [])
        # from the page's own origin (or a referer of it), with the token: paged
        for headers in (own, {"Referer": p.url + "/"}):
            got, _, text = p.request("POST", "/ui/page", form, headers=headers)
            self.assertEqual(got, 200, text)
            self.assertEqual(json.loads(text)["status"], "paged")
        p.term.wait_blocks(2)
        self.assertIn("viewer may not send a test page from the operator's page: not an operator account",
                      p.gw.output)

    def test_logins_cookies_and_the_page_turned_off(self):
        p = self.page
        code, headers, _ = p.request("GET", "/", user=None)
        self.assertEqual(code, 401)
        self.assertIn("Basic", headers["WWW-Authenticate"])
        code, headers, _ = p.request("GET", "/", user="oncall")
        self.assertEqual(code, 200)
        cookie = headers["Set-Cookie"]
        self.assertRegex(cookie, r"^tonewire_ui=[0-9a-f]{32}; Path=/; HttpOnly; SameSite=Strict$")
        # the cookie alone serves the page's renewals, with no password checked
        code, _, body = p.request("GET", "/ui/status", user=None, headers={"Cookie": cookie.split(";")[0]})
        self.assertEqual((code, json.loads(body)["you"]["user"]), (200, "oncall"))
        code, _, _ = p.request("GET", "/ui/status", user=None, headers={"Cookie": "tonewire_ui=" + "0" * 32})
        self.assertEqual(code, 401)
        for path, kind in (("/ui/app.js", "text/javascript"), ("/ui/style.css", "text/css"),
                           ("/ui/icon.svg", "image/svg+xml")):
            code, headers, _ = p.request("GET", path)
            self.assertEqual((code, headers["Content-Type"].split(";")[0]), (200, kind))
        self.assertEqual(p.request("GET", "/ui/nothing.js")[0], 404)
        self.assertEqual(p.request("POST", "/", {"a": "b"})[0], 405)
        self.assertEqual(p.request("GET", "/ui/page")[0], 405)

    def test_each_line_of_the_settings_is_listed(self):
        north = TcpTerminal(Script()).start()
        self.addCleanup(north.stop)
        page = PageGateway(extra=f"LINE = north\nSERIAL_PORT = tcp:127.0.0.1:{north.port}\n", spool=False)
        self.addCleanup(page.close)
        page.start()
        lines = {l["name"]: l for l in page.status()["lines"]}
        self.assertEqual(set(lines), {"main", "north"})
        self.assertEqual(lines["north"]["device"], f"tcp:127.0.0.1:{north.port}")
        self.assertEqual(lines["main"]["device"], f"tcp:127.0.0.1:{page.term.port}")
        self.assertEqual((lines["north"]["sent"], lines["north"]["simulated"]), (0, False))

    def test_status_page_no(self):
        page = PageGateway(extra="STATUS_PAGE = NO\n", spool=False)
        self.addCleanup(page.close)
        page.start()
        for path in ("/", "/ui/status", "/ui/app.js"):
            code, _, body = page.request("GET", path)
            self.assertEqual(code, 404, path)
            self.assertIn("STATUS_PAGE = NO", json.loads(body)["error"])
        self.assertEqual(page.request("GET", "/metrics")[0], 200)


@unittest.skipIf(parser_missing(), "python3-prometheus-client is not installed (scripts/test installs it)")
class Metrics(unittest.TestCase):
    def test_metrics_read_by_prometheus_clients_parser(self):
        from prometheus_client.parser import text_string_to_metric_families
        page = PageGateway()
        self.addCleanup(page.close)
        page.start()
        self.assertEqual(page.request("GET", "/metrics", user=None)[0], 401)
        code, headers, body = page.request("GET", "/metrics", user="viewer")
        self.assertEqual(code, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        families = {f.name: f for f in text_string_to_metric_families(body)}
        for name in ("tonewire_info", "tonewire_pages", "tonewire_line_up", "tonewire_sessions"):
            self.assertIn(name, families)
        info = families["tonewire_info"].samples[0]
        self.assertEqual(info.labels["program"], "tonewire")
        http = [s for s in families["tonewire_sessions"].samples if s.labels["service"] == "http"]
        self.assertEqual(http[0].value, 8.0)


if __name__ == "__main__":
    unittest.main()
