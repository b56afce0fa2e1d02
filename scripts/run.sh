#!/usr/bin/env bash
# Builds everything in release mode and runs the program. Until the desktop
# program exists this runs the benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCH=ON
cmake --build build/release

for b in build/release/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== ${b##*/}"
  "$b" --benchmark_min_time=0.2
done
echo "== openssl speed -evp aes-256-gcm (reference for the AES-GCM figures)"
openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null | tail -n 2
