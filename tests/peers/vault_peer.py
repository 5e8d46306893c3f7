"""The vault's key file and "enc:v1:" values, opened by python-argon2 and python-cryptography:
what the peers of the record stores and the vault tools share."""
import base64
import os

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

PREFIX = "enc:v1:"


def master_key(vault: str, password: str) -> bytes:
    data = open(os.path.join(vault, ".securenotes", "vault.key"), "rb").read()
    kek = hash_secret_raw(password.encode(), data[1:17], time_cost=3, memory_cost=65536, parallelism=4,
                          hash_len=32, type=Type.ID)
    return AESGCM(kek).decrypt(data[17:29], data[29:], None)


def seal(key: bytes, data: bytes) -> str:
    nonce = os.urandom(12)
    return PREFIX + base64.b64encode(nonce + AESGCM(key).encrypt(nonce, data, None)).decode()


def unseal(key: bytes, text: str) -> bytes:
    assert text.startswith(PREFIX), f"not a sealed value: {text[:16]!r}"
    raw = base64.b64decode(text[len(PREFIX):], validate=True)
    return AESGCM(key).decrypt(raw[:12], raw[12:], None)
