#!/usr/bin/python3
"""Fails, naming the line, when a table cell of the project's map (docs/architecture.md) runs
past 400 characters: the tables stay a map, the detail goes in the prose below them.
Usage: docs_table_cells.py SOURCE-DIR"""
import pathlib
import sys

LIMIT = 400
doc = pathlib.Path(sys.argv[1]) / "docs" / "architecture.md"
long_cells = []
for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
    if not line.startswith("|"):
        continue
    for cell in line.strip().strip("|").split("|"):
        if len(cell.strip()) > LIMIT:
            long_cells.append(f"{doc}:{number}: a cell of {len(cell.strip())} characters: {cell.strip()[:60]}...")
print("\n".join(long_cells) if long_cells else f"every table cell of {doc.name} is at most {LIMIT} characters")
sys.exit(1 if long_cells else 0)
