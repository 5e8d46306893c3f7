#!/usr/bin/python3
"""The program's start-up libraries, judged by readelf.

Usage: program_libraries.py PROGRAM

None of the libraries the program links statically or opens on first use is in its list.
"""
import re
import subprocess
import sys

program = sys.argv[1]
LOADED_LATER = ["libcurl", "libnghttp2", "libpsl", "libzstd", "libbrotli", "libicu", "libfmt", "libspdlog", "libzip",
                "libbz2", "libssl", "libcrypto", "libssh2", "libgssapi", "libkrb5", "libldap", "liblber", "librtmp",
                "libidn2", "libunistring", "libz.", "libgmp", "libstdc++", "libgcc_s", "libzxcvbn"]

dynamic = subprocess.run(["readelf", "-d", "-W", program], capture_output=True, text=True, check=True).stdout
direct = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)
failures = [f"{name} is loaded at every start" for name in direct if any(name.startswith(p) for p in LOADED_LATER)]
for f in failures:
    print("program libraries:", f, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"program libraries: {len(direct)} listed, none of the late ones")
