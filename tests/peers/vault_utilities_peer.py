#!/usr/bin/python3
"""Outside peer of the vault utilities checks, with python-cryptography, argon2 and ruamel.

key VAULT PASSWORD         prints the master key in hex, unwrapped from vault.key
page VAULT KEYHEX REL      writes the page file REL from a JSON spec on stdin ({"title", "folder",
                           "tags", "body"}); secret blocks outside code fences are sealed
stats VAULT                prints the vault figures counted over the page files: {"total_pages",
                           "total_folders", "total_secrets", "total_tags", "total_size_bytes",
                           "pages_by_folder", "avg_secrets_per_page", "tag_counts"}
journal-write VAULT KEYHEX N   writes a usage journal of N entries, sealed, entry i at "p/i.md"
journal-read VAULT KEYHEX  prints the usage journal's plaintext
"""
import json
import os
import sys
import uuid

from ruamel.yaml import YAML

import vault_peer
from vault_peer import master_key

OPENER = ":::secret["


def seal(key, text):
    return vault_peer.seal(key, text.encode())


def unseal(key, text):
    return vault_peer.unseal(key, text).decode()


def fence(line):
    t = line.strip()
    return t.startswith("```") or t.startswith("~~~")


def opener(line):
    t = line.strip()
    return t.startswith(OPENER) and "]" in t[len(OPENER):]


def seal_blocks(key, body):
    out, inner, fenced, open_line = [], [], False, None
    for line in body.split("\n"):
        if open_line is None:
            if fence(line):
                fenced = not fenced
            if not fenced and opener(line):
                open_line, inner = line, []
                continue
            out.append(line)
        elif line.strip() == ":::":
            out += [open_line, seal(key, "\n".join(inner)), line]
            open_line = None
        else:
            inner.append(line)
    if open_line is not None:
        out += [open_line] + inner
    return "\n".join(out)


def write_page(vault, key, rel, spec):
    q = lambda s: json.dumps(s, ensure_ascii=False)
    lines = ["---", "id: " + str(uuid.uuid4()), "title: " + q(spec["title"]),
             "created_at: 2025-01-01T00:00:00Z", "updated_at: 2025-01-01T00:00:00Z", "pinned: false",
             "archived: false"]
    if spec.get("tags"):
        lines += ["tags:"] + ["- " + q(t) for t in spec["tags"]]
    lines += ["folder: " + q(spec.get("folder", "")), "encrypted: false", "---"]
    path = os.path.join(vault, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8", newline="") as f:
        f.write("\n".join(lines) + "\n" + seal_blocks(key, spec["body"]))


def page_files(vault):
    for root, dirs, files in os.walk(vault):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "_media")
        for name in sorted(files):
            if name.endswith(".md") and not name.startswith("."):
                yield os.path.join(root, name)


def stats(vault):
    yaml = YAML(typ="safe", pure=True)
    pages = secrets = size = 0
    folders, tags = {}, {}
    for path in page_files(vault):
        text = open(path, encoding="utf-8", newline="").read()
        if not text.startswith("---\n") or "\n---\n" not in text[3:]:
            continue
        end = text.index("\n---\n", 3)
        meta, body = yaml.load(text[4:end]), text[end + 5:]
        pages += 1
        folders[meta.get("folder", "")] = folders.get(meta.get("folder", ""), 0) + 1
        for t in meta.get("tags") or []:
            tags[t] = tags.get(t, 0) + 1
        fenced = False
        for line in body.split("\n"):
            if fence(line):
                fenced = not fenced
            elif not fenced and opener(line):
                secrets += 1
        size += os.path.getsize(path)
    return {"total_pages": pages, "total_folders": len(folders), "total_secrets": secrets, "total_tags": len(tags),
            "total_size_bytes": size, "pages_by_folder": folders,
            "avg_secrets_per_page": secrets / pages if pages else 0.0, "tag_counts": tags}


def journal_path(vault):
    return os.path.join(vault, ".securenotes", "internal", "usage-journal.json")


def main():
    mode = sys.argv[1]
    if mode == "key":
        print(master_key(sys.argv[2], sys.argv[3]).hex())
    elif mode == "page":
        write_page(sys.argv[2], bytes.fromhex(sys.argv[3]), sys.argv[4], json.load(sys.stdin))
    elif mode == "stats":
        json.dump(stats(sys.argv[2]), sys.stdout, ensure_ascii=False)
    elif mode == "journal-write":
        entries = [{"timestamp": "2025-01-01T00:00:00Z", "page_path": "p/%d.md" % i, "label": "L", "action": "copy",
                    "source": "desktop", "domain": None, "device_id": None} for i in range(int(sys.argv[4]))]
        os.makedirs(os.path.dirname(journal_path(sys.argv[2])), exist_ok=True)
        with open(journal_path(sys.argv[2]), "w") as f:
            f.write(seal(bytes.fromhex(sys.argv[3]), json.dumps(entries, separators=(",", ":"))))
    elif mode == "journal-read":
        text = open(journal_path(sys.argv[2])).read()
        sys.stdout.write(unseal(bytes.fromhex(sys.argv[3]), text) if text.startswith("enc:v1:") else "PLAIN " + text)
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
