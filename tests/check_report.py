#!/usr/bin/env python3
"""korva-dict report as scripts and spreadsheets read it.

Usage: check_report.py KORVA_DICT DICTIONARY...

Every special value of the dictionaries, found here with the json module,
must appear exactly once in the CSV form (read with the csv module, one
header row, nine fields a row) and in the JSON lines (each line one object),
in the same order; the text form must end with the counts. When LibreOffice
is installed, its CSV import must read the same table.
"""
import csv
import html.parser
import io
import json
import shutil
import subprocess
import sys
import tempfile

KINDS = {1: "MISSING", 2: "NOTAPPL", 3: "DEFAULT"}
CODES = {"MISSING": 1, "NOTAPPL": 2, "DEFAULT": 3}


def expected_rows(path):
    with open(path, encoding="utf-8") as f:
        dictionary = json.load(f)
    rows = []
    for level in dictionary["levels"]:
        head = level.get("head", {})
        for record in [head] + level.get("records", []):
            for item in record.get("items", []):
                for vset in item.get("valueSets", []):
                    for value in vset.get("values", []):
                        if "special" not in value or value["special"] is None:
                            continue
                        special = value["special"]
                        code = CODES[special] if isinstance(special, str) else special
                        pairs = [(p.get("from", ""), p.get("to", "")) for p in value.get("pairs", [])]
                        rows.append({
                            "file": path, "level": level.get("name", ""), "record": record.get("name", ""),
                            "item": item["name"], "value-set": vset.get("name", ""),
                            "kind": KINDS.get(code, str(code)), "keyword": value.get("keyword", ""),
                            "pairs": pairs, "label": value.get("label", ""),
                        })
    return rows


def run(program, *args):
    result = subprocess.run([program, "report", *args], capture_output=True, check=False)
    if result.returncode != 0 or result.stderr:
        sys.exit(f"report {args}: status {result.returncode}, {result.stderr!r}")
    return result.stdout


def pairs_cell(pairs):
    return ", ".join(f + (".." + t if t else "") for f, t in pairs)


def as_csv_row(row):
    return [row["file"], row["level"], row["record"], row["item"], row["value-set"], row["kind"],
            row["keyword"], pairs_cell(row["pairs"]), row["label"]]


class TableReader(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.rows, self.cell = [], None

    def handle_starttag(self, tag, attrs):
        if tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.cell = ""
        elif tag == "br" and self.cell is not None:
            self.cell += "\n"

    def handle_endtag(self, tag):
        if tag == "td":
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


def check_libreoffice(csv_bytes, expected):
    office = shutil.which("soffice") or shutil.which("libreoffice")
    if not office:
        print("LibreOffice not installed: its import not checked")
        return
    with tempfile.TemporaryDirectory() as folder:
        with open(f"{folder}/report.csv", "wb") as f:
            f.write(csv_bytes)
        # Comma-separated, double quotes, UTF-8, from line 1, every column text.
        filter_options = "CSV:44,34,76,1," + "/".join(f"{k}/2" for k in range(1, 10))
        subprocess.run([office, "--headless", f"-env:UserInstallation=file://{folder}/profile",
                        f"--infilter={filter_options}", "--convert-to", "html", "--outdir", folder,
                        f"{folder}/report.csv"], capture_output=True, check=True, timeout=300)
        reader = TableReader()
        with open(f"{folder}/report.html", encoding="utf-8") as f:
            reader.feed(f.read())
    table = reader.rows
    if len(table) != len(expected) + 1 or any(len(r) != 9 for r in table):
        sys.exit(f"LibreOffice read {len(table)} rows of {[len(r) for r in table]} cells")
    for got, want in zip(table[1:], expected):
        # The spreadsheet keeps line breaks in a cell as LF.
        want_cells = [c.replace("\r\n", "\n") for c in as_csv_row(want)]
        # Cells with leading blanks, and blank cells, are shown trimmed in HTML.
        if [c.strip() for c in got] != [c.strip() for c in want_cells]:
            sys.exit(f"LibreOffice row {got!r}, expected {want_cells!r}")
    print(f"LibreOffice read {len(table) - 1} rows of 9 cells")


def main():
    program, files = sys.argv[1], sys.argv[2:]
    expected = [row for path in files for row in expected_rows(path)]
    if not expected:
        sys.exit("no special values in the test files")

    csv_bytes = run(program, "--format", "csv", *files)
    table = list(csv.reader(io.StringIO(csv_bytes.decode("utf-8"), newline="")))
    if table[0] != ["file", "level", "record", "item", "value_set", "kind", "keyword", "pairs", "label"]:
        sys.exit(f"CSV header {table[0]!r}")
    if table[1:] != [as_csv_row(row) for row in expected]:
        sys.exit("CSV rows differ:\n" + "\n".join(map(repr, table[1:])))

    lines = run(program, "--format=json", *files).decode("utf-8").splitlines()
    objects = [json.loads(line) for line in lines]
    for obj in objects:
        obj["pairs"] = [(p["from"], p["to"]) for p in obj["pairs"]]
        if not isinstance(obj["kind"], str):
            obj["kind"] = str(obj["kind"])
    if objects != expected:
        sys.exit("JSON lines differ:\n" + "\n".join(map(repr, objects)))

    text = run(program, *files).decode("utf-8")
    if not text.rstrip("\n").endswith(f"total        {len(expected)}"):
        sys.exit("text form without the total: " + text[-200:])

    check_libreoffice(csv_bytes, expected)
    print(f"{len(expected)} special values, each listed once")


if __name__ == "__main__":
    main()
