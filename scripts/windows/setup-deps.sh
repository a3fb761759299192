#!/usr/bin/env bash
# Installs the Windows cross toolchain (mingw-w64, posix threads) and Wine, then builds the
# libraries Velmo links on Windows (OpenSSL 3, SQLCipher 4, zlib, libqrencode, GoogleTest) as
# static x86_64-w64-mingw32 libraries from Debian's own source packages, into a prefix under
# ~/.cache/velmo/win-deps/ named by a hash of the source versions, the compiler and this script.
# A prefix that is already complete is reused as it is. Prints the prefix as its last line.
#
# Sources come through apt: a deb-src entry is made from the machine's Debian entries (same
# URIs, suites and Signed-By), and each tarball's SHA-256 is checked against the Sources index
# that apt verified against the archive's signature, so nothing unverified is compiled.
# Boost (Asio, Beast) and nlohmann-json are header-only: the prefix links Debian's headers.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }
log() { printf '== win-deps: %s\n' "$*" >&2; }

host=x86_64-w64-mingw32
jobs=${VELMO_WIN_JOBS:-2}
cache_root=${VELMO_WIN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo/win-deps}

packages=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 tcl make perl ccache cmake ninja-build pkg-config
  googletest libboost1.81-dev nlohmann-json3-dev  # sources and headers used as they are
)

missing() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || echo "$pkg"
  done
}

# deb-src twins of the machine's Debian entries (deb822 files), so that apt knows the source
# packages and their checksums. Each stanza is copied with only its Types changed.
source_list=/etc/apt/sources.list.d/velmo-win-src.sources
add_source_entries() {
  [ -f "$source_list" ] && return 1
  local files=() f work_list
  work_list=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ "$f" = "$source_list" ] || files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || { echo "no deb822 Debian sources entry to copy" >&2; exit 1; }
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /(^|\n)URIs:[^\n]*debian/ {
         out = ""
         n = split($0, lines, "\n")
         for (i = 1; i <= n; i++) {
           if (lines[i] ~ /^#/) continue
           if (lines[i] ~ /^Types:/) lines[i] = "Types: deb-src"
           out = out lines[i] "\n"
         }
         printf "%s\n", out
       }' "${files[@]}" >"$work_list"
  [ -s "$work_list" ] || { echo "no Debian 'Types: deb' entry to copy" >&2; exit 1; }
  as_root cp "$work_list" "$source_list"
  return 0
}

need=$(missing "${packages[@]}")
added_sources=no
if add_source_entries; then added_sources=yes; fi
if [ -n "$need" ] || [ $added_sources = yes ] || ! apt-cache showsrc zlib >/dev/null 2>&1; then
  log "apt-get update"
  as_root apt-get update -qq
fi
if [ -n "$need" ]; then
  log "installing $(echo $need)"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need >&2
fi

# The newest version apt knows of each source package (bookworm-security's OpenSSL,
# bookworm-backports' SQLCipher), with a check of the major version the build relies on.
newest_version() {
  apt-cache showsrc "$1" | awk -v pkg="$1" '
    /^Package: / { p = $2 } /^Version: / && p == pkg { print $2 }' | sort -V | tail -n1
}
declare -A version
for pkg in openssl sqlcipher zlib qrencode; do
  version[$pkg]=$(newest_version $pkg)
  [ -n "${version[$pkg]}" ] || { echo "apt knows no source package $pkg" >&2; exit 1; }
done
[[ ${version[openssl]} == 3.* ]] || { echo "OpenSSL 3 needed, apt has ${version[openssl]}" >&2; exit 1; }
[[ ${version[sqlcipher]} == 4.* ]] || { echo "SQLCipher 4 needed, apt has ${version[sqlcipher]}" >&2; exit 1; }
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
compiler_version=$($host-gcc-posix -dumpfullversion)

key=$({
  for pkg in openssl sqlcipher zlib qrencode; do echo "$pkg ${version[$pkg]}"; done
  echo "googletest $gtest_version"
  echo "gcc $compiler_version"
  cat "$0"
} | sha256sum | cut -c1-16)
prefix=$cache_root/$key
if [ -f "$prefix/.complete" ]; then
  log "reusing $prefix"
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmo-win-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"/{include,lib/pkgconfig}

