#!/usr/bin/python3
"""The content server answers as the launcher's servers do, and as broken
ones do where a rule asks it to."""
import email.utils
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "content_server.py")
BODY = bytes(range(256)) * 40  # 10240 bytes
MTIME = 1700000000


class Server:
    def __init__(self, root, https=False):
        args = [sys.executable, SERVER, "--root", root] + (["--https"] if https else [])
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on 127.0.0.1:"):
            raise RuntimeError("the server said %r" % line)
        self.port = int(line.rsplit(":", 1)[1])

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=10)
        self.process.stdout.close()
        return code


class ContentServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = cls.folder.name
        with open(os.path.join(root, "game.bin"), "wb") as f:
            f.write(BODY)
        os.utime(os.path.join(root, "game.bin"), (MTIME, MTIME))
        os.makedirs(os.path.join(root, "launcher"))
        with open(os.path.join(root, "launcher", "Config.ini"), "w") as f:
            f.write("[Launcher]\nUpdate={{BASE}}/launcher/new\n")
        with open(os.path.join(root, "plain.txt"), "w") as f:
            f.write("{{BASE}}")
        with open(os.path.join(root.encode(), "\u4e2d\u6587.zip".encode("gbk")), "wb") as f:
            f.write(b"gbk")
        cls.server = Server(root)
        cls.base = "http://127.0.0.1:%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.folder.cleanup()

    def setUp(self):
        self.control("POST", "/_fixture/reset")

    def connection(self, timeout=10):
        return http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=timeout)

    def control(self, method, path, value=None):
        c = self.connection()
        c.request(method, path, body=json.dumps(value) if value is not None else None)
        r = c.getresponse()
        data = r.read()
        c.close()
        self.assertEqual(r.status, 200, data)
        return json.loads(data)

    def rule(self, path, rule):
        self.control("POST", "/_fixture/rules", {path: rule})

    def get(self, path, headers=None, method="GET"):
        c = self.connection()
        c.request(method, path, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def raw(self, path, extra="", timeout=10):
        """Sends a GET and reads the answer until the peer closes or
        `timeout` passes: (bytes, whether the peer closed)."""
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=timeout)
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, extra)).encode())
        data = b""
        try:
            while chunk := s.recv(65536):
                data += chunk
            closed = True
        except socket.timeout:
            closed = False
        s.close()
        return data, closed

    def test_file_with_validators_over_one_kept_connection(self):
        c = self.connection()
        for method in ("GET", "HEAD", "GET"):
            c.request(method, "/game.bin")
            r = c.getresponse()
            data = r.read()
            self.assertEqual(r.status, 200)
            self.assertEqual(data, BODY if method == "GET" else b"")
            self.assertEqual(r.getheader("Content-Length"), str(len(BODY)))
            self.assertEqual(r.getheader("ETag"), '"%s"' % hashlib.md5(BODY).hexdigest())
            self.assertEqual(r.getheader("Last-Modified"), email.utils.formatdate(MTIME, usegmt=True))
        c.close()
        log = self.control("GET", "/_fixture/log")
        self.assertEqual([(e["method"], e["path"], e["status"]) for e in log],
                         [("GET", "/game.bin", 200), ("HEAD", "/game.bin", 200), ("GET", "/game.bin", 200)])

    def test_ranges(self):
        n = len(BODY)
        cases = [
            ("bytes=10-19", 206, "bytes 10-19/%d" % n, BODY[10:20]),
            ("bytes=10000-", 206, "bytes 10000-%d/%d" % (n - 1, n), BODY[10000:]),
            ("bytes=-5", 206, "bytes %d-%d/%d" % (n - 5, n - 1, n), BODY[-5:]),
            ("bytes=10000-99999", 206, "bytes 10000-%d/%d" % (n - 1, n), BODY[10000:]),
            ("bytes=%d-" % n, 416, "bytes */%d" % n, b""),
            ("bytes=0-1,5-6", 200, None, BODY),  # one range only
        ]
        for header, status, content_range, body in cases:
            with self.subTest(header):
                r, data = self.get("/game.bin", {"Range": header})
                self.assertEqual(r.status, status)
                self.assertEqual(r.getheader("Content-Range"), content_range)
                self.assertEqual(data, body)
        r, data = self.get("/game.bin", {"Range": "bytes=10-19"})
        self.assertEqual(r.getheader("ETag"), '"%s"' % hashlib.md5(BODY).hexdigest())

    def test_base_in_ini_and_json_only(self):
        r, data = self.get("/launcher/Config.ini")
        expected = ("[Launcher]\nUpdate=%s/launcher/new\n" % self.base).encode()
        self.assertEqual(data, expected)
        self.assertEqual(r.getheader("ETag"), '"%s"' % hashlib.md5(expected).hexdigest())
        self.assertEqual(self.get("/plain.txt")[1], b"{{BASE}}")

    def test_names_and_paths(self):
        self.assertEqual(self.get("/%D6%D0%CE%C4.zip")[1], b"gbk")
        for path in ("/../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd", "/launcher", "/missing", "/a%00b"):
            with self.subTest(path):
                self.assertEqual(self.get(path)[0].status, 404)

    def test_status_redirects_and_inline_bodies(self):
        self.rule("/gone", {"status": 503, "body": "busy"})
        self.rule("/a", {"redirect": "/b?x=1"})
        self.rule("/b", {"redirect": "c", "status": 301})
        self.rule("/c", {"body": "at {{BASE}}"})
        r, data = self.get("/gone")
        self.assertEqual((r.status, data), (503, b"busy"))
        r, _ = self.get("/a")
        self.assertEqual((r.status, r.getheader("Location")), (302, "/b?x=1"))
        r, _ = self.get("/b?x=1")
        self.assertEqual((r.status, r.getheader("Location")), (301, "c"))
        r, data = self.get("/c")
        self.assertEqual((r.status, data), (200, ("at " + self.base).encode()))

    def test_query_rule_first_and_times(self):
        self.rule("/game.bin?v=2", {"status": 404})
        self.rule("/game.bin", {"status": 500, "times": 2})
        self.assertEqual(self.get("/game.bin?v=2")[0].status, 404)
        self.assertEqual(self.get("/game.bin?v=3")[0].status, 500)
        self.assertEqual(self.get("/game.bin")[0].status, 500)
        self.assertEqual(self.get("/game.bin")[0].status, 200)
        self.rule("/game.bin?v=2", None)
        self.assertEqual(self.get("/game.bin?v=2")[0].status, 200)
        # A rule for ranges only leaves the other requests alone, uncounted.
        self.rule("/game.bin", {"status": 416, "range_only": True, "times": 1})
        self.assertEqual(self.get("/game.bin")[0].status, 200)
        r, data = self.get("/game.bin", {"Range": "bytes=100-"})
        self.assertEqual((r.status, r.getheader("Content-Range"), data), (416, None, b""))
        self.assertEqual(self.get("/game.bin", {"Range": "bytes=100-"})[0].status, 206)

    def test_range_ignored_or_star(self):
        self.rule("/game.bin", {"range": "ignore"})
        r, data = self.get("/game.bin", {"Range": "bytes=100-"})
        self.assertEqual((r.status, r.getheader("Content-Range"), data), (200, None, BODY))
        self.rule("/game.bin", {"range": "star"})
        r, data = self.get("/game.bin", {"Range": "bytes=100-"})
        self.assertEqual((r.status, r.getheader("Content-Range")), (206, "bytes 100-%d/*" % (len(BODY) - 1)))
        self.assertEqual(data, BODY[100:])

    def test_range_from_elsewhere_or_past_its_span(self):
        n = len(BODY)
        self.rule("/game.bin", {"range_from": 0})
        r, data = self.get("/game.bin", {"Range": "bytes=100-"})
        self.assertEqual((r.status, r.getheader("Content-Range"), data), (206, "bytes 0-%d/%d" % (n - 1, n), BODY))
        r, data = self.get("/game.bin")  # without a Range the rule changes nothing
        self.assertEqual((r.status, data), (200, BODY))
        self.rule("/game.bin", {"extra_bytes": 7})
        r, data = self.get("/game.bin", {"Range": "bytes=100-"})
        self.assertEqual((r.status, r.getheader("Content-Range")), (206, "bytes 100-%d/%d" % (n - 1, n)))
        self.assertEqual(data, BODY[100:] + b"xxxxxxx")

    def test_if_range(self):
        md5 = '"%s"' % hashlib.md5(BODY).hexdigest()
        date = email.utils.formatdate(MTIME, usegmt=True)
        cases = [
            ({}, md5, 206),
            ({}, '"other"', 200),
            ({}, date, 206),
            ({}, "W/" + md5, 200),
            ({"etag": 'W/"x"'}, 'W/"x"', 200),  # a weak ETag never matches
            ({"if_range": "ignore"}, '"other"', 206),
        ]
        for rule, if_range, status in cases:
            with self.subTest(rule=rule, if_range=if_range):
                self.rule("/game.bin", rule or None)
                r, data = self.get("/game.bin", {"Range": "bytes=100-", "If-Range": if_range})
                self.assertEqual(r.status, status)
                self.assertEqual(data, BODY[100:] if status == 206 else BODY)

    def test_validators(self):
        md5 = hashlib.md5(BODY).hexdigest()
        cases = [
            ({"etag": "upper"}, '"%s"' % md5.upper(), email.utils.formatdate(MTIME, usegmt=True)),
            ({"etag": "multipart"}, '"%s-2"' % md5, email.utils.formatdate(MTIME, usegmt=True)),
            ({"etag": "absent", "last_modified": "absent"}, None, None),
            ({"etag": 'W/"x"', "last_modified": "yesterday"}, 'W/"x"', "yesterday"),
            ({"last_modified": 86400}, '"%s"' % md5, "Fri, 02 Jan 1970 00:00:00 GMT"),
        ]
        for rule, etag, modified in cases:
            with self.subTest(rule):
                self.rule("/game.bin", rule)
                r, _ = self.get("/game.bin", method="HEAD")
                self.assertEqual((r.getheader("ETag"), r.getheader("Last-Modified")), (etag, modified))

    def test_lengths_omitted_or_wrong(self):
        self.rule("/game.bin", {"content_length": "omit"})
        data, closed = self.raw("/game.bin")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertNotIn(b"Content-Length", head)
        self.assertTrue(closed)
        self.assertEqual(body, BODY)
        self.rule("/game.bin", {"content_length": len(BODY) + 100})
        data, closed = self.raw("/game.bin")
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertIn(b"Content-Length: %d" % (len(BODY) + 100), head)
        self.assertTrue(closed)
        self.assertEqual(body, BODY)

    def test_drop_and_stall(self):
        self.rule("/game.bin", {"drop_after": 1000})
        data, closed = self.raw("/game.bin")
        self.assertTrue(closed)
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], BODY[:1000])
        # The cut counts the bytes of the range served.
        self.rule("/game.bin", {"drop_after": 10})
        data, closed = self.raw("/game.bin", "Range: bytes=5000-\r\n")
        self.assertTrue(closed)
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], BODY[5000:5010])
        self.rule("/game.bin", {"stall_after": 300})
        data, closed = self.raw("/game.bin", timeout=0.5)
        self.assertFalse(closed)
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], BODY[:300])

    def test_corrupt(self):
        damaged = bytearray(BODY)
        damaged[7000] ^= 0xFF
        self.rule("/game.bin", {"corrupt": 7000})
        r, data = self.get("/game.bin")
        self.assertEqual(data, bytes(damaged))
        self.assertEqual(r.getheader("ETag"), '"%s"' % hashlib.md5(BODY).hexdigest())
        r, data = self.get("/game.bin", {"Range": "bytes=6999-7001"})
        self.assertEqual(data, bytes(damaged[6999:7002]))
        r, data = self.get("/game.bin", {"Range": "bytes=0-9"})
        self.assertEqual(data, BODY[:10])

    def test_rate_and_delay(self):
        self.rule("/game.bin", {"rate": 40000})  # a quarter of a second for the whole body
        began = time.monotonic()
        r, data = self.get("/game.bin")
        self.assertEqual(data, BODY)
        self.assertGreaterEqual(time.monotonic() - began, 0.2)
        self.rule("/game.bin", {"delay": 0.2})
        began = time.monotonic()
        self.assertEqual(self.get("/game.bin")[1], BODY)
        self.assertGreaterEqual(time.monotonic() - began, 0.2)

    def test_gate_holds_the_answer_until_opened(self):
        self.rule("/game.bin", {"gate": "g", "times": 1})
        answered = []

        def get():
            c = self.connection(timeout=120)  # held for as long as the test takes to open the gate
            c.request("GET", "/game.bin")
            answered.append(c.getresponse().read())
            c.close()
        getter = threading.Thread(target=get)
        getter.start()
        until = time.monotonic() + 30
        while not self.control("GET", "/_fixture/log") and time.monotonic() < until:
            time.sleep(0.02)
        self.assertEqual(len(self.control("GET", "/_fixture/log")), 1)  # arrived, and held
        getter.join(0.3)
        self.assertEqual(answered, [])
        self.control("POST", "/_fixture/open", ["g"])
        getter.join(60)
        self.assertEqual(answered, [BODY])
        # An open gate stays open.
        self.rule("/game.bin", {"gate": "g"})
        self.assertEqual(self.get("/game.bin")[1], BODY)

    def test_gate_after_holds_the_rest_of_the_body(self):
        self.rule("/game.bin", {"gate": "half", "gate_after": 5000, "rate": 100000})
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=60)
        s.sendall(b"GET /game.bin HTTP/1.1\r\nHost: x\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 5000:
            data += s.recv(65536)
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):  # held at the gate
            data += s.recv(65536)
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], BODY[:5000])
        self.control("POST", "/_fixture/open", ["half"])
        s.settimeout(60)
        while len(data.split(b"\r\n\r\n", 1)[1]) < len(BODY):
            data += s.recv(65536)
        s.close()
        self.assertEqual(data.split(b"\r\n\r\n", 1)[1], BODY)

    def test_log_keeps_headers_and_reset_forgets(self):
        self.rule("/x", {"status": 404})
        self.get("/game.bin?q=1", {"Range": "bytes=1-", "X-Test": "a b"})
        log = self.control("GET", "/_fixture/log")
        self.assertEqual(len(log), 1)
        self.assertEqual(log[0]["path"], "/game.bin?q=1")
        self.assertIn(["Range", "bytes=1-"], log[0]["headers"])
        self.assertIn(["X-Test", "a b"], log[0]["headers"])
        self.control("POST", "/_fixture/reset")
        self.assertEqual(self.control("GET", "/_fixture/log"), [])
        self.assertEqual(self.get("/x")[0].status, 404)  # rules went too: /x names no file

    def test_bad_rules_are_refused(self):
        c = self.connection()
        c.request("POST", "/_fixture/rules", body="[1]")
        self.assertEqual(c.getresponse().status, 400)
        c.close()


