#!/usr/bin/env bash
# Runs a command that opens the native window on a private virtual X display, waits until the
# screen has stopped changing and saves a screenshot of the whole display.
#
#   tests/e2e/native_window.sh <out.png> <command...>
#
# Fails when the command ends before the screenshot is taken, when the display stays empty (one
# colour), or when the screen has not settled within NATIVE_WINDOW_TIMEOUT seconds (default 60;
# the last screenshot is still saved). The command runs with DISPLAY set to the virtual display,
# GDK_BACKEND=x11, no WAYLAND_DISPLAY and GSETTINGS_BACKEND=memory (GTK's choosers keep their
# state in memory instead of the user's settings), and is stopped (SIGTERM to its process group)
# at the end.
# Needs Xvfb and ImageMagick (import, identify).
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <out.png> <command...>" >&2
  exit 2
fi
out=$1
shift
timeout_s=${NATIVE_WINDOW_TIMEOUT:-60}
for tool in Xvfb import identify setsid; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (scripts/setup.sh installs it)" >&2; exit 2; }
done

work=$(mktemp -d)
xvfb_pid=""
cmd_pid=""
cleanup() {
  if [ -n "$cmd_pid" ] && kill -0 "$cmd_pid" 2>/dev/null; then
    kill -TERM -- "-$cmd_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$cmd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$cmd_pid" 2>/dev/null || true
  fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and reports it through the descriptor.
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { cat "$work/xvfb.log" >&2; echo "$0: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/display" ] || { echo "$0: Xvfb reported no display" >&2; exit 1; }
display=":$(tr -dc '0-9' <"$work/display")"
echo "virtual display $display"

# Its own process group, so that the end of the test also ends whatever the command started.
env -u WAYLAND_DISPLAY DISPLAY="$display" GDK_BACKEND=x11 GSETTINGS_BACKEND=memory setsid "$@" >"$work/command.log" 2>&1 &
cmd_pid=$!

shot() { import -display "$display" -window root "$1"; }
signature=""
same=0
deadline=$((SECONDS + timeout_s))
while :; do
  sleep 0.5
  if ! kill -0 "$cmd_pid" 2>/dev/null; then
    cat "$work/command.log" >&2
    echo "$0: the command ended before the window could be captured" >&2
    exit 1
  fi
  shot "$work/shot.png"
  read -r now colors < <(identify -format '%# %k\n' "$work/shot.png")
  if [ "$colors" -gt 1 ] && [ "$now" = "$signature" ]; then
    same=$((same + 1))
  else
    same=0
  fi
  signature=$now
  # Three identical captures in a row, 1.5 s apart in all: the page has finished drawing.
  [ "$same" -ge 3 ] && break
  if [ "$SECONDS" -ge "$deadline" ]; then
    cp "$work/shot.png" "$out"
    cat "$work/command.log" >&2
    if [ "$colors" -le 1 ]; then
      echo "$0: the display stayed empty for ${timeout_s}s (screenshot: $out)" >&2
    else
      echo "$0: the screen did not settle within ${timeout_s}s (screenshot: $out)" >&2
    fi
    exit 1
  fi
done
cp "$work/shot.png" "$out"
echo "screenshot: $out ($colors colours)"
echo "--- command output ---"
cat "$work/command.log"
