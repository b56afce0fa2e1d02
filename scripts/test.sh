#!/usr/bin/env bash
# Builds and runs every test in two builds:
#  - build/ci-release: the Release configuration of every target (the
#    benchmarks and the desktop program included), warnings as errors, as
#    `scripts/run.sh --bench` builds it, with the constant-time annotations
#    mapped to valgrind. It runs the constant-time checks under valgrind
#    (which cannot run beside the sanitizers) and the tests labelled
#    "release": the primitives' known answers on the capped roads and the
#    table of cut requests, whose checks are about what the client keeps and
#    sends, not about memory.
#  - build/test: every target but the benchmarks under AddressSanitizer and
#    UndefinedBehaviorSanitizer, running every other test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

# The page first: the desktop program embeds its build output.
scripts/build-page.sh

cmake -S . -B build/ci-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DOVRA_CT_CHECK=ON -DOVRA_BUILD_BENCH=ON
cmake --build build/ci-release
# A test that hangs fails after a quarter of an hour rather than holding the
# run for ever; the longest takes a minute and a half on 8 cores.
ctest_args=(--output-on-failure --timeout 900 -j "$jobs")

ctest --test-dir build/ci-release -L '^(ct|release)$' "${ctest_args[@]}"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_SANITIZE=ON -DOVRA_BUILD_BENCH=OFF
cmake --build build/test

# The page: unit tests of its helpers, the browser test runner's own tests,
# then the browser tests in headless chromium (the live flows use the bridge
# host of build/test). Then the same tools on the Node.js of a fresh Debian
# 12 (18.20), whatever node this machine has: the unit tests, the runner's
# own tests and browser files without and with the live bridge host.
page_tests() {
  (
    cd apps/desktop/web
    npm run test:unit
    npm run test:runner
    OVRA_BUILD_DIR="$PWD/../../../build/test" npm run test:browser
  )
  node18=$(scripts/node18.sh)
  if [ -n "$node18" ]; then
    (
      cd apps/desktop/web
      echo "== on $("$node18" --version)"
      "$node18" node_modules/vitest/vitest.mjs run
      "$node18" --test tests/runner/run.test.js
      OVRA_BUILD_DIR="$PWD/../../../build/test" "$node18" tests/browser/run.js updater devbridge
    )
  fi
}

if [ "$jobs" -ge 4 ]; then
  # Cores to spare: the page's tests, which keep about two of them busy
  # (node and chromium), run beside ctest, which gets the others. Their
  # output follows ctest's.
  page_log=$(mktemp)
  page_tests >"$page_log" 2>&1 &
  page_pid=$!
  ctest_rc=0
  ctest --test-dir build/test -LE '^(ct|release)$' "${ctest_args[@]}" -j "$((jobs - 2))" || ctest_rc=$?
  page_rc=0
  wait "$page_pid" || page_rc=$?
  echo "== the page's tests"
  cat "$page_log"
  rm -f "$page_log"
  [ "$page_rc" -eq 0 ] || { echo "the page's tests failed"; exit "$page_rc"; }
  exit "$ctest_rc"
fi
page_tests
ctest --test-dir build/test -LE '^(ct|release)$' "${ctest_args[@]}"
