#!/usr/bin/python3
"""A recording stand-in of the local API on 127.0.0.1: every request is appended to the log as one
JSON line (method, path, authorization, if_match, body), and answered with a canned reply.

Usage: local_api.py LOG-FILE [STATUS-OF-/api/status]; the port is printed on standard output.
"""
import http.server
import json
import sys

log_file = sys.argv[1]
status_code = int(sys.argv[2]) if len(sys.argv) > 2 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, value=None):
        body = b"" if value is None else json.dumps(value).encode()
        self.send_response(code)
        if value is not None:
            self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        n = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(n).decode() if n else None
        record = {"method": self.command, "path": self.path,
                  "authorization": self.headers.get("authorization"),
                  "if_match": self.headers.get("if-match"), "body": body}
        with open(log_file, "a") as f:
            f.write(json.dumps(record) + "\n")
        parts = self.path.split("?")[0].split("/")
        if self.path == "/api/status":
            return self.reply(status_code, {"unlocked": status_code == 200})
        if self.command == "DELETE":
            return self.reply(204)
        if parts[1:3] == ["api", "memory"] and self.command == "GET":
            if len(parts) == 4:
                return self.reply(200, [
                    {"meta": {"title": "Build & test", "memory_kind": "semantic"}, "stale": True, "reviewed": False},
                    {"meta": {"title": "plain"}},
                    {"meta": {"no_title": 1}}])
            return self.reply(200, {"content": "remembered", "meta": {"title": parts[4], "updated_at": "2026-01-02T03:04:05Z"},
                                    "stale": False, "reviewed": True})
        if parts[1:4] == ["api", "browser", "login"]:
            if self.command == "POST":
                return self.reply(200, {"job_id": "job 1"})
            return self.reply(200, {"id": "job 1", "state": "queued"})
        return self.reply(200, {"ok": True, "path": self.path})

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
