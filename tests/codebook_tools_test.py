#!/usr/bin/env python3
"""korva-dict codebook, held to the real tools.

The counts of `codebook --data --format json` are compared, value by value,
code by code and kind by kind, with what PSPP's FREQUENCIES and R's table()
count on the same data read by the SPSS syntax and the R script that
`korva-dict export` writes: on the bundled example and on a generated data
file of a few thousand lines with faults (unknown record types, records
before their head, heads met twice, fields that are no number, blanks, codes
in no value, short and long lines; not the line ends, NUL bytes and bytes
that are no UTF-8 of examples/census-faults.dat, which each tool reads its
own way). The CSV form is read by Python's csv
module and must give the JSON's counts; the HTML page must parse as HTML5
without a single error (html5lib, strict), also for a dictionary whose
texts are markup.

    codebook_tools_test.py KORVA_DICT SOURCE_DIR
"""
import csv
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import html5lib

KORVA_DICT, SOURCE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
for tool in ("pspp", "Rscript"):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is not installed: run setup.sh")

TABLE_R = r"""
args <- commandArgs(TRUE)
source(args[1])
d <- korva_read(args[2])
hex <- function(s) paste(as.character(charToRaw(enc2utf8(s))), collapse = "")
for (name in names(d)) {
  v <- as.vector(unclass(d[[name]]))
  if (is.character(v)) v <- sub(" +$", "", v) else v <- ifelse(is.na(v), NA, as.character(v))
  t <- table(v, useNA = "always")
  keys <- names(t)
  for (i in seq_along(t)) {
    k <- if (is.na(keys[i])) "NA" else paste0("x", hex(keys[i]))
    cat(name, k, t[[i]], "\n")
  }
}
"""


def run(args, cwd, failures, where):
    result = subprocess.run(args, cwd=cwd, capture_output=True)
    if result.returncode != 0:
        failures.append(f"{where}: {' '.join(args)} ended with {result.returncode}: "
                        f"{result.stderr.decode(errors='replace')}")
    return result


def number(code, decimals):
    """A code's number as the data file's reader takes it: implied decimals
    without a point, as written with one; None when it is no number."""
    text = code.strip(" ")
    if not re.fullmatch(r"[+-]?(\d+\.?\d*|\.\d+)", text):
        return None
    return float(text) if "." in text else int(text) / 10 ** decimals


def value_of(item, code):
    """The index of the first value of the first value set that holds `code`
    (a number, a text, or None for a blank field), or None."""
    sets = item.get("valueSets", [])
    numeric = item.get("contentType", "numeric") == "numeric"
    decimals = item.get("decimals", 0)
    for k, value in enumerate(sets[0]["values"] if sets else []):
        for pair in value.get("pairs", []):
            frm, to = pair.get("from", ""), pair.get("to", "")
            if not to and frm.strip(" ") == "":
                if code is None:
                    return k
                continue
            if code is None:
                continue
            if numeric:
                lo = number(frm, decimals)
                hi = number(to, decimals) if to else lo
                if lo is not None and hi is not None and lo <= code <= hi:
                    return k
            else:
                lo, hi = frm.rstrip(" "), (to or frm).rstrip(" ")
                if lo <= code <= hi:
                    return k
    return None


