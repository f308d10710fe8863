#!/usr/bin/env python3
"""korva-dict export on hostile and awkward cases, one row of a table each.

Each row is a small dictionary, a few data lines and the data file's name
given to --data. Every target's output is either refused as the row says
(its exit status and message, and no output file), or run: PSPP runs the
SPSS syntax and saves a .sav, R sources the R script and reads the data, and
both readings must give the row's values, a special code read as missing
(NA). Each row runs in a folder of its own; afterwards the folder must hold
only the files the test made (a data file's name that runs a command would
leave one). PSPP runs once a row, R once for every row together.

    export_cases_test.py KORVA_DICT
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

KORVA_DICT = sys.argv[1]
for tool in ("pspp", "Rscript"):
    if shutil.which(tool) is None:
        sys.exit(f"{tool} is not installed: run setup.sh")

MISSING, NOTAPPL, DEFAULT = "MISSING", "NOTAPPL", "DEFAULT"


def value(label, frm, to=None, special=None):
    v = {"label": label, "pairs": [{"from": frm} | ({"to": to} if to else {})]}
    if special:
        v["special"] = special
    return v


def item(name, length, values=(), alpha=False, **more):
    out = {"name": name, "label": name + " label", "length": length, "contentType": "alpha" if alpha else "numeric",
           **more}
    if values:
        out["valueSets"] = [{"name": name + "_VS", "values": list(values)}]
    return out


def one_record(*items):
    return {"name": "D", "levels": [{"name": "L", "records": [{"name": "R", "items": list(items)}]}]}


def records(*recs):
    return {"name": "D", "levels": [{"name": "L", "records": [
        {"name": name, "typeCode": code, "typeStart": 1, "items": list(items)} for name, code, items in recs]}]}


AGE = item("AGE", 3, [value("Valid", "0", "120"), value("Not stated", "999", special=MISSING)])
AGE_LINES = ["025", "999", "040"]
AGE_READ = [["25", "NA", "40"]]

# name, dictionary, data lines, --data, expected: {"read": columns of values
# in the file's order, "NA" for missing} and/or {"refused": {target: (status,
# words of the message)}}, targets refused are not run. Optional: "spss"
# (columns PSPP reads where they differ), "named" (a column's name: its
# values), "comment" (words in the SPSS and R outputs and their warnings),
# "stata" (lines the do-file must hold, as a Stata user reads them).
E = "\u00e9"
CASES = [
    # A data file's name must name exactly that file, and run nothing.
    ("name ending in a pipe", one_record(AGE), AGE_LINES, "d.dat;touch X;|",
     {"refused": {"spss": (1, "ends in '|', which PSPP would run as a command")}, "read": AGE_READ}),
    ("name beginning with a pipe", one_record(AGE), AGE_LINES, "|touch X;.dat", {"read": AGE_READ}),
    ("name PSPP reads as standard input", one_record(AGE), AGE_LINES, "stdin", {"read": AGE_READ}),
    ("name R expands", one_record(AGE), AGE_LINES, "~", {"read": AGE_READ}),
    ("name holding a line break", one_record(AGE), AGE_LINES, "d\n.dat",
     {"refused": {t: (1, "holds a line break or another control character") for t in ("spss", "r", "stata")}}),
    ("name not UTF-8", one_record(AGE), AGE_LINES, b"donn\xe9.dat",
     {"refused": {t: (1, "is not UTF-8 text") for t in ("spss", "r", "stata")}}),
    ("standard input", one_record(AGE), AGE_LINES, "-",
     {"refused": {"spss": (2, "cannot read standard input"), "stata": (2, "cannot read standard input")},
      "read": AGE_READ}),
    # What a target cannot hold is made right, or left out with a comment.
    ("two records of one type code, the first among them",
     records(("A", "1", [item("X", 1, start=2)]), ("B", "1", [item("Y", 1, start=2)])), ["15"], "d.dat",
     {"refused": {t: (1, "two records have the type code '1'") for t in ("spss", "r", "stata")}}),
    ("numeric item of 41 digits", one_record(item("ID", 41)), ["1" * 41], "d.dat",
     {"read": [["1" * 41]], "comment": "read as text", "stata": ["    str41 ID 1-41 ///"]}),
    ("text missing code wider than the item",
     one_record(item("S", 2, [value("Not stated", "X", special=MISSING), value("Other", "ABC", special=MISSING)],
                     alpha=True)), ["X ", "AB"], "d.dat",
     {"refused": {t: (1, "code 'ABC' of item 'S' is 3 columns wide; the item has 2") for t in ("spss", "r", "stata")}}),
    ("a code of 400 digits", one_record(item("N", 3, [value("Huge", "1" * 400, special=MISSING),
                                                      value("Not stated", "999", special=MISSING)])),
     ["999", "001"], "d.dat",
     {"refused": {t: (1, "of item 'N' is 400 columns wide; the item has 3") for t in ("spss", "r", "stata")}}),
    ("a blank code in an item of 320 digits", one_record(item("W", 320, [value("Blank", "", special=NOTAPPL)])),
     [" " * 320, "12" + " " * 318], "d.dat", {"read": [["NA", "12"]]}),
    # Codes 1 and 01 are one code twice, and a code equal to the blank
    # stand-in is wider than its item: both refused, as check tells them.
    ("codes 1 and 01", one_record(item("C", 2, [value("One", "1"), value("Also one", "01")])), ["01"], "d.dat",
     {"refused": {t: (1, "code '01' of item 'C' is in two values of value set 'C_VS'") for t in ("spss", "r", "stata")}}),
    ("codes of 17 digits that one double holds",
     one_record(item("C", 2, [value("One", "1"), value("NS", "99", special=MISSING)]),
                item("B", 17, [value("A", "12345678901234567"), value("B", "12345678901234568")], start=3)),
     ["01" + "12345678901234567", "99" + "12345678901234568"], "d.dat",
     {"read": [["1", "NA"], ["12345678901234567", "12345678901234568"]], "comment": "read as text"}),
    ("a code at the blank stand-in", one_record(item("E", 2, [value("Blank", "", special=NOTAPPL),
                                                              value("Hundred", "100")])), ["  "], "d.dat",
     {"refused": {t: (1, "code '100' of item 'E' is 3 columns wide; the item has 2") for t in ("spss", "r", "stata")}}),
    ("a label of 10000 characters, one not ASCII",
     one_record(item("L", 1, [value(E + "x" * 9999, "1"), value("NS", "9", special=MISSING)])), ["1", "9"], "d.dat",
     {"read": [["1", "NA"]]}),
    ("a name cut at 64 bytes before a dot",
     one_record(item("A" * 63 + ".B", 1, [value("one", "1"), value("NS", "9", special=MISSING)])), ["9", "1"],
     "d.dat", {"read": [["NA", "1"]]}),
    ("a variable label of 128 two-byte characters",
     {"name": "D", "levels": [{"name": "L", "records": [{"name": "R", "items": [
         {"name": "V", "label": E * 128, "length": 1, "contentType": "numeric"}]}]}]}, ["1"], "d.dat",
     # PSPP keeps 255 bytes: 127 characters whole.
     {"read": [["1"]], "label_bytes": {"spss": 254, "r": 256}, "comment": {"spss": "is cut to 255 bytes"}}),
    ("items BY then BY_1", one_record(item("BY", 1), item("BY_1", 1)), ["12"], "d.dat",
     {"read": [["1"], ["2"]], "named": {"BY_1": "2"}}),
    ("a first item of length 0", one_record(item("Z", 0), item("A", 1, start=1)), ["5"], "d.dat",
     {"read": [["5"]]}),
    ("a text item of 40000 bytes", one_record(item("T", 40000, alpha=True)), ["x" * 40000], "d.dat",
     {"read": [["x" * 40000]], "spss": [["x" * 32766]],  # PSPP reads 32767 bytes; haven gives back 32766 of them "comment": {"spss": "its first 32767 are read"},
      "stata": ["    str2045 T 1-2045 ///"]}),
    ("a range of special codes with a label",
     one_record(item("AMT", 3, [value("Valid", "0", "989"), value("Special amounts", "990", "998", MISSING)])),
     ["995", "100"], "d.dat", {"read": [["NA", "100"]], "comment": "the codes stay missing",
                                "stata": ['replace AMT = .a if inrange(AMT, 990, 998)',
                                          'label define AMT .a `"Special amounts"\', add']}),
    ("codes written with a point in an item without decimals",
     one_record(item("F", 4, [value("half", "0.5"), value("one and a half", "1.5")])), ["1.50", "0.5 "], "d.dat",
     {"refused": {t: (1, "code '0.5' of item 'F' has 1 decimals; the item has 0") for t in ("spss", "r", "stata")}}),
    ("codes written with a point in an item with decimals",
     one_record(item("F", 4, [value("half", "0.5"), value("one and a half", "1.5")], decimals=1)), ["1.50", "0.5 ", "015 "],
     "d.dat", {"read": [["1.5", "0.5", "1.5"]], "stata": ["    double F 1-4 ///"]}),
    ("another kind of record's numeric field cuts a character",
     records(("P", "1", [item("NAME", 5, alpha=True, start=2)]), ("H", "2", [item("NUM", 2, start=2)])),
     ["1a" + E + E, "212"], "d.dat",
     # SPSS leaves another kind of record's text blank.
     {"read": [["a" + E + E, "NA"], ["NA", "12"]], "spss": [["a" + E + E, ""], ["NA", "12"]]}),
    # Stata reads $ and ` as macros and "' as a compound quote's end.
    ("Stata's macro characters and compound quotes in labels",
     one_record(item("P", 1, [value('Cost in $US `x\' "q"\' and `"z"\'', "1")])), ["1"], "d.dat",
     {"read": [["1"]], "stata": ['label define P 1 `"Cost in \\$US \\`x\' "q" \' and \\` "z" \'"\', add']}),
    # Extra missing codes are folded into a range only where it takes in no
    # valid code, not even at its end: SPSS keeps the range and one code.
    ("folding missing codes up to a valid code",
     one_record(item("Q", 2, [value("Valid", "97"), value("Low", "90"), value("A", "91", special=MISSING),
                              value("B", "92", special=MISSING), value("C", "93", special=MISSING),
                              value("R", "95", "97", MISSING)])),
     ["90", "91", "92", "93", "96", "97", "98"], "d.dat",
     {"read": [["90", "NA", "NA", "NA", "NA", "NA", "98"]], "spss": [["90", "NA", "92", "93", "NA", "NA", "98"]]}),
    # A code of an item with decimals means the field's text without a point
    # (implied decimals), the number as written with one.
    ("special codes of an item with decimals, written both ways",
     one_record(item("RENT", 8, [value("Valid", "0", "9999990"), value("Not stated", "99999999", special=MISSING),
                                 value("Refused", "99999.98", special=MISSING)], decimals=2)),
     ["99999999", "99999.98", "00012345", "00123.45"], "d.dat",
     {"read": [["NA", "NA", "123.45", "123.45"]],
      "stata": ['replace RENT = RENT / 10^2 if strpos(_k1, ".") == 0', "mvdecode RENT, mv(999999.99 = .a)",
                "mvdecode RENT, mv(99999.98 = .d)"]}),
]


def check_slips(failures):
    """An output that is the dictionary or the data file, under any name, is
    refused and both stay as they were; names in export's messages are
    escaped."""
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "d.json"), "w") as f:
            json.dump(one_record(AGE), f)
        with open(os.path.join(work, "d.dat"), "w") as f:
            f.write("025\n")
        os.symlink("d.json", os.path.join(work, "link.json"))
        os.link(os.path.join(work, "d.dat"), os.path.join(work, "hard.dat"))
        before = {n: open(os.path.join(work, n), "rb").read() for n in ("d.json", "d.dat")}
        for target in ("spss", "r", "stata"):
            for output, words in (("d.json", "is the dictionary 'd.json' itself"),
                                  ("link.json", "is the dictionary 'd.json' itself"),
                                  ("hard.dat", "is the data file 'd.dat' itself")):
                result = subprocess.run([KORVA_DICT, "export", "--to", target, "--data", "d.dat", "-o", output,
                                         "d.json"], cwd=work, capture_output=True, text=True)
                if result.returncode != 2 or words not in result.stderr:
                    failures.append(f"export -o {output} ({target}): status {result.returncode}: {result.stderr}")
        after = {n: open(os.path.join(work, n), "rb").read() for n in ("d.json", "d.dat")}
        if after != before:
            failures.append("an export replaced its dictionary or its data file")
        # An escape sequence in a name reaches no terminal.
        bad = records(("R\x1b[2J", "1", [item("A\x1b]0;x\x07", 1, [value("r", "1", "2")], start=2)]),
                      ("S", "1", [item("B", 1, start=2)]))
        with open(os.path.join(work, "bad.json"), "w") as f:
            json.dump(bad, f)
        bad["levels"][0]["records"].pop()
        with open(os.path.join(work, "warn.json"), "w") as f:
            json.dump(bad, f)
        for name, status, words in (("bad.json", 1, "two records have the type code '1'"),
                                    ("warn.json", 0, "('A\\x1b]0;x\\x07')")):
            result = subprocess.run([KORVA_DICT, "export", "--to", "spss", "-o", "out.sps", name], cwd=work,
                                    capture_output=True, text=True)
            if result.returncode != status or words not in result.stderr or "\x1b" in result.stderr:
                failures.append(f"export {name}: status {result.returncode}: {result.stderr!r}")


def stata_fault(line):
    """What a Stata user would see wrong in a line of a do-file: a $ or a `
    not escaped, which Stata expands as a macro, or a compound quote not
    closed on its line."""
    text = line.replace("\\$", "").replace("\\`", "")
    depth, k = 0, 0
    while k < len(text):
        if text.startswith('`"', k):
            depth, k = depth + 1, k + 2
        elif depth and text.startswith('"\'', k):
            depth, k = depth - 1, k + 2
        elif text[k] in "$`":
            return f"has an unescaped {text[k]!r}"
        else:
            k += 1
    return "leaves a compound quote open" if depth else None


