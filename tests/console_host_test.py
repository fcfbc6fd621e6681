"""quillet-console as the browser tests use it, read by independent clients:
the page server's answers (the page and the assets it refers to, with their
media types and each script's hash in the policy), the url file, the
socket's refusals with exactly a bare 403, an admitted socket's first frame
by RFC 6455's framing, and a status of 0 after SIGINT."""
import base64
import hashlib
import http.client
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

FORBIDDEN = b"HTTP/1.1 403 Forbidden\r\n\r\n"


def wait_for_file(path, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(path) and open(path).read().endswith("\n"):
            return open(path).read().strip()
        time.sleep(0.05)
    raise AssertionError(f"no {path}")


def exchange(port, request):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(request)
    got = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return got
        got += chunk
        if got.startswith(b"HTTP/1.1 101") and b"\r\n\r\n" in got:
            return got, s


def upgrade(path, origin):
    key = base64.b64encode(os.urandom(16)).decode()
    headers = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", "Upgrade: websocket", "Connection: Upgrade",
               f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin:
        headers.append(f"Origin: {origin}")
    return ("\r\n".join(headers) + "\r\n\r\n").encode()


def read_frame(s, head):
    data = head
    while len(data) < 2:
        data += s.recv(4096)
    length = data[1] & 0x7F
    start = 2
    if length == 126:
        while len(data) < 4:
            data += s.recv(4096)
        length = int.from_bytes(data[2:4], "big")
        start = 4
    while len(data) < start + length:
        data += s.recv(4096)
    return data[0], data[start:start + length]


def main():
    console = sys.argv[1]
    work = tempfile.mkdtemp(prefix="quillet-console-")
    url_file = os.path.join(work, "console.url")
    proc = subprocess.Popen([console, "--server", "127.0.0.1:9", "--fp", "ab" * 32,
                             "--identity", os.path.join(work, "console.key"), "--url-file", url_file],
                            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "console.log"), "w"), text=True)
    try:
        page = proc.stdout.readline().split()[1].rstrip("/")
        page_port = int(page.rsplit(":", 1)[1])
        url = wait_for_file(url_file)
        assert os.stat(url_file).st_mode & 0o777 == 0o600, oct(os.stat(url_file).st_mode)
        ws_port = int(url.split(":")[2].split("/")[0])
        path = "/" + url.rsplit("/", 1)[1]

        conn = http.client.HTTPConnection("127.0.0.1", page_port, timeout=10)
        conn.request("GET", "/")
        r = conn.getresponse()
        body = r.read()
        assert r.status == 200 and r.getheader("Content-Type").startswith("text/html"), r.status
        assert "script-src" in r.getheader("Content-Security-Policy"), "the policy on the page"
        policy = r.getheader("Content-Security-Policy")
        assets = re.findall(rb'(?:src|href)="\./([^"]+)"', body)
        types = {".js": "text/javascript", ".css": "text/css", ".png": "image/png"}
        assert any(a.endswith(b".js") for a in assets), body
        for asset in assets:
            name = asset.decode()
            conn = http.client.HTTPConnection("127.0.0.1", page_port, timeout=10)
            conn.request("GET", "/" + name)
            r = conn.getresponse()
            data = r.read()
            expected = types[os.path.splitext(name)[1]]
            assert r.status == 200 and r.getheader("Content-Type").startswith(expected), (name, r.status)
            if name.endswith(".js"):
                digest = base64.b64encode(hashlib.sha256(data).digest()).decode()
                assert f"'sha256-{digest}'" in policy, f"{name}'s hash isn't in the policy"

        # Headers past the bound: the connection closes without a page.
        s = socket.create_connection(("127.0.0.1", page_port), timeout=10)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + b"a" * 9000 + b"\r\n\r\n")
            got = b""
            while chunk := s.recv(4096):
                got += chunk
        except ConnectionResetError:
            got = b""
        s.close()
        assert b"<html" not in got, got[:200]

        for method, target, status in (("GET", "/nope", 404), ("POST", "/", 405), ("HEAD", "/", 200)):
            conn = http.client.HTTPConnection("127.0.0.1", page_port, timeout=10)
            conn.request(method, target)
            r = conn.getresponse()
            assert r.status == status, (method, target, r.status)
            got = r.read()
            if method == "HEAD":
                assert got == b"" and int(r.getheader("Content-Length")) == len(body)

        wrong = path[:-1] + ("0" if path[-1] != "0" else "1")
        assert exchange(ws_port, upgrade(wrong, page)) == FORBIDDEN
        assert exchange(ws_port, upgrade(path, "http://evil.example")) == FORBIDDEN
        assert exchange(ws_port, upgrade(path, None)) == FORBIDDEN
        got, s = exchange(ws_port, upgrade(path, page))
        head_end = got.index(b"\r\n\r\n") + 4
        opcode, payload = read_frame(s, got[head_end:])
        assert opcode == 0x81, opcode
        assert payload == b'{"type":"server","state":{"state":"connecting"}}', payload
        s.close()

        proc.send_signal(signal.SIGINT)
        rc = proc.wait(timeout=20)
        assert rc == 0, f"SIGINT ends it with 0, not {rc}"
    finally:
        if proc.poll() is None:
            proc.kill()
    print("quillet-console serves its page and admits only it")


if __name__ == "__main__":
    main()