def compare(tool, item, counts, lines, freqs, missing, failures, where):
    """Holds one item's counts in the codebook's JSON to one tool's table:
    `freqs` maps each code (a number, or a text without its trailing blanks)
    to its count; `missing` is the tool's count of no value at all."""
    numeric = item["type"] == "numeric"
    values = counts["valueSets"][0]["values"] if counts["valueSets"] else []
    want_values = [0] * len(values)
    unlisted = {}
    other_lines = lines - counts["fields"]
    blank_sub = BLANK_SUBSTITUTES.get(item["name"])
    empty = 0
    for code, n in freqs.items():
        if not numeric and code == "":
            empty += n
            continue
        if numeric and blank_sub is not None and code == blank_sub:
            k = value_of(item, None)
        else:
            k = value_of(item, code)
        if k is None:
            unlisted[code] = unlisted.get(code, 0) + n
        else:
            want_values[k] += n
    got_values = [v["count"] for v in values]
    k = value_of(item, None)
    if not numeric and k is not None:
        want_values[k] += empty - (other_lines if tool == "PSPP" else 0)
    if got_values != want_values:
        failures.append(f"{where} {item['name']}: {tool} counts {want_values} by value, the codebook {got_values}")
    got_unlisted = {}
    for entry in counts["unlisted"]:
        # PSPP's tables show a text without its leading blanks.
        key = float(entry["code"]) if numeric else entry["code"].lstrip(" ") if tool == "PSPP" else entry["code"]
        got_unlisted[key] = entry["count"]
    if counts["unlistedRest"] == 0 and got_unlisted != unlisted:
        failures.append(f"{where} {item['name']}: {tool} counts {unlisted} in no value, the codebook {got_unlisted}")
    if sum(unlisted.values()) != counts["totals"]["valid"] - sum(
            v["count"] for v in values if v["special"] is None):
        failures.append(f"{where} {item['name']}: {tool}'s codes in no value do not add up to the codebook's")
    totals = counts["totals"]
    if numeric:
        # No value: the lines of other records, blank fields no value holds,
        # fields that are no number.
        want = other_lines + totals["blank"] + totals["not a number"]
        if missing != want:
            failures.append(f"{where} {item['name']}: {tool} has {missing} without a value, the codebook "
                            f"{other_lines} other lines + {totals['blank']} blank + {totals['not a number']} "
                            f"not a number")
    else:
        # A text field is read as it stands: a blank one is empty to both
        # tools, and so are the lines of other records to PSPP.
        blanks = empty - (other_lines if tool == "PSPP" else 0)
        k = value_of(item, None)
        if k is not None:
            if values[k]["count"] != blanks:
                failures.append(f"{where} {item['name']}: {tool} has {blanks} blank fields, the codebook "
                                f"{values[k]['count']} in its blank value")
        elif totals["blank"] != blanks:
            failures.append(f"{where} {item['name']}: {tool} has {blanks} blank fields, the codebook "
                            f"{totals['blank']}")
        if missing != (other_lines if tool == "R" else 0):
            failures.append(f"{where} {item['name']}: {tool} has {missing} without a value, the codebook "
                            f"{other_lines} other lines")
    kinds = {}
    for v in values:
        kind = v["special"] if v["special"] is not None else "valid"
        kind = kind if isinstance(kind, str) else f"special {kind}"
        kinds[kind] = kinds.get(kind, 0) + v["count"]
    kinds["valid"] = kinds.get("valid", 0) + sum(e["count"] for e in counts["unlisted"]) + counts["unlistedRest"]
    for kind, n in kinds.items():
        if totals.get(kind, 0) != n:
            failures.append(f"{where} {item['name']}: the total of {kind} is {totals.get(kind)}, its values hold {n}")


BLANK_SUBSTITUTES = {}


def pspp_tables(path):
    """FREQUENCIES' tables from PSPP's CSV output: NAME -> ({code: count}, system-missing count)."""
    tables, name = {}, None
    with open(path, encoding="utf-8", newline="") as f:
        for row in csv.reader(f):
            if len(row) == 1 and row[0].startswith("Table: "):
                name = row[0][len("Table: "):]
                tables.setdefault(name, ({}, 0)) if name not in tables else None
                continue
            if name is None or len(row) < 3 or row[0] == "Total" or row[2] == "Frequency":
                continue
            freqs, missing = tables[name]
            if row[1] == "." and row[0] in ("Missing", ""):
                tables[name] = (freqs, missing + int(row[2]))
            else:
                freqs[row[1]] = freqs.get(row[1], 0) + int(row[2])
    return tables


