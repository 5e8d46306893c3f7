#!/usr/bin/python3
"""Opens a vault's key file with the password using outside libraries and checks it against the
recovery key. Usage: vault_key_check.py VAULT PASSWORD RECOVERY_KEY_BASE64"""
import base64
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

vault, password, recovery = sys.argv[1], sys.argv[2], sys.argv[3]
data = open(f"{vault}/.securenotes/vault.key", "rb").read()
assert len(data) == 77, f"vault.key has {len(data)} bytes"
assert data[0] == 1, "version byte"
salt, nonce, sealed = data[1:17], data[17:29], data[29:]
kek = hash_secret_raw(password.encode(), salt, time_cost=3, memory_cost=65536, parallelism=4, hash_len=32, type=Type.ID)
key = AESGCM(kek).decrypt(nonce, sealed, None)
assert len(key) == 32
assert key == base64.b64decode(recovery, validate=True), "recovery key differs from the unwrapped key"
print("ok")
