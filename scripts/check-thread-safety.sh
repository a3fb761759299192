#!/usr/bin/env bash
# The lock check: builds the program with clang, -Wthread-safety and -Werror into
# build-thread-safety/ (or $VELMO_THREAD_SAFETY_BUILD_DIR), so that data touched without the
# lock that guards it, a helper called without the lock it requires, or any other warning
# fails. Compiling is the check: tests and benchmarks are left out to keep it quick.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_THREAD_SAFETY_BUILD_DIR:-$here/build-thread-safety}

command -v clang++ >/dev/null || {
  echo "check-thread-safety: clang++ is missing (scripts/setup.sh installs it)" >&2
  exit 1
}
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DVELMO_THREAD_SAFETY=ON \
  -DVELMO_TESTS=OFF -DVELMO_BENCH=OFF >/dev/null
cmake --build "$build"
echo "check-thread-safety: clean"
