#!/bin/bash
# Smoke run of the load generator (not a benchmark: nothing is timed): every workload against a
# real tallyd and the echo server, in the test sandbox, with every reply checked; and a get of
# keys never stored must fail, so the checking itself is known to work.
# Usage: bench/load_smoke.sh BUILD_DIR
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
exec "$top/testkit/sandbox.sh" --pid --bind "$build" -- bash -c '
  set -euo pipefail
  L="$1/bench/tallyd_load"
  mkdir -p /tmp/db
  "$1/bin/tallyd" -D 1 -d /tmp/db -s /tmp/t.sock 2>/dev/null &
  "$1/bench/echo_server" /tmp/e.sock &
  for i in $(seq 100); do [ -S /tmp/t.sock ] && [ -S /tmp/e.sock ] && break; sleep 0.05; done
  run() { echo "tallyd_load $*"; "$L" "$@"; }
  run -s /tmp/t.sock -o load -k 500 -d 16 -c 3
  run -s /tmp/t.sock -o get -k 500 -n 2000 -c 4 -d 4
  run -s /tmp/t.sock -o set -k 500 -n 1000 -c 3 -d 8 -K 24 -V 100
  run -s /tmp/t.sock -o mix -k 500 -n 1000 -c 5
  run -s /tmp/t.sock -o get -k 500 -n 1000 -c 2
  run -s /tmp/e.sock -P echo -o get -n 2000 -d 16 -c 2
  if "$L" -s /tmp/t.sock -o get -k 1000 -n 2000 2>/tmp/err; then
    echo "a get of keys never stored passed its check"; exit 1
  fi
  grep -q "unexpected reply" /tmp/err
  echo "smoke run passed"
' load_smoke "$build"
