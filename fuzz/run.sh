#!/usr/bin/env bash
# Builds the fuzzers with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) and runs each for SECONDS seconds, starting from the committed seed
# corpora. New inputs go to a scratch folder, not into the repository; a
# failing input is kept as fuzz/findings/TARGET-crash-... (or -timeout-, -oom-).
# Exits 1 when any fuzzer failed, after running them all.
#   fuzz/run.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${FUZZ_BUILD_DIR:-build-fuzz}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! { CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVA_FUZZ=ON \
  -DKORVA_BUILD_TESTS=OFF -DKORVA_BUILD_BENCH=OFF -DKORVA_JEMALLOC=OFF &&
  cmake --build "$build" -j "$(nproc)"; } >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log"
  echo "fuzz/run.sh: the fuzzers did not build"
  exit 1
fi

mkdir -p fuzz/findings
failed=()
for target in dictionary_load item_list command_line stream_differential; do
  corpus="$scratch/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus/"
  extra=()
  case $target in dictionary_load | stream_differential) extra=(-dict=fuzz/json.dict) ;; esac
  echo "== $target, ${seconds}s"
  log="$scratch/$target.log"
  status=0
  "$build/fuzz/${target}_fuzzer" "$corpus" "${extra[@]}" -max_total_time="$seconds" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="fuzz/findings/$target-" \
    >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ *DONE|stat::number_of_executed_units|stat::peak_rss_mb|INFO: (Loaded|seed))' "$log" || true
  if ((status != 0)); then
    tail -n 60 "$log"
    echo "fuzzer $target failed (exit status $status)"
    failed+=("$target")
  fi
done
if ((${#failed[@]})); then
  echo "failing fuzzers: ${failed[*]}; their inputs are in fuzz/findings/"
  exit 1
fi
