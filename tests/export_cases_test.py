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
# words of the message)}}, targets refused are not run.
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
        bad = records(("R\x1b[2J", "1", [item("A\x1b]0;x\x07", 1, [value("r", "1", "2")])]),
                      ("S", "1", [item("B", 1)]))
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


def path_bytes(name):
    return name if isinstance(name, bytes) else name.encode()


DRIVER_R = r"""
args <- commandArgs(TRUE)
for (line in readLines(args[1])) {
  f <- strsplit(line, "\t", fixed = TRUE)[[1]]
  setwd(f[2])
  out <- tryCatch({
    if (f[3] == "sav") {
      d <- haven::read_sav("out.sav", user_na = FALSE)
    } else {
      env <- new.env()
      sys.source("out.r", env)
      d <- env$korva_read()
    }
    cols <- vapply(seq_along(d), function(k) {
      x <- d[[k]]
      if (inherits(x, "haven_labelled_spss")) x <- haven::zap_missing(x)
      v <- as.vector(unclass(x))
      v <- if (is.character(v)) sub(" +$", "", v) else format(v, digits = 15, trim = TRUE)
      v[is.na(as.vector(unclass(x)))] <- "NA"
      paste(v, collapse = ",")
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
            want = ";".join(",".join(column) for column in expected.get("read", []))
            for kind, target in (("sav", "spss"), ("r", "r")):
                if target in refused or "read" not in expected:
                    continue
                if got.get((index, kind)) != want:
                    failures.append(f"{name}: {target} read {got.get((index, kind))!r}, not {want!r}")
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
