#!/usr/bin/env bash
# Times korva-specials and korva-dict against the floors of copying a file:
# `cp`, and a durable copy (a copy to a temporary file beside the output,
# fsync, rename, fsync of the folder: what any atomic save costs at least).
# A mode that saves (sort, delete, recode, fmt -o, into a FIFO, from a pipe)
# is paired with copies of the larger of its input and its output: where the
# output is larger (minified and one-record are written several times larger,
# in the layout), the mode runs once more before its hyperfine run and the
# floors copy that output. Report and check, which write nothing, are paired
# with copies of the input. Each mode is one hyperfine run that pairs the
# floors and the program, so the ratios hold even on a busy machine: sort,
# delete, report, recode (an empty item list: every item read and written;
# and a list of the file's first 50 items, which are then prepared),
# `korva-dict check` and `korva-dict fmt` of a file already in the layout
# (read and compared, not written). Also the same delete with jq and
# python3, and the peak memory of every mode, in one run each.
#
#   bench/run.sh            about 3 MB, 30 MB and 300 MB census-like files, and
#                           one value set of 1,000,000 values (half special,
#                           and none special)
#   bench/run.sh --small    the 3 MB file only, few runs (what CI checks)
#   bench/run.sh --huge     a 5 GB file (the 300 MB one's levels 17 times),
#                           every mode and check and fmt, one run each; by hand
#   bench/run.sh --300mb    the 300 MB file only
#   bench/run.sh --export   korva-dict export of 80,000 items of one name,
#                           1,000,000 special values in one item and one value
#                           set of 3,000,000 values, each beside a census-like
#                           file of the same size, and the R script of 4,000
#                           items run by Rscript beside R reading the data
#                           alone; time and peak memory of one run each
#   bench/run.sh --shapes   valid files of 300 MB or more in shapes a reader in
#                           one pass finds harder (bench/shapes.py: members in
#                           reverse order, minified (the levels four times),
#                           the dictionary's label absent, no contentType,
#                           1,000,000 items in one record, one label of 300
#                           MB, the same with its keys in alphabetical order;
#                           and one value set of 1,100,000 values), every
#                           mode, check and fmt -o
#                           (they are not in the layout); sort of the usual
#                           file into a FIFO, and of the reverse one read from
#                           a pipe; two runs each, by hand
#   bench/run.sh --diff     peak memory and time of korva-dict's --dry-run
#                           (sort, delete, recode of 50 items) on the 300 MB
#                           file and sort's on the value set of 1,000,000
#                           values, and of korva-dict diff of the 300 MB file
#                           and a copy with three values' labels changed (at
#                           its start, middle and end), then the
#                           dictionary's label changed; one run each
#   bench/run.sh --scaling  the usual, reverse, no-dict-label,
#                           no-content-type, one-record and one-vset shapes at
#                           ten times that (about 3 GB; COPIES=N for N times),
#                           every mode once, for its peak memory beside the
#                           300 MB files'; one cp and durable copy each of
#                           the input for the times. The 3 GB files are
#                           removed at the end unless KEEP=1. By hand: about
#                           20 GB free needed
#
# Every command must succeed (korva-specials' success status is 1), or the
# script stops. Sizes and memory are in MiB (2^20 bytes). The results are
# printed as a list, then as one markdown table (a row for each file; for
# each mode the time as a multiple of the durable copy, of cp for report and
# check with the durable copy's beside it, and the peak MiB); both say where
# the floors copied the mode's output rather than the input.
#
# BASELINE_DIR=DIR (another build folder, of an earlier commit, say) adds its
# korva-specials and korva-dict to each hyperfine run as "before", and their
# peak memory beside this build's. BUILD_DIR=DIR times the programs of another
# build folder (build/ by default); GENERATOR=PROGRAM names the korva-generate
# to make missing files with (BUILD_DIR's by default).
#
# Needs a build in build/ (./setup.sh), hyperfine, jq and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
generator=${GENERATOR:-$build/bench/korva-generate}
data=bench/data
mkdir -p "$data"
tmp=$(mktemp -d -p "$data")
made=()  # the scaling run's generated files, removed at the end unless KEEP=1
cleanup() {
  rm -rf "$tmp"
  if [ "${KEEP:-}" != 1 ] && ((${#made[@]})); then
    rm -f "${made[@]}"
  fi
}
trap cleanup EXIT

mode=${1:-}
runs=5
[ "$mode" = --small ] && runs=2
[ "$mode" = --shapes ] && runs=2

gen() {  # gen NAME ARGS...: generates bench/data/NAME once
  local out="$data/$1"
  shift
  [ -f "$out" ] || "$generator" "$out" "$@"
}
shape() {  # shape NAME SHAPE SOURCE: bench/shapes.py's SHAPE of SOURCE, once
  [ -f "$data/$1" ] || python3 bench/shapes.py "$2" "$3" "$data/$1"
}
at_least() {  # at_least NAME BYTES: NAME must be that large, or the script stops
  local size
  size=$(stat -c %s "$data/$1")
  if ((size < $2)); then
    echo "bench/run.sh: $1 is only $size bytes, less than $2"
    exit 1
  fi
}

# repeat_levels SOURCE OUT COPIES: OUT holds SOURCE's levels COPIES times
# over, line by line (SOURCE indented by two blanks a step, as the generator
# and bench/shapes.py write it, its levels in any member order).
repeat_levels() {
  local src=$data/$1 out=$data/$2 copies=$3 first last
  [ -f "$out" ] && return
  first=$(grep -n -m 1 '^  "levels": \[$' "$src" | cut -d: -f1)
  last=$(tail -n +"$((first + 1))" "$src" | grep -n -m 1 '^  \],\?$' | cut -d: -f1)
  last=$((first + last))
  {
    head -n "$first" "$src"
    for copy in $(seq "$copies"); do
      if ((copy < copies)); then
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

# The 300 MB file's levels 17 times over: past 4 GiB.
huge() {
  repeat_levels census-300mb.json census-5gb.json 17
}

# --export: korva-dict export (SPSS, R and Stata, with a data file) of the
# shapes that once grew faster than the file (80,000 items of one name,
# 1,000,000 special values in one item, one value set of 3,000,000 values),
# each beside the same export of a census-like file of the same size; and
# the R script of a dictionary of 4,000 labelled items run by Rscript on
# 200 lines of data, beside R reading the same columns alone (readr, haven
# and tibble loaded). One run each, with /usr/bin/time -v: seconds and peak
# resident MiB.
if [ "$mode" = --export ]; then
  gen one-name-80k.json --one-name 80000
  gen specials-1m.json --specials 1000000
  gen one-vset-3m.json --one-vset 3000000
  # 4,000 items of one record, each labelled (1, 2 and a MISSING 9).
  if ! [ -f "$data/r-4000-items.json" ]; then
    python3 - "$data/r-4000-items.json" <<'PY'
import json, sys
values = [{"label": "Yes", "pairs": [{"from": "1"}]}, {"label": "No", "pairs": [{"from": "2"}]},
          {"label": "Not stated", "pairs": [{"from": "9"}], "special": "MISSING"}]
items = [{"name": "Q%04d" % k, "label": "Question %d" % k, "length": 1,
          "valueSets": [{"name": "Q%04d_VS1" % k, "values": values}]} for k in range(4000)]
json.dump({"version": 1, "name": "R4000", "levels": [{"name": "L", "head": {"name": "R", "items": items}}]},
          open(sys.argv[1], "w"), indent=1)
PY
  fi
  measure() {  # measure LABEL COMMAND...: one run; prints its seconds and peak MiB
    local label=$1
    shift
    if ! /usr/bin/time -v -o "$tmp/v" "$@" >/dev/null 2>"$tmp/err"; then
      cat "$tmp/err"
      echo "bench/run.sh: $label failed"
      exit 1
    fi
    awk -v label="$label" '
      /Elapsed \(wall clock\)/ { n = split($NF, a, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + a[i] }
      /Maximum resident set size/ { kib = $NF }
      END { printf "%-58s %8.2f s %8.1f MiB\n", label, s, kib / 1024 }' "$tmp/v"
  }
  for f in one-name-80k.json specials-1m.json one-vset-3m.json; do
    size=$(stat -c %s "$data/$f")
    gen "census-as-$f" "$size"
    for target in spss r stata; do
      for g in "$f" "census-as-$f"; do
        measure "$g ($((size >> 20)) MiB) to $target" \
          "$build/korva-dict" export --to "$target" --data data.dat -o "$tmp/out" "$data/$g"
      done
    done
  done
  # 200 lines of data, 4,000 columns.
  lines="$tmp/r-4000.dat"
  python3 -c 'import sys; [print("1293" * 1000) for _ in range(200)]' >"$lines"
  script="$tmp/r-4000.R"
  "$build/korva-dict" export --to r --data "$lines" -o "$script" "$data/r-4000-items.json"
  measure "r-4000-items: korva-dict export --to r" \
    "$build/korva-dict" export --to r --data "$lines" -o "$tmp/out" "$data/r-4000-items.json"
  # R alone: the same columns read as the script reads them, packages loaded.
  python3 - "$data/r-4000-items.json" >"$tmp/columns.R" <<'PY'
import json, sys
starts, ends = [], []
for level in json.load(open(sys.argv[1]))["levels"]:
    for record in [level.get("head", {})] + level.get("records", []):
        column = 1
        for item in record.get("items", []):
            start = item.get("start") or column
            if item["length"] > 0:
                starts.append(start)
                ends.append(start + item["length"] - 1)
            column = start + item["length"]
print("starts <- c(%s)" % ", ".join(map(str, starts)))
print("ends <- c(%s)" % ", ".join(map(str, ends)))
PY
  measure "r-4000-items: Rscript, R alone reading the columns" Rscript -e "source('$tmp/columns.R')
    library(haven); library(tibble)
    raw <- readr::read_fwf('$lines', readr::fwf_positions(starts, ends),
      col_types = readr::cols(.default = readr::col_character()), trim_ws = FALSE, na = character(),
      progress = FALSE)"
  measure "r-4000-items: Rscript, the script's korva_read()" \
    Rscript -e "source('$script'); d <- korva_read(); stopifnot(ncol(d) == 4000)"
  exit 0
fi

gen census-3mb.json 3000000
files=(census-3mb.json)
if [ "$mode" = --huge ]; then
  gen census-300mb.json 300000000
  huge
  files=(census-5gb.json)
elif [ "$mode" = --300mb ]; then
  gen census-300mb.json 300000000
  files=(census-300mb.json)
elif [ "$mode" = --diff ]; then
  gen census-300mb.json 300000000
  gen one-vset-special.json --one-vset 1000000
  files=()
elif [ "$mode" = --shapes ]; then
  gen census-300mb.json 300000000
  shape reverse-300mb.json reverse "$data/census-300mb.json"
  if ! [ -f "$data/minified-330mb.json" ]; then
    # Without its blanks the file is a quarter of its size: four times over.
    repeat_levels census-300mb.json census-300mb-x4.json 4
    shape minified-330mb.json minified "$data/census-300mb-x4.json"
    rm "$data/census-300mb-x4.json"
  fi
  at_least minified-330mb.json 300000000
  shape no-dict-label-300mb.json no-dict-label "$data/census-300mb.json"
  shape no-content-type-300mb.json no-content-type "$data/census-300mb.json"
  shape one-record-1m.json one-record 1000000
  shape long-label-300mb.json long-label 300000000
  shape long-label-sorted-300mb.json long-label-sorted 300000000
  shape sorted-keys-300mb.json sorted-keys "$data/census-300mb.json"
  shape unknown-members-500k.json unknown-members 500000
  shape huge-unknown-250mb.json huge-unknown 250000000
  gen one-vset-300mb.json --one-vset 1100000
  at_least one-vset-300mb.json 300000000
  files=(census-300mb.json reverse-300mb.json minified-330mb.json no-dict-label-300mb.json
    no-content-type-300mb.json one-record-1m.json long-label-300mb.json long-label-sorted-300mb.json
    sorted-keys-300mb.json unknown-members-500k.json huge-unknown-250mb.json one-vset-300mb.json)
elif [ "$mode" = --scaling ]; then
  copies=${COPIES:-10}
  x=x$copies
  gen census-300mb.json 300000000
  shape reverse-300mb.json reverse "$data/census-300mb.json"
  files=("census-300mb-$x.json" "reverse-300mb-$x.json" "no-dict-label-300mb-$x.json"
    "no-content-type-300mb-$x.json" "one-record-1m-$x.json" "one-vset-300mb-$x.json")
  for f in "${files[@]}"; do
    [ -f "$data/$f" ] || made+=("$data/$f")
  done
  repeat_levels census-300mb.json "census-300mb-$x.json" "$copies"
  repeat_levels reverse-300mb.json "reverse-300mb-$x.json" "$copies"
  shape "no-dict-label-300mb-$x.json" no-dict-label "$data/census-300mb-$x.json"
  shape "no-content-type-300mb-$x.json" no-content-type "$data/census-300mb-$x.json"
  shape "one-record-1m-$x.json" one-record "$((copies * 1000000))"
  shape "one-vset-300mb-$x.json" one-vset "$((copies * 1100000))"
  df -h "$data"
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
# items_of FILE LIST: LIST names FILE's first 50 items (the generators name
# them Q and digits, with a word after in the census-like files, or BIG).
items_of() {
  { grep -o -E '"name": ?"(Q[0-9]+(_[a-z]+)?|BIG)"' "$1" || true; } | head -n 50 \
    | sed -E 's/.*"([^"]+)"$/\1/' >"$2"
  if ! [ -s "$2" ]; then
    echo "bench/run.sh: no item names found in $1"
    exit 1
  fi
}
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
record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; }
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
# peak FILE MODE NAME STATUS PROGRAM ARGS...: one run, which must end with
# STATUS (korva-specials' success is 1, korva-dict's 0); records its peak
# resident KiB as NAME (peak-kib, before-peak-kib) and its seconds as
# NAME's "once" (once-peak-kib: the scaling run's times).
peak() {
  local file=$1 mode=$2 name=$3 want=$4 status=0 kib seconds
  shift 4
  /usr/bin/time -f '%M %e' -o "$tmp/mem" "$@" >/dev/null 2>"$tmp/stderr" || status=$?
  # "0-1": either (check, which finds faults of meaning in the generated
  # codes and tells them on standard error).
  if [ "$want" = 0-1 ] && ((status <= 1)); then
    want=$status
  fi
  if ((status != want)); then
    echo "bench/run.sh: $* failed (exit status $status)"
    exit 1
  fi
  read -r kib seconds < <(tail -n 1 "$tmp/mem")
  record "$file" "$mode" "$name" "$kib"
  record "$file" "$mode" "once-$name" "$seconds"
}
# floor FILE MODE NAME COMMAND...: one timed run of a floor (the scaling run).
floor() {
  local file=$1 mode=$2 name=$3
  shift 3
  /usr/bin/time -f '%e' -o "$tmp/time" "$@"
  record "$file" "$mode" "once-$name" "$(tail -n 1 "$tmp/time")"
}
# out_size MODE: notes the size of the output MODE's run just wrote.
declare -A sizes
out_size() { sizes[$1]=$(stat -c %s "$out"); }
# floors_for FILE MODE COMMAND: sets `floors` to cp and the durable copy of
# the larger of FILE and MODE's output (its size noted by out_size). Where
# the output is larger, COMMAND (MODE's, as hyperfine runs it) is run once
# and its output kept aside as what the floors copy; `src` names that copy.
larger="$tmp/larger-output.json"
floors_for() {
  local file=$1 mode=$2 size
  size=$(stat -c %s "$in")
  src=$in
  rm -f "$larger"
  if ((${sizes[$mode]:-0} > size)); then
    if ! sh -c "$3" >/dev/null; then
      echo "bench/run.sh: $mode on $file failed"
      exit 1
    fi
    mv "$out" "$larger"
    src=$larger
    record "$file" "$mode" floor-bytes "$(stat -c %s "$larger")"
  fi
  floors=("cp=cp --reflink=never $src $out" "durable=$durable $src $out")
}

if [ "$mode" = --diff ]; then
  # The copy: three values' labels changed, near the start, the middle and the end.
  changed="$tmp/census-300mb-changed.json"
  lines=$(wc -l <"$data/census-300mb.json")
  script=()
  for at in 24 $((lines / 2)) $((lines - lines / 100)); do
    # A value's label: the line before its keyword, special or pairs.
    at=$(awk -v from="$at" 'NR > from && prev ~ /"label": "/ && /"(keyword|special|pairs)":/ { print NR - 1; exit }
      { prev = $0 }' "$data/census-300mb.json")
    script+=(-e "${at}s/\"label\": \"/\"label\": \"Changed /")
  done
  sed "${script[@]}" "$data/census-300mb.json" >"$changed"
  in="$data/census-300mb.json"
  items_of "$in" "$tmp/items.txt"
  record census-300mb.json - size-bytes "$(stat -c %s "$in")"
  peak census-300mb.json "sort --dry-run" peak-kib 0 "$dict" sort --dry-run "$in"
  peak census-300mb.json "delete --dry-run" peak-kib 0 "$dict" delete --dry-run "$in"
  peak census-300mb.json "recode --dry-run, 50 items" peak-kib 0 "$dict" recode --dry-run --items "$tmp/items.txt" "$in"
  peak census-300mb.json "diff, 3 labels changed" peak-kib 1 "$dict" diff "$in" "$changed"
  # A difference outside the values: diff loads both files.
  sed '4s/"label": "/"label": "Changed /' "$in" >"$changed"
  peak census-300mb.json "diff, the dictionary relabelled" peak-kib 1 "$dict" diff "$in" "$changed"
  rm "$changed"
  peak census-300mb.json sort peak-kib 0 "$dict" sort "$in" -o "$tmp/out.json"
  record one-vset-special.json - size-bytes "$(stat -c %s "$data/one-vset-special.json")"
  peak one-vset-special.json "sort --dry-run" peak-kib 0 "$dict" sort --dry-run "$data/one-vset-special.json"
  peak one-vset-special.json sort peak-kib 0 "$dict" sort "$data/one-vset-special.json" -o "$tmp/out.json"
  python3 - "$results" <<'PY'
import sys
MiB = 1 << 20
sizes, rows = {}, []
for line in open(sys.argv[1]):
    f, mode, name, value = line.rstrip("\n").split("\t")
    if name == "size-bytes":
        sizes[f] = float(value)
    elif name == "peak-kib":
        rows.append((f, mode, float(value)))
    elif name == "once-peak-kib":
        rows[-1] += (float(value),)
print("| file | size | command | peak MiB | seconds |")
print("|---|---|---|---|---|")
for f, mode, kib, seconds in rows:
    print(f"| {f.removesuffix('.json')} | {sizes[f] / MiB:.0f} MiB | {mode} | {kib / 1024:.1f} | {seconds:.2f} |")
PY
  exit 0
fi

for f in "${files[@]}"; do
  in="$data/$f"
  out="$tmp/out.json"
  list="$tmp/items.txt"
  items_of "$in" "$list"
  sizes=()
  record "$f" - size-bytes "$(stat -c %s "$in")"
  record "$f" - items "$(paste -s -d ' ' "$list")"
  # Every mode, one run each for its peak memory (and in the scaling run its
  # time, beside one cp and one durable copy of the file).
  if [ "$mode" = --scaling ]; then
    floor "$f" - cp cp --reflink=never "$in" "$out"
    floor "$f" - durable "$durable" "$in" "$out"
  fi
  peak "$f" report peak-kib 1 "$prog" "$in"
  peak "$f" -s peak-kib 1 "$prog" "$in" "$out" -s
  out_size -s
  peak "$f" -d peak-kib 1 "$prog" "$in" "$out" -d
  out_size -d
  peak "$f" recode peak-kib 1 "$prog" "$empty" "$in" "$out"
  out_size recode
  peak "$f" recode-list peak-kib 1 "$prog" "$list" "$in" "$out"
  out_size recode-list
  peak "$f" check peak-kib 0-1 "$dict" check "$in"
  if [ "$mode" = --shapes ] || [ "$mode" = --scaling ]; then
    peak "$f" fmt peak-kib 0 "$dict" fmt "$in" -o "$out"
    out_size fmt
  else
    peak "$f" fmt peak-kib 0 "$dict" fmt "$in"
  fi
  if [ -n "$base" ]; then
    peak "$f" -s before-peak-kib 1 "$base/korva-specials" "$in" "$out" -s
    peak "$f" recode before-peak-kib 1 "$base/korva-specials" "$empty" "$in" "$out"
    peak "$f" check before-peak-kib 0-1 "$base/korva-dict" check "$in"
  fi
  if [ "$mode" = --shapes ] && [ "$f" = census-300mb.json ]; then
    # Sort into a FIFO that cat empties into a file.
    fifo="$tmp/fifo"
    mkfifo "$fifo"
    cat "$fifo" >"$out" &
    peak "$f" fifo peak-kib 1 "$prog" "$in" "$fifo" -s
    wait
    out_size fifo
  fi
  if [[ "$f" == reverse-* ]]; then
    # Read from a pipe, which cannot go back: the reader keeps a copy.
    # shellcheck disable=SC2002 # a pipe, not a file, on the program's input
    cat "$in" | peak "$f" pipe peak-kib 1 "$prog" /dev/stdin "$out" -s
    out_size pipe
  fi
  [ "$mode" = --scaling ] && continue

  # The programs' success status is 1; the test turns it into hyperfine's 0.
  count=$runs
  [ "$mode" = --huge ] && count=1
  for m in -s -d; do
    run="$prog $in $out $m; test \$? -eq 1"
    floors_for "$f" "$m" "$run"
    baseline_of korva-specials "$run"
    pair "$f" "$m" "$count" "${floors[@]}" "${before[@]}" "korva-specials=$run"
  done
  # Report and check write nothing: copies of the input.
  floors_for "$f" report ""
  baseline_of korva-specials "$prog $in >/dev/null; test \$? -eq 1"
  pair "$f" report "$count" "${floors[@]}" "${before[@]}" "korva-specials=$prog $in >/dev/null; test \$? -eq 1"
  run="$prog $empty $in $out; test \$? -eq 1"
  floors_for "$f" recode "$run"
  baseline_of korva-specials "$run"
  pair "$f" recode "$count" "${floors[@]}" "${before[@]}" "korva-specials=$run"
  run="$prog $list $in $out; test \$? -eq 1"
  floors_for "$f" recode-list "$run"
  baseline_of korva-specials "$run"
  pair "$f" recode-list "$count" "${floors[@]}" "${before[@]}" "korva-specials=$run"
  floors_for "$f" check ""
  # The generated codes hold faults of meaning: check tells them, exit status 1.
  run="$dict check $in 2>/dev/null; test \$? -le 1"
  baseline_of korva-dict "$run"
  pair "$f" check "$count" "${floors[@]}" "${before[@]}" "korva-dict=$run"
  if [ "$mode" = --shapes ]; then
    # Not in the layout: fmt writes the layout to another file.
    run="$dict fmt $in -o $out"
    floors_for "$f" fmt "$run"
    pair "$f" fmt "$count" "${floors[@]}" "korva-dict=$run"
  else
    # The generated files are in the layout: fmt reads and compares, writes nothing.
    baseline_of korva-dict "$dict fmt $in"
    pair "$f" fmt "$count" "cp=cp --reflink=never $in $out" "${before[@]}" "korva-dict=$dict fmt $in"
  fi
  if [ "$f" = census-300mb.json ] && [ "$mode" != --300mb ] && [ "$mode" != --shapes ]; then
    pair "$f" jq-python 1 "korva-specials=$prog $in $out -d; test \$? -eq 1" "jq=jq '$jq_delete' $in > $out" \
      "python3=python3 -c '$py_delete' $in $out"
  fi
  if [ "$mode" = --shapes ] && [ "$f" = census-300mb.json ]; then
    run="cat $fifo > $out & $prog $in $fifo -s; s=\$?; wait; test \$s -eq 1"
    floors_for "$f" fifo "$run"
    pair "$f" fifo "$count" "${floors[@]}" "korva-specials=$run"
  fi
  if [[ "$f" == reverse-* ]]; then
    # The floors read the same pipe.
    run="cat $in | $prog /dev/stdin $out -s; test \$? -eq 1"
    floors_for "$f" pipe "$run"
    pair "$f" pipe "$count" "cp=cat $src | cp --reflink=never /dev/stdin $out" \
      "durable=cat $src | $durable /dev/stdin $out" "korva-specials=$run"
  fi
  rm -f "$larger"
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
    try:
        rows[f][(mode, name)] = float(value)
    except ValueError:
        rows[f][(mode, name)] = value
# mode, its label, the program, whether the floor is the durable copy (it saves)
MODES = (("-s", "sort", "korva-specials", True), ("-d", "delete", "korva-specials", True),
         ("report", "report", "korva-specials", False), ("recode", "recode", "korva-specials", True),
         ("recode-list", "recode 50", "korva-specials", True),
         ("check", "check", "korva-dict", False), ("fmt", "fmt", "korva-dict", True),
         ("fifo", "to fifo", "korva-specials", True), ("pipe", "from pipe", "korva-specials", True))


def timing(r, mode, name, saves):
    """cp, the durable copy (None where the mode was not paired with one) and
    the program's time: hyperfine's means, else the one timed run's."""
    if (mode, name) in r:
        return r[(mode, "cp")], r.get((mode, "durable")), r[(mode, name)]
    if (mode, "once-peak-kib") in r and ("-", "once-cp") in r:
        return r[("-", "once-cp")], r[("-", "once-durable")] if saves else None, r[(mode, "once-peak-kib")]
    return None


def against(t, cp, floor, saves):
    """The time against its floor: a durable copy for a mode that saves;
    cp for one that does not (report, check), with the durable copy beside."""
    if saves and floor:
        return f"{t/floor:.2f}x durable"
    if floor:
        return f"{t/cp:.2f}x cp, {t/floor:.2f}x durable"
    return f"{t/cp:.2f}x cp"


print(f"{'file':28} {'mode':9} {'cp':>7} {'durable':>8} {'program':>24} {'peak MiB':>16} {'before':>24} {'peak MiB':>9}"
      "  floors copied")
for f in order:
    r = rows[f]
    size = r[("-", "size-bytes")]
    for mode, label, name, saves in MODES:
        kib = r.get((mode, "peak-kib"))
        peak = f"{kib/1024:.1f} ({kib*1024/size:.3f}x)" if kib else ""
        t = timing(r, mode, name, saves)
        if t is None:
            if kib:
                print(f"{f:28} {label:9} {'':>7} {'':>8} {'':>24} {peak:>16}")
            continue
        cp, floor, t = t
        durable = f"{floor:.3f}" if floor else "-"
        was = ""
        if (mode, "before") in r:
            b = r[(mode, "before")]
            was = f"{b:8.3f}s {against(b, cp, floor, saves)}"
        bkib = r.get((mode, "before-peak-kib"))
        bpeak = f"{bkib/1024:.1f}" if bkib else ""
        output = r.get((mode, "floor-bytes"))
        copied = f"the output, {output/MiB:.1f} MiB" if output else "the input"
        print(f"{f:28} {label:9} {cp:7.3f} {durable:>8} {t:8.3f}s {against(t, cp, floor, saves):>14} {peak:>16}"
              f" {was:>24} {bpeak:>9}  {copied}")
    if ("jq-python", "jq") in r:
        k = r[("jq-python", "korva-specials")]
        print(f"{f:28} delete: jq {r[('jq-python', 'jq')]:.2f}s, python3 {r[('jq-python', 'python3')]:.2f}s,"
              f" korva-specials {k:.3f}s ({r[('jq-python', 'jq')]/k:.0f}x and {r[('jq-python', 'python3')]/k:.0f}x faster)")
    print(f"{f:28} recode 50: {r[('-', 'items')]}"[:120])

# One markdown table: a row for each file (and for the FIFO and the pipe),
# for each mode the time against its floor and the peak MiB.
COLUMNS = (("report", "report"), ("sort", "-s"), ("delete", "-d"), ("recode", "recode"),
           ("recode, 50 items", "recode-list"), ("check", "check"), ("fmt", "fmt"))
SAVES = {mode: saves for mode, _, _, saves in MODES}
NAMES = {mode: name for mode, _, name, _ in MODES}


def cell(r, mode):
    kib = r.get((mode, "peak-kib"))
    t = timing(r, mode, NAMES[mode], SAVES[mode])
    if t is None and kib is None:
        return ""
    parts = []
    if t is not None:
        cp, floor, t = t
        of = " of output" if (mode, "floor-bytes") in r else ""
        if SAVES[mode] or not floor:
            parts.append(f"{t/floor:.2f}x{of}" if floor else f"{t/cp:.2f}x cp{of}")
        else:
            parts.append(f"{t/cp:.2f}x cp ({t/floor:.2f}x)")
    if kib is not None:
        parts.append(f"{kib/1024:.1f} MiB")
    return " / ".join(parts)


print()
print("Each cell: the time as a multiple of a durable copy of the larger of the file and the mode's"
      " output (\"of output\" where that was the output) / peak memory. Report and check, which"
      " write nothing: a multiple of cp of the file, then of its durable copy in brackets.")
print()
print("| file | size | " + " | ".join(c for c, _ in COLUMNS) + " |")
print("|---|---|" + "---|" * len(COLUMNS))
for f in order:
    r = rows[f]
    name = f.removesuffix(".json")
    size = f"{r[('-', 'size-bytes')] / MiB:.0f} MiB"
    print(f"| {name} | {size} | " + " | ".join(cell(r, m) for _, m in COLUMNS) + " |")
    for mode, what in (("fifo", "sort into a FIFO"), ("pipe", "sort, read from a pipe")):
        if (mode, "peak-kib") in r:
            print(f"| {name}, {what} | {size} | " +
                  " | ".join(cell(r, mode) if m == "-s" else "" for _, m in COLUMNS) + " |")
PY