def path_bytes(name):
    return name if isinstance(name, bytes) else name.encode()


DRIVER_R = r"""
args <- commandArgs(TRUE)
for (line in readLines(args[1])) {
  f <- strsplit(line, "\t", fixed = TRUE)[[1]]
  setwd(f[2])
  out <- tryCatch({
    if (f[3] == "sav") {
      d <- haven::read_sav("out.sav", user_na = TRUE)
    } else {
      env <- new.env()
      sys.source("out.r", env)
      d <- env$korva_read()
    }
    cols <- vapply(seq_along(d), function(k) {
      x <- d[[k]]
      if (f[3] == "sav" && is.character(x) && !is.null(attr(x, "na_values"))) {
        # SPSS pads a text's missing codes to the variable's width; haven
        # compares them as they are.
        x[sub(" +$", "", x) %in% sub(" +$", "", attr(x, "na_values"))] <- NA
      }
      if (inherits(x, "haven_labelled_spss")) x <- haven::zap_missing(x)
      v <- as.vector(unclass(x))
      v <- if (is.character(v)) sub(" +$", "", v) else format(v, digits = 15, trim = TRUE)
      v[is.na(as.vector(unclass(x)))] <- "NA"
      lab <- attr(d[[k]], "label")
      paste0(names(d)[k], ":", paste(v, collapse = ","), "@", if (is.null(lab)) -1 else nchar(lab, "bytes"))
    }, "")
    paste(cols, collapse = ";")
  }, error = function(e) paste("ERROR", conditionMessage(e)), warning = function(w) paste("WARNING", conditionMessage(w)))
  cat(f[1], "\t", f[3], "\t", gsub("\n", " ", out), "\n", sep = "")
}
"""


