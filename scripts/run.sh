#!/usr/bin/env bash
# Builds the page and the program in release mode with the local account
# server as their default server, starts that server on loopback port
# MORVEX_PORT (18765 unless set; data under build/release/account-server-data)
# and opens the desktop program; closing its window stops the server.
#   scripts/run.sh           the program on the local account server
#   scripts/run.sh --bench   the benchmarks instead of the program
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

bench=OFF
if [ "${1:-}" = "--bench" ]; then bench=ON; fi
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
port=${MORVEX_PORT:-18765}
server="http://127.0.0.1:$port"
# The program embeds the built page: build it first, for the same server.
MORVEX_SERVER="$server" scripts/build-page.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCH=$bench \
  -DMORVEX_DEFAULT_SERVER="$server" "${launcher[@]}"
if [ "$bench" = ON ]; then
  cmake --build build/release
else
  cmake --build build/release --target morvex ovra-account-server
fi

if [ "$bench" = ON ]; then
  for b in build/release/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== ${b##*/}"
    "$b" --benchmark_min_time=0.2
  done
  echo "== openssl speed -evp aes-256-gcm (reference for the AES-GCM figures)"
  openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null | tail -n 2
  exit 0
fi

data=build/release/account-server-data
mkdir -p "$data"
build/release/tools/account-server/ovra-account-server --data "$data" --port "$port" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT
echo "== local account server: $server (data in $data), the program's default server"

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: the desktop program needs a graphical session" >&2
  exit 1
fi
echo "== Morvex (data in ${XDG_DATA_HOME:-$HOME/.local/share}/app.morvex.desktop)"
build/release/apps/desktop/native/shell/morvex
