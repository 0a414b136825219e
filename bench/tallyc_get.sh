#!/bin/bash
# Wall time of one `tallyc get` against a running tallyd, median of many runs. Runs inside the
# test sandbox (private /tmp, /data and PID namespace), so this machine's own daemon socket and
# directories are never touched; the client starts the daemon as it would on the router.
# Usage: bench/tallyc_get.sh [BUILD_DIR] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-500}
for f in bin/tallyc bin/tallyd bench/tallyc_get; do
  [ -x "$build/$f" ] || { echo "tallyc_get.sh: $build/$f is not built" >&2; exit 1; }
done
exec "$top/testkit/sandbox.sh" --pid --bind "$build" -- bash -c '
  set -e
  mkdir -p /data/velmar/bin /data/velmar/config
  cp "$1/bin/tallyd" /data/velmar/bin/tallyd
  "$1/bin/tallyc" set bench_key=12345 >/dev/null 2>&1   # starts the daemon
  "$1/bin/tallyc" get bench_key | tail -n 3
  "$1/bench/tallyc_get" "$1/bin/tallyc" "$2"
' tallyc_get "$build" "$runs"
