# Shared by the daemon-level reliability runners in scripts/rel/ (sourced, not run).
# A runner is started as `scripts/rel/NAME [BUILD_DIR] [args...]` (BUILD_DIR defaults to build/
# at the top of the checkout and must hold bin/tallyd and tests/tallyd_probe); it re-runs itself
# as root inside testkit/sandbox.sh (private mounts, /tmp, /jffs and PID namespace), with the
# build tree at /.tally/build, does its work there, prints its one figure line and exits
# non-zero on a bad count. Details go to $REL_LOG (default BUILD_DIR/rel-logs/NAME.log).
rel_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# rel_enter "$0" "$@": outside the sandbox, re-executes the runner inside it; inside, sets BIN,
# TESTS, LOG and the shift count of arguments consumed (REL_SHIFT).
rel_enter() {
  local self=$1
  shift
  if [ "${REL_INSIDE:-}" != 1 ]; then
    local build=${1:-$rel_top/build}
    [ $# -gt 0 ] && shift
    build=$(cd "$build" && pwd) || exit 2
    [ -x "$build/bin/tallyd" ] && [ -x "$build/tests/tallyd_probe" ] || {
      echo "$(basename "$self"): $build lacks bin/tallyd or tests/tallyd_probe" >&2
      exit 2
    }
    mkdir -p "$build/rel-logs"
    local name
    name=$(basename "$self")
    REL_INSIDE=1 REL_LOG=/.tally/build/rel-logs/$name.log exec "$rel_top/testkit/sandbox.sh" \
      --pid --map "$build:/.tally/build" -- /bin/bash "/.tally/src/scripts/rel/$name" "$@"
  fi
}

BIN=/.tally/build/bin
TESTS=/.tally/build/tests
PROBE=$TESTS/tallyd_probe
LOG=${REL_LOG:-/dev/null}
# Sanitizer builds: no leak checks under strace (LSan cannot run under ptrace), and never let
# a report pass silently. A small quarantine keeps the daemon's resident memory close to what it
# uses: the default holds back up to 256 MB of freed blocks, which no memory check could see
# through.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0:quarantine_size_mb=16}
P() { "$PROBE" "$@"; }
# How far the daemon's resident memory may end above its baseline: what its record cache keeps.
# A sanitizer build's figure is mostly the sanitizer's (redzones, shadow, size classes that are
# never given back): the load ended 110 MB above its baseline there and 4 MB natively, the soak
# 34 MB and 7 MB. There the check catches only gross growth; the native build measures.
if grep -q __asan_init "$BIN/tallyd" 2>/dev/null; then rss_slack=196608; else rss_slack=16384; fi
rss_slack=${REL_RSS_SLACK_KB:-$rss_slack}
log() { echo "$*" >> "$LOG"; }
# Pn: the probe with one operation per line of standard input.
Pn() { local -a ops; mapfile -t ops; P "${ops[@]}"; }

# Keeps the host's console quiet: the daemon logs with LOG_CONS.
mount --bind /dev/null /dev/console 2>/dev/null

# dstart [wrapper...]: starts tallyd in the foreground on /jffs/db, optionally under a wrapper
# command (strace ...); waits until it answers. DPID is the wrapper's (or daemon's) pid.
dstart() {
  "$@" "$BIN/tallyd" -D 1 -d /jffs/db >>/tmp/daemon.out 2>>/tmp/daemon.err &
  DPID=$!
  for _ in $(seq 250); do
    P conn >/dev/null 2>&1 && return 0
    kill -0 $DPID 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}
# Signals go to the daemon itself (pgrep sees only this sandbox's processes), not to a wrapper.
dsignal() { local p; for p in $(pgrep -x tallyd); do kill -$1 $p 2>/dev/null; done; wait $DPID 2>/dev/null; }
dstop() { dsignal INT; }
dkill() { dsignal KILL; }

# dump FILE: every key and value of the running daemon, sorted, one "key value" line each.
dump() { P 'do:list \n' 2>/dev/null | grep -v ' __end__\\n$' | sed 's/^magicv1 [0-9]* list //' | sort > "$1"; }
