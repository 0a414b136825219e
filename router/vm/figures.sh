# Figures measured inside the emulated router, printed as "FIGURE ..." lines: tallyd's start-up
# to its first answer and its resident memory at a few store sizes, and NAND pages programmed
# and blocks erased per commit next to a plain append-and-fsync log of the same stream.
# Argument: the flash file system's name. KEYS (space-separated sizes) may be set by /init.
. /vm/lib.sh
fs=$1
sizes=${KEYS:-1000 10000}
mkdir -p /jffs/fig
stop_daemon INT
fsync_calls_setup || fail figure-fsync-counter "no kprobe on vfs_fsync_range"

figure() { echo "FIGURE $fs $*"; }
key() { printf 'k%07d' "$1"; }

# make_store N DIR: N keys in one transaction, short values as the add-on stores them. A store
# too large to load inside 64 MiB (the load holds its whole transaction) was loaded on the host
# by the same tallydb under qemu-arm and is copied from the disk at /chip (the files are the
# same on either machine); LOADED says which.
make_store() {
  if [ -d /chip/stores/k$1 ]; then
    LOADED=copied_from_host
    mkdir -p "$2" && cp /chip/stores/k$1/* "$2/"
    return
  fi
  LOADED=tallydb_load
  awk -v n="$1" -f /vm/storetext.awk > /tmp/load.txt
  tallydb load "$2" < /tmp/load.txt > /dev/null
  local status=$?
  rm -f /tmp/load.txt
  return $status
}

# memory NAME: tallyd's resident set now and its peak, in KiB.
memory() {
  local pid
  pid=$(daemon_pid)
  figure "$1 $(awk '/^VmRSS|^VmHWM/ { printf "%s%s_kib=%s", sep, $1, $2; sep = " " }' \
    /proc/$pid/status | tr -d :)"
}

# start_daemon DIR: starts tallyd on DIR and waits, at most a minute, for its socket, which
# appears once the store is open. Polled here rather than left to the client's own wait for a
# starting daemon, so that the figure is the daemon's alone.
start_daemon() {
  local tries=3000
  rm -f /tmp/.tallyd_server  # no daemon runs: whatever is there is stale
  tallyd -d "$1"
  while [ ! -S /tmp/.tallyd_server ] && [ $tries -gt 0 ]; do
    usleep 20000
    tries=$((tries - 1))
  done
}

# startup N DIR: three starts of a daemon on a store whose file pages are out of memory, as
# after a boot, each timed until a get answers; then its memory before and after listing
# every key.
startup() {
  local n=$1 dir=$2 t0 got times= round
  for round in 1 2 3; do
    [ $round -gt 1 ] && { stop_daemon INT || fail "figure-store-$n-stops" "still running"; }
    sync
    echo 3 > /proc/sys/vm/drop_caches
    t0=$(now_ms)
    start_daemon "$dir"
    got=$(val "$(key $((n / 2)))")
    times=$times${times:+,}$(($(now_ms) - t0))
  done
  expect "figure-store-$n-answers" "value $((n / 2)) of the add-on" "$got"
  figure "startup keys=$n first_answer_ms=$times"
  memory "memory keys=$n after_start"
  expect "figure-store-$n-lists" "$n" "$(tallyc list k | grep -c '^k')"
  memory "memory keys=$n after_list_all"
  stop_daemon INT || fail "figure-store-$n-stops" "still running"
}

# measure NAME COMMAND...: the flash work of a command and of whatever it leaves behind (the
# daemon's commit a second later, the file system's background work), until the chip is
# quiet; sets programs and erases, and prints them with the fsync calls made meanwhile.
measure() {
  local name=$1 before after f0 t0 t1
  shift
  nand_quiet 60 || echo "vm: flash not quiet before $name"
  before=$(nand_counts)
  f0=$(fsync_calls)
  t0=$(now_ms)
  "$@"
  t1=$(now_ms)
  sleep 1
  nand_quiet 60 || echo "vm: flash not quiet after $name"
  after=$(nand_counts)
  set -- $before $after
  programs=$(($3 - $1))
  erases=$(($4 - $2))
  figure "nand $name programs=$programs erases=$erases fsyncs=$(($(fsync_calls) - f0))" \
    "command_ms=$((t1 - t0))"
}

# ratio A B: A/B to two places, or n/a.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f\n", a / b; else print "n/a" }'; }

set_one() { tallyc set "$1=$2" > /dev/null; }
log_one() { echo "$1 $2" | fsynclog /jffs/fig/stream.log > /dev/null; }
set_many() {
  local i=0
  while [ $i -lt "$1" ]; do
    tallyc set "bulk$i=value $i" > /dev/null
    i=$((i + 1))
  done
}
log_many() {
  awk -v n="$1" 'BEGIN { for (i = 0; i < n; i++) printf "bulk%d value %d\n", i, i }' |
    fsynclog /jffs/fig/stream.log > /dev/null
}

for n in $sizes; do
  t0=$(now_ms)
  if make_store "$n" /jffs/fig/k$n; then
    figure "load keys=$n ${LOADED}_ms=$(($(now_ms) - t0))"
    startup "$n" /jffs/fig/k$n
  else
    fail "figure-store-$n-load" "tallydb load failed"
  fi
done

# Flash work per write, on the 10^4 store (or the largest below it): each isolated set is one
# commit of its own; the stream of sets is what a script's burst costs.
store=
for n in $sizes; do [ "$n" -le 10000 ] && store=$n; done
[ -n "$store" ] || store=${sizes%% *}  # only larger stores: the first
start_daemon /jffs/fig/k$store
expect figure-writes-daemon-up "value 1 of the add-on" "$(val "$(key 1)")"
sleep 6  # past the daemon's load of stored delayed actions
dp=0 de=0 lp=0 le=0
for i in 1 2 3 4 5; do
  measure "tallyd_isolated_set_$i" set_one "w$i" "$i"
  dp=$((dp + programs)) de=$((de + erases))
  measure "log_isolated_line_$i" log_one "w$i" "$i"
  lp=$((lp + programs)) le=$((le + erases))
done
figure "nand isolated_total keys=$store tallyd_programs=$dp tallyd_erases=$de" \
  "log_programs=$lp log_erases=$le ratio_programs=$(ratio $dp $lp) ratio_erases=$(ratio $de $le)"
measure tallyd_1000_sets set_many 1000
dp=$programs de=$erases
measure log_1000_lines log_many 1000
figure "nand 1000_total keys=$store tallyd_programs=$dp tallyd_erases=$de" \
  "log_programs=$programs log_erases=$erases ratio_programs=$(ratio $dp $programs)" \
  "ratio_erases=$(ratio $de $erases)"
expect figure-writes-stored "value 999" "$(val bulk999)"

# save_round N PREFIX: N variables exported under PREFIX and saved in one tallyc call, as a
# script saves its settings; the call is repeated while it fails, as a script should. Prints
# "TRIES STORED_AFTER_FIRST", the keys the first call stored.
save_round() {
  (
    i=0
    while [ $i -lt "$1" ]; do
      export "$2$i=value $i of a saved setting"
      i=$((i + 1))
    done
    tries=1
    tallyc save "$2" > /dev/null 2>&1
    status=$?
    # The daemon carries out what reached its socket even after the client gave up: counted
    # once it has caught up.
    sleep 2
    first=$(tallyc list "$2" | grep -c "^$2")
    while [ $status != 0 ] && [ $tries -lt 5 ]; do
      tries=$((tries + 1))
      tallyc save "$2" > /dev/null 2>&1
      status=$?
    done
    echo "$tries $first"
  )
}
# The client gives each frame of a save 20 ms on a full socket: how often a daemon at the
# router's speed misses that, and what a repeat gets.
for vars in 100 1000; do
  rounds=5 r=0 failed=0 partial= worst=0 whole=0
  while [ $r -lt $rounds ]; do
    set -- $(save_round $vars "s${vars}_${r}_")
    [ "$1" -gt 1 ] && failed=$((failed + 1)) && partial="$partial${partial:+,}$2"
    [ "$1" -gt $worst ] && worst=$1
    sleep 2
    [ "$(tallyc list "s${vars}_${r}_" | grep -c "^s${vars}_${r}_")" = $vars ] && whole=$((whole + 1))
    r=$((r + 1))
  done
  figure "save vars=$vars rounds=$rounds first_call_failed=$failed stored_when_failed=${partial:-none}" \
    "most_calls=$worst"
  expect "figure-save-$vars-stored-whole-once-repeated" "$rounds" "$whole"
done
stop_daemon INT
