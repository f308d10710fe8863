#!/usr/bin/env bash
# Times the streaming editor against the model path and the floors, paired in
# one hyperfine run per file and mode: cp, a durable copy (copy to a
# temporary file beside the output, fsync, rename, fsync of the folder),
# korva-specials (the model path) and korva-stream-scan (the streaming path).
# Prints each mean with its ratio to the durable copy and to cp, and the
# peak memory of each path.
#
#   bench/stream.sh [RUNS]   census-like 300 MB file and one 1,000,000-value set
#
# Needs a build in build/ (./setup.sh), hyperfine and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${1:-5}
data=bench/data
mkdir -p "$data"
tmp=$(mktemp -d -p "$data")
trap 'rm -rf "$tmp"' EXIT

gen() {  # gen NAME ARGS...: generates bench/data/NAME once
  local out="$data/$1"
  shift
  [ -f "$out" ] || "$build/bench/korva-generate" "$out" "$@"
}
gen census-300mb.json 300000000
gen one-vset-special.json --one-vset 1000000

model="$build/korva-specials"
stream="$build/bench/korva-stream-scan"
for f in census-300mb.json one-vset-special.json; do
  in="$data/$f"
  out="$tmp/out.json"
  for mode in -s -d report; do
    if [ "$mode" = report ]; then
      cmds=("cp --reflink=never $in $out" "$build/bench/korva-durable-copy $in $out" "$model $in" "$stream $in")
    else
      cmds=("cp --reflink=never $in $out" "$build/bench/korva-durable-copy $in $out" "$model $in $out $mode"
        "$stream $in $out $mode")
    fi
    hyperfine -N --style none --warmup 1 --runs "$runs" --ignore-failure --output=null \
      --export-json "$tmp/h.json" "${cmds[@]}" >/dev/null 2>&1
    python3 - "$tmp/h.json" "$f" "$mode" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
cp, durable = r[0]["mean"], r[1]["mean"]
names = ["cp", "durable copy", "model path", "stream"]
cells = [f"{n} {x['mean']:.3f}s ({x['mean']/durable:.2f}x durable, {x['mean']/cp:.2f}x cp)" for n, x in zip(names, r)]
print(f"{sys.argv[2]:24} {sys.argv[3]:7} " + " | ".join(cells))
PY
  done
  for path in "$model" "$stream"; do
    /usr/bin/time -f '%M' -o "$tmp/mem" "$path" "$in" "$out" -s >/dev/null 2>&1 || true
    printf '%-24s peak RSS of %s -s: %.1f MiB (%.3fx the file)\n' "$f" "$(basename "$path")" \
      "$(echo "$(tail -n 1 "$tmp/mem") / 1024" | bc -l)" \
      "$(echo "$(tail -n 1 "$tmp/mem") * 1024 / $(stat -c %s "$in")" | bc -l)"
  done
done
