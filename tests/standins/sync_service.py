#!/usr/bin/python3
"""Loopback stand-in for the account and sync service.

Listens on 127.0.0.1 on a free port and prints that port as the first line of standard output.

Every request under /api/ is recorded: method, raw path (query included, nothing decoded),
headers in order, body (base64), and the verdict of the signature check. Signed routes are all
of /api/v2/ but the account link pair. Their check, done with python3-cryptography:
  - Authorization "Bearer TOKEN" with a token the stand-in knows (issued by link/verify or given
    through the control route);
  - X-Timestamp (milliseconds) at most 5 minutes from now, X-Nonce never seen before;
  - with "X-Signature-Scheme: ed25519": X-Signature is the base64 Ed25519 signature, under the
    device's registered signing key, of method + path + body + device id + timestamp + nonce;
  - without it: X-Signature is the lower-case hex HMAC-SHA256 of the same bytes, keyed by the token.
Device registration and verification must use the HMAC form. A failed check is 401 {"error": why}.

Control routes (not recorded):
  GET  /__control/requests     every recorded request, oldest first
  POST /__control/replies      queue replies, each {"status", "body" (text) or "json", "headers":
                               {name: value}, "method", "path" (a prefix the raw path must start
                               with)}; a request takes the first that matches, after its check.
                               Instead of a body, "zeros": N streams N zero bytes without a
                               length, the connection closed at the end; with "gate": NAME the
                               stream stops after its first MiB until that gate is opened
  POST /__control/gates        {"gate": NAME} opens that gate
  POST /__control/accounts     {"token", "email"?, "group_id"?, "vault_id"?} an account
  POST /__control/devices      {"token", "device_id", "signing_key"?, "name"?, "platform"?,
                               "sync_version"?, "last_seen"?} a device of that token's account
  GET  /__control/mail         the codes "sent": [{"email", "pending_id", "code"}]
  POST /__control/quota        {"token", "quota_bytes"}
  POST /__control/vault-id     {"token", "vault_id"}: the id the account's copy carries, as if
                               another vault of the account had set it
  POST /__control/register     {"mode": "direct" (default) or "otp"}: in "otp" mode a device
                               registration is answered 202 with a pending id, and the code is
                               "sent" as for the account link; devices/verify completes it
  GET  /__control/accounts     every account: token, group_id, vault_id, current_version,
                               latest_snapshot_version, restore_key (the last one published, or
                               null), restore_keys (every one, oldest first), password_changes
                               (each notice: device_id, at), devices, bundles
                               (each: version, bundle_type, size_bytes, device_id, head_oid,
                               expected_previous_version, force_reset)
  GET  /__control/blob?token=T&version=N    the stored bytes of that version
  POST /__control/bundles      {"token", "version", "bundle_type", "data" (base64)} stores a
                               bundle as another device would, making it the current version

Service routes: account/link and account/link/verify; devices (list, register, verify,
DELETE /{id}); sync/status, sync/ack, sync/notify, PUT and GET sync/restore-key (GET: the last
one published, 404 before any), sync/password-changed; vault/manifest, pull, push, usage, reset. Every recorded request also carries "at", its arrival time (Unix seconds).
Usage: sync_service.py
"""
import base64
import hashlib
import hmac
import json
import secrets
import threading
import time
import urllib.parse

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

import standin

LOCK = threading.Lock()
REQUESTS = []
QUEUE = []
NONCES = set()
MAIL = []
PENDING = {}   # pending_id -> {email, device_id, device_name, platform, code}
ACCOUNTS = {}  # token -> account
REGISTER = {"mode": "direct"}
GATES = {}     # name -> threading.Event
UNSIGNED = ("/api/v2/account/link", "/api/v2/account/link/verify")
HMAC_ONLY = ("/api/v2/devices/register", "/api/v2/devices/verify")
SKEW_MS = 5 * 60 * 1000


