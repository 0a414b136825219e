# Shared by the emulated router's scripts (busybox ash). Every check prints exactly one line,
# "PASS name" or "FAIL name detail"; scripts/router-vm counts them on the console.

# VM_PASS (say "old-kernel") labels every line of a pass, so that two runs' lines can be told
# apart and compared.
pass() { echo "PASS ${VM_PASS:+$VM_PASS/}$1"; }
fail() { echo "FAIL ${VM_PASS:+$VM_PASS/}$1 $2"; }

# expect NAME WANT GOT: line breaks shown as "|" so that a failure stays one line.
expect() {
  if [ "$3" = "$2" ]; then
    pass "$1"
  else
    fail "$1" "want [$(printf '%s' "$2" | tr '\n' '|')] got [$(printf '%s' "$3" | tr '\n' '|')]"
  fi
}

# yes_no NAME DETAIL COMMAND...: passes when the command succeeds.
yes_no() {
  local name=$1 detail=$2
  shift 2
  if "$@"; then pass "$name"; else fail "$name" "$detail"; fi
}

# The value a reading tallyc command printed (the line before the client's own trace of it),
# or <none> for an absent key: `answer get KEY`, `answer inc KEY=N`.
answer() {
  tallyc "$@" | awk '/^\[parse_get_result\]--\[p2\+1\] = none$/ { print "<none>"; exit }
    /^\[parse_get_result\]--\[p2\+1\] = / { print prev; exit } { prev = $0 }'
}
val() { answer get "$1"; }

# Milliseconds since boot, at the 10 ms the kernel's uptime gives.
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

# wait_until SECONDS COMMAND...: polls every 0.1 s; status 1 when time ran out.
wait_until() {
  local tenths=$(($1 * 10))
  shift
  while ! "$@"; do
    tenths=$((tenths - 1))
    [ $tenths -le 0 ] && return 1
    sleep 0.1
  done
  return 0
}

daemon_pid() { pidof tallyd; }
not_running() { ! kill -0 "$1" 2>/dev/null; }

# stop_daemon SIGNAL: an orderly stop of the one running tallyd; status 1 if it did not end.
stop_daemon() {
  local pid
  pid=$(daemon_pid) || return 0
  kill -"$1" $pid
  wait_until 30 not_running $pid
}

# Flash counters. A kprobe on the NAND simulator's state machine counts every page program
# and block erase the simulated chip carries out, whoever asks for it (file system, its
# garbage collector, raw writes); a histogram keyed on the operation keeps exact totals
# without a trace buffer that could overflow. Bits 20 to 22 of the operation are its action:
# 2 programs the page buffer into the array, 3 erases a block.
kTrace=/sys/kernel/tracing
nand_counters_setup() {
  echo 'p:nandop nandsim:ns_do_state_action op=%r1:u32' >> $kTrace/kprobe_events &&
    echo 'hist:keys=op' > $kTrace/events/kprobes/nandop/trigger &&
    echo 1 > $kTrace/events/kprobes/nandop/enable
}
# Prints "PROGRAMS ERASES" since the counters were set up.
nand_counts() {
  awk '/^\{ op:/ { gsub(/[{}]/, ""); action = int($2 / 1048576) % 8
      if (action == 2) p += $4; if (action == 3) e += $4 }
    END { print p + 0, e + 0 }' $kTrace/events/kprobes/nandop/hist
}
# nand_quiet SECONDS: waits until no page is programmed and no block erased for two seconds
# in a row (the file system's background work after a burst), at most SECONDS.
nand_quiet() {
  local left=$1 last now
  last=$(nand_counts)
  while [ $left -gt 0 ]; do
    sleep 2
    now=$(nand_counts)
    [ "$now" = "$last" ] && return 0
    last=$now
    left=$((left - 2))
  done
  return 1
}

# Route listings the kernel served (rtnetlink dumps of the IPv4 routing tables), by anyone.
route_dumps_setup() {
  echo 'p:fibdump inet_dump_fib' >> $kTrace/kprobe_events &&
    echo 1 > $kTrace/events/kprobes/fibdump/enable
}
route_dumps() { awk '$1 == "fibdump" { print $2 }' $kTrace/kprobe_profile; }

# fsync and fdatasync calls that reached a file system, by anyone.
fsync_calls_setup() {
  echo 'p:fsyncs vfs_fsync_range' >> $kTrace/kprobe_events &&
    echo 1 > $kTrace/events/kprobes/fsyncs/enable
}
fsync_calls() { awk '$1 == "fsyncs" { print $2 }' $kTrace/kprobe_profile; }

# The router's WAN side: a veth cable from wan0 (10.9.0.2/24) to a gateway at 10.9.0.1 that
# lives in a network namespace of its own, so that it answers pings as another machine would.
# Set up before any filtered pass: entering a namespace (setns) is newer than old kernels.
gateway_setup() {
  local peer nspid
  ip link add wan0 type veth peer name gw0 || return 1
  # busybox names the peer itself (veth0 and on): it is the link wan0's iflink points at.
  for peer in /sys/class/net/*; do
    [ "$(cat $peer/ifindex)" = "$(cat /sys/class/net/wan0/iflink)" ] && break
  done
  peer=${peer##*/}
  [ "$peer" != wan0 ] || return 1
  unshare -n sleep 2147483647 &
  nspid=$!
  sleep 0.2
  ip link set "$peer" netns $nspid &&
    nsenter -t $nspid -n sh -c "ip addr add 10.9.0.1/24 dev $peer && ip link set $peer up && ip link set lo up" &&
    ip addr add 10.9.0.2/24 dev wan0 && ip link set wan0 up &&
    wait_until 5 ping -c 1 -W 1 10.9.0.1 > /dev/null
}
