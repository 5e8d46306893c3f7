#!/usr/bin/python3
"""Reads page files' front matter with a YAML 1.2 reader (ruamel, pure safe loader) and prints,
for each file, the title, tags, custom_meta and superseded_by as JSON. A value that did not come
back as a string is printed as {"not a string": <type name>} so the caller sees it."""
import json
import sys

from ruamel.yaml import YAML


def text(v):
    return v if isinstance(v, str) else {"not a string": type(v).__name__}


def main():
    yaml = YAML(typ="safe", pure=True)
    out = []
    for path in sys.argv[1:]:
        with open(path, encoding="utf-8", newline="") as f:
            data = f.read()
        assert data.startswith("---"), path
        end = data.index("\n---", 3)
        doc = yaml.load(data[3:end])
        out.append({
            "title": text(doc["title"]),
            "tags": [text(t) for t in doc.get("tags", [])],
            "custom_meta": {str(k): text(v) for k, v in (doc.get("custom_meta") or {}).items()},
            "custom_keys": [text(k) for k in (doc.get("custom_meta") or {})],
            "superseded_by": text(doc.get("superseded_by")),
        })
    json.dump(out, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
