#!/usr/bin/python3
"""Opens and seals whole "enc:v1:" record files with python-cryptography, the vault's master key
unwrapped from vault.key with python-argon2.

open VAULT PASSWORD FILE   writes the plaintext of FILE (all of it one sealed value) to stdout
seal VAULT PASSWORD        prints standard input sealed under the master key
seal-other                 prints standard input sealed under a fresh random key
"""
import os
import sys

from vault_peer import master_key, seal, unseal


def main() -> int:
    mode = sys.argv[1]
    if mode == "open":
        content = open(sys.argv[4], "rb").read().decode("ascii").strip()
        if not content.startswith("enc:v1:"):
            print("not sealed", file=sys.stderr)
            return 1
        sys.stdout.buffer.write(unseal(master_key(sys.argv[2], sys.argv[3]), content))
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
