#!/usr/bin/python3
"""Loopback stand-in for the breach range service.

Listens on 127.0.0.1 on a free port and prints that port as the first line of standard output.

Every request outside /__control/ is recorded: method, raw path, headers in order and body
(base64). GET /range/PREFIX answers the reply set for PREFIX (status and text body), else 200
with an empty body.

Control routes (not recorded):
  GET  /__control/requests   every recorded request, oldest first
  POST /__control/ranges     {PREFIX: {"status": int, "body": text or "body64": base64}, ...}:
                             replies by prefix
Usage: breach_range.py
"""
import base64
import http.server
import json
import sys
import threading

import standin

LOCK = threading.Lock()
REQUESTS = []
RANGES = {}


class Handler(standin.Handler):
    protocol_version = "HTTP/1.1"

    # Text replies, each naming its type, an empty one too.
    def send(self, status, body):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)  # a client may stop reading at its reply cap: see Server

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__control/requests":
            with LOCK:
                return self.send(200, json.dumps(REQUESTS))
        if self.path == "/__control/ranges" and self.command == "POST":
            with LOCK:
                RANGES.update(json.loads(body))
            return self.send(200, "{}")
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": base64.b64encode(body).decode()})
            reply = RANGES.get(self.path[len("/range/"):]) if self.path.startswith("/range/") else None
        if self.command != "GET" or not self.path.startswith("/range/"):
            return self.send(404, "not found")
        if reply is None:
            return self.send(200, "")
        body = base64.b64decode(reply["body64"]) if "body64" in reply else reply.get("body", "")
        return self.send(reply.get("status", 200), body)

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            super().handle_error(request, client_address)


standin.serve(standin.listen(Handler, Server))
