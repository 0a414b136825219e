# The add-on's programs on the emulated router, driven the way its shell scripts drive them,
# with busybox for every tool. Run by /init from /tmp with /jffs mounted.
. /vm/lib.sh

kStore=/data/velmar/config/redis

install_addon() {
  mkdir -p /data/velmar/bin /data/velmar/config/values /jffs/scripts
  local p
  for p in tallyd tallyc svcwatch autostartd linkmon plcprobe; do
    ln -sf /usr/bin/$p /data/velmar/bin/$p
  done
}

# tallyc with no daemon running starts one through the shell, from the add-on's directory.
client_starts_daemon() {
  yes_no no-daemon-at-boot "a tallyd runs already" sh -c '! pidof tallyd >/dev/null'
  tallyc set greeting=hello >/dev/null
  expect client-started-daemon-set hello "$(val greeting)"
  local pid
  pid=$(daemon_pid)
  expect client-started-daemon-command "/data/velmar/bin/tallyd -d $kStore" \
    "$(tr '\0' ' ' < /proc/$pid/cmdline | sed 's/ $//')"
  yes_no client-started-daemon-store-on-flash "no store under $kStore" test -d $kStore
}

commands() {
  tallyc set a1=1 >/dev/null
  tallyc set 'a2=two words' >/dev/null
  tallyc set b=other >/dev/null
  expect list-prefix "a1=1
a2=two words" "$(tallyc list a)"
  expect get-missing "<none>" "$(val nosuchkey)"
  tallyc remove a1 >/dev/null
  expect remove "<none> a2=two words" "$(val a1) $(tallyc list a)"
  local counts
  counts="$(answer inc n=5) $(answer inc n=3) $(answer desc n=10) $(answer inc n=-1)"
  expect inc-desc "5 8 -2 -3" "$(echo $counts)"
  expect inc-stored "-3" "$(val n)"
  tallyc set word=abc >/dev/null
  expect inc-on-word "error abc" "$(answer inc word=1) $(val word)"
}

# export's output goes to eval: values full of shell syntax must come back as bytes, run nothing.
export_eval() {
  tallyc set 'v1=$(touch /tmp/ran1)' >/dev/null
  tallyc set 'v2=`touch /tmp/ran2`' >/dev/null
  tallyc set 'v3=a"; touch /tmp/ran3; "' >/dev/null
  tallyc set 'v4=back\slash\' >/dev/null
  tallyc set "v5=it's *;|&<> \$HOME" >/dev/null
  tallyc set 'v-6=not a name' >/dev/null
  local out
  out=$(tallyc export v 2>/tmp/export.err)
  expect export-status 0 $?
  eval "$out"
  expect export-eval-values '$(touch /tmp/ran1)|`touch /tmp/ran2`|a"; touch /tmp/ran3; "|back\slash\|it'"'"'s *;|&<> $HOME|' \
    "$(printf '%s|' "$v1" "$v2" "$v3" "$v4" "$v5")"
  expect export-eval-ran-nothing "" "$(ls /tmp | grep ran)"
  expect export-skips-non-names "export: skipped key that is not a shell name: v-6" \
    "$(cat /tmp/export.err)"
}

# save and update: every environment variable under the prefix, as the add-on's scripts store
# their settings; values full of shell syntax are stored as bytes. update replaces only keys
# already stored.
save_update() {
  (
    export 'cfg_a=$(touch /tmp/ran4) `x` "q" '"'s'"' \ *;|&<>' cfg_b='two  spaces ' cfg_c=
    tallyc save cfg_ > /dev/null
  )
  expect save-status 0 $?
  expect save-values '$(touch /tmp/ran4) `x` "q" '"'s'"' \ *;|&<>|two  spaces ||' \
    "$(printf '%s|' "$(val cfg_a)" "$(val cfg_b)" "$(val cfg_c)")"
  (
    export cfg_b=updated cfg_new=never
    tallyc update cfg_ > /dev/null
  )
  expect update-status 0 $?
  expect update-replaces-stored-only "updated <none>" "$(val cfg_b) $(val cfg_new)"
  expect save-ran-nothing "" "$(ls /tmp | grep ran4)"
}

# An orderly stop commits what is still batched; the next client call starts the daemon again.
stop_restart() {
  local sig
  for sig in INT USR2; do
    tallyc set "late$sig=just before $sig" >/dev/null
    if stop_daemon $sig; then pass "stop-on-$sig"; else fail "stop-on-$sig" "still running"; fi
    expect "restart-after-$sig-keeps-batched-write" "just before $sig" "$(val late$sig)"
    expect "restart-after-$sig-keeps-earlier" "hello two words" "$(val greeting) $(val a2)"
  done
  grep -q 'tallyd' /tmp/messages && pass syslog-has-tallyd || fail syslog-has-tallyd "no tallyd line"
}

