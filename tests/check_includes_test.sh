#!/usr/bin/env bash
# The include check must be able to fail: each case copies the sources and
# the check into a scratch folder, plants a fault and expects the check's
# verdict. A clean copy must pass, or the failures would prove nothing.
#
# Usage: tests/check_includes_test.sh [SOURCE_DIR]; exit 77 (skipped) without git.
set -euo pipefail
source_dir=$(cd "${1:-$(dirname "$0")/..}" && pwd)
command -v git >/dev/null || { echo "git not found: skipped"; exit 77; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# git must not find a checkout above the copies (a TMPDIR inside one).
export GIT_CEILING_DIRECTORIES=$scratch

# fresh_copy DIR: the check and every source file of the rooms, without git.
template=$scratch/template
mkdir -p "$template/.ci"
cp "$source_dir/.ci/check-includes.sh" "$template/.ci/"
(cd "$source_dir" && find app edits dictionary tests bench fuzz -type f \( -name '*.cc' -o -name '*.h' \) \
  -exec cp --parents -t "$template" {} +)
fresh_copy() {
  cp -a "$template" "$1"
}
# track DIR: makes DIR a git checkout whose index holds every file.
track() {
  git -C "$1" init -q
  git -C "$1" add -A
}

failures=0
# expect WANT NAME DIR [TEXT]: runs the check in DIR; WANT is pass or fail;
# on a failure its messages must hold TEXT.
expect() {
  local want=$1 name=$2 dir=$3 text=${4:-} status=0 got
  "$dir/.ci/check-includes.sh" >"$dir.out" 2>&1 || status=$?
  if ((status == 0)); then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "FAILED: $name: the check should $want, it ended with status $status:"
    sed 's/^/  /' "$dir.out"
    failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$dir.out"; then
    echo "FAILED: $name: the check's messages do not say \"$text\":"
    sed 's/^/  /' "$dir.out"
    failures=$((failures + 1))
  else
    echo "ok: $name ($got)"
  fi
}

# The clean tree passes.
fresh_copy "$scratch/clean"
track "$scratch/clean"
expect pass "clean tree" "$scratch/clean"

# A planted include in FILE: FILE|LINE-TO-ADD|what the check must name.
planted=(
  'dictionary/model.h|#include "dictionary/json_text.h"|dictionary/model.h'
  'dictionary/json_stream.cc|#include "dictionary/file_io.h"|dictionary/json_stream.cc'
  'dictionary/json_stream.h|#include <dictionary/file_io.h>|dictionary/json_stream.h'
  'dictionary/format.h|#  include <dictionary/dictionary_file.h>|dictionary/format.h'
  'dictionary/file_io.h|#include "dictionary/format.h"|dictionary/file_io.h'
  'dictionary/file_io_save.cc|#include <dictionary/json_writer.h>|dictionary/file_io_save.cc'
  'dictionary/json_scanner.cc|#include "dictionary/file_io_internal.h"|dictionary/json_scanner.cc'
  'dictionary/json_writer.cc|#include "edits/mode.h"|dictionary/json_writer.cc'
  'edits/special_values.cc|#include <dictionary/json_stream.h>|edits/special_values.cc'
  'edits/recode.cc|#include "app/front_end.h"|edits/recode.cc'
  'app/front_end.cc|#include <dictionary/model.h>|app/front_end.cc'
)
n=0
for row in "${planted[@]}"; do
  IFS='|' read -r file line name <<<"$row"
  n=$((n + 1))
  dir=$scratch/planted-$n
  fresh_copy "$dir"
  test -f "$dir/$file" || { echo "FAILED: $file is not in the tree any more; update this test"; exit 1; }
  printf '%s\n' "$line" >>"$dir/$file"
  track "$dir"
  expect fail "$line in $file" "$dir" "$name"
done

# Outside a git checkout, with a forbidden include: git lists nothing.
fresh_copy "$scratch/outside"
printf '%s\n' '#include "dictionary/file_io.h"' >>"$scratch/outside/dictionary/model.h"
expect fail "outside a git checkout" "$scratch/outside"
fresh_copy "$scratch/outside-clean"
expect fail "outside a git checkout, clean tree" "$scratch/outside-clean"

# A tracked file missing from the disk: grep's error must not pass.
fresh_copy "$scratch/missing"
track "$scratch/missing"
rm "$scratch/missing/dictionary/model.h"
expect fail "a tracked file missing" "$scratch/missing" "check-includes"

if ((failures)); then
  echo "$failures case(s) of the include check failed"
  exit 1
fi
echo "the include check fails on every planted fault"
