#!/usr/bin/env python3
"""korva-dict check --data --format csv and json read back by Python's csv
and json modules: every fault a row, the same in both, the cells whole
(a data file named with a comma, quotes and a line break among them)."""
import csv
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

KORVA_DICT, SOURCE = sys.argv[1], sys.argv[2]


def run(data, fmt, work):
    result = subprocess.run([KORVA_DICT, "check", "--data", data, "--format", fmt,
                             os.path.join(SOURCE, "examples", "census.json")],
                            cwd=work, capture_output=True)
    if result.returncode != 1:
        sys.exit(f"{fmt}: status {result.returncode}, {result.stderr!r}")
    return result.stdout.decode("utf-8")


def main():
    work = tempfile.mkdtemp()
    try:
        name = 'faults, "odd"\nname.dat'
        shutil.copy(os.path.join(SOURCE, "examples", "census-faults.dat"), os.path.join(work, name))
        rows = list(csv.reader(io.StringIO(run(name, "csv", work), newline=""), strict=True))
        header = ["file", "line", "column", "severity", "kind", "record", "item", "reason"]
        if rows[0] != header:
            sys.exit(f"header {rows[0]}")
        objects = [json.loads(line) for line in run(name, "json", work).splitlines()]
        if len(rows) - 1 != len(objects) or len(objects) != 14:
            sys.exit(f"{len(rows) - 1} CSV rows, {len(objects)} JSON lines, 14 faults in the example")
        for row, obj in zip(rows[1:], objects):
            cells = dict(zip(header, row))
            if cells["file"] != name or obj["file"] != name:
                sys.exit(f"file cell {cells['file']!r}")
            for key in header:
                if str(obj[key]) != cells[key]:
                    sys.exit(f"{key}: CSV {cells[key]!r}, JSON {obj[key]!r}")
        kinds = {obj["kind"] for obj in objects}
        want = {"before-head", "duplicate-id", "not-a-number", "no-value", "short-line", "blank",
                "unknown-record", "bad-utf8", "nul-byte", "cr-line-end", "long-line"}
        if kinds != want:
            sys.exit(f"kinds {sorted(kinds)}")
        utf8 = next(obj for obj in objects if obj["kind"] == "bad-utf8")
        if (utf8["line"], utf8["column"], utf8["item"]) != (13, 6, "H04_NOTE") or "\\xff" not in utf8["reason"]:
            sys.exit(f"bad-utf8 row {utf8}")
        print("CSV and JSON lines read back: %d faults" % len(objects))
    finally:
        shutil.rmtree(work)


main()
