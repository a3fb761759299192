#!/usr/bin/env bash
# Downloads between two velmo peers against curl fetching the same files from nginx: one large
# file (2 GiB by default), then five files at once (400 MiB each), and the downloading peer's
# peak memory. Goal: velmo at least 0.95 of curl+nginx on the single file.
#
#   sudo bench/download_bench.sh [velmo binary] [single MiB] [parallel MiB] [parallel count] [rounds]
#
# The peers run in network namespaces made by the LAN test harness (tests/lan/harness.mjs): each
# behind a veth link to a private switch namespace with no uplink, named "vlt-<pid>-…" and
# removed on exit. nginx runs in the serving peer's namespace with a configuration of its own.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
export VELMO_BIN=${1:-${VELMO_BIN:-$here/build/velmo}}
single=${2:-2048}
parallel=${3:-400}
count=${4:-5}
rounds=${5:-3}

[ "$(id -u)" = 0 ] || { echo "needs root (network namespaces)" >&2; exit 2; }
[ -x "$VELMO_BIN" ] || { echo "no velmo at $VELMO_BIN" >&2; exit 2; }

bash "$(dirname "$0")/install_nginx.sh"

exec node "$here/bench/download_bench.mjs" "$single" "$parallel" "$count" "$rounds"