def check_case(name, dictionary_path, data_path, failures, tools=True):
    with open(dictionary_path, encoding="utf-8") as f:
        dictionary = json.load(f)
    items = {i["name"]: i for level in dictionary["levels"]
             for record in [level.get("head", {})] + level.get("records", []) for i in record.get("items", [])}
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(data_path, os.path.join(work, "data.dat"))
        shutil.copy(dictionary_path, os.path.join(work, "dict.json"))
        for form in ("json", "csv", "html", "text"):
            run([KORVA_DICT, "codebook", "--data", "data.dat", "--format", form, "-o", "book." + form, "dict.json"],
                work, failures, f"{name} codebook {form}")
        with open(os.path.join(work, "book.json"), encoding="utf-8") as f:
            book = json.load(f)
        lines = book["data"]["lines"]
        check_csv(os.path.join(work, "book.csv"), book, failures, name)
        check_html(os.path.join(work, "book.html"), failures, name)
        if not tools:
            return

        run([KORVA_DICT, "export", "--to", "spss", "--data", "data.dat", "-o", "out.sps", "dict.json"], work,
            failures, f"{name} export spss")
        run([KORVA_DICT, "export", "--to", "r", "--data", "data.dat", "-o", "out.r", "dict.json"], work, failures,
            f"{name} export r")
        with open(os.path.join(work, "out.sps"), encoding="utf-8") as f:
            syntax = f.read()
        BLANK_SUBSTITUTES.clear()
        for var, sub in re.findall(r"^IF \(#k\d+ = ''\) (\S+) = (\S+)\.$", syntax, re.M):
            BLANK_SUBSTITUTES[var] = float(sub)
        with open(os.path.join(work, "freq.sps"), "w") as f:
            f.write("SET TNUMBERS=VALUES TVARS=NAMES MXERRS=1000000 MXWARNS=1000000.\nINSERT FILE='out.sps'.\n"
                    "FREQUENCIES VARIABLES=ALL /STATISTICS=NONE.\n")
        # PSPP ends with 1 where it warns of a field that is no number: its
        # tables are what is compared.
        subprocess.run(["pspp", "-o", "freq.csv", "freq.sps"], cwd=work, capture_output=True)
        tables = pspp_tables(os.path.join(work, "freq.csv"))
        with open(os.path.join(work, "table.R"), "w") as f:
            f.write(TABLE_R)
        out = run(["Rscript", "table.R", "out.r", "data.dat"], work, failures, f"{name} R").stdout.decode()
        r_tables = {}
        for line in out.splitlines():
            var, key, n = line.split()
            freqs, missing = r_tables.setdefault(var, ({}, 0))
            if key == "NA":
                r_tables[var] = (freqs, missing + int(n))
            else:
                freqs[bytes.fromhex(key[1:]).decode("utf-8")] = int(n)
        for counts in book["items"]:
            item = items[counts["name"]]
            counts_item = dict(item, type=counts["type"])
            counts_item["name"] = counts["name"]
            numeric = counts["type"] == "numeric"
            for tool, table in (("PSPP", tables), ("R", r_tables)):
                if counts["name"] not in table:
                    failures.append(f"{name}: {tool} has no table of {counts['name']}")
                    continue
                freqs, missing = table[counts["name"]]
                keyed = {}
                for code, n in freqs.items():
                    key = float(code) if numeric else code.strip(" ") if tool == "PSPP" else code.rstrip(" ")
                    keyed[key] = keyed.get(key, 0) + n
                compare(tool, counts_item, counts, lines, keyed, missing, failures, name)


def check_csv(path, book, failures, where):
    with open(path, encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    counted = {}
    for row in rows:
        if row["row"] == "value" and row["count"] != "":
            counted.setdefault(row["item"], []).append(int(row["count"]))
        if row["row"] == "total":
            counted.setdefault(row["item"] + " totals", {})[row["special"]] = int(row["count"])
    for item in book["items"]:
        values = item["valueSets"][0]["values"] if item["valueSets"] else []
        if counted.get(item["name"], []) != [v["count"] for v in values]:
            failures.append(f"{where}: the CSV counts {item['name']} otherwise than the JSON")
        if counted.get(item["name"] + " totals") != item["totals"]:
            failures.append(f"{where}: the CSV's totals of {item['name']} are not the JSON's")


def check_html(path, failures, where):
    parser = html5lib.HTMLParser(strict=True)
    try:
        with open(path, "rb") as f:
            parser.parse(f.read())
    except Exception as error:  # strict mode raises at the first parse error
        failures.append(f"{where}: the HTML is not valid HTML5: {error} {parser.errors}")


def generated_data(path, seed, count):
    """Census-shaped lines with faults of every kind the tools can read."""
    rnd = random.Random(seed)
    out = []
    household = 0
    while len(out) < count:
        household += 1
        kind = rnd.random()
        if kind < 0.03:
            out.append("7" + "garbage")  # a record type no record has
        if kind < 0.05:
            out.append("3" + f"{rnd.randint(1, 9):2d}")  # a person before any household of its own
        hh = household if rnd.random() > 0.02 else max(1, household - 1)  # a head met twice
        out.append("1" + f"{rnd.choice([1, 2, 3, 4, 9]):2d}" + f"{hh:5d}")
        tenure = rnd.choice(["1", "2", "3", "4", "9", " ", "x", "7"])
        rooms = rnd.choice([f"{rnd.randint(1, 30):2d}", "98", "99", "  ", "45", "a1", " 7", "7 "])
        walls = rnd.choice(["B", "W", " ", "S", "b"])
        note = rnd.choice(["", "Brick", "Wood; owner away", "Résidence — secondaire", "  lead"])
        line = "2" + tenure + rooms + walls + note.ljust(40)
        if rnd.random() < 0.05:
            line = line[:rnd.randint(1, 5)]  # short
        elif rnd.random() < 0.05:
            line += "EXTRA"  # long
        out.append(line)
        for person in range(1, rnd.randint(1, 5)):
            out.append("3" + f"{person:2d}")
            sex = rnd.choice(["1", "2", "1", "2", "3", " ", "-"])
            age = rnd.choice([f"{rnd.randint(0, 120):3d}", "999", "   ", "150", "-1 ", "1.5", "abc", "007"])
            marital = rnd.choice(["1", "2", "3", "4", " ", "0", "6"])
            out.append("4" + sex + age + marital)
            if rnd.random() < 0.7:
                school = rnd.choice(["1", "2", "3", " ", "9", "8", "5"])
                level = rnd.choice([" 0", " 1", " 2", " 3", "  ", "12", "1 "])
                out.append("5" + school + level)
    with open(path, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in out))


