#!/usr/bin/env bash
# Times korva-specials and korva-dict against the floors of copying the same
# file: `cp`, and a durable copy (a copy to a temporary file beside the
# output, fsync, rename, fsync of the folder: what any atomic save costs at
# least). Each mode is one hyperfine run that pairs the floors and the
# program, so the ratios hold even on a busy machine: sort, delete, report,
# recode (an empty item list: every item read and written), `korva-dict
# check` and `korva-dict fmt` of a file already in the layout (read and
# compared, not written). Also the same delete with jq and python3, and peak
# memory.
#
#   bench/run.sh            about 3 MB, 30 MB and 300 MB census-like files, and
#                           one value set of 1,000,000 values (half special,
#                           and none special); sort also reads each file
#                           from a pipe
#   bench/run.sh --small    the 3 MB file only, few runs (what CI checks)
#   bench/run.sh --huge     a 5 GB file (the 300 MB one's levels 17 times),
#                           every mode and check and fmt, one run each; by hand
#   bench/run.sh --300mb    the 300 MB file only
#   bench/run.sh --shapes   valid files of about 300 MB in shapes a reader in
#                           one pass finds harder (bench/shapes.py: members in
#                           reverse order, minified, the dictionary's label
#                           absent, no contentType, 1,000,000 items in one
#                           record, one label of 100 MB), every mode, check
#                           and fmt -o (they are not in the layout), and sort
#                           of the usual file into a FIFO; two runs each, by
#                           hand
#
# Every command must succeed (korva-specials' success status is 1), or the
# script stops. Sizes and memory are in MiB (2^20 bytes).
#
# BASELINE_DIR=DIR (another build folder, of an earlier commit, say) adds its
# korva-specials and korva-dict to each hyperfine run as "before", and their
# peak memory beside this build's.
#
# Needs a build in build/ (./setup.sh), hyperfine, jq and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
data=bench/data
mkdir -p "$data"
tmp=$(mktemp -d -p "$data")
trap 'rm -rf "$tmp"' EXIT

mode=${1:-}
runs=5
[ "$mode" = --small ] && runs=2
[ "$mode" = --shapes ] && runs=2

gen() {  # gen NAME ARGS...: generates bench/data/NAME once
  local out="$data/$1"
  shift
  [ -f "$out" ] || "$build/bench/korva-generate" "$out" "$@"
}

# The 300 MB file's levels 17 times over: past 4 GiB.
huge() {
  local src=$data/census-300mb.json out=$data/census-5gb.json first last
  [ -f "$out" ] && return
  first=$(grep -n -m 1 '^  "levels": \[$' "$src" | cut -d: -f1)
  last=$(grep -n '^  \]$' "$src" | tail -n 1 | cut -d: -f1)
  {
    head -n "$first" "$src"
    for copy in $(seq 17); do
      if ((copy < 17)); then
        sed -n "$((first + 1)),$((last - 2))p" "$src"
        echo "    },"
      else
        sed -n "$((first + 1)),$((last - 1))p" "$src"
      fi
    done
    tail -n +"$last" "$src"
  } >"$out.tmp"
  mv "$out.tmp" "$out"
}

gen census-3mb.json 3000000
files=(census-3mb.json)
if [ "$mode" = --huge ]; then
  gen census-300mb.json 300000000
  huge
  files=(census-5gb.json)
elif [ "$mode" = --300mb ]; then
  gen census-300mb.json 300000000
  files=(census-300mb.json)
elif [ "$mode" = --shapes ]; then
  gen census-300mb.json 300000000
  shape() {  # shape NAME SHAPE SOURCE: bench/shapes.py's SHAPE of SOURCE, once
    [ -f "$data/$1" ] || python3 bench/shapes.py "$2" "$3" "$data/$1"
  }
  shape reverse-300mb.json reverse "$data/census-300mb.json"
  shape minified-300mb.json minified "$data/census-300mb.json"
  shape no-dict-label-300mb.json no-dict-label "$data/census-300mb.json"
  shape no-content-type-300mb.json no-content-type "$data/census-300mb.json"
  shape one-record-1m.json one-record 1000000
  shape long-label-100mb.json long-label 100000000
  files=(census-300mb.json reverse-300mb.json minified-300mb.json no-dict-label-300mb.json
    no-content-type-300mb.json one-record-1m.json long-label-100mb.json)
elif [ "$mode" != --small ]; then
  gen census-30mb.json 30000000
  gen census-300mb.json 300000000
  gen one-vset-special.json --one-vset 1000000
  gen one-vset-plain.json --plain-vset 1000000
  files+=(census-30mb.json census-300mb.json one-vset-special.json one-vset-plain.json)
fi

