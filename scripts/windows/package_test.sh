#!/usr/bin/env bash
# Checks the Windows installer under Wine: a quiet per-user install puts the program, its
# marker, the uninstaller, the Start-menu entry and the uninstall entry in place; the uninstaller
# removes exactly what was installed (a file the user left in the folder stays, and so does the
# folder), keeps the user's data unless given /REMOVEDATA, and never deletes the files of the
# share folder.
#
#   scripts/windows/package_test.sh <velmo-...-setup.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
installer=$(realpath "$1")
run() { bash "$here/scripts/windows/wine-run.sh" "$@"; }
export WINEPREFIX=${VELMO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo/wine-prefix}
run cmd /c exit 0  # makes the prefix when it is missing

user_root=$WINEPREFIX/drive_c/users/$(id -un)
local=$user_root/AppData/Local
inst=$local/Programs/Velmo
inst_windows='C:\users\'"$(id -un)"'\AppData\Local\Programs\Velmo'
data=$local/velmo
menu="$user_root/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Velmo.lnk"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmo'
failures=0
check() {  # check <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
absent() { [ ! -e "$1" ]; }
registered() { run reg query "$uninstall_key" >/dev/null 2>&1; }
unregistered() { ! registered; }
cleanup() { rm -rf "$inst" "$data" "$menu"; run reg delete "$uninstall_key" /f >/dev/null 2>&1 || true; }
trap cleanup EXIT
cleanup

# The uninstaller runs in place (_?=), so that the run ends before the checks; in place it cannot
# delete itself, which is why uninstall.exe is then expected to remain.
install() { run "$installer" /S; }
uninstall() { run "$inst/uninstall.exe" /S "$@" "_?=$inst_windows"; }

install
for file in velmo.exe velmo-installed.txt uninstall.exe README.txt copyright.txt velmo.ico; do
  check "installed $file" test -f "$inst/$file"
done
check "Start-menu entry" test -f "$menu"
check "uninstall entry" registered

# The user's data, as the program leaves it, and a file of the user's own in the program folder.
mkdir -p "$data/log" "$data/share"
echo store >"$data/kivra_share.dll"
echo log >"$data/log/log.log"
echo rotated >"$data/log/log-2026-12-15T09-48-40.123.log.gz"
echo photo >"$data/share/照片.jpg"
echo mine >"$inst/notes.txt"

uninstall
for file in velmo.exe velmo-installed.txt README.txt copyright.txt velmo.ico; do
  check "uninstall removed $file" absent "$inst/$file"
done
check "uninstall kept the user's file and so the folder" test -f "$inst/notes.txt"
check "uninstall removed the Start-menu entry" absent "$menu"
check "uninstall removed the uninstall entry" unregistered
check "a quiet uninstall kept the store" test -f "$data/kivra_share.dll"
check "a quiet uninstall kept the log" test -f "$data/log/log.log"

rm -f "$inst/notes.txt" "$inst/uninstall.exe"
install
uninstall /REMOVEDATA
check "/REMOVEDATA removed the store" absent "$data/kivra_share.dll"
check "/REMOVEDATA removed the logs" absent "$data/log"
check "/REMOVEDATA kept the share folder's files" test -f "$data/share/照片.jpg"

[ $failures = 0 ] || { echo "$failures installer checks failed" >&2; exit 1; }
echo "installer checks passed"
