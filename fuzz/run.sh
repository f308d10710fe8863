#!/usr/bin/env bash
# Builds the fuzzers with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs each for SECONDS seconds, starting from the committed seed
# corpora. New inputs go to a scratch folder, not into the repository; a crash
# leaves its input in fuzz/findings/.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_FUZZ=ON \
  -DKORVA_BUILD_TESTS=OFF -DKORVA_BUILD_BENCH=OFF -DKORVA_JEMALLOC=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p fuzz/findings
for target in dictionary_load item_list command_line stream_differential; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/$target/* "$corpus/"
  extra=()
  case $target in dictionary_load | stream_differential) extra=(-dict=fuzz/json.dict) ;; esac
  echo "== $target, ${seconds}s"
  "$build/fuzz/${target}_fuzzer" "$corpus" "${extra[@]}" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=fuzz/findings/ 2>&1 |
    grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss_mb|==[0-9]+==|SUMMARY|INFO: (Loaded|seed))' || true
  # libFuzzer's own exit status is lost in the pipe: a finding leaves a file.
  if compgen -G "fuzz/findings/*" >/dev/null; then
    echo "fuzzer $target found a failing input:"
    ls fuzz/findings
    exit 1
  fi
done
