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

sanitizers=${VELMO_SANITIZE:-address}
for sanitizer in ${sanitizers//,/ }; do
  [ "$sanitizer" = none ] && continue
  VELMO_BUILD_DIR="build-$sanitizer" bash scripts/build.sh -DVELMO_SANITIZE="$sanitizer" -DVELMO_BENCH=OFF
  (cd "build-$sanitizer" && ctest --output-on-failure -j "$jobs")
done