def check_markup(failures):
    """A dictionary whose every text is markup: the page still parses, and
    none of it becomes an element."""
    texts = '<script>alert(1)</script> & "quotes" \'apos\' \u0001 \u007f \ufdd0 </table>'
    item = {"name": "X", "label": texts, "start": 1, "length": 2, "contentType": "alpha", "valueSets": [
        {"name": "X<VS>", "label": texts, "values": [{"label": texts, "pairs": [{"from": "1"}]},
                                                    {"label": texts, "special": "MISSING", "pairs": [{"from": "<"}]}]}]}
    dictionary = {"name": "<b>N</b>", "label": texts,
                  "levels": [{"name": "<L>", "label": texts, "head": {"name": "<R>", "label": texts, "items": [item]}}]}
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "d.json"), "w", encoding="utf-8") as f:
            json.dump(dictionary, f)
        with open(os.path.join(work, "d.dat"), "w", encoding="utf-8") as f:
            f.write("1\n<\n<>\n\xff\xfe\n".encode("latin-1").decode("utf-8", errors="ignore") + "\n")
        with open(os.path.join(work, "bad.dat"), "wb") as f:
            f.write(b"1\n<\n\xff\xfe\n")
        for data in ("d.dat", "bad.dat"):
            run([KORVA_DICT, "codebook", "--data", data, "--format", "html", "-o", "x.html", "d.json"], work,
                failures, "markup")
            check_html(os.path.join(work, "x.html"), failures, f"markup with {data}")
            with open(os.path.join(work, "x.html"), encoding="utf-8") as f:
                page = f.read()
            for element in ("<script", "<b>", "</table>\n<table>\n<caption>Value set X<"):
                if element in page:
                    failures.append(f"markup: {element!r} stands in the page")
            run([KORVA_DICT, "codebook", "--data", data, "--format", "json", "-o", "x.json", "d.json"], work,
                failures, "markup json")
            with open(os.path.join(work, "x.json"), encoding="utf-8") as f:
                json.load(f)
            run([KORVA_DICT, "codebook", "--data", data, "--format", "csv", "-o", "x.csv", "d.json"], work,
                failures, "markup csv")
            with open(os.path.join(work, "x.csv"), encoding="utf-8", newline="") as f:
                rows = list(csv.reader(f))
            if len({len(r) for r in rows}) != 1:
                failures.append("markup: CSV rows of different lengths")


def main():
    failures = []
    check_markup(failures)
    census = os.path.join(SOURCE, "examples", "census.json")
    check_case("example", census, os.path.join(SOURCE, "examples", "census.dat"), failures)
    faults = os.path.join(SOURCE, "examples", "census-faults.dat")
    if os.path.exists(faults):
        # Its line ends of a carriage return alone, NUL bytes and bytes that
        # are no UTF-8 are read otherwise by each tool: its forms only.
        check_case("faults example", census, faults, failures, tools=False)
    work = tempfile.mkdtemp()
    try:
        data = os.path.join(work, "generated.dat")
        generated_data(data, 35, 4000)
        check_case("generated", census, data, failures)
    finally:
        shutil.rmtree(work)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


main()
