#!/usr/bin/env bash
# File serving under load: a velmo peer serves a large shared file (1 GiB by default) to curl
# in another network namespace, the way the download worker of another peer fetches it, and
# nginx serves the same file over the same link to the same curl. Prints both throughputs,
# their ratio (goal: velmo >= 0.95 of nginx), the CPU seconds per GiB of each serving process
# (velmo; nginx's workers) and velmo's peak memory (VmHWM), which must not grow with the file:
# the file goes from the page cache to the socket with sendfile.
#
#   sudo bench/serve_bench.sh [velmo binary] [size in MiB] [rounds]
#
# Two namespaces joined by one veth pair, nothing else: vlb-<pid>-srv (velmo and nginx,
# 10.252.0.1) and vlb-<pid>-cli (curl, 10.252.0.2). velmo and nginx never run in the machine's
# own namespace. Everything made here is named "vlb-<pid>…" and removed on every exit.
#
# The share is put into velmo's store with the sqlcipher tool while velmo is stopped (adding
# one through the page would need a file dialog), then velmo's Init command, called over its
# loopback bridge inside the namespace, loads it into the host registry as at any start.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
velmo=${1:-${VELMO_BIN:-$here/build/velmo}}
size_mib=${2:-1024}
rounds=${3:-3}
sign_key=${VELMO_SIGN_KEY:-BenchSignKey-0002}  # 17 characters; both ends use it
db_key=BenchDatabaseKey-00000000                # 25 characters; this run's store only
share_id=4242

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
[ -x "$velmo" ] || { echo "no velmo at $velmo" >&2; exit 2; }
[ ${#sign_key} = 17 ] || { echo "the signing key must have 17 characters" >&2; exit 2; }
command -v sqlcipher >/dev/null || { echo "needs the sqlcipher tool (scripts/setup.sh)" >&2; exit 2; }

bash "$(dirname "$0")/install_nginx.sh"

tag=vlb-$$
srv=$tag-srv
cli=$tag-cli
link_srv=$tag-s  # interface names: at most 15 characters
link_cli=$tag-c
address=10.252.0.1
work=$(mktemp -d "${TMPDIR:-/tmp}/$tag.XXXXXX")
velmo_pid=
nginx_pid=

stop_velmo() {
  if [ -n "$velmo_pid" ]; then
    kill "$velmo_pid" 2>/dev/null || true
    wait "$velmo_pid" 2>/dev/null || true
    velmo_pid=
  fi
}

cleanup() {
  set +e
  stop_velmo
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  for ns in "$srv" "$cli"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null; done
    ip netns del "$ns" 2>/dev/null
  done
  ip link del "$link_srv" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$srv"
ip netns add "$cli"
ip link add "$link_srv" type veth peer name "$link_cli"
ip link set "$link_srv" netns "$srv"
ip link set "$link_cli" netns "$cli"
ip -n "$srv" addr add "$address/24" dev "$link_srv"
ip -n "$cli" addr add 10.252.0.2/24 dev "$link_cli"
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set "$link_srv" up
ip -n "$cli" link set "$link_cli" up

mkdir -p "$work/www" "$work/data" "$work/nginx"
chmod 755 "$work" "$work/www"  # nginx's worker runs as an unprivileged user
file=$work/www/bench.bin
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$file"
chmod 644 "$file"
bytes=$(stat -c %s "$file")

start_velmo() {
  env -u DISPLAY -u WAYLAND_DISPLAY ip netns exec "$srv" "$velmo" --browser \
    --data-dir "$work/data" --time-server 127.0.0.1 --sign-key "$sign_key" --db-key "$db_key" \
    >>"$work/velmo.out" 2>&1 &
  velmo_pid=$!
  for _ in $(seq 1 150); do
    if [ -s "$work/data/ui.url" ] &&
      ip netns exec "$cli" curl -s -o /dev/null --max-time 1 -X OPTIONS "http://$address:35286/host"; then
      return 0
    fi
    kill -0 "$velmo_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "velmo did not start:" >&2
  cat "$work/velmo.out" >&2
  exit 1
}

# First start creates the store; the share row goes in while velmo is stopped.
start_velmo
stop_velmo
rm -f "$work/data/ui.url"
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }
sqlcipher "$work/data/kivra_share.dll" >/dev/null <<EOF
PRAGMA key = '$db_key';
INSERT INTO share (share_id, title, local_path, ext, size, expire_time)
VALUES ($share_id, 'bench.bin', $(sql_text "$file"), '.bin', $bytes, 0);
EOF

start_velmo
url=$(cat "$work/data/ui.url")
bridge=${url%%/\?token=*}
token=${url##*token=}
init=$(ip netns exec "$srv" curl -sS --max-time 60 -X POST -H "X-Velmo-Token: $token" \
  -H 'Content-Type: application/json' --data '[]' "$bridge/bridge/call/Init")
case "$init" in
  *'"shareCount":"1"'*) ;;
  *) echo "Init did not load the share: $init" >&2; exit 1 ;;
esac

cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen $address:8080;
    root $work/www;
  }
}
EOF
ip netns exec "$srv" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -g 'daemon off;' \
  2>>"$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 1 100); do
  ip netns exec "$cli" curl -s -o /dev/null --max-time 1 -I "http://$address:8080/bench.bin" && break
  sleep 0.1