store_check() {
  stop_daemon INT || fail store-check "daemon did not stop"
  local out
  out=$(tallydb check $kStore 2>&1)
  expect "store-check" "0" "$?"
  [ -n "$out" ] && echo "vm: tallydb check: $(echo "$out" | tr '\n' '|')"
  tallydb dump $kStore > /tmp/dump.txt
  expect store-dump-has-values "2" \
    "$(grep -c -e '^greeting\\x00	hello\\x00$' -e '^a2\\x00	two words\\x00$' /tmp/dump.txt)"
}

# Delayed actions: run through busybox's sh every tick, end when their record goes, and come
# back after a restart (the daemon loads them a few seconds after it starts).
delays() {
  printf '#!/bin/sh\necho run >> /tmp/d1.runs\n' > /tmp/d1.sh
  printf '#!/bin/sh\necho run >> /tmp/d2.runs\n' > /tmp/d2.sh
  chmod +x /tmp/d1.sh /tmp/d2.sh
  tallyc delay d1 1 /tmp/d1.sh >/dev/null
  tallyc delay d2 1 /tmp/d2.sh >/dev/null
  sleep 4
  local runs
  runs=$(cat /tmp/d1.runs 2>/dev/null | wc -l)
  yes_no delay-runs "$runs runs in 4 s at a 1 s tick" test "$runs" -ge 2
  tallyc remove __delay__d1 >/dev/null
  sleep 1.5
  runs=$(wc -l < /tmp/d1.runs)
  sleep 3
  expect delay-ends-with-its-record "$runs" "$(wc -l < /tmp/d1.runs)"
  stop_daemon INT
  rm -f /tmp/d2.runs
  expect delay-stored "1 /tmp/d2.sh" "$(val __delay__d2)"  # starts the daemon again
  yes_no delay-back-after-restart "no run 12 s after the restart" \
    wait_until 12 test -s /tmp/d2.runs
  tallyc remove __delay__d2 >/dev/null
}

# Events: a stored handler, then the script files the name stands for, through busybox's sh.
events() {
  printf '#!/bin/sh\necho "handler $1" >> /tmp/ev.runs\n' > /tmp/ev.sh
  printf '#!/bin/sh\necho usr >> /tmp/ev.runs\n' > /usr/bin/evusr.sh
  printf '#!/bin/sh\necho jffs >> /tmp/ev.runs\n' > /jffs/scripts/evjffs.sh
  chmod +x /tmp/ev.sh /usr/bin/evusr.sh /jffs/scripts/evjffs.sh
  tallyc event ev1 '/tmp/ev.sh one' >/dev/null
  tallyc event ev1b '/tmp/ev.sh two' >/dev/null
  tallyc fire ev1 >/dev/null
  tallyc fire evusr >/dev/null
  tallyc fire evjffs >/dev/null
  wait_until 5 sh -c '[ "$(wc -l < /tmp/ev.runs)" -ge 4 ]'
  expect event-handlers-and-scripts "handler one
handler two
jffs
usr" "$(sort /tmp/ev.runs)"
}

# autostartd: routes in table 168 mean the add-on runs, so the start script must not run;
# an empty table with the start flag set must run it. The kernel counts the route listings it
# serves, so "did not run" is known to come from passes that looked. (A wrapper for ip on
# PATH would not do: busybox's sh runs its own applets without looking at PATH.)
autostart() {
  printf '#!/bin/sh\necho "$*" >> /tmp/velmar.runs\n' > /data/velmar/bin/velmar.sh
  chmod +x /data/velmar/bin/velmar.sh
  local v=/data/velmar/config/values
  echo 1 > $v/velmar_status
  echo 1 > $v/velmar_start_flag
  echo pppoe > $v/velmar_accType
  echo "a b" > $v/velmar_accArea
  ip route add 127.168.0.0/16 dev lo table 168
  expect autostart-route-in-table "1" "$(ip route list table 168 | wc -l)"
  route_dumps_setup || fail autostart-route-counter "no kprobe on inet_dump_fib"
  local before after
  before=$(route_dumps)
  TALLY_PING_HOST=127.0.0.1 autostartd
  sleep 8
  after=$(route_dumps)
  yes_no autostart-looked-at-table "$((after - before)) route listings in 8 s" \
    test $((after - before)) -ge 2
  yes_no autostart-not-run-with-routes "start script ran ($(head -n 1 /tmp/velmar.runs 2>/dev/null)) with a route in table 168" \
    test ! -e /tmp/velmar.runs
  ip route flush table 168
  yes_no autostart-runs-on-empty-table "no run 10 s after the table emptied" \
    wait_until 10 test -s /tmp/velmar.runs
  expect autostart-arguments "start pppoe a b" "$(head -n 1 /tmp/velmar.runs 2>/dev/null)"
  killall autostartd
}

