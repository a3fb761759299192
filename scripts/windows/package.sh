#!/usr/bin/env bash
# The Windows installer (NSIS) and zip of a cross-built program:
#
#   scripts/windows/package.sh [velmo.exe] [output folder]
#
# defaults: build-win/velmo.exe (or $VELMO_WIN_BUILD_DIR) and <build>/package. Writes
# velmo-<version>-setup.exe and velmo-<version>-windows-x64.zip and prints their paths and sizes.
# Installs makensis and zip with apt-get when missing; the icon is drawn from packaging/velmo.svg.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMO_WIN_BUILD_DIR:-$here/build-win}
exe=${1:-$build/velmo.exe}
out=${2:-$build/package}
[ -f "$exe" ] || { echo "no program at $exe (cross-build it first: scripts/windows/test.sh)" >&2; exit 2; }

need=()
command -v makensis >/dev/null || need+=(nsis)
command -v zip >/dev/null || need+=(zip)
command -v rsvg-convert >/dev/null || need+=(librsvg2-bin)
command -v convert >/dev/null || need+=(imagemagick)
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${need[@]}" >/dev/null
fi

version=$(sed -n 's/^project(velmo VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
stage=$(mktemp -d "${TMPDIR:-/tmp}/velmo-win-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# Text files with Windows line ends, so that Notepad of any age shows them as written.
crlf() { sed 's/$/\r/' "$1" >"$2"; }
cp "$exe" "$stage/velmo.exe"
crlf "$here/packaging/windows/README.txt" "$stage/README.txt"
crlf "$here/packaging/copyright" "$stage/copyright.txt"
pngs=()
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/packaging/velmo.svg" -o "$stage/icon-$size.png"
  pngs+=("$stage/icon-$size.png")
done
convert "${pngs[@]}" "$stage/velmo.ico"

mkdir -p "$out"
installer=$out/velmo-$version-setup.exe
archive=$out/velmo-$version-windows-x64.zip
makensis -V2 -INPUTCHARSET UTF8 "-DVERSION=$version" "-DSTAGE=$stage" "-DOUTFILE=$installer" \
  "$here/packaging/windows/velmo.nsi" >/dev/null
# The zip holds one folder, so that unpacking it never scatters files; no installer marker, so
# that the unpacked copy keeps its data beside itself.
rm -f "$archive"
mkdir "$stage/velmo-$version"
cp "$stage/velmo.exe" "$stage/README.txt" "$stage/copyright.txt" "$stage/velmo-$version/"
(cd "$stage" && zip -q -9 -r "$archive" "velmo-$version")
for file in "$installer" "$archive"; do
  printf '%s\t%s bytes\n' "$file" "$(stat -c %s "$file")"
done
