# Power cuts on the emulated flash (scripts/router-vm --powercut). A writer drives tallyd on a
# small NAND chip; at random moments the writer and the daemon (and JFFS2's collector) are
# frozen and the raw chip, pages and OOB, is copied onto the host's disk: what the chip holds
# at that instant is what a power loss leaves, while page cache and write buffers are lost.
# Afterwards each copy is programmed back onto the chip, mounted and opened, and every key the
# writer had seen committed must be there, whole. Argument: jffs2 or ubifs.
. /vm/lib.sh
fs=$1
cuts=${CUTS:-36}
img=/dev/vda
pc=/tmp/pc
store=/jffs/store
mkdir -p $pc

insmod_list() {
  local m
  for m in $(cat /lib/modules/vm/$1.order); do
    case "$m" in
      # 128 MiB-class ID (2 KiB pages, 64-byte OOB, 128 KiB blocks) cut to 2^7 blocks:
      # 16 MiB, so that a copy stays small and the simulator's RAM fits in 64 MiB.
      nandsim.ko) insmod /lib/modules/vm/$m first_id_byte=0x20 second_id_byte=0xf1 \
        third_id_byte=0x00 fourth_id_byte=0x15 overridesize=7 ;;
      ubi.ko) insmod /lib/modules/vm/$m mtd=0 ;;
      *) insmod /lib/modules/vm/$m ;;
    esac || return 1
  done
}

# UBI is attached anew for every image (it reads its headers when it attaches).
mount_fs() {
  case "$fs" in
    jffs2) mount -t jffs2 mtd0 /jffs ;;
    ubifs)
      insmod /lib/modules/vm/ubi.ko mtd=0 && insmod /lib/modules/vm/ubifs.ko &&
        mount -t ubifs ubi0:jffs /jffs ;;
  esac
}
unmount_fs() {
  umount /jffs || return 1
  [ "$fs" = ubifs ] && { rmmod ubifs && rmmod ubi || return 1; }
  return 0
}

start_tallyd() {
  local tries=3000
  rm -f /tmp/.tallyd_server
  tallyd -d "$1" || return 1
  while [ ! -S /tmp/.tallyd_server ] && [ $tries -gt 0 ]; do
    usleep 20000
    tries=$((tries - 1))
  done
  [ -S /tmp/.tallyd_server ]
}

# The writer: keys p000..p063 rewritten over and over, each value 32 copies of "KEY.GEN;" with
# GEN a number that only grows, so that a value is whole, or visibly torn or misplaced. Bursts
# of one to four sets, then a read of the last key, which commits the batch before it answers.
# Log lines (on tmpfs, off the flash): "set K G" before the request, "ack K G" once answered,
# "com K G" once a read returned that value.
writer() {
  local n=0 k t v burst got
  while :; do
    burst=$((RANDOM % 4 + 1))
    while [ $burst -gt 0 ]; do
      n=$((n + 1))
      k=$(printf 'p%03d' $((RANDOM % 64)))
      t=$(printf '%s.%07d;' $k $n)
      v=$t$t && v=$v$v && v=$v$v && v=$v$v && v=$v$v
      echo "set $k $n" >> $pc/log
      tallyc set "$k=$v" > /dev/null && echo "ack $k $n" >> $pc/log
      burst=$((burst - 1))
    done
    got=$(val $k)
    if [ "$got" = "$v" ]; then echo "com $k $n" >> $pc/log; else echo "bad $k $n [$(echo "$got" | cut -c1-40)]" >> $pc/log; fi
  done
}

# What the log says at a cut, per key: "K SET ACK COM" with the newest generation sent, the
# newest acknowledged at or before the last read that answered (a read commits every set
# before it), and the newest a read of that key returned (0: none).
summarise() {
  awk '$1 == "set" { s[$2] = $3 } $1 == "ack" { ka[$2] = ka[$2] " " $3 }
    $1 == "com" { c[$2] = $3; if ($3 > last) last = $3 }
    END { for (k in s) { b = 0; n = split(ka[k], g, " "); for (i = 1; i <= n; i++) if (g[i] + 0 <= last + 0 && g[i] + 0 > b) b = g[i] + 0
      printf "%s %d %d %d\n", k, s[k], b, c[k] + 0 } }' "$1"
}

# dumped_keys DIR: the store's keys as K=V lines, read from its files by tallydb (the writer's
# keys and values hold no byte the dump escapes, other than the terminators).
dumped_keys() { tallydb dump "$1" | sed -n 's/^\(p[0-9][0-9][0-9]\)\\x00	\(.*\)\\x00$/\1=\2/p'; }