class StopAndTlsTest(unittest.TestCase):
    def test_sigterm_ends_a_held_connection(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "f"), "wb") as f:
                f.write(BODY)
            server = Server(root)
            c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
            c.request("POST", "/_fixture/rules", body=json.dumps({"/f": {"stall_after": 10}}))
            c.getresponse().read()
            s = socket.create_connection(("127.0.0.1", server.port), timeout=10)
            s.sendall(b"GET /f HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(65536)
            began = time.monotonic()
            self.assertEqual(server.stop(), 0)
            self.assertLess(time.monotonic() - began, 5)
            s.close()
            c.close()

    def test_https_with_an_untrusted_certificate(self):
        with tempfile.TemporaryDirectory() as root:
            with open(os.path.join(root, "f"), "wb") as f:
                f.write(b"secret")
            server = Server(root, https=True)
            try:
                with self.assertRaises(ssl.SSLCertVerificationError):
                    c = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10,
                                                    context=ssl.create_default_context())
                    c.request("GET", "/f")
                trusting = ssl.create_default_context()
                trusting.check_hostname = False
                trusting.verify_mode = ssl.CERT_NONE
                c = http.client.HTTPSConnection("127.0.0.1", server.port, timeout=10, context=trusting)
                c.request("GET", "/f")
                self.assertEqual(c.getresponse().read(), b"secret")
                c.close()
            finally:
                server.stop()


if __name__ == "__main__":
    unittest.main()