# plcprobe: no int6klist on the router means no adapter; a listing line means one.
plc() {
  yes_no plc-no-int6klist "int6klist found" sh -c '! command -v int6klist'
  plcprobe >/dev/null 2>&1
  expect plc-absent-tool "0 plc_supp_ui=0" "$? $(grep plc_supp_ui /jffs/routercfg)"
  mkdir -p /tmp/plcbin
  printf '#!/bin/sh\necho "00:b0:52:00:00:01 INT6400"\n' > /tmp/plcbin/int6klist
  chmod +x /tmp/plcbin/int6klist
  PATH=/tmp/plcbin:$PATH plcprobe >/dev/null 2>&1
  expect plc-adapter-listed "plc_supp_ui=1" "$(grep plc_supp_ui /jffs/routercfg)"
}

# svcwatch: one cycle at each start, and a caught SIGHUP starts a fresh copy that runs its
# first cycle at once; so HUP stands for the 60-second wait between cycles. The services are
# stand-ins (standin.c) under their own names, so that svcwatch's killall finds them.
kSwOut=/tmp/svcwatch.out
started() { grep -c "^$1 [0-9]* started" /tmp/standin.log 2>/dev/null; }
listening() { grep "^$1 [0-9]* listening" /tmp/standin.log 2>/dev/null | tail -n 1 | cut -d' ' -f2; }
restarts() { grep -c "^restart $1\$" $kSwOut; }
# The one watchdog (daemon() forks twice under musl: a moment with two is waited out).
watchdog_pid() {
  local p
  p=$(pidof svcwatch) || return 1
  [ "$(echo $p | wc -w)" = 1 ] && echo $p
}
both_listening() { [ -n "$(listening velmar_daemon)" ] && [ -n "$(listening velmar_httpd)" ]; }
# Both services listen under other pids than $d1 and $h1 (the caller's).
both_replaced() {
  [ "$(listening velmar_daemon)" != "$d1" ] && [ "$(listening velmar_httpd)" != "$h1" ] &&
    kill -0 "$(listening velmar_daemon)" && kill -0 "$(listening velmar_httpd)"
}
# A copy other than $old runs and has probed the web service.
fresh_copy_probed() {
  local p
  p=$(pidof svcwatch) && [ "$p" != "$old" ] && [ -e /tmp/velmar_httpd.req ]
}
# next_cycle: HUPs the watchdog and waits for the fresh copy's probe of the web service, the
# last step of its cycle, and for any restart it leads to.
next_cycle() {
  local old
  old=$(watchdog_pid)
  rm -f /tmp/velmar_httpd.req
  kill -HUP $old
  wait_until 10 fresh_copy_probed
  sleep 1
}
watchdog() {
  local p
  for p in velmar_daemon velmar_httpd; do ln -sf /usr/bin/standin /data/velmar/bin/$p; done
  rm -f /tmp/.velmar_daemon_sock /tmp/standin.log
  /data/velmar/bin/svcwatch > $kSwOut 2> /tmp/svcwatch.err
  expect svcwatch-detaches 0 $?
  wait_until 10 both_listening
  wait_until 5 grep -q '^restart velmar_httpd$' $kSwOut
  expect svcwatch-starts-missing-services "restart velmar_daemon
restart velmar_httpd|-p 12300 -s" \
    "$(cat $kSwOut)|$(grep '^velmar_httpd [0-9]* started' /tmp/standin.log | cut -d' ' -f4-)"
  expect svcwatch-missing-socket-reported "connect: : No such file or directory" \
    "$(head -n 1 /tmp/svcwatch.err)"

  # Both answer: the next cycle restarts nothing, and the web service saw the probe's request.
  local d1 h1
  d1=$(listening velmar_daemon) h1=$(listening velmar_httpd)
  next_cycle
  expect svcwatch-leaves-healthy-services "1 1 1 1 $d1 $h1" \
    "$(restarts velmar_daemon) $(restarts velmar_httpd) $(started velmar_daemon) $(started velmar_httpd) $(pidof velmar_daemon) $(pidof velmar_httpd)"
  expect svcwatch-probe-request "348 GET /apply_scan HTTP/1.1" \
    "$(wc -c < /tmp/velmar_httpd.req) $(head -n 1 /tmp/velmar_httpd.req | tr -d '\r')"
  expect svcwatch-relaunched-on-hup " sig = 1 " "$(grep '^ sig' $kSwOut)"

  # A daemon that stays but no longer listens, and a web service that answers without a body:
  # killall must end both before their new copies start.
  kill -USR1 $d1
  wait_until 5 grep -q "^velmar_daemon $d1 deaf" /tmp/standin.log
  touch /tmp/velmar_httpd.empty
  next_cycle
  wait_until 10 both_replaced
  rm -f /tmp/velmar_httpd.empty
  yes_no svcwatch-killall-ends-deaf-daemon "pid $d1 still runs" not_running $d1
  yes_no svcwatch-killall-ends-bodyless-httpd "pid $h1 still runs" not_running $h1
  expect svcwatch-restarts-both "2 2 1" \
    "$(restarts velmar_daemon) $(restarts velmar_httpd) $(grep -c '^ ctlsep  NULL $' $kSwOut)"
  yes_no svcwatch-new-services-listen "daemon [$(listening velmar_daemon)] httpd [$(listening velmar_httpd)]" \
    both_replaced

  # SIGTERM is not caught: the watchdog ends and no copy takes over.
  p=$(watchdog_pid)
  kill -TERM $p
  wait_until 5 not_running $p
  sleep 1
  expect svcwatch-term-ends-for-good "" "$(pidof svcwatch)"
  killall velmar_daemon velmar_httpd
}

