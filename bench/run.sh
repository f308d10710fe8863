#!/usr/bin/env bash
# Times korva-specials against the floor of copying the same file, and against
# jq and python3 doing the same delete, and reports peak memory.
#
#   bench/run.sh            every file: about 3 MB, 30 MB, 300 MB, and one
#                           value set of 1,000,000 values (half special)
#   bench/run.sh --small    the 3 MB file only, few runs (what CI checks)
#
# Every command must succeed (korva-specials' success status is 1), or the
# script stops. Sizes and memory are in MiB (2^20 bytes).
#
# Needs a build in build/ (./setup.sh), hyperfine, jq and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
data=bench/data
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$data"

small=0
[ "${1:-}" = "--small" ] && small=1

gen() {  # gen NAME ARGS...: generates bench/data/NAME once
  local out="$data/$1"
  shift
  [ -f "$out" ] || "$build/bench/korva-generate" "$out" "$@"
}

gen census-3mb.json 3000000
files=(census-3mb.json)
if ((!small)); then
  gen census-30mb.json 30000000
  gen census-300mb.json 300000000
  gen one-vset-special.json --one-vset 1000000
  gen one-vset-plain.json --plain-vset 1000000
  files+=(census-30mb.json census-300mb.json one-vset-special.json one-vset-plain.json)
fi

prog="$build/korva-specials"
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
: > "$results"
# time NAME FILE RUNS COMMAND: mean seconds of COMMAND over RUNS warm runs;
# hyperfine stops on a command that fails.
time_it() {
  local name=$1 file=$2 runs=$3 cmd=$4
  if ! hyperfine --style none --warmup 1 --runs "$runs" --export-json "$tmp/h.json" "$cmd" >"$tmp/h.log" 2>&1; then
    cat "$tmp/h.log"
    echo "bench/run.sh: $name on $file failed: $cmd"
    exit 1
  fi
  local mean
  mean=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$tmp/h.json")
  printf '%s\t%s\t%s\n' "$file" "$name" "$mean" >> "$results"
}
peak_kib() {  # peak resident KiB of one run of korva-specials ARGS..., which must succeed
  local status=0
  /usr/bin/time -f '%M' -o "$tmp/mem" "$prog" "$@" >/dev/null || status=$?
  if ((status != 1)); then
    echo "bench/run.sh: korva-specials $* failed (exit status $status)"
    exit 1
  fi
  tail -n 1 "$tmp/mem"
}

for f in "${files[@]}"; do
  in="$data/$f"
  out="$tmp/out.json"
  runs=5
  ((small)) && runs=2
  time_it cp "$f" "$runs" "cp --reflink=never $in $out"
  time_it load+save "$f" "$runs" "$build/bench/korva-roundtrip $in $out"
  # The program's success status is 1; the test turns it into hyperfine's 0.
  time_it sort "$f" "$runs" "$prog $in $out -s; test \$? -eq 1"
  time_it delete "$f" "$runs" "$prog $in $out -d; test \$? -eq 1"
  time_it report "$f" "$runs" "$prog $in > /dev/null; test \$? -eq 1"
  if [ "$f" = census-300mb.json ] || ((small)); then
    time_it jq-delete "$f" 1 "jq '$jq_delete' $in > $out"
    time_it python-delete "$f" 1 "python3 -c '$py_delete' $in $out"
  fi
  peak=$(peak_kib "$in" "$out" -s)
  printf '%s\t%s\t%s\n' "$f" peak-kib-sort "$peak" >> "$results"
  printf '%s\t%s\t%s\n' "$f" size-bytes "$(stat -c %s "$in")" >> "$results"
done

python3 - "$results" <<'PY'
import collections, sys
rows = collections.defaultdict(dict)
order = []
for line in open(sys.argv[1]):
    f, name, value = line.rstrip("\n").split("\t")
    if f not in order:
        order.append(f)
    rows[f][name] = float(value)
MiB = 1 << 20
print(f"{'file':24} {'MiB':>7} {'cp s':>7} {'load+save':>10} {'sort':>12} {'delete':>12} {'report':>12} {'peak MiB':>8} {'peak/size':>9}")
for f in order:
    r = rows[f]
    mib = r["size-bytes"] / MiB
    cp = r["cp"]
    def cell(k):
        return f"{r[k]:.3f}s {r[k]/cp:4.1f}x" if k in r else "-"
    peak = r["peak-kib-sort"] / 1024
    print(f"{f:24} {mib:7.1f} {cp:7.3f} {cell('load+save'):>10} {cell('sort'):>12} {cell('delete'):>12} {cell('report'):>12} {peak:8.0f} {peak/mib:8.2f}x")
for f in order:
    r = rows[f]
    for tool in ("jq-delete", "python-delete"):
        if tool in r:
            print(f"{f}: {tool} {r[tool]:.2f}s, {r[tool]/r['delete']:.0f}x the time of korva-specials -d")
per_mib = {f: rows[f]["sort"] / (rows[f]["size-bytes"] / MiB) for f in order if f.startswith("census")}
if per_mib:
    print("sort time per MiB: " + ", ".join(f"{f} {v*1000:.2f} ms" for f, v in per_mib.items()))
if "one-vset-special.json" in rows and "one-vset-plain.json" in rows:
    for mode in ("sort", "delete"):
        a, b = rows["one-vset-special.json"][mode], rows["one-vset-plain.json"][mode]
        print(f"one value set of 1,000,000 values, {mode}: half special {a:.3f}s, none special {b:.3f}s, ratio {a/b:.2f}")
PY
