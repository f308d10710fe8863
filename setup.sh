#!/usr/bin/env bash
# Installs what korva-specials needs to build (Debian packages, when missing),
# then builds it and its tests into build/.
#
# The build type is the one already in build/ if there is one, else
# CMAKE_BUILD_TYPE from the environment, else RelWithDebInfo; a
# CMAKE_BUILD_TYPE in the environment always wins.
set -euo pipefail
cd "$(dirname "$0")"

# pspp and R (with haven and readr) run korva-dict export's output in the tests; html5lib reads
# the codebook's HTML; xmllint (libxml2-utils) and python3-lxml check the DDI documents.
packages=(cmake g++ make libjemalloc-dev libacl1-dev libattr1-dev acl attr strace libgtest-dev libbenchmark-dev python3
  python3-jsonschema python3-html5lib jq pspp r-base-core r-cran-haven r-cran-readr libxml2-utils python3-lxml)
missing=()
for p in "${packages[@]}"; do
  # shellcheck disable=SC2016  # ${Status} is dpkg-query's field, not the shell's
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # sudo resets the environment, so the setting goes through env.
  install=(env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}")
  if command -v apt-get >/dev/null && [ "$(id -u)" -eq 0 ]; then
    runner=()
  elif command -v apt-get >/dev/null && command -v sudo >/dev/null; then
    runner=(sudo)
  else
    echo "setup.sh: these Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run setup.sh again:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  "${runner[@]}" apt-get update -qq
  "${runner[@]}" "${install[@]}" >/dev/null
fi

build_type=()
[ -n "${CMAKE_BUILD_TYPE:-}" ] && build_type=(-DCMAKE_BUILD_TYPE="$CMAKE_BUILD_TYPE")
cmake -S . -B build "${build_type[@]}" >/dev/null
cmake --build build -j "$(nproc)"
