#!/usr/bin/python3
"""A content server for the launcher's tests and demo: serves a folder over
HTTP/1.1 as the launcher's servers do, and answers like broken ones where a
test asks it to.

    content_server.py --root DIR [--port N] [--access-log FILE] [--https]

Prints "listening on 127.0.0.1:PORT" once it accepts connections and stops
on SIGTERM or SIGINT.

What it serves:
- GET and HEAD of the files below the root; one byte range per request
  (206 with "bytes a-b/N", 416 with "bytes */N");
- an ETag that is the quoted lower-case MD5 of the bytes served and a
  Last-Modified that is the file's mtime; a Range with an If-Range that
  matches neither (the ETag compared strongly, the date as sent) gets the
  whole file;
- "{{BASE}}" in .ini and .json files (and in inline bodies) replaced by its
  own base URL, so content written before the port is known points back here.

Rules per path arrive as JSON on POST /_fixture/rules, an object of path to
rule (null removes a rule); a key with a query is matched before the bare
path. A rule's fields, all optional:
  "status": N               answer N (with "body", or an empty body)
  "redirect": "LOCATION"    answer 302 (or "status") with this Location, as
                            given: relative, absolute path or full URL
  "range": "honour" | "ignore" (200 with the whole body) | "star" (206 whose
                            Content-Range ends in "/*")
  "if_range": "honour" | "ignore" (a Range is served whatever If-Range says)
  "range_from": K           a Range is answered from byte K on, whatever it
                            asked for (Content-Range says so)
  "extra_bytes": K          K bytes more than the span after its body, counted
                            in Content-Length (Content-Range doesn't)
  "stall_after": K          send K bytes of the body, then hold the connection
  "drop_after": K           send K bytes of the body, then close the connection
  "rate": B                 send the body at B bytes per second
  "content_length": "omit" | N   no Content-Length (the connection closes to
                            end the body), or N declared whatever is sent
  "etag": "md5" | "upper" | "multipart" | "absent" | any other text, sent as it is
  "last_modified": "absent" | "TEXT" (sent as it is) | SECONDS since 1970
  "delay": SECONDS          wait before answering
  "gate": "NAME"            wait before answering until the test opens the
                            gate of that name (POST /_fixture/open)
  "gate_after": K           with "gate": send K bytes of the body (fewer than
                            its length), then wait at the gate for the rest
  "body": "TEXT"            serve this text instead of a file
  "corrupt": OFFSET         the byte at OFFSET of the content is sent inverted
                            (a damaged copy; the validators stay the file's)
  "times": N                the rule applies to N requests, then goes
  "range_only": true        the rule applies only to requests with a Range
                            header (others are answered as without it)
A "_fixture_rules.json" in the root holds rules that stand from the start
(the demo content's link resolver).
GET /_fixture/log gives each request (method, path, headers, status);
POST /_fixture/open with a JSON list of gate names opens them for good;
POST /_fixture/reset forgets the rules, the log and the gates (answers held
at a gate go on).
"""
import argparse
import email.utils
import hashlib
import json
import os
import re
import select
import signal
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 65536
HOLD_LIMIT = 600.0  # a stalled answer holds its connection at most this long
TEMPLATED = (".ini", ".json")


class Fixture:
    """The rules, the request log and the digests, shared by the handlers."""

    def __init__(self, root, base):
        self.root = os.path.realpath(root)
        self.base = base
        self.lock = threading.Lock()
        self.rules = {}  # guarded by lock
        self.log = []  # guarded by lock
        self.digests = {}  # (path, size, mtime) -> md5 hex; guarded by lock
        self.gates = {}  # name -> threading.Event; guarded by lock
        self.stopping = threading.Event()

    def set_rules(self, rules):
        with self.lock:
            for key, rule in rules.items():
                if rule is None:
                    self.rules.pop(key, None)
                else:
                    self.rules[key] = dict(rule)

    def take_rule(self, target, ranged):
        """The rule for a request target (`ranged`: it asks for a range): the
        key with the query first, then the bare path. A rule with "times"
        counts down and goes at zero."""
        path = target.split("?", 1)[0]
        with self.lock:
            for key in (target, path):
                rule = self.rules.get(key)
                if rule is None or (rule.get("range_only") and not ranged):
                    continue
                if "times" in rule:
                    rule["times"] -= 1
                    if rule["times"] <= 0:
                        del self.rules[key]
                return rule
        return {}

    def record(self, entry):
        with self.lock:
            self.log.append(entry)

    def gate(self, name):
        with self.lock:
            return self.gates.setdefault(name, threading.Event())

    def wait_for_gate(self, name):
        """Waits until the gate is open; False when the server stops or the
        hold limit passes first."""
        gate = self.gate(name)
        until = time.monotonic() + HOLD_LIMIT
        while not gate.is_set():
            if self.stopping.is_set() or time.monotonic() >= until:
                return False
            gate.wait(0.1)
        return True

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.log.clear()
            for gate in self.gates.values():
                gate.set()
            self.gates.clear()

    def log_copy(self):
        with self.lock:
            return list(self.log)

    def md5_of_file(self, path, size, mtime):
        key = (path, size, mtime)
        with self.lock:
            if key in self.digests:
                return self.digests[key]
        digest = hashlib.md5()
        with open(path, "rb") as f:
            while block := f.read(1 << 20):
                digest.update(block)
        with self.lock:
            self.digests[key] = digest.hexdigest()
        return digest.hexdigest()

    def local_path(self, url_path):
        """The file below the root for a URL path, or None when the path
        would leave the root or names no file."""
        # Names are bytes on disk: a name in any encoding can be served.
        name = os.fsdecode(urllib.parse.unquote_to_bytes(url_path))
        if "\0" in name:
            return None
        full = os.path.realpath(os.path.join(self.root, name.lstrip("/")))
        if full != self.root and not full.startswith(self.root + os.sep):
            return None
        return full if os.path.isfile(full) else None


