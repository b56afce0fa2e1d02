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
#    The page's browser tests drive its bridge host and account server.
#    These tests and the page's run beside the sanitized build, which
#    yields the processor to them.
#  - build/test: every target but the benchmarks and that table under
#    AddressSanitizer and UndefinedBehaviorSanitizer, running every other
#    test.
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

# The page: unit tests of its helpers, the browser test runner's own tests,
# then the browser tests in headless chromium, whose live flows use the
# bridge host and account server of build/ci-release. Then the same tools on
# the Node.js of a fresh Debian 12 (18.20), whatever node this machine has:
# the unit tests, the runner's own tests and browser files without and with
# the live bridge host.
page_tests() {
  (
    cd apps/desktop/web
    npm run test:unit
    npm run test:runner
    OVRA_BUILD_DIR="$PWD/../../../build/ci-release" npm run test:browser
  )
  node18=$(scripts/node18.sh)
  if [ -n "$node18" ]; then
    (
      cd apps/desktop/web
      echo "== on $("$node18" --version)"
      "$node18" node_modules/vitest/vitest.mjs run
      "$node18" --test tests/runner/run.test.js
      OVRA_BUILD_DIR="$PWD/../../../build/ci-release" "$node18" tests/browser/run.js updater devbridge
    )
  fi
}

# The Release build's tests and the page's (which spend most of their time
# waiting on the browser and the bridge) run beside the sanitized build,
# which yields the processor to them and fills what they leave idle; the
# Release tests yield in turn to the page's, whose waits on the browser are
# bounded. Their output follows the sanitized tests'. A failure of any side
# fails the run once all have ended.
release_log=$(mktemp)
nice -n 5 ctest --test-dir build/ci-release -L '^(ct|release)$' "${ctest_args[@]}" >"$release_log" 2>&1 &
release_pid=$!
page_log=$(mktemp)
page_tests >"$page_log" 2>&1 &
page_pid=$!
native_rc=0
{
  cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_SANITIZE=ON -DOVRA_BUILD_BENCH=OFF &&
    nice -n 10 cmake --build build/test &&
    ctest --test-dir build/test -LE '^(ct|release)$' "${ctest_args[@]}"
} || native_rc=$?
release_rc=0
wait "$release_pid" || release_rc=$?
page_rc=0
wait "$page_pid" || page_rc=$?
echo "== the Release build's tests"
cat "$release_log"
echo "== the page's tests"
cat "$page_log"
rm -f "$release_log" "$page_log"
[ "$release_rc" -eq 0 ] || echo "the Release build's tests failed"
[ "$page_rc" -eq 0 ] || echo "the page's tests failed"
[ "$native_rc" -eq 0 ] || echo "the sanitized build or its tests failed"
[ "$release_rc" -eq 0 ] && [ "$page_rc" -eq 0 ] && [ "$native_rc" -eq 0 ]
