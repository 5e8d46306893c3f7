#!/usr/bin/python3
"""The floor of a CSV import: python's csv module reading a generic CSV export and writing one
small page file per row, as the import lays them out (a folder per folder column, a dated name
from the title, front matter, the fields in one block), each file created new ("x"), never over
another. Nothing is encrypted, indexed or committed.

Usage: import_floor.py CSV_FILE OUT_DIR [RUNS] [--keep]
Prints the median seconds of RUNS runs (3 unless given), each into a fresh folder under OUT_DIR;
with --keep the folders stay, for the caller to remove once every run is done.
"""
import csv
import datetime
import os
import re
import shutil
import sys
import time
import uuid


def slug(text):
    return re.sub(r"[^a-z0-9]+", "-", text.lower()).strip("-")


def folder_name(text):
    s = text.replace("\\", "/").strip("/")
    return slug(s) if s else "imported"


def page_text(title, folder, fields, notes, stamp):
    body = ":::secret[" + title + "]\n"
    for key, value in fields:
        if value:
            body += key + ": " + value + "\n"
    if notes.strip():
        body += "\n" + notes + "\n"
    body += ":::\n"
    return ("---\nid: " + str(uuid.uuid4()) + "\ntitle: " + title + "\ncreated_at: " + stamp +
            "\nupdated_at: " + stamp + "\npinned: false\narchived: false\nfolder: " + folder +
            "\nencrypted: false\n---\n\n" + body)


def write_new(folder, name, text):
    stem = name[:-3]
    candidate = name
    n = 2
    while True:
        try:
            with open(os.path.join(folder, candidate), "x", encoding="utf-8") as f:
                f.write(text)
            return
        except FileExistsError:
            candidate = stem + "-" + str(n) + ".md"
            n += 1


def run(csv_path, vault):
    with open(csv_path, newline="", encoding="utf-8") as f:
        rows = csv.reader(f)
        header = [h.strip().lower() for h in next(rows)]
        made = set()
        for row in rows:
            cells = dict(zip(header, row))
            title = cells.get("title", "")
            folder = folder_name(cells.get("folder", ""))
            fields = [("Username", cells.get("login", "")), ("Password", cells.get("password", "")),
                      ("URL", cells.get("website", "")), ("Email", cells.get("email", "")),
                      ("PIN", cells.get("pin", ""))]
            now = datetime.datetime.now(datetime.timezone.utc)
            stamp = now.strftime("%Y-%m-%dT%H:%M:%S.%f") + "Z"
            name = now.strftime("%Y-%m-%d-%H%M%S") + "-" + slug(title)[:60].rstrip("-") + ".md"
            target = os.path.join(vault, folder)
            if target not in made:
                os.makedirs(target, exist_ok=True)
                made.add(target)
            write_new(target, name, page_text(title, folder, fields, cells.get("notes", ""), stamp))


def main():
    keep = "--keep" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--keep"]
    csv_path, out = args[0], args[1]
    runs = int(args[2]) if len(args) > 2 else 3
    times = []
    for r in range(runs):
        vault = os.path.join(out, "floor-" + str(r))
        shutil.rmtree(vault, ignore_errors=True)
        os.makedirs(vault)
        t0 = time.perf_counter()
        run(csv_path, vault)
        times.append(time.perf_counter() - t0)
        if not keep:
            shutil.rmtree(vault, ignore_errors=True)
    times.sort()
    print(times[len(times) // 2])


if __name__ == "__main__":
    main()
