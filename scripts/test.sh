#!/usr/bin/env bash
# Runs every test: installs what is missing, builds, runs the unit and integration tests,
# then the same tests under ASan+UBSan. Set VELMO_SANITIZE=thread to add a TSan pass, or
# VELMO_SANITIZE=none to skip the sanitizer pass.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
jobs=$(nproc)

VELMO_BUILD_DIR=build bash scripts/build.sh
(cd build && ctest --output-on-failure -j "$jobs")

# The desktop page's unit tests, then the LAN and browser tests against the program just built.
# These start velmo only inside network namespaces of their own (they skip, saying why, where
# namespaces cannot be made); one file at a time, as each builds its own LAN.
(cd gui && npm test)
(cd webui && npm test)
VELMO_BIN="$here/build/velmo" node --test --test-concurrency=1 tests/lan/*.test.mjs tests/e2e/*.test.mjs

sanitizers=${VELMO_SANITIZE:-address}
for sanitizer in ${sanitizers//,/ }; do
  [ "$sanitizer" = none ] && continue
  VELMO_BUILD_DIR="build-$sanitizer" bash scripts/build.sh -DVELMO_SANITIZE="$sanitizer" -DVELMO_BENCH=OFF
  (cd "build-$sanitizer" && ctest --output-on-failure -j "$jobs")
done
