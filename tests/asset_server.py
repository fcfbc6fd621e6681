#!/usr/bin/python3
"""Serves a folder written by asset_dump on 127.0.0.1 as the program serves
its pages: GET only, "/" as "/index.html", the release policy on HTML.

    asset_server.py DIR        prints "page http://127.0.0.1:PORT/" when ready
"""
import http.server
import os
import sys


def handler_for(root, policy):
    class Pages(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/":
                path = "/index.html"
            name = os.path.normpath(path).lstrip("/")
            full = os.path.join(root, name)
            if (not path.startswith("/") or name.startswith(".") or "/." in path
                    or os.path.normpath(path) != path or not os.path.isfile(full)):
                self.send_error(404)
                return
            with open(full, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", media_type(name))
            self.send_header("Content-Length", str(len(body)))
            if name.endswith(".html"):
                self.send_header("Content-Security-Policy", policy)
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    return Pages


def media_type(name):
    for ext, kind in ((".html", "text/html; charset=utf-8"), (".js", "text/javascript; charset=utf-8"),
                      (".css", "text/css; charset=utf-8"), (".png", "image/png"), (".svg", "image/svg+xml")):
        if name.endswith(ext):
            return kind
    return "application/octet-stream"


def main():
    root = sys.argv[1]
    with open(os.path.join(root, ".policy")) as f:
        policy = f.read()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler_for(root, policy))
    print(f"page http://127.0.0.1:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
