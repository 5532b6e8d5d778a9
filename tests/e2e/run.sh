#!/usr/bin/env bash
# End-to-end tests of the interface: installs the test's npm packages, builds
# the interface when it is missing or older than its sources, and runs every
# suite against the real program and the fake outside services. Each suite
# gets its own throw-away credential store, since keys saved by one must not
# leak into another.
#
#   tests/e2e/run.sh [suite-file...]
#
# FITLOOM_BUILD_DIR picks the build (default: build/ of the repository);
# CHROMIUM_PATH overrides the chromium found on PATH.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
frontend="$root/frontend"
source "$root/scripts/node.sh"

if [ ! -d "$here/node_modules" ] || [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

"$frontend/build.sh"

if [ $# -gt 0 ]; then suites=("$@"); else suites=("$here"/suites/*.test.mjs); fi

own_artifacts=0
if [ -z "${FITLOOM_E2E_ARTIFACTS:-}" ]; then
  FITLOOM_E2E_ARTIFACTS=$(mktemp -d /tmp/fitloom-e2e-XXXXXX)
  own_artifacts=1
fi
export FITLOOM_E2E_ARTIFACTS
passed=0
failed=0
for suite in "${suites[@]}"; do
  echo "== $(basename "$suite")"
  if "$root/scripts/with-keyring.sh" node --test "$suite"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "!! $(basename "$suite") failed; logs and screenshots in $FITLOOM_E2E_ARTIFACTS" >&2
  fi
done
echo "e2e: $passed passed, $failed failed"
if [ "$failed" -eq 0 ] && [ "$own_artifacts" = 1 ]; then rm -rf "$FITLOOM_E2E_ARTIFACTS"; fi
[ "$failed" -eq 0 ]
