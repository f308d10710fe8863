#!/usr/bin/env bash
# Fails when a source file includes a header its room may not see.
#
# The rooms depend one way: app/ -> edits/ -> dictionary/. Inside
# dictionary/, the model (model.h, error.h) does no I/O and sees neither the
# format (format.h and json_*: the members, writer, text, stream) nor the
# store (file_io.h and the rooms file_io_*); the format and the store do not
# see each other; dictionary_file joins them.
# The front end of korva-specials sees no dictionary: it calls the workers of
# edits/. docs/HACKING.md explains the rooms.
#
# Both forms, #include "dictionary/x.h" and #include <dictionary/x.h>, are
# read. The check reads the files git tracks: outside a git checkout, or on
# any error of its own, it fails rather than pass on nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

failures=0
fail() {  # fail FILE:LINE HEADER WHY
  echo "$1: includes \"$2\": $3" >&2
  failures=$((failures + 1))
}

# check FILE LINE HEADER
check() {
  local file=$1 where="$1:$2" header=$3
  local name=${file##*/}
  case $file in
    dictionary/*)
      case $header in
        edits/* | app/*) fail "$where" "$header" "dictionary/ knows nothing of edits/ or app/" ;;
      esac
      # Tests may join the rooms to build their fixtures.
      case $name in
        *_test.cc) ;;
        model.h | model.cc | error.h | error.cc)
          case $header in
            dictionary/model.h | dictionary/error.h) ;;
            dictionary/*) fail "$where" "$header" "the model sees no format and no store" ;;
          esac
          ;;
        json_* | format.h)
          case $header in
            dictionary/file_io*.h | dictionary/dictionary_file.h)
              fail "$where" "$header" "the format does no file I/O" ;;
          esac
          ;;
        file_io*)
          case $header in
            dictionary/json_* | dictionary/format.h | dictionary/dictionary_file.h)
              fail "$where" "$header" "the store knows no format" ;;
          esac
          ;;
      esac
      ;;
    edits/*)
      case $header in
        app/*) fail "$where" "$header" "edits/ knows nothing of app/" ;;
      esac
      # Tests may build their fixtures with the format; the edits themselves
      # load and save through dictionary_file.h only.
      case $name in
        *_test.cc) ;;
        *)
          case $header in
            dictionary/model.h | dictionary/error.h | dictionary/dictionary_file.h) ;;
            dictionary/*) fail "$where" "$header" "edits load and save through dictionary_file.h" ;;
          esac
          ;;
      esac
      ;;
    app/korva_dict*) ;;
    app/*)
      case $header in
        dictionary/*) fail "$where" "$header" "the front end of korva-specials opens no dictionary" ;;
      esac
      ;;
  esac
}

# Each step's status counts: a command substitution's failure stops the
# script under set -e, where a process substitution's would be lost.
sources=$(git ls-files -- '*.cc' '*.h')
if [ -z "$sources" ]; then
  echo "check-includes: git lists no source file" >&2
  exit 1
fi
mapfile -t files <<<"$sources"
# grep: 0 some lines found, 1 none (not a source tree), 2 an error (a listed
# file missing or unreadable).
status=0
includes=$(grep -nHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' -- "${files[@]}") || status=$?
if ((status == 1)); then
  echo "check-includes: no #include in the ${#files[@]} files git lists" >&2
  exit 1
elif ((status != 0)); then
  echo "check-includes: reading the sources failed (grep status $status)" >&2
  exit 1
fi

while IFS=: read -r file line text; do
  # The header between the quotes or the angle brackets.
  header=${text#*include}
  header=${header#"${header%%[\"<]*}"}
  header=${header:1}
  header=${header%%[\">]*}
  check "$file" "$line" "$header"
done <<<"$includes"

if ((failures)); then
  echo "$failures forbidden include(s); see docs/HACKING.md" >&2
  exit 1
fi
echo "includes: every room sees only what it may"
