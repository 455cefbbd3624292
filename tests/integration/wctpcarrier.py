"""A WCTP paging carrier of our own, for the tests of the gateway's WCTP transport.

It listens on a loopback port, over plain HTTP or over HTTPS with certificates made at test
time by a CA of the test's own (nothing is committed), takes WCTP 1.3 requests by HTTP/1.1
POST with keep-alive, records every request it received (so a test can tell that no page
went twice), and answers each one by the rule for its recipient id:

  success       a wctp-Confirmation with wctp-Success 200 (wctp-SubmitClientResponse with
                wctp-ClientSuccess and a tracking number for a wctp-SubmitClientMessage)
  success-close the same, and the connection closed after it (the next page opens another)
  fail:NNN      wctp-Failure with errorCode NNN and errorText "refused NNN by rule"
  failecho:NNN  the same with the security code it received quoted in errorText
  failtext:NNN:TEXT  wctp-Failure with errorCode NNN and errorText TEXT
  failbody:NNN:TEXT  wctp-Failure with errorCode NNN and no errorText: TEXT is its content
  malformed     HTTP 200 with XML cut short
  http:NNN      HTTP status NNN, a short text body
  slow:S        success after S seconds
  silent        the request is read and never answered; the connection stays open
  close         the request is read and the connection closed without a word
  midclose      the status line, the headers and part of the body, then the close
  huge          HTTP 200 with a body of 1 MiB

TLS modes: None (plain HTTP), "ca" (a certificate for 127.0.0.1 and localhost from the test's
CA), "wronghost" (from the same CA, for another name), "untrusted" (self-signed).

As a program (for the C++ tests): wctpcarrier.py --dir DIR [--tls MODE] [--rules JSON]
prints "PORT n" once it listens (DIR/ca.pem is the CA with TLS), then "REQ " and a JSON
line for each request it receives, "DONE " and the same with its times once it has answered
(t_conn the connection taken, t_tls its handshake done, t_line the request line read,
t_post its headers read, t_done the answer written: time.monotonic(), the system's monotonic
clock), and stops when its standard input closes.
"""
import argparse
import html
import http.server
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import xml.etree.ElementTree as ET

BODY_LIMIT = 1 << 20          # a request body larger than this is refused
SILENT_HOLD = 120.0           # the longest a silent rule holds its connection


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_certs(directory, mode):
    """The test's CA (ca.pem) and the server's key and certificate (server.key, server.pem)
    for mode "ca", "wronghost" or "untrusted", made with the openssl command in directory."""
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Tonewire test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    names = "DNS:carrier.invalid" if mode == "wronghost" else "IP:127.0.0.1,DNS:localhost"
    if mode == "untrusted":
        _openssl("req", "-x509", *ec, "-keyout", "server.key", "-out", "server.pem", "-days", "2",
                 "-subj", "/CN=localhost", "-addext", f"subjectAltName={names}", cwd=directory)
        return
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost",
             cwd=directory)
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext",
             cwd=directory)


def _field(root, path, attr):
    node = root.find(path)
    return node.get(attr) if node is not None else None


def read_request(body):
    """What a WCTP request holds, as a dict (form, sender, code, recipient, messageid, text),
    or None when it is no request the carrier takes."""
    try:
        root = ET.fromstring(body)
    except ET.ParseError:
        return None
    if root.tag != "wctp-Operation" or len(root) != 1:
        return None
    op = root[0]
    if op.tag == "wctp-SubmitRequest":
        head = "wctp-SubmitHeader/"
        return {"form": "SubmitRequest", "version": root.get("wctpVersion"),
                "sender": _field(op, head + "wctp-Originator", "senderID"),
                "code": _field(op, head + "wctp-Originator", "securityCode"),
                "messageid": _field(op, head + "wctp-MessageControl", "messageID"),
                "recipient": _field(op, head + "wctp-Recipient", "recipientID"),
                "text": op.findtext("wctp-Payload/wctp-Alphanumeric")}
    if op.tag == "wctp-SubmitClientMessage":
        head = "wctp-SubmitClientHeader/"
        return {"form": "SubmitClientMessage", "version": root.get("wctpVersion"),
                "sender": _field(op, head + "wctp-ClientOriginator", "senderID"),
                "code": _field(op, head + "wctp-ClientOriginator", "miscInfo"),
                "messageid": None,
                "recipient": _field(op, head + "wctp-Recipient", "recipientID"),
                "text": op.findtext("wctp-Payload/wctp-Alphanumeric")}
    return None