def now_iso():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def new_account(token, email="", group_id=None, vault_id=""):
    account = {"token": token, "email": email, "group_id": group_id or "group-" + secrets.token_hex(8),
               "vault_id": vault_id, "devices": [], "bundles": [], "current_version": 0,
               "latest_snapshot_version": 0, "quota_bytes": 1 << 30, "restore_keys": [],
               "password_changes": []}
    ACCOUNTS[token] = account
    return account


def add_device(account, device_id, signing_key=None, name="", platform="", sync_version=0, last_seen=None):
    account["devices"] = [d for d in account["devices"] if d["device_id"] != device_id]
    account["devices"].append({"device_id": device_id, "name": name, "platform": platform,
                               "sync_version": sync_version, "last_seen": last_seen or now_iso(),
                               "signing_key": signing_key})


def find_device(device_id):
    for account in ACCOUNTS.values():
        for d in account["devices"]:
            if d["device_id"] == device_id:
                return d
    return None


def public_device(d):
    return {k: d[k] for k in ("device_id", "name", "platform", "sync_version", "last_seen")}


def summary(account):
    keys = ("version", "bundle_type", "size_bytes", "device_id", "head_oid", "expected_previous_version",
            "force_reset")
    return {"token": account["token"], "group_id": account["group_id"], "vault_id": account["vault_id"],
            "current_version": account["current_version"],
            "latest_snapshot_version": account["latest_snapshot_version"],
            "restore_key": account["restore_keys"][-1]["restore_key"] if account["restore_keys"] else None,
            "restore_keys": account["restore_keys"],
            "password_changes": account["password_changes"],
            "devices": [public_device(d) for d in account["devices"]],
            "bundles": [{k: b.get(k) for k in keys} for b in account["bundles"]]}


def store_bundle(account, version, kind, data, device_id, head_oid=None, expected=None, force_reset=False):
    account["bundles"].append({"version": version, "bundle_type": kind, "blob_key": "v%d" % version,
                               "size_bytes": len(data), "created_at": now_iso(), "device_id": device_id,
                               "data": data, "head_oid": head_oid, "expected_previous_version": expected,
                               "force_reset": force_reset})
    account["current_version"] = version
    if kind == "snapshot":
        account["latest_snapshot_version"] = version


def manifest(account):
    snaps = [b for b in account["bundles"] if b["bundle_type"] == "snapshot"]
    snapshot = None
    if snaps:
        s = snaps[-1]
        snapshot = {k: s[k] for k in ("version", "blob_key", "size_bytes", "created_at")}
    return {"vault_id": account["vault_id"], "current_version": account["current_version"],
            "latest_snapshot_version": account["latest_snapshot_version"],
            "bundles": [{k: b[k] for k in ("version", "bundle_type", "blob_key", "size_bytes", "created_at",
                                           "device_id")} for b in account["bundles"]],
            "snapshot": snapshot}


