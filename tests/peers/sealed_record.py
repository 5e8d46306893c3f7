#!/usr/bin/python3
"""Opens and seals whole "enc:v1:" record files with python-cryptography, the vault's master key
unwrapped from vault.key with python-argon2.

open VAULT PASSWORD FILE   writes the plaintext of FILE (all of it one sealed value) to stdout
seal VAULT PASSWORD        prints standard input sealed under the master key
seal-other                 prints standard input sealed under a fresh random key
"""
import base64
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def master_key(vault: str, password: str) -> bytes:
    data = open(os.path.join(vault, ".securenotes", "vault.key"), "rb").read()
    kek = hash_secret_raw(password.encode(), data[1:17], time_cost=3, memory_cost=65536, parallelism=4,
                          hash_len=32, type=Type.ID)
    return AESGCM(kek).decrypt(data[17:29], data[29:], None)


def seal(key: bytes, text: bytes) -> str:
    nonce = os.urandom(12)
    return "enc:v1:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, text, None)).decode()


def main() -> int:
    mode = sys.argv[1]
    if mode == "open":
        content = open(sys.argv[4], "rb").read().decode("ascii").strip()
        if not content.startswith("enc:v1:"):
            print("not sealed", file=sys.stderr)
            return 1
        raw = base64.b64decode(content[7:], validate=True)
        sys.stdout.buffer.write(AESGCM(master_key(sys.argv[2], sys.argv[3])).decrypt(raw[:12], raw[12:], None))
    elif mode == "seal":
        print(seal(master_key(sys.argv[2], sys.argv[3]), sys.stdin.buffer.read()))
    elif mode == "seal-other":
        print(seal(os.urandom(32), sys.stdin.buffer.read()))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