done

# One fetch; prints "<http status> <bytes> <bytes per second>". Each velmo fetch is signed
# when it is sent, as the download worker signs each request.
fetch_velmo() {
  local now sign
  now=$(date +%s)
  sign=$(printf '%s%s' "$now" "$sign_key" | md5sum | cut -c1-32)
  ip netns exec "$cli" curl -fsS --max-time 600 -o "${1:-/dev/null}" \
    -w '%{http_code} %{size_download} %{speed_download}\n' \
    -H "sign: $sign" -H "kivra-client-time: $now" -H 'Range: bytes=0-' \
    -H 'Content-Type: application/json' --data "{\"shareId\":$share_id}" \
    "http://$address:35286/share/requestFile"
}
fetch_nginx() {
  ip netns exec "$cli" curl -fsS --max-time 600 -o "${1:-/dev/null}" \
    -w '%{http_code} %{size_download} %{speed_download}\n' "http://$address:8080/bench.bin"
}

vm() { awk -v k="$1:" '$1 == k { print $2 }' "/proc/$velmo_pid/status"; }
idle_hwm=$(vm VmHWM)

# CPU seconds (user + system, in clock ticks of 1/100 s) the serving side has used so far:
# velmo's process, or nginx's workers. The cost per byte swings far less with the machine's
# load than the time does.
ticks_of() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
server_ticks() {
  local pids total=0 pid
  if [ "$1" = velmo ]; then pids=$velmo_pid; else pids=$(pgrep -P "$nginx_pid"); fi
  for pid in $pids; do total=$((total + $(ticks_of "$pid"))); done
  echo "$total"
}

# Both servers once, checked byte for byte (untimed); this also puts the file in the page cache.
for server in velmo nginx; do
  "fetch_$server" "$work/check.bin" >/dev/null
  cmp -s "$file" "$work/check.bin" || { echo "$server served other bytes" >&2; exit 1; }
  rm -f "$work/check.bin"
done

# Alternating rounds, so that both see the same machine load; the median of each counts.
velmo_speeds=()
nginx_speeds=()
velmo_cpu=()
nginx_cpu=()
for round in $(seq 1 "$rounds"); do
  for server in velmo nginx; do
    before=$(server_ticks "$server")
    read -r status got speed < <("fetch_$server")
    after=$(server_ticks "$server")
    if [ "$status" != 200 ] || [ "$got" != "$bytes" ]; then
      echo "$server round $round: status $status, $got of $bytes bytes" >&2
      exit 1
    fi
    cpu=$(awk -v t=$((after - before)) -v b="$bytes" 'BEGIN { printf "%.3f", t / 100 / (b / 1073741824) }')
    printf '  round %d %-5s %8.1f MiB/s  %s CPU s per GiB\n' "$round" "$server" \
      "$(awk -v s="$speed" 'BEGIN { print s / 1048576 }')" "$cpu"
    if [ "$server" = velmo ]; then
      velmo_speeds+=("$speed")
      velmo_cpu+=("$cpu")
    else
      nginx_speeds+=("$speed")
      nginx_cpu+=("$cpu")
    fi
  done
done
peak_hwm=$(vm VmHWM)

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
awk -v v="$(median "${velmo_speeds[@]}")" -v n="$(median "${nginx_speeds[@]}")" -v bytes="$bytes" \
  -v vc="$(median "${velmo_cpu[@]}")" -v nc="$(median "${nginx_cpu[@]}")" \
  -v idle="$idle_hwm" -v peak="$peak_hwm" -v rounds="$rounds" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "file of %.0f MiB, median of %d rounds (load average now %s)\n", bytes / 1048576, rounds, load
  printf "velmo: %.1f MiB/s, %.3f CPU s per GiB\nnginx: %.1f MiB/s, %.3f CPU s per GiB\n", v / 1048576, vc, n / 1048576, nc
  printf "ratio velmo/nginx: %.3f (goal >= 0.95: %s)\n", v / n, (v / n >= 0.95) ? "met" : "MISSED"
  printf "velmo memory: VmHWM %.1f MiB after serving (%.1f MiB before)\n", peak / 1024, idle / 1024
}'
