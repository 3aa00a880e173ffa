#!/usr/bin/env python3
"""A small HTTP(S) server on loopback for the tests of the scripts' HTTP client.

    python3 http_test_server.py [--tls CERT KEY]

Listens on 127.0.0.1 on a free port and prints "port N" once it accepts.
Runs until its parent kills it (by pid) or closes its standard input.

Paths:
  /echo            any method: JSON of method, path, headers (lower-case), body
  /status/N        answers status N with body "status N"
  /redirect/N      N redirects (302) in a row, then /echo
  /see-other       303 to /echo (a POST becomes a GET)
  /loop            redirects to itself for ever
  /to-ftp          redirects to an ftp:// address
  /chunked/N       N bytes of "x" in chunks of 1000, no length given
  /bytes/N         N bytes of "y" with a Content-Length
  /slow/MS         answers "slow" after MS milliseconds
  /hang            reads the request and never answers
  /headers         answers with a repeated header and mixed-case names
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _any(self):
        path = self.path
        body = self._body()
        parts = path.split("?")[0].strip("/").split("/")
        head = parts[0]
        arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        if head == "echo":
            out = {
                "method": self.command,
                "path": path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("latin-1"),
            }
            self._send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif head == "status":
            self._send(arg, ("status %d" % arg).encode())
        elif head == "redirect":
            target = "/redirect/%d" % (arg - 1) if arg > 1 else "/echo"
            self._send(302, b"", [("Location", target)])
        elif head == "see-other":
            self._send(303, b"", [("Location", "/echo")])
        elif head == "loop":
            self._send(302, b"", [("Location", "/loop")])
        elif head == "to-ftp":
            self._send(302, b"", [("Location", "ftp://127.0.0.1/file")])
        elif head == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = arg
            while left > 0:
                n = min(1000, left)
                self.wfile.write(b"%x\r\n%s\r\n" % (n, b"x" * n))
                left -= n
            self.wfile.write(b"0\r\n\r\n")
        elif head == "bytes":
            self._send(200, b"y" * arg)
        elif head == "slow":
            time.sleep(arg / 1000.0)
            self._send(200, b"slow")
        elif head == "hang":
            # Holds the connection without a word until the server goes.
            time.sleep(3600)
        elif head == "headers":
            self.send_response(200)
            self.send_header("X-Mixed-Case", "Value")
            self.send_header("X-Twice", "one")
            self.send_header("X-Twice", "two")
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        else:
            self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _any

    def do_PURGE(self):
        self._any()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Many slow requests at once: the listen backlog must not be the bound.
    request_queue_size = 512

    def handle_error(self, request, client_address):
        # A client that gives up (a cap, a time-out, a cancel) is the point
        # of many tests, not an error worth a traceback.
        pass


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    # The parent going away (its end of the pipe closing) ends the server too.
    sys.stdin.read()


if __name__ == "__main__":
    main()
