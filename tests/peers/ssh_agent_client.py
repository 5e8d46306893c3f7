#!/usr/bin/python3
"""A plain agent-protocol client for the agent's socket, judged with python3-cryptography.

  frames SOCK KEY.pub            framing, unknown requests and cut messages
  sign SOCK KEY.pub FLAGS        one signature, verified; prints the algorithm name
  refused SOCK KEY.pub|BLOBHEX   a signature request answered with failure 5
  list SOCK                      prints "comment" lines of the identity list
  held SOCK FLAG                 one list, waits for FLAG to exist, then one more on the same connection
"""
import base64
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

failed = False


def check(name, ok, detail=""):
    global failed
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f"  {detail}"))
    failed |= not ok


def sstr(b):
    return struct.pack(">I", len(b)) + b


def frame(msg):
    return struct.pack(">I", len(msg)) + msg


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            return None
        out += chunk
    return out


def reply(s):
    head = read_exact(s, 4)
    if head is None:
        return None
    return read_exact(s, struct.unpack(">I", head)[0])


def closed_without_reply(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True


def take(buf, pos):
    n = struct.unpack(">I", buf[pos : pos + 4])[0]
    return buf[pos + 4 : pos + 4 + n], pos + 4 + n


def blob_of(pub):
    text = open(pub).read().split()
    return base64.b64decode(text[1])


def sign_request(blob, data, flags):
    return bytes([13]) + sstr(blob) + sstr(data) + struct.pack(">I", flags)


def verify(pubfile, data, sigblob):
    algo, pos = take(sigblob, 0)
    sig, _ = take(sigblob, pos)
    key = serialization.load_ssh_public_key(open(pubfile, "rb").read())
    if isinstance(key, rsa.RSAPublicKey):
        h = {b"rsa-sha2-256": hashes.SHA256(), b"rsa-sha2-512": hashes.SHA512()}[algo]
        assert len(sig) == key.key_size // 8
        key.verify(sig, data, padding.PKCS1v15(), h)
    elif isinstance(key, ec.EllipticCurvePublicKey):
        r, p = take(sig, 0)
        s, _ = take(sig, p)
        h = {256: hashes.SHA256(), 384: hashes.SHA384()}[key.curve.key_size]
        key.verify(encode_dss_signature(int.from_bytes(r, "big"), int.from_bytes(s, "big")), data, ec.ECDSA(h))
    else:
        key.verify(sig, data)
    return algo.decode()


def identities(s):
    s.sendall(frame(b"\x0b"))
    r = reply(s)
    assert r[0] == 12
    count = struct.unpack(">I", r[1:5])[0]
    pos, out = 5, []
    for _ in range(count):
        blob, pos = take(r, pos)
        comment, pos = take(r, pos)
        out.append((blob, comment.decode()))
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "frames":
        blob = blob_of(sys.argv[3])
        s = connect(path)
        # The largest frame is read and answered (an unknown type: failure).
        s.sendall(frame(b"\x63" + b"\x00" * (262144 - 1)))
        check("frame-262144-answered", reply(s) == b"\x05")
        for n in (262145, 0):
            t = connect(path)
            t.sendall(struct.pack(">I", n) + b"\x0b")
            check(f"frame-{n}-closed", closed_without_reply(t))
        # Two requests in one write: two replies in order; extra bytes after type 11 are ignored.
        s.sendall(frame(b"\x0bextra") + frame(b"\x0b"))
        a, b = reply(s), reply(s)
        check("two-requests-two-replies", a is not None and a[0] == 12 and a == b)
        # Add identity, flags cut short: failure 5, and the connection is kept.
        s.sendall(frame(b"\x11" + sstr(b"ssh-ed25519")))
        check("type-17-refused", reply(s) == b"\x05")
        s.sendall(frame(bytes([13]) + sstr(blob) + sstr(b"data") + b"\x00\x00"))
        check("cut-flags-refused", reply(s) == b"\x05")
        for t in (18, 25, 9):
            s.sendall(frame(bytes([t])))
            check(f"type-{t}-refused", reply(s) == b"\x05")
        # A request sent in small pieces gets one reply.
        req = frame(sign_request(blob, b"pieces", 0))
        for i in range(len(req)):
            s.sendall(req[i : i + 1])
        r = reply(s)
        check("small-writes-one-reply", r is not None and r[0] == 14)
        s.sendall(frame(b"\x0b"))
        check("connection-kept", (reply(s) or b"\x00")[0] == 12)
    elif mode == "sign":
        pub, flags = sys.argv[3], int(sys.argv[4])
        data = os.urandom(64)
        s = connect(path)
        s.sendall(frame(sign_request(blob_of(pub), data, flags)))
        r = reply(s)
        if r is None or r[0] != 14:
            print("refused")
            sys.exit(1)
        sig, _ = take(r, 1)
        print(verify(pub, data, sig))
    elif mode == "refused":
        target = sys.argv[3]
        blob = blob_of(target) if os.path.exists(target) else bytes.fromhex(target)
        s = connect(path)
        s.sendall(frame(sign_request(blob, b"data", 0)))
        r = reply(s)
        print("5" if r == b"\x05" else "signed")
    elif mode == "list":
        for blob, comment in identities(connect(path)):
            print(blob.hex(), comment)
    elif mode == "held":
        s = connect(path)
        first = len(identities(s))
        open(sys.argv[3] + ".ready", "w").close()
        end = time.time() + 20
        while not os.path.exists(sys.argv[3]) and time.time() < end:
            time.sleep(0.05)
        print(first, len(identities(s)))
    sys.exit(1 if failed else 0)


main()
