#!/usr/bin/env bash
# Builds Velmo and makes its Debian package from this source tree alone: prints the path of
# velmo_<version>_<arch>.deb. Install it with: sudo apt install ./velmo_*.deb
#
# Needs what scripts/setup.sh installs (build tools, libraries, Node.js and npm); the pages' npm
# packages are installed here with `npm ci` (from package-lock.json) when a page has none yet,
# so a fresh clone packages as it is. Both pages are built and embedded; a page that cannot be
# built fails the build rather than leaving a "page not built" placeholder in the package. The
# version names the commit built from (cmake/version.cmake), e.g. 0.1.0+git20261216.b2affe1.
#
# The build goes to build-package/ (or $VELMO_BUILD_DIR), without tests and benchmarks unless
# $VELMO_BUILD_DIR names a tree that has them; the package to <build>/package (or
# $VELMO_PACKAGE_DIR).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

command -v npm >/dev/null || { echo "package.sh: npm is needed to build the pages (scripts/setup.sh installs it)" >&2; exit 1; }
for page in gui webui; do
  if [ ! -d "$here/$page/node_modules" ]; then
    (cd "$here/$page" && npm ci --no-audit --no-fund --prefer-offline) >&2
  fi
done

options=(-DVELMO_REQUIRE_PAGES=ON)
if [ -n "${VELMO_BUILD_DIR:-}" ]; then
  build=$VELMO_BUILD_DIR
else
  build=$here/build-package
  options+=(-DVELMO_TESTS=OFF -DVELMO_BENCH=OFF)
fi
VELMO_BUILD_DIR="$build" bash "$here/scripts/build.sh" "${options[@]}" >&2
out=${VELMO_PACKAGE_DIR:-$build/package}
mkdir -p "$out"
rm -f "$out"/velmo_*.deb  # a package of an earlier commit must not be taken for this one
(cd "$build" && cpack -B "$out" >&2)
ls "$out"/velmo_*.deb
