#!/usr/bin/env bash
# Runs every test suite: unit, API and window tests through CTest, then the
# interface's own tests and its end-to-end journeys in Chromium. Every program
# runs inside a private D-Bus session with a throw-away keyring of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
cd "$root"
source "$root/scripts/node.sh"

labels=${TEST_LABELS:-}
ctest_args=(--test-dir "$build" --output-on-failure -j "${TEST_JOBS:-4}")
[ -n "$labels" ] && ctest_args+=(-L "$labels")
ctest "${ctest_args[@]}"

if [ -z "$labels" ] && [ -f frontend/package.json ]; then
  (cd frontend && npm run --silent typecheck && npm test --silent)
fi
if [ -z "$labels" ] && [ -x tests/e2e/run.sh ]; then
  FITLOOM_BUILD_DIR="$build" tests/e2e/run.sh
fi
