#!/usr/bin/env bash
# The man pages as a reader sees them: at every width from 30 to 120 columns
# no line ends inside a word at a hyphen ("korva-" then "specials" on the
# next line), and at 80 columns groff has nothing to warn about (lintian
# reports its warnings).
#
# Usage: tests/man_pages_test.sh PAGE...; exit 77 (skipped) without groff.
set -euo pipefail
command -v groff >/dev/null || { echo "groff not found: skipped"; exit 77; }
(($#)) || { echo "usage: $0 PAGE..." >&2; exit 2; }

failures=0
for page; do
  for width in $(seq 30 120); do
    text=$(groff -man -Tutf8 -P-cbou -rLL="${width}n" -rLT="${width}n" "$page" 2>/dev/null)
    # A letter, then an ASCII hyphen or U+2010 at the end of the line.
    split=$(grep -nE '[[:alpha:]](-|‐)$' <<<"$text" || true)
    if [ -n "$split" ]; then
      echo "FAILED: $page at $width columns breaks a word at a hyphen:"
      echo "$split"
      failures=$((failures + 1))
    fi
  done
  warnings=$(groff -man -Tutf8 -wmac -rLL=80n -rLT=80n -z "$page" 2>&1)
  if [ -n "$warnings" ]; then
    echo "FAILED: groff warns on $page at 80 columns:"
    echo "$warnings"
    failures=$((failures + 1))
  fi
done
if ((failures)); then
  exit 1
fi
echo "no word broken at a hyphen, no warning: $*"
