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

install_addon
client_starts_daemon
commands
export_eval
stop_restart
store_check
delays
events
autostart
plc
stop_daemon INT
