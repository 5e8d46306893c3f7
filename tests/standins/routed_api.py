#!/usr/bin/python3
"""A loopback stand-in for the application's local API.

Usage: routed_api.py PORT_FILE LOG_FILE ROUTES_FILE
Listens on 127.0.0.1 at a free port (written to PORT_FILE once listening), appends one JSON line
per request to LOG_FILE ({"method", "path", "auth", "if_match", "content_type", "body"}) and
answers from ROUTES_FILE, re-read on every request: {"METHOD /path": {"status": N, "body": TEXT}}.
An unknown route gets 200 and {"ok": true}.
"""
import json
import sys

import standin

port_file, log_file, routes_file = sys.argv[1:4]


class Handler(standin.Handler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out in two writes; on a kept connection Nagle would hold the body
    # back until the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else None
        with open(log_file, "a") as f:
            f.write(json.dumps({
                "method": self.command, "path": self.path,
                "auth": self.headers.get("Authorization"),
                "if_match": self.headers.get("If-Match"),
                "content_type": self.headers.get("Content-Type"),
                "body": body}) + "\n")
        try:
            routes = json.load(open(routes_file))
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.command + " " + self.path, {"status": 200, "body": '{"ok": true}'})
        data = route.get("body", "").encode()
        self.send_response(route["status"])
        if route["status"] != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if route["status"] != 204:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


# Clients keep their connection open between requests, so each connection gets its own thread.
standin.serve(standin.listen(Handler), port_file)
