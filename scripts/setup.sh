#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the studio
# need. Does nothing when everything is present. Uses sudo when not root.
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config git
  libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev
  libvips-dev libjpeg62-turbo-dev libspdlog-dev libcli11-dev libsecret-1-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libgtest-dev libgmock-dev
)
# What the studio needs when it runs, beyond the libraries above: CJK fonts,
# so that the Chinese interface never shows empty boxes.
runtime_packages=(
  fonts-noto-cjk
)
test_packages=(
  dbus dbus-x11 gnome-keyring libsecret-tools
  xvfb xdotool imagemagick xauth
  chromium
  clang libclang-rt-14-dev clang-format clang-tidy
  wrk libjpeg-turbo-progs python3-pil time
)
wanted=("${build_packages[@]}" "${runtime_packages[@]}")
if [ "${1:-}" = "--test" ]; then wanted+=("${test_packages[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
