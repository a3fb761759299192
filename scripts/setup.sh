#!/usr/bin/env bash
# Installs everything Velmo needs to build and test on Debian 12 (bookworm).
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  build-essential cmake ninja-build ccache pkg-config git clang-format
  clang libclang-rt-dev  # the fuzz targets, the sanitizer pass and the thread-safety build
  libboost1.81-dev nlohmann-json3-dev libssl-dev zlib1g-dev
  libqrencode-dev zbar-tools  # the command line's QR code, and the reader its test checks it with
  libgtk-3-dev libwebkit2gtk-4.1-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping procps psmisc curl
  chromium xvfb xauth imagemagick
  dbus-daemon python3-dbus python3-gi libglib2.0-bin  # the desktop-notice test's private bus
  fonts-wqy-microhei  # Chinese text in the page screenshots
  dpkg-dev lintian appstream desktop-file-utils librsvg2-bin file  # the Debian package and its check
)
# Node.js may come from elsewhere with its own npm; only ask Debian for what is missing.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
backports_packages=(libsqlcipher-dev sqlcipher)

missing() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || echo "$pkg"
  done
}

# SQLCipher 4 comes from bookworm-backports; bookworm's own 3.x cannot read the version-4 format.
sqlcipher_is_4() {
  dpkg-query -W -f='${Version}\n' libsqlcipher-dev 2>/dev/null | grep -q '^4\.'
}

add_backports_suite() {
  local target=/etc/apt/sources.list.d/velmo-backports.sources
  [ -f "$target" ] && return 0
  # Copy the machine's own Debian entry, changing only the suite, so no mirror is named here.
  local src
  src=$(grep -lE '^Suites:.*\bbookworm\b' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 || true)
  if [ -n "$src" ]; then
    awk 'BEGIN{RS=""; ORS="\n\n"} /(^|\n)Suites:[^\n]*bookworm([ \n]|$)/ && !/security/ {
           sub(/Suites:[^\n]*/, "Suites: bookworm-backports"); print; exit }' "$src" | as_root tee "$target" >/dev/null
  else
    grep -E '^deb .* bookworm( |$)' /etc/apt/sources.list | head -n1 |
      sed -E 's/ bookworm( |$)/ bookworm-backports\1/' | as_root tee /etc/apt/sources.list.d/velmo-backports.list >/dev/null
    as_root touch "$target"
  fi
}

need=$(missing "${packages[@]}")
need_bp=""
if ! sqlcipher_is_4 || [ -n "$(missing "${backports_packages[@]}")" ]; then need_bp=yes; fi

if [ -n "$need" ] || [ -n "$need_bp" ]; then
  add_backports_suite
  as_root apt-get update -qq
  [ -z "$need" ] || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $need
  [ -z "$need_bp" ] || as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends -t bookworm-backports "${backports_packages[@]}"
fi

# Front-end packages, only when the lock file changed since the last install.
for dir in gui webui tests/e2e; do
  [ -f "$here/$dir/package-lock.json" ] || continue
  stamp="$here/$dir/node_modules/.velmo-lock"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/$dir/package-lock.json" "$stamp"; then
    (cd "$here/$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/$dir/package-lock.json" "$stamp"
  fi
done