prog="$build/korva-specials"
dict="$build/korva-dict"
base=${BASELINE_DIR:-}
# baseline_of PROGRAM COMMAND: sets `before` to COMMAND run with the
# baseline's PROGRAM, one more entry for pair; empty without a baseline.
before=()
baseline_of() {
  before=()
  [ -n "$base" ] && before=("before=${2//$build\/$1/$base/$1}")
  return 0
}
durable="$build/bench/korva-durable-copy"
empty="$tmp/empty-list.txt"
: >"$empty"
jq_delete='(.levels[] | (.head, .records[]?) | .items[]? | .valueSets[]? | .values)
  |= map(select((.special == "MISSING" or .special == "NOTAPPL" or .special == "DEFAULT") | not))'
py_delete='
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
for level in d["levels"]:
    for record in [level.get("head", {})] + level.get("records", []):
        for item in record.get("items", []):
            for vs in item.get("valueSets", []):
                vs["values"] = [v for v in vs.get("values", []) if v.get("special") not in ("MISSING", "NOTAPPL", "DEFAULT")]
json.dump(d, open(sys.argv[2], "w", encoding="utf-8"), indent=2, ensure_ascii=False)
'

results="$tmp/results.tsv"
: >"$results"
# pair FILE MODE RUNS NAME=COMMAND...: one hyperfine run of the commands side
# by side; records each mean. hyperfine stops on a command that fails.
pair() {
  local file=$1 mode=$2 count=$3
  shift 3
  local names=() cmds=() entry
  for entry in "$@"; do
    names+=("${entry%%=*}")
    cmds+=("${entry#*=}")
  done
  if ! hyperfine --style none --warmup 1 --runs "$count" --export-json "$tmp/h.json" "${cmds[@]}" \
    >"$tmp/h.log" 2>&1; then
    cat "$tmp/h.log"
    echo "bench/run.sh: $mode on $file failed"
    exit 1
  fi
  python3 - "$tmp/h.json" "$file" "$mode" "${names[@]}" >>"$results" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
for name, r in zip(sys.argv[4:], results):
    print(f"{sys.argv[2]}\t{sys.argv[3]}\t{name}\t{r['mean']}")
PY
}
# peak_kib STATUS PROGRAM ARGS...: peak resident KiB of one run, which must
# end with STATUS (korva-specials' success is 1, korva-dict's 0).
peak_kib() {
  local want=$1 status=0
  shift
  /usr/bin/time -f '%M' -o "$tmp/mem" "$@" >/dev/null || status=$?
  if ((status != want)); then
    echo "bench/run.sh: $* failed (exit status $status)"
    exit 1
  fi
  tail -n 1 "$tmp/mem"
}
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; }