gc_thread() { grep -l '^jffs2_gcd_mtd0$' /proc/[0-9]*/comm 2>/dev/null | cut -d/ -f3; }
stopped() { grep -q '^State:.*T' /proc/$1/status; }

# judge SUMMARY LISTING: compares what the reopened store lists with what the log said at the
# cut; prints "LOST LOSTBATCH MIXED" and one "vm: ..." line per bad key on standard error.
judge() {
  awk -v slot="$3" 'FNR == NR { s[$1] = $2; b[$1] = $3; c[$1] = $4; next }
    { i = index($0, "="); k = substr($0, 1, i - 1); v = substr($0, i + 1)
      t = substr(v, 1, 13); whole = (length(v) == 32 * 13)
      for (j = 13; whole && j < length(v); j += 13) if (substr(v, j + 1, 13) != t) whole = 0
      if (!whole || substr(t, 1, 5) != k "." || substr(t, 13) != ";") {
        mixed++; printf "vm: cut %s: key %s torn value [%s]\n", slot, k, substr(v, 1, 60) > "/dev/stderr"; seen[k] = -1; next }
      # busybox awk reads a leading 0 as octal: the zeros go before the number is taken.
      g = substr(t, 6, 7); sub(/^0+/, "", g); g += 0; seen[k] = g
      if (!(k in s) || g > s[k]) { mixed++; printf "vm: cut %s: key %s generation %d never sent (newest %d)\n", slot, k, g, s[k] > "/dev/stderr" } }
    END { for (k in s) { g = (k in seen) ? seen[k] : 0; if (g < 0) continue
        if (g < c[k]) { lost++; printf "vm: cut %s: key %s has %d, read-committed %d\n", slot, k, g, c[k] > "/dev/stderr" }
        else if (g < b[k]) { lostb++; printf "vm: cut %s: key %s has %d, batch-committed %d\n", slot, k, g, b[k] > "/dev/stderr" } }
      printf "%d %d %d\n", lost, lostb, mixed }' "$1" "$2"
}

insmod_list nand || { fail powercut-nand "$(dmesg | tail -n 3 | tr '\n' '|')"; exit 1; }
nand_counters_setup || { fail powercut-counters "no kprobe on the simulator"; exit 1; }
pagesize=$(cat /sys/class/mtd/mtd0/writesize)
oob=$(cat /sys/class/mtd/mtd0/oobsize)
pages=$(($(cat /sys/class/mtd/mtd0/size) / pagesize))
echo "vm: powercut NAND $(cat /sys/class/mtd/mtd0/size) bytes, pages $pagesize+$oob," \
  "blocks $(cat /sys/class/mtd/mtd0/erasesize)"
insmod_list disk && wait_until 5 test -b $img || { fail powercut-disk "no /dev/vda"; exit 1; }
slots=$(($(blockdev --getsize64 $img) / (pages * (pagesize + oob))))
[ $slots -gt $cuts ] || { fail powercut-disk "room for $slots images, $cuts cuts and a spare wanted"; exit 1; }
spare=$cuts

case "$fs" in
  jffs2) insmod_list jffs2 ;;
  ubifs)
    insmod_list ubifs && ubimkvol /dev/ubi0 jffs \
      $(($(cat /sys/class/ubi/ubi0/avail_eraseblocks) * $(cat /sys/class/ubi/ubi0/eraseblock_size))) > /dev/null ;;
esac && { [ "$fs" = ubifs ] || mount_fs; } || { fail powercut-mount "$(dmesg | tail -n 3 | tr '\n' '|')"; exit 1; }
[ "$fs" = ubifs ] && { mount -t ubifs ubi0:jffs /jffs || { fail powercut-mount "ubifs"; exit 1; }; }
# The plainest case first: a key overwritten, read (committed), then the daemon stopped in
# order and started again must give the newer value. Short and long values, one or more
# rewrites before the read.
ow=/jffs/overwrite
for case in "10 1" "10 3" "416 1" "416 3"; do
  set -- $case
  mkdir -p $ow && start_tallyd $ow || { fail powercut-overwrite-start "tallyd did not answer"; break; }
  r=0
  while [ $r -le $2 ]; do
    tallyc set "k=$(head -c $1 /dev/zero | tr '\0' "$(echo abcd | cut -c$((r + 1)))")" > /dev/null
    r=$((r + 1))
  done
  want=$(head -c $1 /dev/zero | tr '\0' "$(echo abcd | cut -c$r)")
  live=$(val k)
  stop_daemon INT
  start_tallyd $ow
  expect "powercut-overwrite-reopen-$1-bytes-$2-rewrites" "$want $want" "$live $(val k)"
  stop_daemon INT
  rm -rf $ow