class Handler(standin.Handler):
    protocol_version = "HTTP/1.1"

    def stream_zeros(self, q):
        """Sends q["zeros"] zero bytes, never holding more than one chunk; a client that hangs up
        ends it."""
        self.close_connection = True
        self.send_response(q.get("status", 200))
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        chunk = bytes(1 << 20)
        left = q["zeros"]
        gate = GATES.setdefault(q["gate"], threading.Event()) if "gate" in q else None
        try:
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(memoryview(chunk)[:n])
                left -= n
                if gate is not None:
                    self.wfile.flush()
                    gate.wait(300)
                    gate = None
        except (BrokenPipeError, ConnectionResetError):
            pass

    # ---- the signature check ---------------------------------------------------------------

    def check(self, path, body):
        h = self.headers
        auth = h.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None, "no bearer token"
        token = auth[len("Bearer "):]
        account = ACCOUNTS.get(token)
        if account is None:
            return None, "unknown account token"
        device_id, stamp, nonce, sig = (h.get("X-Device-Id"), h.get("X-Timestamp"), h.get("X-Nonce"),
                                        h.get("X-Signature"))
        if None in (device_id, stamp, nonce, sig):
            return None, "missing signature headers"
        if not stamp.isdigit() or abs(int(stamp) - int(time.time() * 1000)) > SKEW_MS:
            return None, "timestamp too far off"
        if nonce in NONCES:
            return None, "nonce seen before"
        NONCES.add(nonce)
        message = self.command.encode() + path.encode() + body + device_id.encode() + stamp.encode() + nonce.encode()
        scheme = h.get("X-Signature-Scheme")
        base_path = path.split("?", 1)[0]
        if scheme is None:
            want = hmac.new(token.encode(), message, hashlib.sha256).hexdigest()
            if not hmac.compare_digest(want, sig):
                return None, "bad hmac signature"
            return account, "hmac"
        if scheme != "ed25519":
            return None, "unknown signature scheme"
        if base_path in HMAC_ONLY:
            return None, "this call is signed with the account token"
        device = find_device(device_id)
        if device is None or not device.get("signing_key"):
            return None, "no signing key for this device"
        try:
            key = Ed25519PublicKey.from_public_bytes(base64.b64decode(device["signing_key"], validate=True))
            key.verify(base64.b64decode(sig, validate=True), message)
        except (InvalidSignature, ValueError):
            return None, "bad ed25519 signature"
        return account, "ed25519"

    # ---- dispatch --------------------------------------------------------------------------

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/__control/"):
            with LOCK:
                return self.control(path, body)
        streamed = None
        with LOCK:
            record = {"method": self.command, "path": path, "headers": [[k, v] for k, v in self.headers.items()],
                      "body": base64.b64encode(body).decode(), "check": None, "at": time.time()}
            REQUESTS.append(record)
            base_path = path.split("?", 1)[0]
            account = None
            if base_path.startswith("/api/v2/") and base_path not in UNSIGNED:
                account, verdict = self.check(path, body)
                record["check"] = verdict
                if account is None:
                    return self.error(401, verdict)
            for i, q in enumerate(QUEUE):
                if q.get("method", self.command) == self.command and path.startswith(q.get("path", "")):
                    del QUEUE[i]
                    if "zeros" in q:
                        streamed = q  # sent below, with the control routes free meanwhile
                        break
                    data = json.dumps(q["json"]) if "json" in q else q.get("body", "")
                    return self.send(q.get("status", 200), data, q.get("headers"))
            if streamed is None:
                try:
                    payload = json.loads(body) if body and self.headers.get("Content-Type") == "application/json" \
                        else None
                except ValueError:
                    return self.error(400, "body is not JSON")
                return self.route(base_path, path, account, payload, body)
        return self.stream_zeros(streamed)

    do_GET = do_POST = do_DELETE = do_PUT = handle_any

    def control(self, path, body):
        data = json.loads(body) if body else None
        query = urllib.parse.parse_qs(path.split("?", 1)[1]) if "?" in path else {}
        path = path.split("?", 1)[0]
        if path == "/__control/requests" and self.command == "GET":
            return self.send(200, REQUESTS)
        if path == "/__control/mail" and self.command == "GET":
            return self.send(200, MAIL)
        if path == "/__control/replies" and self.command == "POST":
            QUEUE.extend(data if isinstance(data, list) else [data])
            return self.send(204)
        if path == "/__control/accounts" and self.command == "POST":
            if data["token"] not in ACCOUNTS:
                new_account(data["token"], data.get("email", ""), data.get("group_id"), data.get("vault_id", ""))
            return self.send(204)
        if path == "/__control/devices" and self.command == "POST":
            account = ACCOUNTS.get(data["token"]) or new_account(data["token"])
            add_device(account, data["device_id"], data.get("signing_key"), data.get("name", ""),
                       data.get("platform", ""), data.get("sync_version", 0), data.get("last_seen"))
            return self.send(204)
        if path == "/__control/quota" and self.command == "POST":
            ACCOUNTS[data["token"]]["quota_bytes"] = data["quota_bytes"]
            return self.send(204)
        if path == "/__control/vault-id" and self.command == "POST":
            ACCOUNTS[data["token"]]["vault_id"] = data["vault_id"]
            return self.send(204)
        if path == "/__control/gates" and self.command == "POST":
            GATES.setdefault(data["gate"], threading.Event()).set()
            return self.send(204)
        if path == "/__control/register" and self.command == "POST":
            REGISTER["mode"] = data["mode"]
            return self.send(204)
        if path == "/__control/accounts" and self.command == "GET":
            return self.send(200, [summary(a) for a in ACCOUNTS.values()])
        if path == "/__control/blob" and self.command == "GET":
            account = ACCOUNTS.get(query.get("token", [""])[0])
            version = int(query.get("version", ["-1"])[0])
            for b in (account or {}).get("bundles", []):
                if b["version"] == version:
                    return self.send(200, b["data"], kind="application/octet-stream")
            return self.error(404, "no such version")
        if path == "/__control/bundles" and self.command == "POST":
            store_bundle(ACCOUNTS[data["token"]], data["version"], data.get("bundle_type", "incremental"),
                         base64.b64decode(data["data"]), data.get("device_id", "elsewhere"))
            return self.send(204)
        return self.error(404, "no such control route")

    def route(self, base_path, path, account, payload, raw):
        m = self.command
        query = urllib.parse.parse_qs(path.split("?", 1)[1]) if "?" in path else {}
        if m == "POST" and base_path == "/api/v2/account/link":
            if not isinstance(payload, dict) or not payload.get("email"):
                return self.error(400, "an e-mail address is needed")
            pending_id = secrets.token_hex(12)
            code = "%06d" % secrets.randbelow(1000000)
            PENDING[pending_id] = dict(payload, code=code)
            MAIL.append({"email": payload["email"], "pending_id": pending_id, "code": code})
            user, _, domain = payload["email"].partition("@")
            return self.send(200, {"pending_id": pending_id, "email_hint": user[:1] + "***@" + domain})
        if m == "POST" and base_path == "/api/v2/account/link/verify":
            pending = PENDING.get((payload or {}).get("pending_id"))
            if pending is None:
                return self.error(404, "unknown pending id")
            if (payload or {}).get("code") != pending["code"]:
                return self.error(400, "the code is not right")
            del PENDING[payload["pending_id"]]
            account = next((a for a in ACCOUNTS.values() if a["email"] == pending["email"]), None)
            if account is None:
                account = new_account("acct_" + secrets.token_hex(24), pending["email"])
            add_device(account, pending["device_id"], payload.get("signing_key"), pending.get("device_name", ""),
                       pending.get("platform", ""))
            return self.send(200, {"account_token": account["token"], "device_id": pending["device_id"],
                                   "group_id": account["group_id"], "email": account["email"]})
        if m == "POST" and base_path == "/api/v2/devices/register":
            if payload.get("vault_id") and not account["vault_id"]:
                account["vault_id"] = payload["vault_id"]
            if REGISTER["mode"] == "otp":
                # The device joins only once the e-mailed code comes back through devices/verify.
                pending_id = secrets.token_hex(12)
                code = "%06d" % secrets.randbelow(1000000)
                email = account["email"] or "owner@example.com"
                PENDING[pending_id] = dict(payload, code=code, email=email, token=account["token"])
                MAIL.append({"email": email, "pending_id": pending_id, "code": code})
                user, _, domain = email.partition("@")
                return self.send(202, {"pending_device_id": pending_id, "email_hint": user[:1] + "***@" + domain})
            add_device(account, payload["device_id"], payload.get("signing_key"), payload.get("name", ""),
                       payload.get("platform", ""))
            return self.send(200, {"group_id": account["group_id"], "device_id": payload["device_id"],
                                   "current_version": account["current_version"]})
        if m == "POST" and base_path == "/api/v2/devices/verify":
            pending = PENDING.get((payload or {}).get("pending_device_id"))
            if pending is None or pending.get("token") != account["token"]:
                return self.error(404, "unknown pending device")
            if payload.get("code") != pending["code"]:
                return self.error(400, "the code is not right")
            del PENDING[payload["pending_device_id"]]
            # The device is known under the id it signs with from now on.
            device_id = self.headers.get("X-Device-Id")
            add_device(account, device_id, payload.get("signing_key"), pending.get("name", ""),
                       pending.get("platform", ""))
            return self.send(200, {"group_id": account["group_id"], "device_id": device_id,
                                   "current_version": account["current_version"]})
        if m == "GET" and base_path == "/api/v2/devices":
            return self.send(200, {"devices": [public_device(d) for d in account["devices"]]})
        if m == "DELETE" and base_path.startswith("/api/v2/devices/"):
            device_id = urllib.parse.unquote(base_path[len("/api/v2/devices/"):])
            if not any(d["device_id"] == device_id for d in account["devices"]):
                return self.error(404, "unknown device")
            account["devices"] = [d for d in account["devices"] if d["device_id"] != device_id]
            return self.send(204)
        if m == "GET" and base_path == "/api/v2/sync/status":
            return self.send(200, {"group_id": account["group_id"], "current_version": account["current_version"],
                                   "latest_snapshot_version": account["latest_snapshot_version"],
                                   "devices": [public_device(d) for d in account["devices"]]})
        if m == "POST" and base_path == "/api/v2/sync/ack":
            device = find_device(self.headers.get("X-Device-Id"))
            if device is not None:
                device["sync_version"] = payload["version"]
            return self.send(200, {})
        if m == "POST" and base_path == "/api/v2/sync/notify":
            return self.send(200, {"version": payload["version"]})
        if m == "PUT" and base_path == "/api/v2/sync/restore-key":
            try:
                payload = json.loads(raw)  # whatever the content type says
            except ValueError:
                payload = None
            if not isinstance(payload, dict) or not isinstance(payload.get("restore_key"), str):
                return self.error(400, "restore_key is needed")
            account["restore_keys"].append({"restore_key": payload["restore_key"],
                                            "device_id": self.headers.get("X-Device-Id", "")})
            return self.send(200, {})
        if m == "GET" and base_path == "/api/v2/sync/restore-key":
            if not account["restore_keys"]:
                return self.error(404, "no restore key published")
            return self.send(200, {"restore_key": account["restore_keys"][-1]["restore_key"]})
        if m == "POST" and base_path == "/api/v2/sync/password-changed":
            account["password_changes"].append({"device_id": self.headers.get("X-Device-Id", ""), "at": time.time()})
            return self.send(200, {})
        if m == "GET" and base_path == "/api/v2/vault/manifest":
            return self.send(200, manifest(account))
        if m == "GET" and base_path == "/api/v2/vault/usage":
            used = sum(len(b["data"]) for b in account["bundles"])
            return self.send(200, {"used_bytes": used, "quota_bytes": account["quota_bytes"]})
        if m == "GET" and base_path == "/api/v2/vault/pull":
            version = int(query.get("version", ["-1"])[0])
            for b in account["bundles"]:
                if b["version"] == version:
                    return self.send(200, b["data"], kind="application/octet-stream")
            return self.error(404, "no such version")
        if m == "POST" and base_path == "/api/v2/vault/push":
            version = int(query["version"][0])
            expected = query.get("expected_previous_version")
            if query.get("force_reset") == ["true"]:
                account["bundles"], account["current_version"], account["latest_snapshot_version"] = [], 0, 0
            elif expected is not None and int(expected[0]) != account["current_version"]:
                return self.send(409, {"current_version": account["current_version"],
                                       "latest_snapshot_version": account["latest_snapshot_version"],
                                       "client_expected_previous": int(expected[0])})
            used = sum(len(b["data"]) for b in account["bundles"])
            if used + len(raw) > account["quota_bytes"]:
                return self.error(413, "quota exceeded")
            kind = query.get("bundle_type", ["incremental"])[0]
            store_bundle(account, version, kind, raw, self.headers.get("X-Device-Id", ""),
                         query.get("head_oid", [None])[0], int(expected[0]) if expected is not None else None,
                         query.get("force_reset") == ["true"])
            return self.send(200, {"version": version})
        if m == "POST" and base_path == "/api/v2/vault/reset":
            account["bundles"], account["current_version"], account["latest_snapshot_version"] = [], 0, 0
            return self.send(204)
        return self.error(404, "no such route")


standin.serve(standin.listen(Handler))
