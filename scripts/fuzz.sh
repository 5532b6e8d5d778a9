#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each on its seed corpus:
# `short` (CI: a few seconds each) or `long` (minutes each).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=${1:-short}
case "$mode" in
  short) seconds=${FUZZ_SECONDS:-15} ;;
  long) seconds=${FUZZ_SECONDS:-300} ;;
  *) echo "usage: $0 short|long" >&2; exit 2 ;;
esac
build=${FUZZ_BUILD:-$root/build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -DFITLOOM_FUZZ=ON -DFITLOOM_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cd tests/fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
cmake --build "$build" -j"$(nproc)" --target $targets
summary=()
for t in $targets; do
  name=${t%_fuzz}
  seeds=tests/fuzz/corpus/$name
  work=$build/corpus/$name
  mkdir -p "$work" "$build/crashes"
  log=$build/$t.log
  echo "== $t: ${seconds}s"
  if ! "$build/fuzz/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/crashes/$t-" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzzing $t found a failure (see $build/crashes)" >&2
    exit 1
  fi
  runs=$(grep -a -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
  summary+=("$t: $runs inputs in ${seconds}s, no failure")
done
printf '%s\n' "${summary[@]}"
