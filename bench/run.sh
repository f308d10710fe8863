#!/usr/bin/env bash
# Times korva-specials against the floor of copying the same file, and against
# jq and python3 doing the same delete, and reports peak memory.
#
#   bench/run.sh            every file: about 3 MB, 30 MB, 300 MB, and one
#                           value set of 1,000,000 values (half special)
#   bench/run.sh --small    the 3 MB file only, few runs (what CI checks)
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
# time NAME FILE RUNS COMMAND: mean seconds of COMMAND over RUNS warm runs
time_it() {
  local name=$1 file=$2 runs=$3 cmd=$4
  hyperfine --style none --warmup 1 --runs "$runs" --ignore-failure --export-json "$tmp/h.json" "$cmd" >/dev/null 2>&1
  local mean
  mean=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][0]["mean"])' "$tmp/h.json")
  printf '%s\t%s\t%s\n' "$file" "$name" "$mean" >> "$results"
}
peak_kb() {  # peak resident KB of one run of a command
  /usr/bin/time -f '%M' -o "$tmp/mem" bash -c "$1" >/dev/null 2>&1 || true
  tail -n 1 "$tmp/mem"
}

for f in "${files[@]}"; do
  in="$data/$f"
  out="$tmp/out.json"
  runs=5
  ((small)) && runs=2
  time_it cp "$f" "$runs" "cp --reflink=never $in $out"
  time_it load+save "$f" "$runs" "$build/bench/korva-roundtrip $in $out"
  time_it sort "$f" "$runs" "$prog $in $out -s"
  time_it delete "$f" "$runs" "$prog $in $out -d"
  time_it report "$f" "$runs" "$prog $in > /dev/null"
  if [ "$f" = census-300mb.json ] || ((small)); then
    time_it jq-delete "$f" 1 "jq '$jq_delete' $in > $out"
    time_it python-delete "$f" 1 "python3 -c '$py_delete' $in $out"
  fi
  printf '%s\t%s\t%s\n' "$f" peak-kb-sort "$(peak_kb "$prog $in $out -s")" >> "$results"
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
print(f"{'file':24} {'MB':>7} {'cp s':>7} {'load+save':>10} {'sort':>12} {'delete':>12} {'report':>12} {'peak MB':>8} {'peak/size':>9}")
for f in order:
    r = rows[f]
    mb = r["size-bytes"] / 1e6
    cp = r["cp"]
    def cell(k):
        return f"{r[k]:.3f}s {r[k]/cp:4.1f}x" if k in r else "-"
    peak = r["peak-kb-sort"] / 1024
    print(f"{f:24} {mb:7.1f} {cp:7.3f} {cell('load+save'):>10} {cell('sort'):>12} {cell('delete'):>12} {cell('report'):>12} {peak:8.0f} {peak/mb:8.2f}x")
for f in order:
    r = rows[f]
    for tool in ("jq-delete", "python-delete"):
        if tool in r:
            print(f"{f}: {tool} {r[tool]:.2f}s, {r[tool]/r['delete']:.0f}x the time of korva-specials -d")
per_mb = {f: rows[f]["sort"] / (rows[f]["size-bytes"] / 1e6) for f in order if f.startswith("census")}
if per_mb:
    print("sort time per MB: " + ", ".join(f"{f} {v*1000:.2f} ms" for f, v in per_mb.items()))
if "one-vset-special.json" in rows and "one-vset-plain.json" in rows:
    for mode in ("sort", "delete"):
        a, b = rows["one-vset-special.json"][mode], rows["one-vset-plain.json"][mode]
        print(f"one value set of 1,000,000 values, {mode}: half special {a:.3f}s, none special {b:.3f}s, ratio {a/b:.2f}")
PY
