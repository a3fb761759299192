#!/usr/bin/env bash
# Makes the Debian package from an already built tree and checks what it holds: the files and
# their permissions, Depends, the icons, the metainfo, the desktop entry and lintian's verdict.
# Usage: scripts/check-package.sh BUILD_DIR   (run by ctest as package_contents)
set -euo pipefail
build=$(cd "${1:?usage: check-package.sh BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

(cd "$build" && cpack -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/out/velmo_*.deb)

# Files with their modes; everything belongs to root and lives under /usr.
listing=$(dpkg-deb -c "$deb")
expect() {  # mode path
  grep -qE "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \./$2\$" <<<"$listing" || fail "missing or wrong: $1 /$2"
}
expect -rwxr-xr-x usr/bin/velmo
expect -rw-r--r-- "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/velmo/velmo-window.so"
expect -rw-r--r-- "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/velmo/velmo-notify.so"
expect -rw-r--r-- usr/share/applications/net.velmo.Velmo.desktop
expect -rw-r--r-- usr/share/metainfo/net.velmo.Velmo.metainfo.xml
expect -rw-r--r-- usr/share/icons/hicolor/scalable/apps/velmo.svg
for size in 16 24 32 48 64 128 256 512; do
  expect -rw-r--r-- "usr/share/icons/hicolor/${size}x${size}/apps/velmo.png"
done
expect -rw-r--r-- usr/share/man/man1/velmo.1.gz
expect -rw-r--r-- usr/share/bash-completion/completions/velmo
expect -rw-r--r-- usr/share/zsh/vendor-completions/_velmo
expect -rw-r--r-- usr/lib/systemd/user/velmo.service
expect -rw-r--r-- usr/share/doc/velmo/copyright
expect -rw-r--r-- usr/share/doc/velmo/changelog.gz
if grep -vqE '^(d|-)[rwx-]{9} root/root ' <<<"$listing"; then fail "an entry not owned by root or not a file/folder"; fi
if grep -E '^d' <<<"$listing" | grep -vqE '^drwxr-xr-x '; then fail "a folder that is not 0755"; fi
if awk '{print $6}' <<<"$listing" | grep -vqE '^\./(usr/.*)?$'; then fail "a path outside /usr"; fi

# Depends: computed from the linked libraries. SQLCipher 4 is libsqlcipher1, which only
# bookworm-backports ships (bookworm's own 3.4 is libsqlcipher0, which cannot read our files).
depends=$(dpkg-deb -f "$deb" Depends)
if grep -q 'libsqlcipher0' <<<"$depends"; then fail "linked against SQLCipher 3 (libsqlcipher0)"; fi
for library in 'libsqlcipher1 ' 'libssl3 ' 'libc6 ' 'zlib1g ' 'libwebkit2gtk-4\.1-0 '; do
  grep -qE "(^|, )$library" <<<"$depends" || fail "Depends lacks ${library//\\/}: $depends"
done

# Contents: icons at their sizes, the program runs, texts validate.
dpkg-deb -x "$deb" "$work/root"
for size in 16 48 256; do
  file "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/velmo.png" | grep -q "PNG image data, $size x $size" ||
    fail "the ${size}px icon is not a ${size}x${size} PNG"
done
file "$work/root/usr/bin/velmo" | grep -q ', stripped' || fail "the program is not stripped"
# The version names the commit built from, and the program says the same as the package.
version=$(dpkg-deb -f "$deb" Version)
commit=$(sed -n 's/^inline constexpr const char kCommit\[\] = "\(.*\)";$/\1/p' "$build/generated/base/version.h")
if [ -n "$commit" ]; then  # built from a git checkout
  [[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\+git[0-9]{8}\.([0-9a-f]{7,})(\.dirty)?$ ]] && [[ $commit == "${BASH_REMATCH[1]}"* ]] ||
    fail "the version $version does not name the commit built from ($commit)"
fi
[ "$("$work/root/usr/bin/velmo" --version)" = "velmo $version" ] ||
  fail "velmo --version says '$("$work/root/usr/bin/velmo" --version)', the package $version"
zcat "$work/root/usr/share/doc/velmo/changelog.gz" | head -n1 | grep -qF "velmo ($version)" || fail "the changelog is not of $version"
# Both pages are the built ones: the placeholder a build without them embeds fails the package.
if grep -aq 'page not built' "$work/root/usr/bin/velmo"; then fail "the program embeds the 'page not built' placeholder"; fi
[ "$(grep -ac '<div id="app"></div>' "$work/root/usr/bin/velmo")" -ge 2 ] || fail "the program lacks the built pages"
# The installed program finds its window module in the package and the toolkits under it load.
window=$("$work/root/usr/bin/velmo" --check-window) || fail "velmo --check-window: the window module does not load"
grep -qE "native window $work/root/usr/bin/\.\./lib/[a-z0-9_-]+/velmo/velmo-window\.so \(GTK 3\.[0-9.]+, WebKitGTK 2\." <<<"$window" ||
  fail "velmo --check-window did not load the packaged module: $window"
"$work/root/usr/bin/velmo" --help | grep -q 'velmo get ID|TEXT' || fail "--help lacks the commands"
zcat "$work/root/usr/share/man/man1/velmo.1.gz" | grep -q '^\.BI "get ' || fail "the man page lacks the commands"
grep -q '^ExecStart=/usr/bin/velmo --headless$' "$work/root/usr/lib/systemd/user/velmo.service" || fail "the unit does not run headless"
appstreamcli validate --no-net --explain "$work/root/usr/share/metainfo/net.velmo.Velmo.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$work/root/usr/share/applications/net.velmo.Velmo.desktop" || fail "desktop-file-validate"
fi

# lintian: no error or warning (informational tags are listed, not failed on).
lintian --fail-on error,warning --suppress-tags-from-file /dev/null "$deb" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian"; }
cat "$work/lintian.log"
echo "check-package: $(basename "$deb") ok"