done
mkdir -p $store
start_tallyd $store || { fail powercut-start "tallyd did not answer"; exit 1; }
: > $pc/log
writer &
wpid=$!
sleep 3

# The cuts. The chip's own counters (every page program and block erase it carries out) are
# read before and after each copy: a copy during which the kernel's background work (write
# buffer flushes, UBIFS's thread) programmed or erased anything is not one instant, and is
# taken again.
n=0 retaken=0 copy_ms=0
while [ $n -lt $cuts ]; do
  usleep $(( (RANDOM % 1500 + 200) * 1000 ))
  dpid=$(daemon_pid) || { fail powercut-daemon-alive "tallyd ended during the writes"; break; }
  gcd=$(gc_thread)
  kill -STOP $dpid $wpid $gcd $(pidof tallyc) 2>/dev/null
  wait_until 2 stopped $dpid || echo "vm: cut $n: tallyd not yet stopped"
  summarise $pc/log > $pc/cut.$n
  tries=0
  while :; do
    before=$(nand_counts)
    t0=$(now_ms)
    nandtool snap /dev/mtd0 $img $n || { fail powercut-copy "nandtool snap failed"; break 2; }
    copy_ms=$((copy_ms + $(now_ms) - t0))
    [ "$(nand_counts)" = "$before" ] && break
    tries=$((tries + 1))
    retaken=$((retaken + 1))
    [ $tries -lt 5 ] || { fail powercut-copy "chip still changing after 5 copies"; break 2; }
  done
  kill -CONT $gcd $dpid $wpid $(pidof tallyc) 2>/dev/null
  n=$((n + 1))
done
kill $wpid 2>/dev/null
wait $wpid 2>/dev/null
taken=$n
echo "vm: $taken cuts, copies retaken because the chip changed during the copy: $retaken," \
  "mean copy $((copy_ms / (taken + retaken + (taken + retaken == 0)))) ms;" \
  "writer: $(grep -c '^ack' $pc/log) sets, $(grep -c '^com' $pc/log) reads, $(grep -c '^bad' $pc/log) bad reads"
grep '^bad' $pc/log | head -n 5 | sed 's/^/vm: writer read: /'
summarise $pc/log > $pc/cut.$spare
# Where the store stands before any copy: in the running daemon, reopened after an orderly
# stop on the same mount, then after a remount of the live chip.
for how in live reopen remount; do
  [ $how = remount ] && { unmount_fs && mount_fs || fail powercut-remount "live chip"; }
  if { [ $how = live ] || start_tallyd $store; } && tallyc list p > $pc/list 2>/dev/null; then
    grep '^p[0-9][0-9][0-9]=' $pc/list > $pc/keys
    set -- $(judge $pc/cut.$spare $pc/keys $how 2> $pc/bad)
    head -n 2 $pc/bad
    lk=$(awk '/committed/ { print $5; exit }' $pc/bad)
    [ -n "$lk" ] && echo "vm: $how: get $lk gives $(val $lk | cut -c1-13); list has $(grep -c "^$lk=" $pc/list) line(s) for it: $(grep "^$lk=" $pc/list | cut -c1-18 | tr '\n' ' ')"
    echo "vm: $how: tallyc list judged: lost $1, batch-lost $2, mixed $3"
  else
    fail powercut-live-$how-answers "store did not open"
  fi
  stop_daemon INT
  dumped_keys $store > $pc/keys
  set -- $(judge $pc/cut.$spare $pc/keys $how 2> $pc/bad)
  head -n 2 $pc/bad
  expect powercut-$how-store-keeps-all "0 0 0" "$*"
done
# Positive control of the copy path: after an orderly stop and a sync the chip holds every
# write, so this copy, put back and opened like the others, must lose nothing.
sync
summarise $pc/log > $pc/cut.$spare
nandtool snap /dev/mtd0 $img $spare || fail powercut-copy "nandtool snap failed"
unmount_fs || fail powercut-unmount "/jffs busy"

# The positive control first, while its copy is in the spare slot (the round-trip of image 0
# below reuses that slot): the orderly-stopped chip.
if nandtool restore /dev/mtd0 $img $spare && mount_fs; then
  if start_tallyd $store && [ -n "$(val p000)$(val p001)" ] && stop_daemon INT; then
    dumped_keys $store > $pc/keys
    set -- $(judge $pc/cut.$spare $pc/keys final 2> $pc/bad)
    head -n 3 $pc/bad
    expect powercut-control-orderly-stop-keeps-all "0 0 0" "$*"
  else
    fail powercut-control-orderly-stop-keeps-all "store did not open"
  fi
  unmount_fs
