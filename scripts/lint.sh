#!/usr/bin/env bash
# Style and static checks, run by CI before the tests: the C++ sources, tests
# and benchmarks must match .clang-format, and src/ must pass the checks of
# .clang-tidy. `scripts/lint.sh --fix` rewrites the formatting in place.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
mapfile -t files < <(git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
clang-format --dry-run -Werror "${files[@]}"
echo "clang-format: ${#files[@]} files clean"

# clang-tidy reads the compile commands of a configured build (configuring
# builds nothing).
build=${BUILD:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$(pwd)/src/" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u | head -50
  echo "clang-tidy found problems (the whole report: $build/clang-tidy.log)" >&2
  exit 1
}
echo "clang-tidy: src/ clean"
