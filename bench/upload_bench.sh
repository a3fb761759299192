#!/usr/bin/env bash
# Upload reception under load: a velmo peer receives a large file (1 GiB by default) that curl
# posts from another network namespace, the way a phone posts it over the LAN. Prints the
# receiving peer's peak memory (VmHWM; goal < 64 MiB) and the throughput, next to a plain TCP
# sink that writes the same bytes to the same disk over the same link (the ceiling).
#
#   sudo bench/upload_bench.sh [velmo binary] [size in MiB]
#
# Two namespaces joined by one veth pair, nothing else: vlu-<pid>-rx (velmo, 10.251.0.1) and
# vlu-<pid>-tx (curl, 10.251.0.2). velmo never runs in the machine's own namespace. Everything
# made here is named "vlu-<pid>-…" and removed on every exit.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
velmo=${1:-${VELMO_BIN:-$here/build/velmo}}
size_mib=${2:-1024}
key=${VELMO_SIGN_KEY:-BenchSignKey-0001}  # 17 characters; both ends use it

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
[ -x "$velmo" ] || { echo "no velmo at $velmo" >&2; exit 2; }
[ ${#key} = 17 ] || { echo "the signing key must have 17 characters" >&2; exit 2; }

tag=vlu-$$
rx=$tag-rx
tx=$tag-tx
work=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX")
velmo_pid=

cleanup() {
  set +e
  [ -n "$velmo_pid" ] && kill "$velmo_pid" 2>/dev/null && wait "$velmo_pid" 2>/dev/null
  for ns in "$rx" "$tx"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$rx"
ip netns add "$tx"
ip link add "vlu$$r" type veth peer name "vlu$$t"
ip link set "vlu$$r" netns "$rx"
ip link set "vlu$$t" netns "$tx"
ip -n "$rx" addr add 10.251.0.1/24 dev "vlu$$r"
ip -n "$tx" addr add 10.251.0.2/24 dev "vlu$$t"
for ns in "$rx" "$tx"; do ip -n "$ns" link set lo up; done
ip -n "$rx" link set "vlu$$r" up
ip -n "$tx" link set "vlu$$t" up

file=$work/upload.bin
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")

mkdir -p "$work/data"
env -u DISPLAY -u WAYLAND_DISPLAY ip netns exec "$rx" "$velmo" --browser \
  --data-dir "$work/data" --time-server 127.0.0.1 --sign-key "$key" >"$work/velmo.out" 2>&1 &
velmo_pid=$!

ready=
for _ in $(seq 1 100); do
  if ip netns exec "$tx" curl -s -o /dev/null --max-time 1 -X OPTIONS http://10.251.0.1:35286/host; then
    ready=1
    break
  fi
  sleep 0.1
done
[ -n "$ready" ] || { echo "velmo did not start:" >&2; cat "$work/velmo.out" >&2; exit 1; }

vm() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$velmo_pid/status"; }
cpu() { awk '{ print $14 + $15 }' "/proc/$velmo_pid/stat"; }  # clock ticks, user + system
idle_hwm=$(vm VmHWM)
cpu_before=$(cpu)

now=$(date +%s)
sign=$(printf '%s%s' "$now" "$key" | md5sum | cut -c1-32)
start=$(date +%s.%N)
reply=$(ip netns exec "$tx" curl -sS --max-time 600 \
  -H "sign: $sign" -H "kivra-client-time: $now" \
  -F "file=@$file;filename=bench.bin" -F "lastModified=1700000000123" \
  http://10.251.0.1:35286/upload)
end=$(date +%s.%N)
peak_hwm=$(vm VmHWM)
cpu_used=$(($(cpu) - cpu_before))
rss=$(vm VmRSS)

stored=$work/data/share/bench.bin
if [ "$reply" != '{"code":0,"msg":"","data":null}' ] || ! cmp -s "$file" "$stored"; then
  echo "upload failed: $reply" >&2
  exit 1
fi
rm -f "$stored"

# The ceiling: the same bytes over the same link into a file on the same disk, no HTTP.
sink=$work/sink.bin
ip netns exec "$rx" python3 -c '
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.251.0.1", 35299)); s.listen(1); print("ready", flush=True)
c, _ = s.accept()
with open(sys.argv[1], "wb") as f:
    while True:
        b = c.recv(1 << 20)
        if not b: break
        f.write(b)
' "$sink" >"$work/sink.out" &
sink_pid=$!
for _ in $(seq 1 100); do grep -q ready "$work/sink.out" 2>/dev/null && break; sleep 0.1; done
sink_start=$(date +%s.%N)
ip netns exec "$tx" python3 -c '
import socket, sys
c = socket.create_connection(("10.251.0.1", 35299))
with open(sys.argv[1], "rb") as f:
    c.sendfile(f)
c.close()
' "$file"
wait "$sink_pid"
sink_end=$(date +%s.%N)

awk -v bytes="$bytes" -v t0="$start" -v t1="$end" -v s0="$sink_start" -v s1="$sink_end" \
  -v idle="$idle_hwm" -v peak="$peak_hwm" -v rss="$rss" -v ticks="$cpu_used" -v hz="$(getconf CLK_TCK)" 'BEGIN {
  mib = bytes / 1048576
  velmo = mib / (t1 - t0); raw = mib / (s1 - s0)
  printf "upload of %.0f MiB: %.2f s, %.1f MiB/s\n", mib, t1 - t0, velmo
  printf "velmo CPU time for it: %.2f s\n", ticks / hz
  printf "plain TCP sink:     %.2f s, %.1f MiB/s (velmo at %.0f%% of it)\n", s1 - s0, raw, 100 * velmo / raw
  printf "velmo memory: VmHWM %.1f MiB after the upload (%.1f MiB before it), VmRSS %.1f MiB; goal < 64 MiB: %s\n",
         peak / 1024, idle / 1024, rss / 1024, peak < 65536 ? "met" : "MISSED"
}'
