#!/usr/bin/python3
"""Writes vectors.txt: SipHash-1-3 with both keys zero, as CPython 3.11 computes it for bytes
under PYTHONHASHSEED=0 (sys.hash_info.algorithm must read "siphash13"). One line per input:
the input's bytes in hex, a blank, the 64-bit hash in hex. Run once; the output is committed."""
import os
import subprocess
import sys

INPUTS = [b"a", b"abc", b"1234567", b"12345678", b"123456789", b"/home/user/Documents/Nuvrel",
          b"/tmp/vault with blanks", "/srv/v\u00e4ult/\u65e5\u672c".encode(), bytes(range(64)), b"\xff" * 15]

if os.environ.get("PYTHONHASHSEED") != "0":
    sys.exit(subprocess.call([sys.executable, __file__], env={**os.environ, "PYTHONHASHSEED": "0"}))
assert sys.hash_info.algorithm == "siphash13"
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors.txt"), "w") as out:
    for data in INPUTS:
        h = hash(data) & (2**64 - 1)
        assert h not in (0, 2**64 - 2), "CPython remaps -1; pick another input"
        out.write(f"{data.hex()} {h:x}\n")
