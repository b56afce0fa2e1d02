#!/usr/bin/env bash
# Builds everything in release mode and runs it: the local account server on
# a free loopback port (data under build/release/account-server-data), then
# the benchmarks. The desktop program is not built yet.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCH=ON
cmake --build build/release

data=build/release/account-server-data
mkdir -p "$data"
port_file=$(mktemp)
build/release/tools/account-server/ovra-account-server --data "$data" --port 0 > "$port_file" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; rm -f "$port_file"' EXIT
for _ in $(seq 50); do
  [ -s "$port_file" ] && break
  sleep 0.1
done
echo "== local account server: $(cat "$port_file") (data in $data)"

for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  "$b" --benchmark_min_time=0.2
done
echo "== openssl speed -evp aes-256-gcm (reference for the AES-GCM figures)"
openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null | tail -n 2