# ccache hits across runs: the sources sit at the same place relative to the work folder.
export CCACHE_BASEDIR=$work CCACHE_NOHASHDIR=1
cc="ccache $host-gcc-posix"
cxx="ccache $host-g++-posix"

# Fetches the upstream tarball of a source package and checks it against the SHA-256 of the
# verified Sources index. Prints the tarball's path.
fetch_orig() {
  local pkg=$1 ver=$2 stanza file sum size uri
  stanza=$(apt-cache showsrc "$pkg" | awk -v pkg="$pkg" -v ver="$ver" '
    BEGIN { RS = "" }
    index("\n" $0 "\n", "\nPackage: " pkg "\n") && index($0 "\n", "\nVersion: " ver "\n") { print; exit }')
  read -r sum size file < <(printf '%s\n' "$stanza" | awk '
    /^Checksums-Sha256:/ { in_sums = 1; next } /^[^ ]/ { in_sums = 0 }
    in_sums && $3 ~ /\.orig\.tar\.[a-z0-9]+$/ { print $1, $2, $3; exit }') || true
  [ -n "${file:-}" ] || { echo "no upstream tarball listed for $pkg $ver" >&2; return 1; }
  # Addresses as apt itself would fetch them: first from the archive that lists this version,
  # then from archives that list the same tarball (same name and hash) under another version,
  # since an update's archive may hold only the files the update changed.
  local versions candidate
  versions=$( (echo "$ver"; apt-cache showsrc "$pkg" | awk -v pkg="$pkg" -v f="$file" -v sum="$sum" '
    BEGIN { RS = "" }
    index("\n" $0 "\n", "\nPackage: " pkg "\n") && index($0, "\n " sum " ") && index($0, " " f "\n") {
      if (match($0, /\nVersion: [^\n]+/)) print substr($0, RSTART + 10, RLENGTH - 10) }') | awk '!seen[$0]++')
  rm -f "$work/$file"
  for candidate in $versions; do
    uri=$(cd "$work" && apt-get source --print-uris -qq "$pkg=$candidate" 2>/dev/null |
          awk -v f="$file" '{ gsub("\047", "", $1) } $2 == f { print $1; exit }')
    [ -n "$uri" ] || continue
    if /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file "$uri" "$work/$file" "SHA256:$sum" >/dev/null 2>&1; then
      break
    fi
    rm -f "$work/$file"
  done
  [ -f "$work/$file" ] || { echo "could not fetch $file from any archive that lists it" >&2; return 1; }
  # apt-helper checked the hash too; checking again here keeps the rule visible and independent.
  echo "$sum  $work/$file" | sha256sum -c --quiet - >&2
  [ "$(stat -c %s "$work/$file")" = "$size" ] || { echo "$file: size differs from the index" >&2; return 1; }
  echo "$work/$file"
}

unpack() {  # unpack TARBALL -> prints the folder it made
  local before after
  before=$(ls "$work")
  tar -xf "$1" -C "$work"
  after=$(ls "$work")
  comm -13 <(echo "$before") <(echo "$after") | head -n1 | sed "s#^#$work/#"
}

# zlib: the log rotation's gzip.
log "zlib ${version[zlib]}"
tarball=$(fetch_orig zlib "${version[zlib]}")
src=$(unpack "$tarball")
# Debian's tarball leaves out upstream's win32/ build files; the library is its top-level sources.
(
  cd "$src"
  objects=()
  for name in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast \
              inflate inftrees trees uncompr zutil; do
    $cc -c -O2 -o $name.o $name.c
    objects+=($name.o)
  done
  $host-ar rcs "$prefix/lib/libz.a" "${objects[@]}"
)
cp "$src"/zlib.h "$src"/zconf.h "$prefix/include/"
zlib_upstream=$(sed -nE 's/^#define ZLIB_VERSION "([^"]+)".*/\1/p' "$src/zlib.h")
cat >"$prefix/lib/pkgconfig/zlib.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: zlib
Description: zlib compression library
Version: $zlib_upstream
Libs: -L\${libdir} -lz
Cflags: -I\${includedir}
EOF

# OpenSSL 3: libcrypto for the store's cipher, MD5 and random tokens.
log "OpenSSL ${version[openssl]} (several minutes)"
tarball=$(fetch_orig openssl "${version[openssl]}")
src=$(unpack "$tarball")
(
  cd "$src"
  CC="$cc" AR=$host-ar RANLIB=$host-ranlib RC=$host-windres \
    ./Configure mingw64 no-shared no-tests no-module no-engine no-dso \
    --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" -O2 >/dev/null
  make -j"$jobs" build_libs >/dev/null
  make install_dev >/dev/null
)

# SQLCipher 4: the amalgamation is generated on Linux (tclsh), then compiled for Windows with
# the options the store relies on in Debian's build: the codec on OpenSSL, thread safety,
# secure delete and no double-quoted string literals; temporary data stays in memory.
log "SQLCipher ${version[sqlcipher]}"
tarball=$(fetch_orig sqlcipher "${version[sqlcipher]}")
src=$(unpack "$tarball")
(
  cd "$src"
  ./configure --disable-tcl --enable-tempstore=yes CFLAGS="-DSQLITE_HAS_CODEC" \
    LDFLAGS="-lcrypto" >/dev/null
  make sqlite3.c >/dev/null
  $cc -c -O2 -o sqlite3.o sqlite3.c -I"$prefix/include" \
    -DSQLITE_HAS_CODEC -DSQLCIPHER_CRYPTO_OPENSSL -DSQLITE_TEMP_STORE=2 -DSQLITE_THREADSAFE=1 \
    -DSQLITE_SECURE_DELETE -DSQLITE_DQS=0 -DSQLITE_OMIT_LOAD_EXTENSION -D_WIN32_WINNT=0x0A00
  $host-ar rcs "$prefix/lib/libsqlcipher.a" sqlite3.o
  mkdir -p "$prefix/include/sqlcipher"
  cp sqlite3.h "$prefix/include/sqlcipher/"
)
sqlite_version=$(sed -nE 's/^#define SQLITE_VERSION +"([^"]+)".*/\1/p' "$prefix/include/sqlcipher/sqlite3.h")
cat >"$prefix/lib/pkgconfig/sqlcipher.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLCipher
Description: SQL database engine with encryption
Version: $sqlite_version
Requires: libcrypto
Libs: -L\${libdir} -lsqlcipher
Cflags: -I\${includedir}/sqlcipher
EOF

# libqrencode: the command line's QR code.
log "libqrencode ${version[qrencode]}"
tarball=$(fetch_orig qrencode "${version[qrencode]}")
src=$(unpack "$tarball")
cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DCMAKE_RC_COMPILER=$host-windres -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DWITH_TOOLS=OFF -DWITH_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$src/build" -j"$jobs" >/dev/null
cmake --install "$src/build" >/dev/null
if [ ! -f "$prefix/lib/pkgconfig/libqrencode.pc" ]; then
  qr_upstream=${version[qrencode]%%-*}
  cat >"$prefix/lib/pkgconfig/libqrencode.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libqrencode
Description: A QR Code encoding library
Version: ${qr_upstream#*:}
Libs: -L\${libdir} -lqrencode
Cflags: -I\${includedir}
EOF
fi

# GoogleTest and GoogleMock from the sources Debian's googletest package installs.
log "GoogleTest $gtest_version"
cmake -S /usr/src/googletest -B "$work/googletest" -G Ninja -DCMAKE_SYSTEM_NAME=Windows \
  -DCMAKE_C_COMPILER=$host-gcc-posix -DCMAKE_CXX_COMPILER=$host-g++-posix \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$work/googletest" -j"$jobs" >/dev/null
cmake --install "$work/googletest" >/dev/null

# Header-only libraries: Debian's headers, seen by the cross compiler through the prefix alone
# (never the whole of /usr/include, whose C library headers are Linux's).
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
# The package file finds its headers three folders up from itself, so it sits at the same depth.
mkdir -p "$prefix/share/cmake"
ln -sfn /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"

{
  for pkg in openssl sqlcipher zlib qrencode; do echo "$pkg ${version[$pkg]}"; done
  echo "googletest $gtest_version"
  echo "gcc $compiler_version"
} >"$prefix/versions.txt"
touch "$prefix/.complete"
log "done: $prefix"
echo "$prefix"
