#!/usr/bin/python3
"""Outside check of stored secret blocks with python-cryptography.

seal KEYHEX TEXTHEX   prints "enc:v1:" + base64(nonce | ciphertext | tag) of the text
open KEYHEX FILE      prints, for every line of FILE that begins with "enc:v1:", the hex of
                      its AES-256-GCM plaintext (or "FAIL"), one per line
"""
import base64
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def seal(key: bytes, text: bytes) -> str:
    nonce = os.urandom(12)
    return "enc:v1:" + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, text, None)).decode()


def open_lines(key: bytes, path: str) -> None:
    with open(path, "rb") as f:
        data = f.read().decode("utf-8")
    for line in data.split("\n"):
        if not line.startswith("enc:v1:"):
            continue
        raw = base64.b64decode(line[7:], validate=True)
        try:
            plain = AESGCM(key).decrypt(raw[:12], raw[12:], None)
            print(plain.hex())
        except Exception:
            print("FAIL")


def main() -> int:
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    if mode == "seal":
        print(seal(key, bytes.fromhex(sys.argv[3])))
    elif mode == "open":
        open_lines(key, sys.argv[3])
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
