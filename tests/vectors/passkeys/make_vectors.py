#!/usr/bin/python3
"""Writes passkey_vectors.txt: the published deterministic-ECDSA vectors for P-256/SHA-256, and
CBOR, authenticator-data and SubjectPublicKeyInfo bytes made by cbor2 and python-cryptography for
one fixed key and credential. Run once; the unit tests read the file, never this script."""
import hashlib
import pathlib

import cbor2
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

d = 0xC9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721
pub = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_numbers()
x, y = pub.x.to_bytes(32, "big"), pub.y.to_bytes(32, "big")
rp = "login.example.test"
cred = bytes(range(16))
cose = cbor2.dumps({1: 2, 3: -7, -1: 1, -2: x, -3: y})
auth = hashlib.sha256(rp.encode()).digest() + bytes([0x59]) + bytes(4) + bytes(16) + len(cred).to_bytes(2, "big") + cred + cose
att = cbor2.dumps({"fmt": "none", "attStmt": {}, "authData": auth})
spki = ec.derive_private_key(d, ec.SECP256R1()).public_key().public_bytes(Encoding.DER, PublicFormat.SubjectPublicKeyInfo)

lines = [
    "# key, then per message: message (text), k, r, s; the rest are bytes in hex",
    f"key {d:064x}",
    f"x {x.hex()}",
    f"y {y.hex()}",
    # RFC 6979, A.2.5, P-256 with SHA-256
    "message sample",
    "k a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
    "r efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
    "s f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8",
    "message test",
    "k d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
    "r f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
    "s 019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083",
    f"rp {rp}",
    f"credential {cred.hex()}",
    f"cose {cose.hex()}",
    f"authdata {auth.hex()}",
    f"attestation {att.hex()}",
    f"spki {spki.hex()}",
]
pathlib.Path(__file__).with_name("passkey_vectors.txt").write_text("\n".join(lines) + "\n")