# linkmon: one cycle per start (the next one is 600 s away), so each case starts it afresh.
# The gateway is the veth peer at 10.9.0.1 (gateway_setup); 10.9.0.3 is on that link but
# nobody has it.
cfg() { sed -n "s/^$1=//p" /jffs/routercfg; }
cfg_set() {
  sed -i "/^$1=/d" /jffs/routercfg
  echo "$1=$2" >> /jffs/routercfg
}
# linkmon_cycle [VAR=VALUE...]: starts a monitor and waits for its cycle. Its three pings of
# an answering target are all done by then, so their replies are counted exactly.
linkmon_cycle() {
  rm -f /var/run/linkmon.pid /tmp/ping_gw_result /tmp/ping_internet_result* /tmp/default_gw
  env "$@" linkmon >> /tmp/linkmon.out 2>&1
  lm_status=$?
  # The gateway ping is the cycle's last; it is judged 5 s after it starts.
  wait_until 15 test -e /tmp/ping_gw_result
  sleep 6
}
linkmon_stop() {
  local p
  for p in $(pidof linkmon); do kill $p; done
  wait_until 5 not_running "$p"
  rm -f /var/run/linkmon.pid
}
linkmon_checks() {
  touch /jffs/routercfg
  cfg_set internetDisconnDuration 5
  cfg_set gwDisconnDuration 5
  rm -f /tmp/resolv.conf
  ip route add default via 10.9.0.1 dev wan0
  linkmon_cycle
  expect linkmon-starts "0 yes" "$lm_status $(test -s /var/run/linkmon.pid && echo yes)"
  expect linkmon-gateway-from-route 10.9.0.1 "$(cat /tmp/default_gw)"
  expect linkmon-no-resolver-counts-internet "15 Unknown host" \
    "$(cfg internetDisconnDuration) $(cat /tmp/ping_internet_result_error)"
  expect linkmon-answering-gateway-not-counted "5 3" \
    "$(cfg gwDisconnDuration) $(grep -c '^64 bytes from 10.9.0.1' /tmp/ping_gw_result)"
  local before
  before=$(pidof linkmon)
  linkmon > /dev/null 2>&1
  expect linkmon-second-start-refused "0 $before" "$? $(pidof linkmon)"
  linkmon_stop

  # The mirror case: a gateway that does not answer, an internet host (by address) that does.
  ip route replace default via 10.9.0.3 dev wan0
  linkmon_cycle TALLY_PING_HOST=10.9.0.1
  expect linkmon-silent-gateway-counted "10.9.0.3 15" "$(cat /tmp/default_gw) $(cfg gwDisconnDuration)"
  expect linkmon-answering-internet-not-counted "15 3" \
    "$(cfg internetDisconnDuration) $(grep -c '^64 bytes from 10.9.0.1' /tmp/ping_internet_result)"
  linkmon_stop
  ip route del default
}

# On an old kernel every process inherits the filter, down to the daemon tallyc starts.
filter_inherited() {
  local pid
  pid=$(daemon_pid)
  expect filter-reaches-started-daemon "2" "$(awk '$1 == "Seccomp:" { print $2 }' /proc/$pid/status)"
}

install_addon
client_starts_daemon
[ -n "${VM_PASS:-}" ] && filter_inherited
commands
export_eval
save_update
stop_restart
store_check
delays
events
autostart
plc
watchdog
linkmon_checks
stop_daemon INT
