#!/usr/bin/python3
"""The duplicate finder done by python3 over a vault folder: every page file read and its front
matter parsed (PyYAML's C loader), its sealed secret blocks opened with python-cryptography, the
blocks' fields collected, and the entries grouped against each group's seed: two entries that both
name a site by the site's host (and user names, where both have one), others by Jaro-Winkler.
Usage: duplicates_peer.py VAULT KEYHEX
Prints {"seconds", "groups", "members"} (members: entries in groups)."""
import base64
import json
import os
import sys
import time
from urllib.parse import urlsplit

import yaml
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

OPENER = ":::secret["


def jaro(a, b):
    if not a and not b:
        return 1.0
    if not a or not b:
        return 0.0
    rng = max(max(len(a), len(b)) // 2 - 1, 0)
    fa, fb = [False] * len(a), [False] * len(b)
    m = 0
    for i, c in enumerate(a):
        for j in range(max(0, i - rng), min(len(b), i + rng + 1)):
            if not fb[j] and b[j] == c:
                fa[i] = fb[j] = True
                m += 1
                break
    if m == 0:
        return 0.0
    t, j = 0, 0
    for i, c in enumerate(a):
        if fa[i]:
            while not fb[j]:
                j += 1
            if c != b[j]:
                t += 1
            j += 1
    t //= 2
    return (m / len(a) + m / len(b) + (m - t) / m) / 3.0


def jaro_winkler(a, b):
    s = jaro(a, b)
    if s <= 0.7:
        return s
    p = 0
    while p < 4 and p < len(a) and p < len(b) and a[p] == b[p]:
        p += 1
    return s + 0.1 * p * (1.0 - s)


def site_host(url):
    host = urlsplit(url).hostname if "://" in url else None
    if not host:
        host = urlsplit("https://" + url).hostname
    if host and host.startswith("www.") and len(host) > 4:
        host = host[4:]
    return host


def open_blocks(aes, body):
    out, inner, fenced, label = [], [], False, None
    for line in body.split("\n"):
        t = line.strip()
        if t.startswith("```") or t.startswith("~~~"):
            fenced = not fenced
            continue
        if fenced:
            continue
        if t.startswith(OPENER) and "]" in t[len(OPENER):]:
            label, inner = t[len(OPENER):t.index("]", len(OPENER))], []
            continue
        if label is None:
            continue
        if t == ":::":
            fields = {}
            text = "\n".join(inner)
            if text.strip().startswith("enc:v1:"):
                raw = base64.b64decode(text.strip()[7:])
                text = aes.decrypt(raw[:12], raw[12:], None).decode()
            for l in text.split("\n"):
                if ":" in l:
                    k, v = l.split(":", 1)
                    if v.strip():
                        fields[k.strip().lower()] = v.strip()
            out.append((label, fields))
            label = None
        else:
            inner.append(line)
    return out


def first(fields, keys):
    for k in keys:
        if k in fields:
            return fields[k]
    return None


def main():
    vault, aes = sys.argv[1], AESGCM(bytes.fromhex(sys.argv[2]))
    t0 = time.perf_counter()
    entries = []
    for root, dirs, files in os.walk(vault):
        dirs[:] = [d for d in dirs if not d.startswith(".") and d != "_media"]
        for name in files:
            if not name.endswith(".md"):
                continue
            path = os.path.join(root, name)
            text = open(path, encoding="utf-8").read()
            end = text.index("\n---\n", 3)
            meta = yaml.load(text[4:end], Loader=yaml.CSafeLoader)
            body = text[end + 5:]
            if OPENER not in body:
                continue
            for label, fields in open_blocks(aes, body):
                entries.append((meta["title"], os.path.relpath(path, vault), label,
                                first(fields, ("username", "user", "email")), first(fields, ("url", "site", "domain"))))
    prep = [(e[2].lower(), site_host(e[4]) if e[4] is not None else None, e[3].lower() if e[3] is not None else None)
            for e in entries]
    taken = [False] * len(entries)
    groups = members = 0
    for s in range(len(entries)):
        if taken[s]:
            continue
        taken[s] = True
        size = 1
        ls, us, ns = prep[s]
        for o in range(s + 1, len(entries)):
            if taken[o]:
                continue
            lo, uo, no = prep[o]
            both_users = ns is not None and no is not None
            if us is not None and uo is not None:
                joins = us == uo and (not both_users or ns == no)
            else:
                sim = jaro_winkler(ls, lo)
                joins = sim >= 0.85 or (both_users and ns == no and sim >= 0.7)
            if joins:
                taken[o] = True
                size += 1
        if size >= 2:
            groups += 1
            members += size
    json.dump({"seconds": time.perf_counter() - t0, "groups": groups, "members": members}, sys.stdout)


if __name__ == "__main__":
    main()
