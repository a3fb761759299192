#!/usr/bin/env bash
# Installs what is missing, builds, and runs Velmo with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh"
exec "${VELMO_BUILD_DIR:-$here/build}/velmo" "$@"
