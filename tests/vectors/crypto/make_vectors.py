#!/usr/bin/python3
"""Writes vectors.json: values made by python-cryptography and argon2-cffi that our crypto code must open
or reproduce. Run once with /usr/bin/python3; the output is committed beside this script."""
import base64
import hashlib
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

SEALED_MAGIC = b"NUVREL-SEALED-1\n"
WRAPPED_MAGIC = b"NUVREL-WRAPPED-KEY-1"
VERIFIER_LABEL = b"nuvrel-verify"
GROUP_PREFIX = b"vomtra-plek-gusad:"
DEVICE_PREFIX = bytes.fromhex("3051020101300506032b657004220420")


def kdf(password: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                           type=Type.ID, version=19)


def seal(key: bytes, aad: bytes, plain: bytes) -> bytes:
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plain, aad or None)


def main(out_path):
    v = {}
    v["derive_key"] = []
    for pw, salt in [("correct horse battery staple", os.urandom(16)),
                     ("pässwörd ✓ 🔑", os.urandom(16)),
                     ("", os.urandom(8))]:
        v["derive_key"].append({"password": pw, "salt": salt.hex(), "key": kdf(pw.encode(), salt).hex()})

    v["vault_key"] = []
    for pw in ["hunter2 hunter2", "Grüße, Welt!"]:
        master = os.urandom(32)
        salt = os.urandom(16)
        data = bytes([1]) + salt + seal(kdf(pw.encode(), salt), b"", master)
        v["vault_key"].append({"password": pw, "master_key": master.hex(), "file": data.hex()})

    v["group_key"] = []
    for pw, vid in [("hunter2 hunter2", "5b1f0c1e-8d2a-4c71-9a55-0e6f3a2b7c9d"), ("pw", "")]:
        salt = hashlib.sha256(GROUP_PREFIX + vid.encode()).digest()[:16]
        v["group_key"].append({"password": pw, "vault_id": vid, "key": kdf(pw.encode(), salt).hex()})

    v["verifier"] = []
    for key in [bytes(32), bytes(range(32)), os.urandom(32)]:
        v["verifier"].append({"key": key.hex(), "verifier": hashlib.sha256(key + VERIFIER_LABEL).hexdigest()})

    v["enc_value"] = []
    key = os.urandom(32)
    for text in ["", "s3cret", "Zugangsdaten: ä ö ü ß — 🔐\nzweite Zeile", "x" * 1000]:
        value = "enc:v1:" + base64.b64encode(seal(key, b"", text.encode())).decode()
        v["enc_value"].append({"key": key.hex(), "text": text, "value": value})

    v["sealed_attachment"] = []
    for plain in [b"", b"\x89PNG\r\n\x1a\n" + os.urandom(300)]:
        k = os.urandom(32)
        v["sealed_attachment"].append({"key": k.hex(), "plain": plain.hex(),
                                       "sealed": (SEALED_MAGIC + seal(k, SEALED_MAGIC, plain)).hex()})

    v["wrapped_key"] = []
    for _ in range(2):
        k, inner = os.urandom(32), os.urandom(32)
        v["wrapped_key"].append({"wrapping_key": k.hex(), "key": inner.hex(),
                                 "wrapped": (WRAPPED_MAGIC + seal(k, WRAPPED_MAGIC, inner)).hex()})

    v["device_key"] = []
    for msg in [b"", b"POST /api/v2/sync 1700000000 nonce"]:
        seed = os.urandom(32)
        sk = Ed25519PrivateKey.from_private_bytes(seed)
        pub = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        v["device_key"].append({"seed": seed.hex(), "public": pub.hex(),
                                "document": (DEVICE_PREFIX + seed + b"\x81\x21\x00" + pub).hex(),
                                "message": msg.hex(), "signature": sk.sign(msg).hex()})

    with open(out_path, "w", encoding="utf-8") as f:
        json.dump(v, f, indent=1, ensure_ascii=False)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                            "vectors.json"))