for f in "${files[@]}"; do
  in="$data/$f"
  out="$tmp/out.json"
  record "$f" - size-bytes "$(stat -c %s "$in")"
  floors=("cp=cp --reflink=never $in $out" "durable=$durable $in $out")
  # The programs' success status is 1; the test turns it into hyperfine's 0.
  count=$runs
  [ "$mode" = --huge ] && count=1
  for m in -s -d; do
    baseline_of korva-specials "$prog $in $out $m; test \$? -eq 1"
    pair "$f" "$m" "$count" "${floors[@]}" "${before[@]}" "korva-specials=$prog $in $out $m; test \$? -eq 1"
  done
  baseline_of korva-specials "$prog $in >/dev/null; test \$? -eq 1"
  pair "$f" report "$count" "cp=cp --reflink=never $in $out" "${before[@]}" "korva-specials=$prog $in >/dev/null; test \$? -eq 1"
  baseline_of korva-specials "$prog $empty $in $out; test \$? -eq 1"
  pair "$f" recode "$count" "${floors[@]}" "${before[@]}" "korva-specials=$prog $empty $in $out; test \$? -eq 1"
  baseline_of korva-dict "$dict check $in"
  pair "$f" check "$count" "cp=cp --reflink=never $in $out" "${before[@]}" "korva-dict=$dict check $in"
  if [ "$mode" = --shapes ]; then
    # Not in the layout: fmt writes the layout to another file.
    pair "$f" fmt "$count" "${floors[@]}" "korva-dict=$dict fmt $in -o $out"
  else
    # The generated files are in the layout: fmt reads and compares, writes nothing.
    baseline_of korva-dict "$dict fmt $in"
    pair "$f" fmt "$count" "cp=cp --reflink=never $in $out" "${before[@]}" "korva-dict=$dict fmt $in"
  fi
  if [ "$f" = census-300mb.json ] && [ "$mode" != --300mb ]; then
    pair "$f" jq-python 1 "korva-specials=$prog $in $out -d; test \$? -eq 1" "jq=jq '$jq_delete' $in > $out" \
      "python3=python3 -c '$py_delete' $in $out"
  fi
  record "$f" -s peak-kib "$(peak_kib 1 "$prog" "$in" "$out" -s)"
  if [ -n "$base" ]; then
    record "$f" -s before-peak-kib "$(peak_kib 1 "$base/korva-specials" "$in" "$out" -s)"
    record "$f" recode before-peak-kib "$(peak_kib 1 "$base/korva-specials" "$empty" "$in" "$out")"
    record "$f" check before-peak-kib "$(peak_kib 0 "$base/korva-dict" check "$in")"
  fi
  record "$f" recode peak-kib "$(peak_kib 1 "$prog" "$empty" "$in" "$out")"
  record "$f" check peak-kib "$(peak_kib 0 "$dict" check "$in")"
  if [ "$mode" = --shapes ]; then
    record "$f" -d peak-kib "$(peak_kib 1 "$prog" "$in" "$out" -d)"
    record "$f" report peak-kib "$(peak_kib 1 "$prog" "$in")"
    record "$f" fmt peak-kib "$(peak_kib 0 "$dict" fmt "$in" -o "$out")"
  else
    record "$f" fmt peak-kib "$(peak_kib 0 "$dict" fmt "$in")"
  fi
  # Sort from a pipe: the input cannot seek, so what it gives is also kept
  # in a temporary file for the reader to go back to.
  piped="cat $in | $prog /dev/stdin $out -s"
  baseline_of korva-specials "$piped; test \$? -eq 1"
  pair "$f" pipe "$count" "cp=cp --reflink=never $in $out" "${before[@]}" "korva-specials=$piped; test \$? -eq 1"
  record "$f" pipe peak-kib "$(peak_kib 1 sh -c "$piped")"
  if [ -n "$base" ]; then
    record "$f" pipe before-peak-kib "$(peak_kib 1 sh -c "cat $in | $base/korva-specials /dev/stdin $out -s")"
  fi
  if [ "$mode" = --shapes ] && [ "$f" = census-300mb.json ]; then
    # Sort into a FIFO that cat empties into a file.
    fifo="$tmp/fifo"
    mkfifo "$fifo"
    pair "$f" fifo "$count" "${floors[@]}" \
      "korva-specials=cat $fifo > $out & $prog $in $fifo -s; s=\$?; wait; test \$s -eq 1"
    cat "$fifo" >"$out" &
    record "$f" fifo peak-kib "$(peak_kib 1 "$prog" "$in" "$fifo" -s)"
    wait
  fi
done

python3 - "$results" <<'PY'
import collections, sys
MiB = 1 << 20
rows = collections.defaultdict(dict)
order = []
for line in open(sys.argv[1]):
    f, mode, name, value = line.rstrip("\n").split("\t")
    if f not in order:
        order.append(f)
    rows[f][(mode, name)] = float(value)
print(f"{'file':24} {'mode':7} {'cp':>7} {'durable':>8} {'program':>24} {'peak MiB':>16} {'before':>24} {'peak MiB':>9}")
for f in order:
    r = rows[f]
    size = r[("-", "size-bytes")]
    for mode, label, name in (("-s", "sort", "korva-specials"), ("-d", "delete", "korva-specials"),
                              ("report", "report", "korva-specials"), ("recode", "recode", "korva-specials"),
                              ("check", "check", "korva-dict"), ("fmt", "fmt", "korva-dict"),
                              ("pipe", "piped", "korva-specials"), ("fifo", "to fifo", "korva-specials")):
        if (mode, name) not in r:
            continue
        cp = r[(mode, "cp")]
        floor = r.get((mode, "durable"))
        t = r[(mode, name)]
        against = f"{t/floor:.2f}x durable" if floor else f"{t/cp:.2f}x cp"
        peak = ""
        kib = r.get((mode, "peak-kib"))
        if kib:
            peak = f"{kib/1024:.1f} ({kib*1024/size:.3f}x)"
        durable = f"{floor:.3f}" if floor else "-"
        was = ""
        if (mode, "before") in r:
            b = r[(mode, "before")]
            was = f"{b:8.3f}s {b/floor:.2f}x durable" if floor else f"{b:8.3f}s {b/cp:.2f}x cp"
        bkib = r.get((mode, "before-peak-kib"))
        bpeak = f"{bkib/1024:.1f}" if bkib else ""
        print(f"{f:24} {label:7} {cp:7.3f} {durable:>8} {t:8.3f}s {against:>14} {peak:>16} {was:>24} {bpeak:>9}")
    if ("jq-python", "jq") in r:
        k = r[("jq-python", "korva-specials")]
        print(f"{f:24} delete: jq {r[('jq-python', 'jq')]:.2f}s, python3 {r[('jq-python', 'python3')]:.2f}s,"
              f" korva-specials {k:.3f}s ({r[('jq-python', 'jq')]/k:.0f}x and {r[('jq-python', 'python3')]/k:.0f}x faster)")
PY
