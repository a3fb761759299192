#!/usr/bin/env bash
# Runs every test, as CI does (.ci/run on a clean clone). Installs what is missing, then:
#  1. the quick check, so that a slip fails within a minute: C++ layout (scripts/check-format.sh);
#  2. the GCC build, warnings as errors, with the unit and integration tests (ctest), the pages'
#     unit tests, and the LAN and browser tests against the program just built;
#  3. one clang build under ASan+UBSan that also carries libFuzzer's coverage instrumentation and
#     the lock check (-Wthread-safety, as scripts/check-thread-safety.sh builds it, -Werror):
#     the unit tests again, then every fuzz target on a copy of its seed corpus for
#     $VELMO_FUZZ_SECONDS seconds (default 60; 0 skips the fuzz runs), two at a time;
#  4. the unit tests under ThreadSanitizer (GCC);
#  5. the Windows build (mingw-w64) and its unit tests under Wine (scripts/windows/test.sh; its
#     libraries are built once from Debian's sources and cached). VELMO_WINDOWS=0 skips it.
# The sanitizer trees leave out the benchmarks and the native window and build with -O1 -g1,
# which is enough for sanitizer reports with file and line and far quicker to build cold.
# VELMO_SANITIZE picks the sanitizer passes: "address,thread" (default), "address", "thread"
# or "none".
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
# ccache hits across clones (see scripts/build.sh); the sanitizer trees are built here too.
export CCACHE_BASEDIR=$here CCACHE_NOHASHDIR=1
jobs=$(nproc)
sanitizers=",${VELMO_SANITIZE:-address,thread},"
fuzz_seconds=${VELMO_FUZZ_SECONDS:-60}
sanitizer_flags=(-DVELMO_BENCH=OFF -DVELMO_WINDOW=OFF
                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

# One line per stage with the time since the script started, for the CI figures in the README.
stage() { printf '== %s (at %d:%02d)\n' "$1" $((SECONDS / 60)) $((SECONDS % 60)); }

# Configures and builds one tree: build_tree DIR CMAKE_ARGS... (the pages are built once, by
# scripts/build.sh in step 2, and embedded from there).
build_tree() {
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
}

# 1. Quick check.
stage 'format check'
bash scripts/check-format.sh

# 2. The program as it ships.
stage 'GCC build'
VELMO_BUILD_DIR=build bash scripts/build.sh -DVELMO_WERROR=ON
stage 'GCC tests'
(cd build && ctest --output-on-failure -j "$jobs")
# The desktop page's unit tests, then the LAN and browser tests against the program just built.
# These start velmo only inside network namespaces of their own (they skip, saying why, where
# namespaces cannot be made); one file at a time, as each builds its own LAN.
stage 'pages unit tests'
(cd gui && npm test)
(cd webui && npm test)
stage 'LAN and browser tests'
VELMO_BIN="$here/build/velmo" node --test --test-concurrency=1 tests/lan/*.test.mjs tests/e2e/*.test.mjs

# 3. ASan+UBSan, and the fuzz targets built with the same instrumentation. The same clang tree is
# the lock check, so the annotations are checked over the tests as well as the program.
if [[ $sanitizers == *,address,* ]]; then
  stage 'ASan+UBSan build'
  CC=clang CXX=clang++ build_tree build-fuzz -DVELMO_FUZZ=ON -DVELMO_THREAD_SAFETY=ON \
      -DVELMO_WERROR=ON "${sanitizer_flags[@]}"
  stage 'ASan+UBSan tests'
  (cd build-fuzz && ctest --output-on-failure -j "$jobs")

  if [ "$fuzz_seconds" -gt 0 ]; then
    # Each target starts from a copy of its seeds, so the repository's corpus stays small. A
    # finding leaves build-fuzz/<target>-crash-<sha1> (see docs/fuzzing.md) and fails the run.
    fuzz_one() {
      local target=$1 max_len=4096
      [ "$target" = packet_fuzz ] && max_len=1500  # a datagram buffer holds 1472 bytes
      rm -rf "build-fuzz/corpus/$target" && mkdir -p "build-fuzz/corpus/$target"
      cp "tests/fuzz/corpus/$target/"* "build-fuzz/corpus/$target/"
      if build-fuzz/fuzz/"$target" -max_total_time="$fuzz_seconds" -max_len="$max_len" \
          -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
          -artifact_prefix="build-fuzz/$target-" "build-fuzz/corpus/$target" \
          >"build-fuzz/$target.log" 2>&1; then
        echo "$target: $(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "build-fuzz/$target.log" |
                         grep -oE '[0-9]+$') inputs in ${fuzz_seconds} s, no finding"
      else
        echo "$target FAILED:" >&2
        tail -n 60 "build-fuzz/$target.log" >&2
        return 1
      fi
    }
    stage 'fuzz runs'
    running=() failed=0
    for binary in build-fuzz/fuzz/*; do
      fuzz_one "$(basename "$binary")" &
      running+=($!)
      if [ ${#running[@]} -ge "$jobs" ]; then
        wait "${running[0]}" || failed=1
        running=("${running[@]:1}")
      fi
    done
    for pid in "${running[@]}"; do wait "$pid" || failed=1; done
    if [ "$failed" -ne 0 ]; then echo "a fuzz target found a fault (see above)" >&2; exit 1; fi
  fi
fi

# 4. ThreadSanitizer over the unit tests (they run servers, pools and watchers on many threads).
# Not with -Werror: GCC warns (-Wtsan) that Boost.Asio's atomic_thread_fence is not modelled by
# TSan; the GCC and clang builds above hold the warnings.
if [[ $sanitizers == *,thread,* ]]; then
  stage 'TSan build'
  build_tree build-tsan -DVELMO_SANITIZE=thread "${sanitizer_flags[@]}"
  # Twice as many tests at once as cores: they mostly wait on sockets and timers (measured: 385
  # tests, 163 s of CPU).
  stage 'TSan tests'
  (cd build-tsan && TSAN_OPTIONS="second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
      ctest --output-on-failure -j "$((jobs * 2))")
fi

# 5. Windows: cross-built, tested under Wine (the script prints its own stages).
if [ "${VELMO_WINDOWS:-1}" != 0 ]; then
  stage 'Windows'
  bash scripts/windows/test.sh
fi
stage 'done'
