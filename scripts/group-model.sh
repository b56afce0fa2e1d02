#!/usr/bin/env bash
# Builds the seeded model test of groups (Release) and runs many of its
# random worlds in parallel processes, each a range of seeds; prints how
# many worlds passed, which seeds failed and how often each rule broke.
#   scripts/group-model.sh [seeds, default 2000] [processes, default nproc]
# OVRA_GROUP_MODEL_FIRST_SEED chooses the first seed (default 1). A failing
# seed is replayed with
#   OVRA_GROUP_MODEL_SEED=<seed> OVRA_GROUP_MODEL_TRACE=1 <the test binary>
set -euo pipefail
cd "$(dirname "$0")/.."
seeds=${1:-2000}
procs=${2:-$(nproc)}
first=${OVRA_GROUP_MODEL_FIRST_SEED:-1}
build=build/rel
test_name=ovra_client_group_model_e2e_test

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_BUILD_BENCH=OFF
fi
cmake --build "$build" --target "$test_name"
bin="$build/libs/ovra-client/e2e/$test_name"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
per=$(( (seeds + procs - 1) / procs ))
began=$(date +%s)
pids=()
for ((p = 0; p < procs; p++)); do
  start=$((first + p * per))
  count=$(( seeds - p * per < per ? seeds - p * per : per ))
  [ "$count" -gt 0 ] || break
  env -u OVRA_GROUP_MODEL_SEED OVRA_GROUP_MODEL_FIRST_SEED=$start OVRA_GROUP_MODEL_SEEDS=$count \
    "$bin" >"$logs/$p.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done
took=$(( $(date +%s) - began ))

cat "$logs"/*.log >"$logs/all"
passed=$(sed -n 's/^\[model\] shard [0-9]*: \([0-9]*\) passed.*/\1/p' "$logs/all" | awk '{s+=$1} END {print s+0}')
failed=$(sed -n 's/^\[model\] shard [0-9]*: [0-9]* passed, \([0-9]*\) failed.*/\1/p' "$logs/all" | awk '{s+=$1} END {print s+0}')
echo "== $seeds worlds from seed $first in $took s on $procs processes: ${passed:-0} passed, ${failed:-0} failed"
if [ "$((${passed:-0} + ${failed:-0}))" -ne "$seeds" ]; then
  echo "some processes ended early; their output:"
  for f in "$logs"/[0-9]*.log; do
    [ "$(grep -c '^\[model\] shard' "$f")" -eq 4 ] || tail -n 20 "$f"
  done
fi
if [ "${failed:-0}" -gt 0 ]; then
  echo "== failing seeds:"
  sed -n 's/^\[model\] shard .*failing seeds: *//p' "$logs/all" | tr ' ' '\n' | grep . | sort -n | paste -sd' ' -
  echo "== worlds that broke each rule:"
  sed -n 's/^\[model\] seed \([0-9]*\) \[\([a-z ,]*\)\].*/\2\t\1/p' "$logs/all" | sort -u | cut -f1 | sort | uniq -c
  echo "== the security events recorded, by their reason:"
  sed -n 's/^\[model\] seed [0-9]* \[event[a-z ,]*\] [A-Z0-9]* recorded \([a-z_]*\):.*(\(.*\))\.$/\1: \2/p' "$logs/all" | sort | uniq -c
  echo "== an example of each:"
  sed -n 's/^\[model\] seed \([0-9]*\) \[\([a-z ,]*\)\]/\2 (seed \1)/p' "$logs/all" | sort -t'(' -k1,1 -u | cut -c1-300
  # A world's outcome may hang on timing, so its trace is kept as it ran.
  kept=$(mktemp -d "${TMPDIR:-/tmp}/group-model.XXXXXX")
  cp "$logs"/[0-9]*.log "$kept"/
  echo "== the processes' output, with the traces of failing worlds: $kept"
fi
[ "${failed:-0}" -eq 0 ] && [ "$((${passed:-0} + ${failed:-0}))" -eq "$seeds" ]
