#!/usr/bin/python3
"""Import items of a CSV export built with python's csv module, the judge of our readers.

Usage: import_items.py FORMAT FILE  (LastPass, OnePassword, RoboForm, GenericCsv)
Prints the items as the preview gives them. Folder names are judged for ASCII text only.
"""
import csv
import json
import re
import sys

ROLE_WORDS = [
    ("title", {"name", "title", "entry", "account"}),
    ("username", {"user", "login", "username"}),
    ("password", {"pass", "pwd", "password"}),
    ("email", {"email", "e-mail"}),
    ("url", {"url", "site", "website"}),
    ("otp", {"otp", "2fa", "totp", "otpauth"}),
    ("notes", {"note", "notes", "extra", "comment", "comments", "description"}),
    ("folder", {"type", "group", "folder", "grouping", "category"}),
]
KEYS = {"username": "Username", "password": "Password", "email": "Email", "url": "URL", "otp": "OTP"}

NAMED = {
    "LastPass": ("name", "grouping", "extra", [("url", "URL"), ("username", "Username"), ("password", "Password"), ("totp", "TOTP")]),
    "OnePassword": ("Title", None, "Notes", [("URL", "URL"), ("Username", "Username"), ("Password", "Password")]),
    "RoboForm": ("Name", "Folder", "Note", [("Url", "URL"), ("Login", "Login"), ("Pwd", "Password")]),
}


def folder_name(text):
    s = text.replace("\\", "/").strip("/")
    if not s:
        return "imported"
    return re.sub(r"[^a-z0-9]+", "-", s.lower()).strip("-")


def role(header):
    h = header.strip().lower()
    for name, words in ROLE_WORDS:
        if h in words:
            return (name, None)
    return ("field", header.strip())


def item(title, folder, fields, notes):
    return {"title": title, "folder": folder, "fields": [{"key": k, "value": v} for k, v in fields], "notes": notes}


def generic(rows):
    header = next(rows, [])
    roles = [role(h) for h in header]
    out = []
    for row in rows:
        set_ = {}
        fields = []
        for cell, (name, label) in zip(row, roles):
            if not cell:
                continue
            if name in ("title", "notes", "folder"):
                set_.setdefault(name, cell)
            elif name == "field":
                fields.append((label, cell))
            else:
                fields.append((KEYS[name], cell))
        if not fields and "notes" not in set_:
            continue
        out.append(item(set_.get("title", "Untitled"), folder_name(set_.get("folder", "imported")), fields,
                        set_.get("notes", "")))
    return out


def named(fmt, rows):
    title_h, folder_h, notes_h, wanted = NAMED[fmt]
    header = next(rows, [])
    out = []
    for row in rows:
        cells = dict(zip(header, row))
        fields = []
        for h, key in wanted:
            v = cells.get(h, "")
            if v and not (fmt == "LastPass" and h == "url" and v == "http://sn"):
                fields.append((key, v))
        notes = cells.get(notes_h, "")
        if not fields and not notes:
            continue
        title = cells.get(title_h)
        if title is None or (fmt == "LastPass" and not title):
            title = "Untitled"
        folder = "imported" if folder_h is None else folder_name(cells.get(folder_h, "imported"))
        out.append(item(title, folder, fields, notes))
    return out


def items(fmt, path):
    with open(path, newline="", encoding="utf-8-sig") as f:
        rows = csv.reader(f)
        return generic(rows) if fmt == "GenericCsv" else named(fmt, rows)


if __name__ == "__main__":
    print(json.dumps(items(sys.argv[1], sys.argv[2]), ensure_ascii=False, separators=(",", ":")))