def main():
    failures = []
    check_slips(failures)
    root = tempfile.mkdtemp(prefix="export-cases-")
    manifest = []
    stdin_runs = []
    made = {}
    try:
        for index, (name, dictionary, lines, data_name, expected) in enumerate(CASES):
            work = os.path.join(root, f"case{index}")
            os.mkdir(work)
            with open(os.path.join(work, "d.json"), "w", encoding="utf-8") as f:
                json.dump(dictionary, f, ensure_ascii=False)
            data = "".join(line + "\n" for line in lines).encode()
            raw_name = path_bytes(data_name)
            # The data file under the name given, where a file can have it.
            data_file = None
            if raw_name != b"-" and b"/" not in raw_name and b"\n" not in raw_name:
                data_file = os.path.join(os.fsencode(work), raw_name)
                with open(data_file, "wb") as f:
                    f.write(data)
            with open(os.path.join(work, "stdin.dat"), "wb") as f:
                f.write(data)
            refused = expected.get("refused", {})
            for target in ("spss", "r", "stata"):
                out = os.path.join(work, "out." + target)
                result = subprocess.run([os.fsencode(KORVA_DICT), b"export", b"--to", target.encode(), b"--data",
                                         raw_name, b"-o", b"out." + target.encode(), b"d.json"], cwd=work,
                                        capture_output=True)
                stderr = result.stderr.decode("utf-8", "replace")
                where = f"{name}: {target}"
                comment = expected.get("comment")
                if isinstance(comment, str):
                    comment = {"spss": comment, "r": comment}
                if comment and target in comment and target not in refused:
                    with open(out, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if comment[target] not in text or "warning:" not in stderr:
                        failures.append(f"{where}: no comment '{comment[target]}' or no warning: {stderr}")
                if "stata" in expected and target == "stata":
                    with open(out, encoding="utf-8", errors="replace") as f:
                        lines = f.read().splitlines()
                    at = 0  # in the order given
                    for line in expected["stata"]:
                        if line not in lines[at:]:
                            failures.append(f"{where}: no line {line!r} in the do-file, in its order")
                        else:
                            at = lines.index(line, at) + 1
                if target == "stata" and target not in refused and result.returncode == 0:
                    with open(out, encoding="utf-8", errors="replace") as f:
                        for number, line in enumerate(f, 1):
                            fault = stata_fault(line.rstrip("\n"))
                            if fault:
                                failures.append(f"{where}: do-file line {number} {fault}: {line!r}")
                if target in refused:
                    status, words = refused[target]
                    if result.returncode != status or words not in stderr:
                        failures.append(f"{where}: wanted status {status} and '{words}', got "
                                        f"{result.returncode}: {stderr}")
                    if os.path.exists(out):
                        failures.append(f"{where}: refused, yet out.{target} was written")
                    continue
                if result.returncode != 0:
                    failures.append(f"{where}: status {result.returncode}: {stderr}")
                    continue
                if target == "spss":
                    with open(out, "ab") as f:
                        f.write(b"SAVE OUTFILE='out.sav'.\n")
                    errors = os.path.join(work, "pspp-errors.txt")
                    subprocess.run(["pspp", "-o", "pspp.csv", "-e", errors, "out.spss"], cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True)
                    with open(errors, encoding="utf-8", errors="replace") as f:
                        text = f.read()
                    if text:
                        failures.append(f"{where}: PSPP: {text}")
                    manifest.append(f"{index}\t{work}\tsav\t-")
                elif target == "r":
                    if raw_name == b"-":
                        stdin_runs.append((index, work))
                    else:
                        manifest.append(f"{index}\t{work}\tr\tfile")
            made[index] = {"d.json", "stdin.dat", "out.spss", "out.r", "out.stata", "out.sav", "pspp.csv",
                           "pspp-errors.txt"} | ({os.fsdecode(raw_name)} if data_file else set())
        driver = os.path.join(root, "driver.R")
        with open(driver, "w") as f:
            f.write(DRIVER_R)
        manifest_path = os.path.join(root, "manifest.txt")
        with open(manifest_path, "w") as f:
            f.write("".join(line + "\n" for line in manifest))
        readings = subprocess.run(["Rscript", driver, manifest_path], capture_output=True, text=True).stdout
        for index, work in stdin_runs:
            one = os.path.join(root, f"stdin{index}.txt")
            with open(one, "w") as f:
                f.write(f"{index}\t{work}\tr\t-\n")
            readings += subprocess.run(["Rscript", driver, one], stdin=open(os.path.join(work, "stdin.dat"), "rb"),
                                       capture_output=True, text=True).stdout
        got = {}
        for line in readings.splitlines():
            index, kind, text = line.split("\t", 2)
            got[(int(index), kind)] = text
        for index, (name, dictionary, lines, data_name, expected) in enumerate(CASES):
            refused = expected.get("refused", {})
            for kind, target in (("sav", "spss"), ("r", "r")):
                if target in refused or "read" not in expected:
                    continue
                columns = expected.get(target, expected["read"]) if target == "spss" else expected["read"]
                text = got.get((index, kind), "")
                read = [c.rpartition("@")[0].partition(":") for c in text.split(";")] if "@" in text else []
                label_bytes = [int(c.rpartition("@")[2]) for c in text.split(";")] if "@" in text else []
                values = [",".join(column) for column in columns]
                if [c[2] for c in read] != values:
                    failures.append(f"{name}: {target} read {text[:300]!r} ({len(text)}), not "
                                    f"{';'.join(values)[:300]!r} ({len(';'.join(values))})")
                want_bytes = expected.get("label_bytes", {}).get(target)
                if want_bytes is not None and label_bytes[:1] != [want_bytes]:
                    failures.append(f"{name}: {target}'s first label holds {label_bytes[:1]} bytes, not {want_bytes}")
                for column, want in expected.get("named", {}).items():
                    if (column, ":", want) not in read:
                        failures.append(f"{name}: {target}'s {column} is not {want}: {text!r}")
            work = os.path.join(root, f"case{index}")
            stray = set(os.listdir(work)) - made[index]
            if stray:
                failures.append(f"{name}: files the test did not make: {sorted(stray)}")
        stray = set(os.listdir(root)) - {f"case{k}" for k in range(len(CASES))} - {
            "driver.R", "manifest.txt"} - {f"stdin{k}.txt" for k, _ in stdin_runs}
        if stray:
            failures.append(f"files the test did not make: {sorted(stray)}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} cases, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
