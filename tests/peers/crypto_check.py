#!/usr/bin/python3
"""Outside-peer check of our key files and encrypted values: python-cryptography, argon2-cffi and the
openssl command open what our code wrote, and our code opens what the peer wrote.
Usage: crypto_check.py PATH_TO_crypto_peer_tool"""
import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SEALED_MAGIC = b"NUVREL-SEALED-1\n"
WRAPPED_MAGIC = b"NUVREL-WRAPPED-KEY-1"
VERIFIER_LABEL = b"nuvrel-verify"
DEVICE_PREFIX = bytes.fromhex("3051020101300506032b657004220420")
V1_PREFIX = bytes.fromhex("302e020100300506032b657004220420")

passed = 0
failed = 0


def check(name, cond, detail=""):
    global passed, failed
    if cond:
        passed += 1
        print("ok   " + name)
    else:
        failed += 1
        print("FAIL " + name + (": " + detail if detail else ""))


def kdf(password, salt):
    return hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32,
                           type=Type.ID, version=19)


def seal(key, aad, plain):
    nonce = os.urandom(12)
    return nonce + AESGCM(key).encrypt(nonce, plain, aad or None)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def sealed_text_key(own, peer_public, salt):
    """X25519, then HKDF-SHA256 salted with the one-time public key and the sealing one."""
    shared = own.exchange(X25519PublicKey.from_public_bytes(peer_public))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=b"nuvrel sealed text v1").derive(shared)


def read(d, name):
    with open(os.path.join(d, name), "rb") as f:
        return f.read()


def openssl_public_from_seed(seed, work):
    """The public key that `openssl pkey` derives from the seed (given as a version 1 document)."""
    der = os.path.join(work, "seed-v1.der")
    with open(der, "wb") as f:
        f.write(V1_PREFIX + seed)
    spki = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", der, "-pubout", "-outform", "DER"],
                          check=True, capture_output=True).stdout
    # SubjectPublicKeyInfo of Ed25519: 12 bytes of framing, then the 32-byte key.
    return spki[-32:] if len(spki) == 44 else b""


def check_ours(tool, work):
    d = os.path.join(work, "ours")
    subprocess.run([tool, "write", d], check=True)
    m = json.load(open(os.path.join(d, "manifest.json"), encoding="utf-8"))
    master = bytes.fromhex(m["master_key"])

    vk = read(d, "vault.key")
    check("our vault.key is 77 bytes, version 1", len(vk) == 77 and vk[0] == 1, str(len(vk)))
    try:
        kek = kdf(m["password"].encode(), vk[1:17])
        check("peer opens our vault.key", AESGCM(kek).decrypt(vk[17:29], vk[29:], None) == master)
    except Exception as e:  # noqa: BLE001
        check("peer opens our vault.key", False, repr(e))
    check("our verifier", m["verifier"] == hashlib.sha256(master + VERIFIER_LABEL).hexdigest())

    sa = read(d, "attachment.sealed")
    try:
        ok = sa[:16] == SEALED_MAGIC and AESGCM(master).decrypt(sa[16:28], sa[28:], SEALED_MAGIC) == bytes.fromhex(
            m["attachment"])
        check("peer opens our sealed attachment", ok and len(sa) == len(bytes.fromhex(m["attachment"])) + 44)
    except Exception as e:  # noqa: BLE001
        check("peer opens our sealed attachment", False, repr(e))

    wk = read(d, "master-key.wrapped")
    try:
        ok = len(wk) == 80 and wk[:20] == WRAPPED_MAGIC and AESGCM(bytes.fromhex(m["wrapping_key"])).decrypt(
            wk[20:32], wk[32:], WRAPPED_MAGIC) == master
        check("peer opens our wrapped key", ok)
    except Exception as e:  # noqa: BLE001
        check("peer opens our wrapped key", False, repr(e))

    value = read(d, "value.txt").decode("ascii")
    try:
        raw = base64.b64decode(value[len("enc:v1:"):], validate=True)
        ok = value.startswith("enc:v1:") and AESGCM(master).decrypt(raw[:12], raw[12:], None).decode() == m[
            "value_text"]
        check("peer opens our enc:v1: value", ok)
    except Exception as e:  # noqa: BLE001
        check("peer opens our enc:v1: value", False, repr(e))

    try:
        wrapped = base64.b64decode(m["sealing_wrapped"], validate=True)
        own = X25519PrivateKey.from_private_bytes(AESGCM(master).decrypt(wrapped[:12], wrapped[12:], None))
        sealed = base64.b64decode(m["sealed_text"], validate=True)
        once, value = sealed[:32], sealed[32:]
        key = sealed_text_key(own, once, once + raw_public(own))
        check("our sealing key's public half is its private half's", raw_public(own).hex() == m["sealing_public"])
        check("peer opens our sealed text", AESGCM(key).decrypt(value[:12], value[12:], None).decode() == m["value_text"])
    except Exception as e:  # noqa: BLE001
        check("peer opens our sealed text", False, repr(e))

    doc = read(d, "device.der")
    check("our device key is the 83-byte document", len(doc) == 83 and doc[:16] == DEVICE_PREFIX
          and doc[48:51] == b"\x81\x21\x00")
    seed, pub = doc[16:48], doc[51:]
    peer_pub = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    check("device public half equals python-cryptography's", pub == peer_pub)
    check("device public half equals openssl pkey's", pub == openssl_public_from_seed(seed, work))
    try:
        Ed25519PublicKey.from_public_bytes(pub).verify(read(d, "device.sig"), bytes.fromhex(m["message"]))
        check("peer verifies our device signature", True)
    except Exception as e:  # noqa: BLE001
        check("peer verifies our device signature", False, repr(e))


