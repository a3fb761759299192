#!/usr/bin/env bash
# The Windows side, as far as it builds so far: installs the cross toolchain and Wine and builds
# the Windows libraries (setup-deps.sh, cached), cross-builds into build-win/ (or
# $VELMO_WIN_BUILD_DIR) and runs the Windows unit tests under Wine, one run of the binary. The Wine prefix
# is reused between runs; its wineserver is stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMO_WIN_BUILD_DIR:-$here/build-win}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
stage() { printf '== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

stage 'Windows dependencies'
deps=$(bash "$here/scripts/windows/setup-deps.sh" | tail -n1)

stage 'Windows cross build'
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
  -DVELMO_WIN_DEPS="$deps" -DVELMO_WERROR=ON -DVELMO_BENCH=OFF >/dev/null
cmake --build "$build" -j"${VELMO_WIN_JOBS:-2}"

stage 'Windows unit tests under Wine'
export VELMO_WINEPREFIX=${VELMO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo/wine-prefix}
# One run of the test binary: each Wine start costs seconds, so a run per test (ctest, as
# developers may use in build-win/) would take minutes.
status=0
bash "$here/scripts/windows/wine-run.sh" "$build/tests/velmo_unit_tests.exe" --gtest_brief=1 ||
  status=$?
# The installer and the zip, once the program itself links for Windows.
if [ -f "$build/velmo.exe" ]; then
  stage 'Windows installer and zip'
  bash "$here/scripts/windows/package.sh" "$build/velmo.exe" "$build/package" || status=1
  bash "$here/scripts/windows/package_test.sh" "$build"/package/velmo-*-setup.exe || status=1
fi
WINEPREFIX=$VELMO_WINEPREFIX wineserver -k 2>/dev/null || true
stage 'done'
exit $status
