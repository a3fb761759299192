#!/usr/bin/env bash
# Runs a Windows program under Wine with one reused prefix (created on first use), headless and
# quiet: ctest's emulator for the cross build. The program's exit status is this script's.
# VELMO_WINEPREFIX picks another prefix (one per network namespace: Wine makes sockets in the
# prefix's wineserver, so a server started outside a namespace would put them outside).
set -euo pipefail
export WINEPREFIX=${VELMO_WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/velmo/wine-prefix}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko installer dialogs: nothing here needs .NET or the HTML engine.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver --wait
fi
exec wine "$@"
