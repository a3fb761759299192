#!/usr/bin/env bash
# Installs nginx for the transfer benchmarks when it is missing, without starting its service:
# the benchmarks run it themselves, inside a network namespace, with a configuration of their own.
set -euo pipefail
command -v nginx >/dev/null && exit 0
made_policy=
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod +x /usr/sbin/policy-rc.d
  made_policy=1
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx-light >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null ||
  { apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q nginx >/dev/null; }
[ -n "$made_policy" ] && rm -f /usr/sbin/policy-rc.d
command -v nginx >/dev/null || { echo "nginx could not be installed" >&2; exit 2; }
