#!/usr/bin/env bash
# Builds Velmo and makes its Debian package: prints the path of velmo_<version>_<arch>.deb.
# Install it with: sudo apt install ./velmo_*.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMO_BUILD_DIR:-$here/build}
VELMO_BUILD_DIR="$build" bash "$here/scripts/build.sh" >&2
out=${VELMO_PACKAGE_DIR:-$build/package}
mkdir -p "$out"
(cd "$build" && cpack -B "$out" >&2)
ls "$out"/velmo_*.deb