def check_peer(tool, work):
    d = os.path.join(work, "peer")
    os.makedirs(d)
    password = "peer wrote this ✓"
    master, attachment, wrapping = os.urandom(32), os.urandom(9999), os.urandom(32)
    text = "token: zähler 🔐"
    salt = os.urandom(16)
    files = {
        "vault.key": bytes([1]) + salt + seal(kdf(password.encode(), salt), b"", master),
        "attachment.sealed": SEALED_MAGIC + seal(master, SEALED_MAGIC, attachment),
        "master-key.wrapped": WRAPPED_MAGIC + seal(wrapping, WRAPPED_MAGIC, master),
        "value.txt": ("enc:v1:" + base64.b64encode(seal(master, b"", text.encode())).decode()).encode(),
    }
    sk = Ed25519PrivateKey.generate()
    seed = sk.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                            serialization.NoEncryption())
    pub = sk.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    files["device.der"] = DEVICE_PREFIX + seed + b"\x81\x21\x00" + pub
    message = os.urandom(50)
    for name, data in files.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)
    own, once = X25519PrivateKey.generate(), X25519PrivateKey.generate()
    own_raw = own.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                serialization.NoEncryption())
    sealed = raw_public(once) + seal(sealed_text_key(once, raw_public(own), raw_public(once) + raw_public(own)), b"",
                                     text.encode())
    with open(os.path.join(d, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"password": password, "wrapping_key": wrapping.hex(), "message": message.hex(),
                   "sealing_wrapped": base64.b64encode(seal(master, b"", own_raw)).decode(),
                   "sealed_text": base64.b64encode(sealed).decode()}, f)

    r = subprocess.run([tool, "open", d], capture_output=True, text=True)
    if r.returncode != 0:
        check("our code opens the peer's files", False, r.stderr.strip())
        return
    out = json.loads(r.stdout)
    check("we open the peer's vault.key", out["master_key"] == master.hex())
    check("our verifier of the peer's key", out["verifier"] == hashlib.sha256(master + VERIFIER_LABEL).hexdigest())
    check("we open the peer's sealed attachment", out["attachment"] == attachment.hex())
    check("we open the peer's wrapped key", out["wrapped_key"] == master.hex())
    check("we open the peer's enc:v1: value", out["value_text"] == text)
    check("we read the peer's device key", out["public_key"] == pub.hex())
    check("we sign as the peer does", out["signature"] == sk.sign(message).hex())
    check("we open the peer's sealed text", out["sealed_text"] == text)


def main():
    tool = sys.argv[1]
    with tempfile.TemporaryDirectory(prefix="nuvrel-crypto-peer-") as work:
        check_ours(tool, work)
        check_peer(tool, work)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
