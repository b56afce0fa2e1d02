#!/usr/bin/env bash
# Builds and runs every test: the constant-time checks under valgrind in a
# plain build, then the whole suite under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)

# The page first: the desktop program embeds its build output.
scripts/build-page.sh

# Constant-time checks: secrets are marked undefined for valgrind memcheck,
# which cannot run beside the sanitizers, so they get a build of their own.
cmake -S . -B build/ct -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_CT_CHECK=ON -DOVRA_BUILD_BENCH=OFF
cmake --build build/ct --target ct_checks
ctest --test-dir build/ct -L ct --output-on-failure -j "$jobs"

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVRA_SANITIZE=ON -DOVRA_BUILD_BENCH=OFF
cmake --build build/test

# The page: unit tests of its helpers, the browser test runner's own tests,
# then the browser tests in headless chromium (the live flows use the bridge
# host of build/test).
(
  cd apps/desktop/web
  npm run test:unit
  npm run test:runner
  OVRA_BUILD_DIR="$PWD/../../../build/test" npm run test:browser
)

# The same tools on the Node.js of a fresh Debian 12 (18.20), whatever node
# this machine has: the unit tests, the runner's own tests and browser files
# without and with the live bridge host.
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

ctest --test-dir build/test -LE ct --output-on-failure -j "$jobs"