class Content:
    """What a request is answered with: bytes in memory or a file's span."""

    def __init__(self, size, md5, mtime, data=None, path=None):
        self.size = size
        self.md5 = md5
        self.mtime = mtime
        self.data = data
        self.path = path
        self.flip = None  # an offset whose byte is sent inverted

    def chunks(self, start, end):
        """The bytes [start, end) in pieces of at most CHUNK."""
        at = start
        for block in self.plain_chunks(start, end):
            if self.flip is not None and at <= self.flip < at + len(block):
                block = bytearray(block)
                block[self.flip - at] ^= 0xFF
                block = bytes(block)
            at += len(block)
            yield block

    def plain_chunks(self, start, end):
        if self.data is not None:
            for at in range(start, end, CHUNK):
                yield self.data[at:min(end, at + CHUNK)]
            return
        with open(self.path, "rb") as f:
            f.seek(start)
            left = end - start
            while left > 0:
                block = f.read(min(CHUNK, left))
                if not block:
                    return
                left -= len(block)
                yield block


def parse_range(header, size):
    """(start, end) of one "bytes=" range, "unsatisfiable", or None when the
    header is absent or not a single byte range (the whole body is sent)."""
    if not header:
        return None
    m = re.fullmatch(r"\s*bytes\s*=\s*(\d*)\s*-\s*(\d*)\s*", header)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        count = int(last)
        if count == 0:
            return "unsatisfiable"
        return (max(0, size - count), size)
    start = int(first)
    end = size if last == "" else min(size, int(last) + 1)
    if start >= size or end <= start:
        return "unsatisfiable"
    return (start, end)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "SorvelContent/1"
    timeout = 60  # an idle keep-alive connection is closed after this

    def setup(self):
        super().setup()
        if hasattr(self.connection, "do_handshake"):
            self.connection.do_handshake()

    def log_message(self, format, *args):
        access = self.server.access_log
        if access is not None:
            access.write("%s %s\n" % (self.log_date_time_string(), format % args))
            access.flush()

    @property
    def fixture(self):
        return self.server.fixture

    # ---- fixture control

    def control(self):
        if self.command == "GET" and self.path == "/_fixture/log":
            return self.send_json(200, self.fixture.log_copy())
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.command == "POST" and self.path == "/_fixture/reset":
            self.fixture.reset()
            return self.send_json(200, {})
        if self.command == "POST" and self.path == "/_fixture/open":
            try:
                names = json.loads(body or b"[]")
                if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
                    raise ValueError("gates must be a list of names")
            except ValueError as e:
                return self.send_json(400, {"error": str(e)})
            for name in names:
                self.fixture.gate(name).set()
            return self.send_json(200, {})
        if self.command == "POST" and self.path == "/_fixture/rules":
            try:
                rules = json.loads(body or b"{}")
                if not isinstance(rules, dict) or not all(r is None or isinstance(r, dict) for r in rules.values()):
                    raise ValueError("rules must be an object of path to object or null")
            except ValueError as e:
                return self.send_json(400, {"error": str(e)})
            self.fixture.set_rules(rules)
            return self.send_json(200, {})
        return self.send_json(404, {"error": "no such fixture request"})

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # ---- content

    def do_GET(self):
        self.answer(with_body=True)

    def do_HEAD(self):
        self.answer(with_body=False)

    def do_POST(self):
        self.control()

    def answer(self, with_body):
        if self.path.startswith("/_fixture/"):
            return self.control()
        entry = {"method": self.command, "path": self.path,
                 "headers": [[k, v] for k, v in self.headers.items()], "status": 0}
        self.fixture.record(entry)
        rule = self.fixture.take_rule(self.path, self.headers.get("Range") is not None)
        if rule.get("delay"):
            if self.fixture.stopping.wait(float(rule["delay"])):
                return self.drop()
        if "gate" in rule and "gate_after" not in rule and not self.fixture.wait_for_gate(str(rule["gate"])):
            return self.drop()
        if "redirect" in rule:
            return self.answer_status(entry, int(rule.get("status", 302)), b"", rule,
                                      [("Location", rule["redirect"])], with_body)
        content = self.content(rule)
        if "status" in rule:
            return self.answer_status(entry, int(rule["status"]),
                                      content.data if content and content.data is not None else b"",
                                      rule, [], with_body)
        if content is None:
            return self.answer_status(entry, 404, b"not found\n", rule, [], with_body)
        self.answer_content(entry, content, rule, with_body)

    def content(self, rule):
        if "body" in rule:
            data = rule["body"].replace("{{BASE}}", self.fixture.base).encode()
            return Content(len(data), hashlib.md5(data).hexdigest(), time.time(), data=data)
        path = self.fixture.local_path(urllib.parse.urlsplit(self.path).path)
        if path is None:
            return None
        st = os.stat(path)
        if path.endswith(TEMPLATED):
            with open(path, "rb") as f:
                data = f.read().replace(b"{{BASE}}", self.fixture.base.encode())
            return Content(len(data), hashlib.md5(data).hexdigest(), st.st_mtime, data=data)
        return Content(st.st_size, self.fixture.md5_of_file(path, st.st_size, st.st_mtime_ns), st.st_mtime, path=path)

    def answer_status(self, entry, status, data, rule, extra, with_body):
        entry["status"] = status
        self.send_response(status)
        for name, value in extra:
            self.send_header(name, value)
        self.send_length(rule, len(data))
        self.end_headers()
        if with_body:
            self.send_body(rule, [data] if data else [], len(data))

    def answer_content(self, entry, content, rule, with_body):
        if "corrupt" in rule:
            content.flip = int(rule["corrupt"])
        mode = rule.get("range", "honour")
        span = parse_range(self.headers.get("Range"), content.size) if mode != "ignore" else None
        if_range = self.headers.get("If-Range")
        if span and if_range is not None and rule.get("if_range", "honour") == "honour":
            etag, modified = self.validators(content, rule)
            strong = etag is not None and not etag.startswith("W/") and if_range == etag
            if not strong and if_range != modified:
                span = None
        if span and span != "unsatisfiable" and "range_from" in rule:
            span = (min(int(rule["range_from"]), content.size), content.size)
        if span == "unsatisfiable":
            entry["status"] = 416
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % content.size)
            self.send_length(rule, 0)
            self.end_headers()
            return
        start, end = span if span else (0, content.size)
        status = 206 if span else 200
        entry["status"] = status
        self.send_response(status)
        self.send_header("Accept-Ranges", "bytes")
        if span:
            total = "*" if mode == "star" else str(content.size)
            self.send_header("Content-Range", "bytes %d-%d/%s" % (start, end - 1, total))
        self.send_validators(content, rule)
        self.send_header("Content-Type", "application/octet-stream")
        extra = int(rule.get("extra_bytes", 0))
        self.send_length(rule, end - start + extra)
        self.end_headers()
        if with_body:
            chunks = content.chunks(start, end)
            if extra:
                chunks = list(chunks) + [b"x" * extra]
            self.send_body(rule, chunks, end - start + extra)

    @staticmethod
    def validators(content, rule):
        """The ETag and Last-Modified values sent for `content`, None for one not sent."""
        etag = rule.get("etag", "md5")
        if etag == "md5":
            etag = '"%s"' % content.md5
        elif etag == "upper":
            etag = '"%s"' % content.md5.upper()
        elif etag == "multipart":
            etag = '"%s-2"' % content.md5
        elif etag == "absent":
            etag = None
        modified = rule.get("last_modified", content.mtime)
        if isinstance(modified, (int, float)):
            modified = email.utils.formatdate(modified, usegmt=True)
        elif modified == "absent":
            modified = None
        return etag, modified

    def send_validators(self, content, rule):
        etag, modified = self.validators(content, rule)
        if etag is not None:
            self.send_header("ETag", etag)
        if modified is not None:
            self.send_header("Last-Modified", modified)

    def send_length(self, rule, length):
        declared = rule.get("content_length")
        if declared == "omit":
            # Without a length only the end of the connection ends the body.
            self.send_header("Connection", "close")
            self.close_connection = True
        elif declared is not None:
            self.send_header("Content-Length", str(int(declared)))
            # What follows would not be where the peer looks for it.
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))

    def send_body(self, rule, chunks, length):
        stall = rule.get("stall_after")
        drop = rule.get("drop_after")
        cut = min(x for x in (stall, drop, length) if x is not None)
        rate = rule.get("rate")
        gate_after = int(rule["gate_after"]) if "gate" in rule and "gate_after" in rule else None
        sent = 0
        began = time.monotonic()
        for chunk in chunks:
            if sent >= cut:
                break
            chunk = chunk[:cut - sent]
            if gate_after is not None and sent <= gate_after < sent + len(chunk):
                before, chunk = chunk[:gate_after - sent], chunk[gate_after - sent:]
                if not self.send_piece(before, sent, began, rate):
                    return self.drop()
                sent += len(before)
                self.wfile.flush()
                if not self.fixture.wait_for_gate(str(rule["gate"])):
                    return self.drop()
                gate_after = None
            if not self.send_piece(chunk, sent, began, rate):
                return self.drop()
            sent += len(chunk)
        self.wfile.flush()
        if stall is not None and stall < length:
            self.hold()
            return self.drop()
        if drop is not None and drop < length:
            return self.drop()

    def send_piece(self, chunk, sent, began, rate):
        """Writes `chunk`, at the rule's rate if it has one (in small pieces,
        each when the rate allows it); False when the server stops meanwhile."""
        if not rate:
            self.wfile.write(chunk)
            return True
        rate = float(rate)
        piece = max(1, int(rate) // 20)
        for at in range(0, len(chunk), piece):
            due = began + (sent + at) / rate
            wait = due - time.monotonic()
            if wait > 0 and self.fixture.stopping.wait(wait):
                return False
            self.wfile.write(chunk[at:at + piece])
            self.wfile.flush()
        return True

    def hold(self):
        """Keeps the connection open and silent until the peer closes it,
        the server stops or the hold limit passes."""
        until = time.monotonic() + HOLD_LIMIT
        while not self.fixture.stopping.is_set() and time.monotonic() < until:
            try:
                readable, _, _ = select.select([self.connection], [], [], 0.1)
                if readable and not self.connection.recv(4096, socket.MSG_PEEK):
                    return
            except OSError:
                return

    def drop(self):
        self.close_connection = True
        try:
            self.wfile.flush()
        except OSError:
            pass
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        # Peers that go away mid-answer, or refuse the certificate, are what
        # the tests make happen; anything else is worth its trace.
        if isinstance(sys.exc_info()[1], OSError):
            return
        super().handle_error(request, client_address)


def tls_context():
    """A throwaway self-signed certificate for 127.0.0.1, which no client
    trusts: the server a certificate check must refuse."""
    import datetime
    import ipaddress
    import ssl
    import tempfile
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(key, hashes.SHA256()))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    with tempfile.TemporaryDirectory() as folder:
        cert_path = os.path.join(folder, "cert.pem")
        key_path = os.path.join(folder, "key.pem")
        with open(cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(key_path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
        context.load_cert_chain(cert_path, key_path)
    return context


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", required=True, help="the folder to serve")
    parser.add_argument("--port", type=int, default=0, help="0 takes a free port")
    parser.add_argument("--access-log", help="a file that gets a line per request")
    parser.add_argument("--https", action="store_true", help="speak TLS with a throwaway self-signed certificate")
    args = parser.parse_args()

    server = Server(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    scheme = "https" if args.https else "http"
    server.fixture = Fixture(args.root, "%s://127.0.0.1:%d" % (scheme, port))
    server.access_log = open(args.access_log, "a", encoding="utf-8") if args.access_log else None
    standing = os.path.join(args.root, "_fixture_rules.json")
    if os.path.isfile(standing):
        with open(standing, encoding="utf-8") as f:
            server.fixture.set_rules(json.load(f))
    if args.https:
        # Each handshake runs on its connection's thread (Handler.setup), so
        # a peer that never completes one holds up nobody else.
        server.socket = tls_context().wrap_socket(
            server.socket, server_side=True, do_handshake_on_connect=False)

    def stop(signum, frame):
        server.fixture.stopping.set()
        # shutdown() waits for serve_forever, which runs on this thread.
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("listening on 127.0.0.1:%d" % port, flush=True)
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
