#!/usr/bin/env bash
# End-to-end tests of the interface: installs the test's npm packages, builds
# the interface when it is missing or older than its sources, and runs every
# spec against the real program and the fake outside services. Each spec gets
# its own throw-away credential store, since keys saved by one must not leak
# into another.
#
#   tests/e2e/run.sh [spec-file...]
#
# FITLOOM_BUILD_DIR picks the build (default: build/ of the repository);
# CHROMIUM_PATH overrides the chromium found on PATH.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
frontend="$root/frontend"

install_deps() {
  local dir=$1
  if [ ! -d "$dir/node_modules" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

install_deps "$here"

# Rebuild the interface when dist/ is missing or any source is newer.
stale=0
if [ ! -f "$frontend/dist/index.html" ]; then
  stale=1
elif [ -n "$(find "$frontend/src" "$frontend/index.html" "$frontend/package.json" "$frontend/vite.config.ts" "$frontend/public" \
          -newer "$frontend/dist/index.html" -print -quit 2>/dev/null)" ]; then
  stale=1
fi
if [ "$stale" = 1 ]; then
  install_deps "$frontend"
  (cd "$frontend" && npm run --silent build)
fi

if [ $# -gt 0 ]; then specs=("$@"); else specs=("$here"/specs/*.test.mjs); fi

export FITLOOM_E2E_ARTIFACTS=${FITLOOM_E2E_ARTIFACTS:-$(mktemp -d /tmp/fitloom-e2e-XXXXXX)}
passed=0
failed=0
for spec in "${specs[@]}"; do
  echo "== $(basename "$spec")"
  if "$root/scripts/with-keyring.sh" node --test --test-reporter=spec "$spec"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "!! $(basename "$spec") failed; logs and screenshots in $FITLOOM_E2E_ARTIFACTS" >&2
  fi
done
echo "e2e: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
