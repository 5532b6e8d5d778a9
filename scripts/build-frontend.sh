#!/usr/bin/env bash
# Builds the interface into frontend/dist when it is missing or older than its sources.
set -euo pipefail
cd "$(dirname "$0")/../frontend"
[ -f package.json ] || { echo "frontend/package.json missing; the studio will answer without its interface"; exit 0; }
if [ ! -d node_modules ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
stamp=dist/index.html
if [ -f "$stamp" ] && [ -z "$(find src public index.html package.json vite.config.* tsconfig*.json -newer "$stamp" 2>/dev/null | head -n 1)" ]; then
  exit 0
fi
npm run build --silent
