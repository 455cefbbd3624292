"""MIME mail from real senders to the real tonewire-sim: Python's smtplib with the email
package, mailutils' mail (as Icinga 2's notification scripts call it), s-nail, swaks with an
attachment, msmtp and curl carrying mail as Zabbix and Alertmanager build it. Each page shows
on the simulated terminal's console line, decoded and in ASCII."""
import os
import re
import shutil
import smtplib
import subprocess
import unittest
from email.message import EmailMessage

from gateway import WAIT, Gateway

MAIL = os.path.join(os.path.dirname(__file__), "..", "unit", "smtp", "mail")
CONFIG = "PAGE_LENGTH = 120\n"        # room for the body on the console line


def page_line(pager, text):
    return re.escape(f"IXO GOOD {pager}:{text}") + r"\r?\n"


class Mime(unittest.TestCase):
    def run_client(self, argv, stdin):
        if shutil.which(argv[0]) is None:
            self.skipTest(f"{argv[0]} is not installed (scripts/test installs it)")
        run = subprocess.run(argv, input=stdin, capture_output=True, timeout=2 * WAIT)
        self.assertEqual(run.returncode, 0, (run.stdout + run.stderr).decode(errors="replace"))

    def test_python_email_package(self):
        with Gateway(config=CONFIG) as gw:
            m = EmailMessage()
            m["From"] = "Jürgen Müller <juergen@example.com>"
            m["To"] = "1234567@pager.example.net"
            m["Subject"] = "Störung – Straße gesperrt"
            m.set_content("Zespół Nord: Umleitung über Süd…\n")
            m.add_alternative("<p>Zespół Nord: <b>Umleitung</b> über Süd…</p>", subtype="html")
            with smtplib.SMTP("127.0.0.1", gw.smtp_port, timeout=WAIT) as s:
                s.send_message(m)
            gw.wait_output(page_line("1234567", "[Juergen Mueller/Stoerung - Strasse gesperrt] "
                                                "Zespol Nord: Umleitung ueber Sued..."))

    def test_mailutils_as_icinga_calls_it(self):
        with Gateway(config=CONFIG) as gw:
            # GNU mailutils' own name: `mail` may be bsd-mailx or s-nail, which read these
            # options otherwise (the alternatives system picks one)
            self.run_client(["mail.mailutils", "-E", f"set sendmail=smtp://127.0.0.1:{gw.smtp_port}",
                             "-s", "[PROBLEM] Host web-1 – Überlast",
                             "-a", "From: Icinga Überwachung <icinga@example.com>",
                             "1234567@pager.example.net"],
                            "Host web-1 ist DOWN\nZeit: 10:42\n".encode())
            gw.wait_output(page_line("1234567", "[Icinga Ueberwachung/[PROBLEM] Host web-1 - Ueberlast] "
                                                "Host web-1 ist DOWN Zeit: 10:42"))

    def test_s_nail(self):
        with Gateway(config=CONFIG) as gw:
            self.run_client(["s-nail", "-S", f"mta=smtp://127.0.0.1:{gw.smtp_port}", "-S", "ttycharset=utf-8",
                             "-S", "sendcharsets=utf-8", "-r", "Nagios <nagios@example.com>",
                             "-s", "PROBLEM: Zürich – down", "2345678@pager.example.net"],
                            "Ping verloren – 100 %\n".encode())
            gw.wait_output(page_line("2345678", "[Nagios/PROBLEM: Zuerich - down] Ping verloren - 100 %"))

    def test_swaks_with_an_html_attachment(self):
        with Gateway(config=CONFIG) as gw:
            html = os.path.join(gw.dir, "alert.html")
            with open(html, "w") as f:
                f.write("<html><body><p>NOT THE PAGE</p></body></html>")
            self.run_client(["swaks", "--server", "127.0.0.1", "--port", str(gw.smtp_port),
                             "--from", "ops@example.com", "--to", "1234567@pager.example.net",
                             "--header", "Subject: Disk full", "--body", "Disk full on db-2",
                             "--attach-type", "text/html", "--attach", "@" + html,
                             "--timeout", str(int(WAIT))], b"")
            gw.wait_output(page_line("1234567", "[ops@example.com/Disk full] Disk full on db-2"))
            self.assertNotIn("NOT THE PAGE", gw.output)

    def test_msmtp_carries_zabbix_mail(self):
        with open(os.path.join(MAIL, "zabbix-html.eml"), "rb") as f:
            mail = f.read()
        with Gateway(config=CONFIG) as gw:
            self.run_client(["msmtp", "--host=127.0.0.1", f"--port={gw.smtp_port}", "--from=zabbix@example.com",
                             "1234567@pager.example.net"], mail)
            gw.wait_output(page_line("1234567", "[Zabbix/Problem: High CPU on web-1] Problem started at 10:42:07 "
                                                "on 2026.01.05 Problem name: Ueberlastung Host: web-1"))

    def test_curl_carries_alertmanager_mail(self):
        with open(os.path.join(MAIL, "alertmanager.eml"), "rb") as f:
            mail = f.read()
        with Gateway(config="PAGE_LENGTH = 90\n") as gw:
            self.run_client(["curl", "-sS", f"smtp://127.0.0.1:{gw.smtp_port}", "--mail-from", "am@example.com",
                             "--mail-rcpt", "1234567@pager.example.net", "--upload-file", "-",
                             "--max-time", str(int(WAIT))], mail)
            gw.wait_output(page_line("1234567", "[alertmanager@example/[FIRING:1] HighCPU (web-1 critical)] "
                                                "1 alert for alertname=HighC..."))


if __name__ == "__main__":
    unittest.main()