def _operation(inside):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<wctp-Operation wctpVersion="wctp-dtd-v1r3">' + inside + "</wctp-Operation>\n").encode()


def answer(form, code, text, tracking="T1"):
    """The carrier's answer document for a request of form: success for a 2xx code."""
    text = html.escape(text, quote=True)
    if form == "SubmitClientMessage":
        if 200 <= code <= 299:
            status = (f'<wctp-ClientSuccess successCode="{code}" successText="{text}" '
                      f'trackingNumber="{tracking}"/>')
        else:
            status = f'<wctp-Failure errorCode="{code}" errorText="{text}"/>'
        return _operation("<wctp-SubmitClientResponse>" + status + "</wctp-SubmitClientResponse>")
    if 200 <= code <= 299:
        status = f'<wctp-Success successCode="{code}" successText="{text}"/>'
    else:
        status = f'<wctp-Failure errorCode="{code}" errorText="{text}"/>'
    return _operation("<wctp-Confirmation>" + status + "</wctp-Confirmation>")


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"      # keep-alive unless a rule closes

    def setup(self):
        carrier = self.server.carrier
        self.conn = carrier._next_conn()
        self.t_conn = time.monotonic()
        # an answer's headers and body go as two writes: without this the body would wait for
        # the gateway's delayed acknowledgement of the headers (Nagle), some 40 ms, as no
        # carrier's web server makes it wait
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if carrier.tls:
            try:
                self.request.settimeout(10)
                self.request.do_handshake()
                self.request.settimeout(None)
            except (ssl.SSLError, OSError) as e:
                carrier._note_handshake(str(e))
                raise
        self.t_tls = time.monotonic()
        super().setup()

    def log_message(self, *args):
        pass

    def parse_request(self):
        self.t_line = time.monotonic()  # the request line is in: the carrier's work begins
        return super().parse_request()

    def _send(self, status, body, ctype="text/xml; charset=UTF-8"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        t_post = time.monotonic()
        self._rec = None
        try:
            self._post()
        finally:
            if self._rec is not None:
                self._rec.update({"t_conn": self.t_conn, "t_tls": self.t_tls, "t_line": self.t_line,
                                  "t_post": t_post, "t_done": time.monotonic()})
                self.server.carrier._done(self._rec)

    def _post(self):
        carrier = self.server.carrier
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0 or length > BODY_LIMIT:
            self.close_connection = True
            return self._send(413, b"body refused\n", "text/plain")
        body = self.rfile.read(length)
        req = read_request(body)
        record = dict(req or {"form": None})
        record.update({"conn": self.conn, "path": self.path,
                       "content_type": self.headers.get("Content-Type"), "raw": body.decode("utf-8", "replace")})
        carrier._record(record)
        self._rec = record
        if req is None:
            return self._send(200, answer("SubmitRequest", 301, "Input can not be parsed"))
        rule = carrier.rules.get(req["recipient"], carrier.default_rule)
        form = req["form"]
        if rule in ("success", "success-close"):
            self.close_connection = rule == "success-close"
            return self._send(200, answer(form, 200, "Message accepted", tracking=f"T{len(carrier.received)}"))
        if rule.startswith("failecho:"):
            code = int(rule[9:])
            return self._send(200, answer(form, code, f"bad code {req['code']}"))
        if rule.startswith("failtext:") or rule.startswith("failbody:"):
            code, text = rule[9:].split(":", 1)
            if rule.startswith("failtext:"):
                return self._send(200, answer(form, int(code), text))
            status = f'<wctp-Failure errorCode="{code}">{html.escape(text)}</wctp-Failure>'
            return self._send(200, _operation("<wctp-Confirmation>" + status + "</wctp-Confirmation>"))
        if rule.startswith("fail:"):
            code = int(rule[5:])
            return self._send(200, answer(form, code, f"refused {code} by rule"))
        if rule == "malformed":
            return self._send(200, answer(form, 200, "Message accepted")[:60])
        if rule.startswith("http:"):
            return self._send(int(rule[5:]), b"carrier trouble\n", "text/plain")
        if rule.startswith("slow:"):
            if carrier._stopping.wait(float(rule[5:])):
                return
            return self._send(200, answer(form, 200, "Message accepted"))
        if rule == "silent":
            carrier._stopping.wait(SILENT_HOLD)
            self.close_connection = True
            return
        if rule == "close":
            self.close_connection = True
            return
        if rule == "midclose":
            whole = answer(form, 200, "Message accepted")
            self.send_response(200)
            self.send_header("Content-Type", "text/xml")
            self.send_header("Content-Length", str(len(whole)))
            self.end_headers()
            self.wfile.write(whole[:40])
            self.wfile.flush()
            self.close_connection = True
            return
        if rule == "huge":
            return self._send(200, b"<" + b"x" * (BODY_LIMIT - 1))
        raise ValueError(f"unknown rule {rule!r}")

    def do_GET(self):
        self._send(405, b"POST only\n", "text/plain")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass                           # a client that went, a refused handshake


class WctpCarrier:
    """The carrier. rules: {recipient id: rule}; default_rule for the rest. Use as a context
    manager, or start() and stop()."""

    def __init__(self, rules=None, default_rule="success", tls=None, directory=None,
                 on_record=None, on_done=None):
        self.rules = dict(rules or {})
        self.default_rule = default_rule
        self.tls = tls
        self.dir = directory or tempfile.mkdtemp(prefix="wctpcarrier-")
        self.received = []             # every request, in order: dicts of read_request and conn
        self.handshake_failures = []
        self.connections = 0
        self._on_record = on_record
        self._on_done = on_done
        self._cond = threading.Condition()
        self._stopping = threading.Event()
        self._server = None
        self._thread = None
        self.port = None

    @property
    def ca_file(self):
        return os.path.join(self.dir, "ca.pem") if self.tls else None

    @property
    def url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}/wctp"

    def start(self):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.carrier = self
        if self.tls:
            make_certs(self.dir, self.tls)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(os.path.join(self.dir, "server.pem"), os.path.join(self.dir, "server.key"))
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True,
                                                  do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stopping.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()
        if self._thread:
            self._thread.join(timeout=15)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def wait_received(self, n, timeout=15.0):
        """Wait until n requests have come; the list of them."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.received) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.received)} requests came, not {n}")
                self._cond.wait(left)
            return list(self.received)

    def _next_conn(self):
        with self._cond:
            self.connections += 1
            return self.connections

    def _note_handshake(self, why):
        with self._cond:
            self.handshake_failures.append(why)
            self._cond.notify_all()

    def _record(self, record):
        with self._cond:
            self.received.append(record)
            self._cond.notify_all()
        if self._on_record:
            self._on_record(record)

    def _done(self, record):
        if self._on_done:
            self._on_done(record)


def main():
    ap = argparse.ArgumentParser(description="a WCTP carrier for tests")
    ap.add_argument("--dir", required=True)
    ap.add_argument("--tls", choices=["ca", "wronghost", "untrusted"])
    ap.add_argument("--rules", default="{}", help="JSON: {recipient id: rule}")
    ap.add_argument("--default-rule", default="success")
    args = ap.parse_args()
    lock = threading.Lock()

    def write(kind, record):
        with lock:
            print(kind + " " + json.dumps(record), flush=True)

    carrier = WctpCarrier(json.loads(args.rules), args.default_rule, args.tls, args.dir,
                          lambda r: write("REQ", r), lambda r: write("DONE", r))
    carrier.start()
    print(f"PORT {carrier.port}", flush=True)
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        carrier.stop()


if __name__ == "__main__":
    main()
