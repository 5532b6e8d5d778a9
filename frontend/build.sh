#!/usr/bin/env bash
# Builds the interface into dist/ when dist/ is missing or older than any of
# its sources; installs the npm packages first when they are missing or the
# lock file changed. `build.sh --force` always rebuilds.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
source ../scripts/node.sh

if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

stale=0
if [ "${1:-}" = "--force" ] || [ ! -f dist/index.html ]; then
  stale=1
elif [ -n "$(find src public index.html package.json package-lock.json vite.config.ts tsconfig.json \
          -newer dist/index.html -print -quit 2>/dev/null)" ]; then
  stale=1
fi
if [ "$stale" = 1 ]; then
  npm run --silent build -- --logLevel warn
fi
