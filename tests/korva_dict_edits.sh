#!/usr/bin/env bash
# korva-dict's edits as a script runs them, under set -e: sort, delete and
# recode several files in place, to one file and to standard output, list
# their special values, and compare every result byte for byte with what
# korva-specials writes for the same edit of the same file.
#
# Usage: korva_dict_edits.sh KORVA_DICT KORVA_SPECIALS SOURCE_DIR [PYTHON]
set -euo pipefail

dict=$1
specials_program=$2
source=$3
python=${4:-python3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# korva-specials says success with status 1.
specials() {
  local status=0
  "$specials_program" "$@" || status=$?
  [ "$status" -eq 1 ]
}

files=(census odd tricky)
cp "$source/examples/census.json" "$work/census.json"
cp "$source/tests/korva_dict/odd-order.json" "$work/odd.json"
cp "$source/tests/korva_dict/tricky-labels.json" "$work/tricky.json"
items=$work/items.txt
cat "$source/examples/recode-items.txt" "$source/tests/korva_dict/odd-items.txt" >"$items"
echo A >>"$items"

mkdir "$work/expected" "$work/sort" "$work/delete" "$work/recode"
for f in "${files[@]}"; do
  specials "$work/$f.json" "$work/expected/$f.sort.json" -s
  specials "$work/$f.json" "$work/expected/$f.delete.json" -d
  specials "$items" "$work/$f.json" "$work/expected/$f.recode.json"
  cp "$work/$f.json" "$work/sort/$f.json"
  cp "$work/$f.json" "$work/recode/$f.json"
done

# In place, every file in one run.
"$dict" sort -i "$work"/sort/*.json
"$dict" recode --items "$items" -i "$work"/recode/*.json
# One file at a time to a file, and to standard output.
for f in "${files[@]}"; do
  "$dict" delete "$work/$f.json" -o "$work/delete/$f.json"
  "$dict" sort -o - "$work/$f.json" >"$work/$f.sort.stdout"
  "$dict" recode --items="$items" "$work/$f.json" >"$work/$f.recode.stdout"
done
for f in "${files[@]}"; do
  cmp "$work/sort/$f.json" "$work/expected/$f.sort.json"
  cmp "$work/delete/$f.json" "$work/expected/$f.delete.json"
  cmp "$work/recode/$f.json" "$work/expected/$f.recode.json"
  cmp "$work/$f.sort.stdout" "$work/expected/$f.sort.json"
  cmp "$work/$f.recode.stdout" "$work/expected/$f.recode.json"
done
# Several files to standard output: their results one after the other.
"$dict" delete "$work"/census.json "$work"/odd.json >"$work/both.stdout"
cat "$work/expected/census.delete.json" "$work/expected/odd.delete.json" | cmp - "$work/both.stdout"

# The report: per value set, the kinds met are korva-specials' report lines.
for f in "${files[@]}"; do
  specials "$work/$f.json" >"$work/$f.specials-report"
  "$dict" report --format json "$work/$f.json" >"$work/$f.dict-report"
  "$dict" report --format csv "$work/$f.json" >/dev/null
  "$dict" report "$work/$f.json" >/dev/null
  "$python" - "$work/$f.dict-report" "$work/$f.json" >"$work/$f.kinds" <<'PY'
import json, sys
rows = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
types = {}
for level in json.load(open(sys.argv[2], encoding="utf-8"))["levels"]:
    for record in [level.get("head", {})] + level.get("records", []):
        for item in record.get("items", []):
            types[item["name"]] = "A" if item.get("contentType") == "alpha" else "N"
sets = []
for row in rows:
    key = (row["item"], row["value-set"])
    if not sets or sets[-1][0] != key:
        sets.append((key, set()))
    sets[-1][1].add(row["kind"])
for (item, vset), kinds in sets:
    found = [k if k in kinds else "" for k in ("NOTAPPL", "MISSING", "DEFAULT")]
    if any(found):
        sys.stdout.write("%c %-32s %-32s %7s %7s %7s\n" % (types[item], item, vset, *found))
PY
  cmp "$work/$f.kinds" "$work/$f.specials-report"
done
echo "korva-dict's edits match korva-specials' on ${#files[@]} files"
