#!/usr/bin/python3
"""Loopback stand-in for the sharing service.

Listens on 127.0.0.1 on a free port and prints that port as the first line of standard output.

Every request under /api/ is recorded: method, raw path (query included, nothing decoded),
headers in order, body (base64) and its arrival time "at" (Unix seconds).

Service routes:
  POST /api/v1/shares[?burn=true]  needs "Authorization: Bearer ..." (401 otherwise); keeps the body
                                   as sent under a fresh id and answers {"id", "url"}, url being
                                   this stand-in's address + "/s/" + id. X-Share-Recipient names
                                   whom the share waits for in the check.
  GET  /api/v1/shares/ID           the body kept under ID, byte for byte; 404 {"error"} for an
                                   unknown id; 410 {"error"} once a burnt share was read, or after
                                   its package's "expires_at"
  POST /api/v1/register            {"device_id", "email"}: "sends" a 6-digit code (see /mail)
  POST /api/v1/verify              {"device_id", "email", "code"}: 200 for the code last sent for
                                   that device (whichever address it names), 400 {"error"} otherwise
  POST /api/v1/check               {"device_id", "app_version", "email"}: {"shares": the unread
                                   shares whose recipient is "email", "update": null}

Control routes (not recorded):
  GET  /__control/requests   every recorded request, oldest first
  POST /__control/replies    queue replies, each {"status", "body" (text) or "json", "headers":
                             {name: value}, "method", "path" (a prefix the raw path must start
                             with)}; a request takes the first that matches, before any route
  GET  /__control/shares     every kept share: id, package (text), burn, recipient, device_id, reads
  POST /__control/shares     {"id", "package" (text) or "json", "burn"?}: a share kept as if another
                             device had uploaded it
  GET  /__control/mail       the codes "sent": [{"email", "device_id", "code"}]
Usage: sharing_service.py
"""
import base64
import json
import secrets
import string
import threading
import time
from datetime import datetime, timedelta, timezone

import standin

LOCK = threading.Lock()
REQUESTS = []
QUEUE = []
SHARES = {}   # id -> {id, package, burn, recipient, device_id, reads, created_at}
MAIL = []
KEEP_DAYS = 7  # how long a share without its own expiry stays waiting


def new_id():
    alphabet = string.ascii_letters + string.digits
    while True:
        share_id = "".join(secrets.choice(alphabet) for _ in range(12))
        if share_id not in SHARES:
            return share_id


def iso(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def package_field(text, name):
    try:
        value = json.loads(text).get(name)
    except (ValueError, AttributeError):
        return None
    return value if isinstance(value, (str, int)) else None


def expired(share):
    stamp = package_field(share["package"], "expires_at")
    if not isinstance(stamp, str):
        return False
    try:
        when = datetime.fromisoformat(stamp.replace("Z", "+00:00"))
    except ValueError:
        return False
    return when < datetime.now(timezone.utc)


def pending(share):
    created = package_field(share["package"], "created_at") or iso(share["created_at"])
    expires = package_field(share["package"], "expires_at") or iso(share["created_at"] + timedelta(days=KEEP_DAYS))
    return {"id": share["id"], "title": package_field(share["package"], "title") or "",
            "share_type": package_field(share["package"], "type") or "", "from_device": share["device_id"],
            "created_at": created, "expires_at": expires, "share_password": None}


class Handler(standin.Handler):
    protocol_version = "HTTP/1.1"

    def origin(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        with LOCK:
            if path.startswith("/__control/"):
                return self.control(path, body)
            REQUESTS.append({"method": self.command, "path": path,
                             "headers": [[k, v] for k, v in self.headers.items()],
                             "body": base64.b64encode(body).decode(), "at": time.time()})
            for i, q in enumerate(QUEUE):
                if q.get("method", self.command) == self.command and path.startswith(q.get("path", "")):
                    del QUEUE[i]
                    data = json.dumps(q["json"]) if "json" in q else q.get("body", "")
                    return self.send(q.get("status", 200), data, q.get("headers"))
            return self.route(path.split("?", 1)[0], path, body)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any

    def control(self, path, body):
        data = json.loads(body) if body else None
        if path == "/__control/requests" and self.command == "GET":
            return self.send(200, REQUESTS)
        if path == "/__control/replies" and self.command == "POST":
            QUEUE.extend(data if isinstance(data, list) else [data])
            return self.send(204)
        if path == "/__control/shares" and self.command == "GET":
            return self.send(200, [{k: v for k, v in s.items() if k != "created_at"} for s in SHARES.values()])
        if path == "/__control/shares" and self.command == "POST":
            text = json.dumps(data["json"]) if "json" in data else data["package"]
            share_id = data.get("id") or new_id()
            SHARES[share_id] = {"id": share_id, "package": text, "burn": bool(data.get("burn")), "recipient": None,
                                "device_id": "elsewhere", "reads": 0, "created_at": datetime.now(timezone.utc)}
            return self.send(200, {"id": share_id})
        if path == "/__control/mail" and self.command == "GET":
            return self.send(200, MAIL)
        return self.error(404, "no such control route")

    def json_body(self, body):
        try:
            data = json.loads(body)
        except ValueError:
            return None
        return data if isinstance(data, dict) else None

    def route(self, base_path, path, body):
        m = self.command
        if m == "POST" and base_path == "/api/v1/shares":
            if not self.headers.get("Authorization", "").startswith("Bearer "):
                return self.error(401, "no bearer credential")
            if self.json_body(body) is None:
                return self.error(400, "the package is not a JSON object")
            share_id = new_id()
            SHARES[share_id] = {"id": share_id, "package": body.decode("utf-8", "replace"),
                                "burn": path.endswith("?burn=true"),
                                "recipient": self.headers.get("X-Share-Recipient"),
                                "device_id": self.headers.get("X-Device-Id", ""), "reads": 0,
                                "created_at": datetime.now(timezone.utc)}
            return self.send(200, {"id": share_id, "url": self.origin() + "/s/" + share_id})
        if m == "GET" and base_path.startswith("/api/v1/shares/"):
            share = SHARES.get(base_path[len("/api/v1/shares/"):])
            if share is None:
                return self.error(404, "share not found")
            if (share["burn"] and share["reads"] > 0) or expired(share):
                return self.error(410, "share is gone")
            share["reads"] += 1
            return self.send(200, share["package"])
        data = self.json_body(body)
        if m == "POST" and base_path == "/api/v1/register":
            if data is None or not isinstance(data.get("email"), str):
                return self.error(400, "an e-mail address is needed")
            MAIL.append({"email": data["email"], "device_id": data.get("device_id"),
                         "code": "%06d" % secrets.randbelow(1000000)})
            return self.send(200, {"sent": True})
        if m == "POST" and base_path == "/api/v1/verify":
            sent = [c for c in MAIL if data is not None and c["device_id"] == data.get("device_id")]
            if not sent or sent[-1]["code"] != data.get("code"):
                return self.error(400, "the code is not right")
            return self.send(200, {"verified": True})
        if m == "POST" and base_path == "/api/v1/check":
            if data is None:
                return self.error(400, "body is not JSON")
            email = data.get("email")
            shares = [pending(s) for s in SHARES.values()
                      if email is not None and s["recipient"] == email and s["reads"] == 0 and not expired(s)]
            return self.send(200, {"shares": shares, "update": None})
        return self.error(404, "no such route")


standin.serve(standin.listen(Handler))
