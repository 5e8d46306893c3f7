#!/usr/bin/python3
"""The program's start-up libraries, judged by readelf and ldd.

Usage: program_libraries.py PROGRAM

- None of the libraries the program links statically or opens on first use is in its list.
- The libraries placed first in its list (libm, libc, libstdc++, libgcc_s) change no symbol's
  provider: every symbol any loaded object needs resolves to the same library as it would with them
  in the linker's own place, after the program's other libraries.
"""
import re
import subprocess
import sys

program = sys.argv[1]
failures = []

LOADED_LATER = ["libcurl", "libnghttp2", "libpsl", "libzstd", "libbrotli", "libicu", "libfmt", "libspdlog", "libzip",
                "libbz2"]
FRONT = ["libm.so.6", "libc.so.6", "libstdc++.so.6", "libgcc_s.so.1"]


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


paths = {}
for line in run("ldd", program).splitlines():
    m = re.match(r"\s*(\S+)\s+=>\s+(\S+)", line)
    if m:
        paths[m.group(1)] = m.group(2)
    elif "ld-linux" in line:
        name = line.split()[0]
        paths[name.rsplit("/", 1)[-1]] = name


def needed(path):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run("readelf", "-d", "-W", path))


def symbols(path):
    defined, undefined = set(), set()
    for line in run("readelf", "--dyn-syms", "-W", path).splitlines():
        parts = line.split()
        if len(parts) < 8 or not parts[0].endswith(":") or parts[4] == "LOCAL":
            continue
        name = parts[7].split("@")[0]
        (undefined if parts[6] == "UND" else defined).add(name)
    return defined, undefined


def search_order(first_level):
    """The global scope: the program, then its libraries breadth first."""
    order, queue = [], list(first_level)
    while queue:
        name = queue.pop(0)
        base = name.rsplit("/", 1)[-1]
        if base in order:
            continue
        order.append(base)
        if base in paths:
            queue.extend(needed(paths[base]))
    return order


direct = needed(program)
for name in direct:
    if any(name.startswith(p) for p in LOADED_LATER):
        failures.append(f"{name} is loaded at every start")

actual = search_order(direct)
natural = search_order([n for n in direct if n not in FRONT] + [n for n in FRONT if n in direct])
table = {name: symbols(paths[name]) for name in actual if name in paths}
program_syms = symbols(program)
wanted = set(program_syms[1])
for d, u in table.values():
    wanted |= u


def provider(order, sym):
    if sym in program_syms[0]:
        return "the program"
    return next((name for name in order if name in table and sym in table[name][0]), None)


moved = sorted(s for s in wanted if provider(actual, s) != provider(natural, s))
for s in moved[:20]:
    failures.append(f"{s} binds to {provider(actual, s)} instead of {provider(natural, s)}")
if not any(n in direct[:len(FRONT)] for n in FRONT):
    failures.append(f"the program's list starts {direct[:4]}, not with {FRONT}")

for f in failures:
    print("program libraries:", f, file=sys.stderr)
if failures:
    sys.exit(1)
print(f"program libraries: {len(direct)} listed, none of the late ones; {len(wanted)} symbols bind as before")
