#!/usr/bin/env python3
"""korva-dict export, run through the real tools.

For the bundled example and for one dictionary per kind of limit a target
has, the SPSS syntax is run by PSPP and saved as a .sav, which R reads back
with haven::read_sav(user_na = TRUE); the R script is run by R on the same
data. What each gives back (variable labels, value labels, missing values)
is compared, variable by variable, with what the dictionary says, and the
two readings of the data with each other. The Stata do-file cannot be run
here: its names, storage types, label lengths and mvdecode lines are checked
as text.

    export_tools_test.py KORVA_DICT SOURCE_DIR
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

KORVA_DICT, SOURCE = sys.argv[1], sys.argv[2]
for tool in ("pspp", "Rscript"):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is not installed: run setup.sh")

MISSING, NOTAPPL, DEFAULT = "MISSING", "NOTAPPL", "DEFAULT"

DUMP_R = r"""
args <- commandArgs(TRUE)
hex <- function(s) paste(as.character(charToRaw(enc2utf8(as.character(s)))), collapse = "")
val <- function(v) if (is.character(v)) v else format(v, digits = 15)
if (args[1] == "sav") {
  d <- haven::read_sav(args[2], user_na = TRUE)
} else if (args[1] == "label") {
  # The data PSPP saved, stripped of labels and missing values, its columns
  # named as the R script names them.
  source(args[2])
  d <- haven::zap_label(haven::zap_labels(haven::read_sav(args[3], user_na = TRUE), user_na = TRUE))
  names(d) <- readLines(args[4], encoding = "UTF-8")
  d <- korva_label(d)
} else {
  source(args[2])
  d <- korva_read(args[3])
}
for (name in names(d)) {
  x <- d[[name]]
  cat("var", hex(name), "\n")
  lab <- attr(x, "label")
  if (!is.null(lab)) cat("label", hex(lab), "\n")
  labs <- attr(x, "labels")
  for (i in seq_along(labs)) cat("value", hex(val(labs[[i]])), hex(names(labs)[i]), "\n")
  for (v in attr(x, "na_values")) cat("na", hex(val(v)), "\n")
  r <- attr(x, "na_range")
  if (!is.null(r)) cat("range", hex(val(r[1])), hex(val(r[2])), "\n")
  v <- as.vector(unclass(x))
  v[is.na(v)] <- ""
  if (is.character(v)) v <- sub(" +$", "", v)
  cat("data", hex(paste(val(v), collapse = "|")), "\n")
}
"""

SPSS_RESERVED = {"ALL", "AND", "BY", "EQ", "GE", "GT", "LE", "LT", "NE", "NOT", "OR", "TO", "WITH"}
R_RESERVED = {"IF", "ELSE", "REPEAT", "WHILE", "FUNCTION", "FOR", "NEXT", "BREAK", "TRUE", "FALSE", "NULL", "INF",
              "NAN", "NA", "NA_INTEGER_", "NA_REAL_", "NA_CHARACTER_", "NA_COMPLEX_", "IN"}
STATA_RESERVED = {"_ALL", "_B", "BYTE", "_COEF", "_CONS", "DOUBLE", "FLOAT", "IF", "IN", "INT", "LONG", "_N",
                  "_PI", "_PRED", "_RC", "_SKIP", "STRL", "USING", "WITH"}


def unhex(text):
    return bytes.fromhex(text).decode("utf-8")


def cut(text, limit):
    data = text.encode()
    if len(data) <= limit:
        return text
    return data[:limit].decode("utf-8", errors="ignore")


def items_of(dictionary):
    for level in dictionary["levels"]:
        for record in [level.get("head", {})] + level.get("records", []):
            yield from record.get("items", [])


def number(text):
    text = text.strip()
    return float(text) if re.fullmatch(r"[-+]?(\d+\.?\d*|\.\d+)", text) else None


def expectations(item):
    """What the dictionary says of an item: its labels by code, its special
    codes and its valid codes. A numeric item's blank special code stands
    for one digit more than its field holds."""
    numeric = item.get("contentType", "numeric") == "numeric"
    stand_in = float(10 ** max(1, item["length"] - item.get("decimals", 0)))
    labels, special, valid, special_ranges = {}, [], [], []
    sets = item.get("valueSets", [])
    for value in (sets[0]["values"] if sets else []):
        is_special = "special" in value
        for pair in value.get("pairs", []):
            frm, to = pair.get("from", ""), pair.get("to", "")
            blank = frm.strip() == ""
            if numeric:
                code = stand_in if blank and is_special else (None if blank else number(frm))
            else:
                code = frm.rstrip()
            if code is None:
                continue
            if to:
                hi = number(to) if numeric else to.rstrip()
                (special_ranges if is_special else valid).append((code, hi))
                continue
            labels[code] = value.get("label", "")
            (special if is_special else valid).append((code, code))
    return numeric, labels, special, special_ranges, valid


def parse_dump(text):
    variables = []
    for line in text.splitlines():
        kind, *fields = line.split()
        fields = [unhex(f) if f else "" for f in fields]
        if kind == "var":
            variables.append({"name": fields[0], "label": "", "labels": {}, "na": [], "range": None, "data": ""})
        elif kind == "label":
            variables[-1]["label"] = fields[0] if fields else ""
        elif kind == "value":
            variables[-1]["labels"][fields[0]] = fields[1] if len(fields) > 1 else ""
        elif kind == "na":
            variables[-1]["na"].append(fields[0] if fields else "")
        elif kind == "range":
            variables[-1]["range"] = (float(fields[0]), float(fields[1]))
        elif kind == "data":
            variables[-1]["data"] = fields[0] if fields else ""
    return variables


def check_names(names, dictionary, max_bytes, reserved, pattern, failures, where):
    """Every name valid and given once; an item keeps a valid name unless an
    item before it asked for the same (ignoring case): a rename never takes
    the name of an item after it."""
    seen, asked = set(), set()
    for name, item in zip(names, items_of(dictionary)):
        if not re.fullmatch(pattern, name) or len(name.encode()) > max_bytes or name.upper() in reserved:
            failures.append(f"{where}: '{name}' is not a valid name")
        if name.upper() in seen:
            failures.append(f"{where}: '{name}' is given twice")
        seen.add(name.upper())
        wanted = item["name"]
        valid = re.fullmatch(pattern, wanted) and len(wanted) <= max_bytes and wanted.upper() not in reserved
        if valid and name != wanted and wanted.upper() not in asked:
            failures.append(f"{where}: '{wanted}' needed no new name but got '{name}'")
        if valid:
            asked.add(wanted.upper())


def compare(variables, dictionary, target, failures, where, warned):
    items = list(items_of(dictionary))
    if len(variables) != len(items):
        failures.append(f"{where}: {len(variables)} variables for {len(items)} items")
        return
    for var, item in zip(variables, items):
        at = f"{where}: {item['name']}"
        numeric, labels, special, special_ranges, valid = expectations(item)
        label_limit, value_limit = (256, 120) if target == "spss" else (10 ** 9, 10 ** 9)
        if var["label"] != cut(item.get("label", ""), label_limit):
            failures.append(f"{at}: variable label {var['label']!r}, not {item.get('label', '')!r}")
        got = {}
        for code, text in var["labels"].items():
            got[float(code) if numeric else code.rstrip()] = text
        want = {code: cut(text, value_limit) for code, text in labels.items()}
        if got != want:
            failures.append(f"{at}: value labels {got}, not {want}")
        missing_values = [float(v) if numeric else v.rstrip() for v in var["na"]]
        low_high = var["range"]

        def is_missing(code):
            if code in missing_values:
                return True
            return numeric and low_high is not None and low_high[0] <= code <= low_high[1]

        for lo, hi in valid:
            for code in {lo, hi} if numeric else {lo}:
                if is_missing(code):
                    failures.append(f"{at}: the valid code {code!r} is missing")
        codes = [c for c, _ in special]
        held = [c for c in codes if is_missing(c)]
        ranges_held = [r for r in special_ranges if numeric and is_missing(r[0]) and is_missing(r[1])]
        if len(held) == len(codes) and len(ranges_held) == len(special_ranges):
            continue
        # What a target cannot hold may be left valid, and only with a warning.
        beyond = (not numeric and (special_ranges or (target == "spss" and (
            len(codes) > 3 or any(len(c.encode()) > 8 for c in codes)))))
        beyond = beyond or (numeric and target == "spss" and (len(codes) > 3 or special_ranges))
        beyond = beyond or (numeric and target == "r" and len(special_ranges) > 1)
        if not beyond or not warned:
            failures.append(f"{at}: special codes {codes} {special_ranges} are not all missing "
                            f"({missing_values}, {low_high})")
        elif target == "spss" and numeric and len(held) < min(len(codes), 1 if low_high else 3):
            failures.append(f"{at}: fewer missing codes kept than SPSS holds")


def run_pspp(stem, work, failures, where):
    """Runs PSPP on STEM.sps in WORK; a word in its error file is a failure.
    Returns whether the file stayed empty."""
    errors_path = os.path.join(work, stem + "-errors.txt")
    run(["pspp", "-o", stem + ".csv", "-e", errors_path, stem + ".sps"], work, failures, f"{where} pspp")
    with open(errors_path, encoding="utf-8", errors="replace") as f:
        errors = f.read()
    if errors:
        failures.append(f"{where}: PSPP wrote to its error file:\n{errors}")
    return not errors


def check_stata(text, dictionary, failures, where, with_data):
    fields = re.findall(r"^    (byte|int|long|double|str\d+) (\w+) (\d+)-(\d+) ///$", text, re.M)
    # _rt holds the record's type code and _kN a field read as text: the
    # do-file drops both.
    fields = [f for f in fields if not re.fullmatch(r"_rt|_k\d+", f[1])]
    names = [f[1] for f in fields]
    if with_data:
        check_names(names, dictionary, 32, STATA_RESERVED, r"[A-Za-z][A-Za-z0-9_]*", failures, where)
    for (kind, name, _, _), item in zip(fields, items_of(dictionary)):
        numeric = item.get("contentType", "numeric") == "numeric"
        width, decimals = item["length"], item.get("decimals", 0)
        want = ("str" + str(width) if not numeric else "double" if decimals else "byte" if width <= 2
                else "int" if width <= 4 else "long" if width <= 9 else "str" + str(width))
        if kind != want:
            failures.append(f"{where}: {name} is stored as {kind}, not {want}")
        if not numeric or want.startswith("str"):
            continue
        _, _, special, _, _ = expectations(item)
        letters, first = iter("defghijklmnopqrstuvwxyz"), set()
        sets = item.get("valueSets", [])
        for value in (sets[0]["values"] if sets else []):
            kind_of = value.get("special")
            if kind_of is None:
                continue
            standard = {MISSING: "a", NOTAPPL: "b", DEFAULT: "c"}.get(kind_of)
            letter = standard if standard and kind_of not in first else next(letters)
            first.add(kind_of)
            for pair in value.get("pairs", []):
                code = number(pair.get("from", ""))
                if code is None or pair.get("to"):
                    continue
                line = f"mvdecode {name}, mv({code:g} = .{letter})"
                if line not in text:
                    failures.append(f"{where}: no line '{line}'")
    for label in re.findall(r'^label variable \w+ `"(.*)"\'$', text, re.M):
        if len(label.encode()) > 80:
            failures.append(f"{where}: a variable label of {len(label.encode())} bytes")


def run(args, cwd, failures, where):
    result = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    if result.returncode != 0:
        failures.append(f"{where}: {' '.join(args)} ended with {result.returncode}: {result.stderr}{result.stdout}")
    return result


def check_case(name, dictionary_path, data_path, failures):
    with open(dictionary_path, encoding="utf-8") as f:
        dictionary = json.load(f)
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(data_path, os.path.join(work, "data.dat"))
        outputs = {}
        warned = {}
        for target in ("spss", "r", "stata"):
            result = run([KORVA_DICT, "export", "--to", target, "--data", "data.dat", "-o", "out." + target,
                          dictionary_path], work, failures, f"{name} {target}")
            warned[target] = "warning:" in result.stderr
            with open(os.path.join(work, "out." + target), encoding="utf-8") as f:
                outputs[target] = f.read()
            # Without --data too: labels for data already read, the same names.
            run([KORVA_DICT, "export", "--to", target, "-o", "bare." + target, dictionary_path], work, failures,
                f"{name} {target} without --data")
        with open(os.path.join(work, "run.sps"), "w") as f:
            f.write("INSERT FILE='out.spss'.\nSAVE OUTFILE='out.sav'.\n")
        if not run_pspp("run", work, failures, f"{name}"):
            return
        # Without --data, on the data PSPP saved, opened again.
        with open(os.path.join(work, "bare.sps"), "w") as f:
            f.write("GET FILE='out.sav'.\nINSERT FILE='bare.spss'.\nSAVE OUTFILE='bare.sav'.\n")
        run_pspp("bare", work, failures, f"{name}, without --data")
        with open(os.path.join(work, "dump.R"), "w") as f:
            f.write(DUMP_R)
        bare = parse_dump(run(["Rscript", "dump.R", "sav", "bare.sav"], work, failures, f"{name} bare").stdout)
        compare(bare, dictionary, "spss", failures, f"{name} spss without --data", warned["spss"])

        sav = parse_dump(run(["Rscript", "dump.R", "sav", "out.sav"], work, failures, f"{name} read_sav").stdout)
        script = run(["Rscript", "dump.R", "script", "out.r", "data.dat"], work, failures, f"{name} R script")
        if "Warning" in script.stderr:
            failures.append(f"{name}: R warned: {script.stderr}")
        from_r = parse_dump(script.stdout)
        with open(os.path.join(work, "names.txt"), "w", encoding="utf-8") as f:
            f.write("".join(v["name"] + "\n" for v in from_r))
        labelled = parse_dump(run(["Rscript", "dump.R", "label", "bare.r", "out.sav", "names.txt"], work, failures,
                                  f"{name} R korva_label").stdout)
        compare(labelled, dictionary, "r", failures, f"{name} r without --data", warned["r"])
        check_names([v["name"] for v in sav], dictionary, 64, SPSS_RESERVED, r"[A-Za-z][A-Za-z0-9_.]*",
                    failures, f"{name} spss")
        check_names([v["name"] for v in from_r], dictionary, 10000, R_RESERVED, r"[A-Za-z][A-Za-z0-9_.]*", failures,
                    f"{name} r")
        compare(sav, dictionary, "spss", failures, f"{name} spss", warned["spss"])
        compare(from_r, dictionary, "r", failures, f"{name} r", warned["r"])
        for a, b in zip(sav, from_r):
            if a["data"] != b["data"]:
                failures.append(f"{name}: {a['name']}: PSPP read {a['data']!r}, the R script {b['data']!r}")
        check_stata(outputs["stata"], dictionary, failures, f"{name} stata", True)


def fixture(items, data_lines, name):
    """A dictionary of one record holding `items`, and data lines for it."""
    work = tempfile.mkdtemp()
    dictionary = {"name": name, "levels": [{"name": "L", "records": [{"name": "R", "items": items}]}]}
    path = os.path.join(work, name + ".json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(dictionary, f, ensure_ascii=False)
    data = os.path.join(work, name + ".dat")
    with open(data, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in data_lines))
    return path, data, work


def value(label, frm, to=None, special=None):
    v = {"label": label, "pairs": [{"from": frm} | ({"to": to} if to else {})]}
    if special:
        v["special"] = special
    return v


def item(name, length, values, alpha=False, label=None, **more):
    return {"name": name, "label": label if label is not None else name + " label", "length": length,
            "contentType": "alpha" if alpha else "numeric", "valueSets": [{"name": name + "_VS1", "values": values}],
            **more}


LONG = "é" * 70 + "'\"x"
CASES = [
    ("more-missing-codes-than-spss-holds",
     [item("A", 2, [value("Valid", "1", "20")] + [value(f"M{c}", str(c), special=MISSING) for c in range(95, 100)]),
      item("B", 2, [value("Two", "2"), value("Six", "6"), value("Ten", "10")] +
           [value(f"S{c}", str(c), special=MISSING) for c in (1, 5, 9, 13)]),
      item("C", 2, [value("Valid", "1", "50"), value("Ranges", "60", "69", MISSING), value("More", "80", "89",
                                                                                          NOTAPPL)])],
     ["1995 1", "2096 5", "11 2 9", "1513 6"]),
    ("codes-a-target-cannot-hold",
     [item("S1", 10, [value("Yes", "Y"), value("Not stated", "NOT STATED", special=MISSING)], alpha=True),
      item("S2", 1, [value("A", "A"), value("Unknown", "X", "Z", MISSING)], alpha=True),
      item("N1", 3, [value("Low", "0", "5"), value("Half", "1.5"), value("Unknown", "99.9", special=MISSING)],
           decimals=1),
      item("N2", 2, [value("Small", "1", "9"), value("Eleven", "11")])],
     ["Y         A015 1", "NOT STATEDX999 9", "NOT STATEDZ   11"]),
    ("names-a-target-refuses",
     [item(n, 1, [value("One", "1")]) for n in ("BY", "to", "ALL", "1ST", "N" * 70, "age", "AGE", "x-y", "_p",
                                                "if", "in", "int", "BY_1", "to_1", "age_1")],
     ["111111111111123", "            1 1"]),
    # More items than one of the R script's functions reads.
    ("more-items-than-one-function-reads",
     [item(f"Q{k:03d}", 1, [value("Yes", "1"), value("Not stated", "9", special=MISSING)]) for k in range(120)],
     ["19" * 60, "91" * 60, " 1" * 60]),
    ("labels-past-the-limits",
     [item("L1", 1, [value(LONG * 2, "1"), value("It's \"quoted\"\nand broken", "2"),
                     value("Don't know", "9", special=MISSING)], label=LONG * 4),
      item("L2", 1, [value("Ça 'va' \"bien\"", "A")], alpha=True, label="Line one\nLine two")],
     ["1A", "2 ", "9A"]),
    ("blank-special-codes",
     [item("B1", 3, [value("Years", "0", "120"), value("Not applicable", "   ", special=NOTAPPL),
                     value("Unknown", "999", special=MISSING)]),
      item("B2", 2, [value("Code", "1"), value("Other", "", special=DEFAULT)]),
      item("B3", 1, [value("Brick", "B"), value("Not stated", " ", special=DEFAULT)], alpha=True)],
     [" 35 1B", "     1 ", "999   B", "  0  1 "]),
]


def check_refused(failures):
    """A dictionary no target can be made from writes nothing."""
    work = tempfile.mkdtemp()
    try:
        half_coded = {"levels": [{"name": "L", "records": [
            {"name": "A", "typeCode": "A", "items": [{"name": "X", "start": 2, "length": 1}]},
            {"name": "B", "items": [{"name": "Y", "length": 1}]}]}]}
        cases = [("half-coded.json", json.dumps(half_coded), "either every record"),
                 ("broken.json", '{"levels": [{"records": [{"items": [{"name": "X"}]}]}]}', "has no 'length'")]
        for file, text, reason in cases:
            with open(os.path.join(work, file), "w") as f:
                f.write(text)
            for target in ("spss", "r", "stata"):
                result = subprocess.run([KORVA_DICT, "export", "--to", target, "--data", "d.dat", "-o", "out", file],
                                        cwd=work, capture_output=True, text=True)
                if result.returncode != 1 or reason not in result.stderr or os.path.exists(os.path.join(work, "out")):
                    failures.append(f"{file} {target}: status {result.returncode}, {result.stderr!r}, "
                                    f"output {'written' if os.path.exists(os.path.join(work, 'out')) else 'absent'}")
    finally:
        shutil.rmtree(work)


def main():
    failures = []
    check_refused(failures)
    check_case("example", os.path.join(SOURCE, "examples", "census.json"),
               os.path.join(SOURCE, "examples", "census.dat"), failures)
    for name, items, lines in CASES:
        path, data, work = fixture(items, lines, name)
        try:
            check_case(name, path, data, failures)
        finally:
            shutil.rmtree(work)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


main()
