#!/bin/bash
# Writes the OpenSSH key vectors of the agent tests with ssh-keygen and python3-bcrypt. Run once;
# the files are committed. One key per type; the Ed25519 key is also stored under every cipher of
# the key format, so a test can check that each opens to the same key.
set -euo pipefail
cd "$(dirname "$0")"
rm -f -- *.key *.pub bcrypt_kdf.txt
pass='correct horse battery'
gen() { ssh-keygen -q -t "$1" ${3:+-b "$3"} -N '' -C "$2 comment" -f "$2.key"; mv "$2.key.pub" "$2.pub"; }
gen ed25519 ed25519
gen ecdsa ecdsa256 256
gen ecdsa ecdsa384 384
gen ecdsa ecdsa521 521
gen rsa rsa2048 2048
gen rsa rsa3072 3072
# Encrypted copies: same key, new passphrase, cipher named; few rounds keep the tests quick.
for c in aes128-cbc aes192-cbc aes256-cbc aes128-ctr aes192-ctr aes256-ctr aes128-gcm@openssh.com \
    aes256-gcm@openssh.com chacha20-poly1305@openssh.com 3des-cbc; do
    cp ed25519.key "ed25519-$c.key"
    ssh-keygen -q -p -a 4 -Z "$c" -N "$pass" -f "ed25519-$c.key" >/dev/null
done
for k in rsa2048 ecdsa256 ecdsa384; do
    cp "$k.key" "$k-enc.key"
    ssh-keygen -q -p -a 4 -N "$pass" -f "$k-enc.key" >/dev/null
done
# A key without a comment, and an RSA key in PKCS #1 armour (not the OpenSSH format).
ssh-keygen -q -t ed25519 -N '' -C '' -f nocomment.key && mv nocomment.key.pub nocomment.pub
ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -f rsa-pkcs1.key && rm rsa-pkcs1.key.pub
# bcrypt_pbkdf outputs: password hex, salt hex, rounds, length, output hex.
/usr/bin/python3 - >bcrypt_kdf.txt <<'PY'
import bcrypt
cases = [(b"password", b"salt", 4, 32), (b"password", b"\x00" * 16, 1, 64), (b"\x00", b"\x01\x02", 2, 48),
         (b"correct horse battery", bytes(range(16)), 16, 48), (b"x" * 80, b"s" * 40, 3, 80), (b"pw", b"sa", 1, 1)]
for pw, salt, rounds, n in cases:
    print(pw.hex(), salt.hex(), rounds, n, bcrypt.kdf(pw, salt, n, rounds, ignore_few_rounds=True).hex())
PY
