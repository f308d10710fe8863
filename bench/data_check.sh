#!/usr/bin/env bash
# Times `korva-dict check --data` on a generated fixed-width data file of
# about SIZE MiB (2048 by default), paired in one hyperfine run with
# `wc -l` on the same file, and reports the peak memory of each.
#
#   bench/data_check.sh [SIZE_MIB]
#
# The data follow examples/census.json with a household number of 9 digits
# (bench/data/data-census.json), so that every household's identifier is
# its own: a household head, its housing record, three persons with their
# demography and education records, about 100 bytes a household. A few
# faults of each kind the check finds stand in every 100,000th household.
# The file stays in bench/data/ for the next run. Needs a build in build/,
# hyperfine and GNU time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
size=${1:-2048}
data=bench/data
mkdir -p "$data"
dict=$data/data-census.json
file=$data/census-${size}mb.dat
python3 - "$dict" <<'PY'
import json, sys
with open("examples/census.json") as f:
    dictionary = json.load(f)
dictionary["levels"][0]["head"]["items"][1]["length"] = 9
with open(sys.argv[1], "w") as f:
    json.dump(dictionary, f, indent=1)
PY
if [ ! -s "$file" ]; then
  python3 - "$file" "$size" <<'PY'
import sys
path, size = sys.argv[1], int(sys.argv[2]) << 20
persons = "3 1\n41 352\n51 2\n3 2\n42 322\n52 1\n3 3\n41 5  \n5  0\n"
housing = "21 2BBrick, two storeys" + " " * 22 + "\n"
faulty = "21 2XBrick, two storeys\n3 1\n4x 352\n5 \n6\n3 1\n"
written = 0
with open(path, "w", encoding="utf-8", newline="") as f:
    n = 0
    while written < size:
        block = []
        for _ in range(10000):
            n += 1
            block.append("1%02d%09d\n" % (n % 3 + 1, n))
            block.append(faulty if n % 100000 == 0 else housing)
            block.append(persons)
        text = "".join(block)
        f.write(text)
        written += len(text)
PY
fi
ls -l "$file"
hyperfine --warmup 1 --runs "${RUNS:-3}" -i \
  --command-name "wc -l" "wc -l $file" \
  --command-name "check --data" "$build/korva-dict check --data $file $dict"
peak() {  # peak COMMAND...: its peak memory and time, one run
  /usr/bin/time -f "%M KiB peak, %e s: $*" "$@" >/dev/null 2>"$data/time.txt" || true
  tail -1 "$data/time.txt"
}
peak wc -l "$file"
peak "$build/korva-dict" check --data "$file" "$dict"
