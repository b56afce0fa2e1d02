#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Idempotent: does nothing when all of them are present.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libsodium-dev libargon2-dev nlohmann-json3-dev
  libcurl4-openssl-dev ca-certificates libsqlite3-dev libcpp-httplib-dev libbrotli-dev
  libgtest-dev libgmock-dev libbenchmark-dev liblzma-dev
  valgrind clang libclang-rt-14-dev openssl
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev
  xvfb xauth x11-utils imagemagick dbus-daemon minisign python3
  chromium fonts-noto-color-emoji
)

# The page's toolchain runs on Debian's own Node.js (18) or a newer one that is
# already installed; an existing node is never replaced.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  packages+=(npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