else
  fail powercut-control-orderly-stop-keeps-all "restore or mount failed"
fi

# Each image back onto the chip, as after a power loss and a boot.
lost=0 lostb=0 mixed=0 unbootable=0 checkdirty=0 checkafter=0
i=0
while [ $i -lt $taken ]; do
  nandtool restore /dev/mtd0 $img $i || { unbootable=$((unbootable + 1)); i=$((i + 1)); continue; }
  if [ $i = 0 ]; then
    # The copy path itself: the chip programmed from image 0 copies out to the same bytes.
    nandtool snap /dev/mtd0 $img $spare
    rec=$((pagesize + oob))
    a=$(dd if=$img bs=$rec skip=$((i * pages)) count=$pages 2>/dev/null | md5sum | cut -d' ' -f1)
    b=$(dd if=$img bs=$rec skip=$((spare * pages)) count=$pages 2>/dev/null | md5sum | cut -d' ' -f1)
    expect powercut-restore-roundtrip "$a" "$b"
  fi
  if ! mount_fs; then
    unbootable=$((unbootable + 1))
    echo "vm: cut $i: mount failed: $(dmesg | tail -n 2 | tr '\n' '|')"
    i=$((i + 1))
    continue
  fi
  out=$(tallydb check $store 2>&1)
  st=$?
  if [ $st != 0 ] || [ "${out#sound: }" = "$out" ]; then
    checkdirty=$((checkdirty + 1))
    echo "vm: cut $i: tallydb check before opening: status $st: $(echo "$out" | tr '\n' '|' | cut -c1-300)"
  fi
  # The daemon must open the store and answer; what it then leaves in the files after an
  # orderly stop is judged, every key in one read.
  if start_tallyd $store && [ -n "$(val p000)$(val p001)" ] && stop_daemon INT; then
    dumped_keys $store > $pc/keys
    set -- $(judge $pc/cut.$i $pc/keys $i 2> $pc/bad)
    head -n 3 $pc/bad
    # Where the bytes of the first lost committed value are, if anywhere in the store's files.
    lk=$(awk '/read-committed/ { print $5, $9; exit }' $pc/bad)
    if [ -n "$lk" ]; then
      tok=$(printf '%s.%07d;' $lk)
      echo "vm: cut $i: $tok in the store's files: $(grep -l "$tok" $store/* 2>/dev/null | tr '\n' ' ')(files: $(ls -l $store | awk 'NR > 1 { printf "%s=%s ", $9, $5 }'))"
    fi
    lost=$((lost + $1)) lostb=$((lostb + $2)) mixed=$((mixed + $3))
    if [ $i = 0 ]; then
      # Negative control: the same store judged against the last cut's log must miss keys
      # committed after this cut, or the judging could not see a loss.
      set -- $(judge $pc/cut.$((taken - 1)) $pc/keys control 2>/dev/null)
      [ $(($1 + $2)) -gt 0 ] && pass powercut-control-sees-loss ||
        fail powercut-control-sees-loss "an earlier image judged against a later log lost nothing"
    fi
    out=$(tallydb check $store 2>&1) ||
      { checkafter=$((checkafter + 1)); echo "vm: cut $i: tallydb check after reopening: $(echo "$out" | tr '\n' '|' | cut -c1-300)"; }
  else
    unbootable=$((unbootable + 1))
    echo "vm: cut $i: store did not open: $(tail -n 2 /tmp/messages 2>/dev/null | tr '\n' '|')"
    killall tallyd 2>/dev/null
  fi
  unmount_fs || { fail powercut-unmount "cut $i"; break; }
  i=$((i + 1))
done
echo "vm: tallydb check before opening had findings on $checkdirty of $taken images, after reopening on $checkafter;" \
  "batch-committed keys lost: $lostb"
echo "FIGURE powercut fs=$fs cuts=$taken lost_committed=$lost mixed=$mixed unbootable=$unbootable"
expect powercut-cuts-enough yes "$([ $taken -ge 30 ] && echo yes || echo "only $taken")"
expect powercut-lost-committed 0 $lost
expect powercut-lost-batch-committed 0 $lostb
expect powercut-mixed 0 $mixed
expect powercut-unbootable 0 $unbootable
expect powercut-check-after-reopen 0 $checkafter
