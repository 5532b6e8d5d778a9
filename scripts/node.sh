# Sourced by the scripts that run the interface's tools. The build tools need
# Node.js 20.19 or 22.12 and newer; Debian 12's own Node.js is 18. When the
# `node` on PATH is older (or FITLOOM_LOCAL_NODE=1), Node.js 22 is installed
# once from the npm registry into .tools/node of the repository and put first
# on PATH, so that `make run` and `make test` need nothing installed by hand.
fitloom_node_ok() {
  command -v node >/dev/null 2>&1 || return 1
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit((a === 20 && b >= 19) || a === 21 || (a === 22 && b >= 12) || a > 22 ? 0 : 1)'
}

fitloom_use_node() {
  local root local_bin
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local_bin="$root/.tools/node/node_modules/.bin"
  if [ -x "$local_bin/node" ]; then
    PATH="$local_bin:$PATH"
    export PATH
  fi
  if [ "${FITLOOM_LOCAL_NODE:-0}" != 1 ] && fitloom_node_ok; then return 0; fi
  if [ -x "$local_bin/node" ] && fitloom_node_ok; then return 0; fi
  echo "Installing Node.js 22 into .tools/node (the system's Node.js is too old for the build tools)"
  mkdir -p "$root/.tools/node"
  npm install --prefix "$root/.tools/node" --no-audit --no-fund --loglevel=error node@22
  PATH="$local_bin:$PATH"
  export PATH
  fitloom_node_ok || { echo "Node.js 20.19 or newer is needed; installing it failed" >&2; return 1; }
}

fitloom_use_node
