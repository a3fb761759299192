#!/usr/bin/env bash
# Configures and builds Velmo into build/ (or $VELMO_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$here/build}
# ccache hits across clones: paths under the clone are hashed relative to it, and the working
# directory (which only the debug info's compile directory names) is left out of the hash.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$here} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# The web front-ends are embedded into the program, so they are built first. A front-end
# whose packages are not installed yet (scripts/setup.sh does that) is skipped; the program
# then embeds whatever its dist/ holds, or a "page not built" placeholder.
for page in gui webui; do
  [ -f "$here/$page/package.json" ] && [ -d "$here/$page/node_modules" ] || continue
  (cd "$here/$page" && npm run build --silent)
done

cmake -S "$here" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build"
