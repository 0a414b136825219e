// Write batching, the switch file and compaction, observed on the real files of a running
// daemon and by killing it at chosen moments.
#include "testkit/TallydE2E.h"

namespace {

TEST(TallydBatch, SwitchFileChoosesTheLiveDatabase) {
  SandboxResult r = e2e_run(R"sh(start
stop
echo "fresh: $(cat /jffs/db/switch) $(stat -c %a /jffs/db/switch) $(ls /jffs/db | grep -c '^0\.')"
printf 1 > /jffs/db/switch
start
P 'do:set one 1\n' >/dev/null
stop
echo "one: $(cat /jffs/db/switch) $(ls /jffs/db | grep -c '^1\.')"
grep -c 'opening db:1 path:/jffs/db' /tmp/daemon.err
# A damaged or empty switch file falls back on the database that exists.
rm /jffs/db/0.*; printf 'zz' > /jffs/db/switch
start
P 'do:get one\n'
stop
: > /jffs/db/switch
start
P 'do:get one\n'
stop
grep -c 'switch file damaged; using db 1' /tmp/daemon.err)sh");
  EXPECT_EQ(r.out, R"sh(exit=0
fresh: 0 640 5
exit=0
one: 1 5
1
magicv1 0000010 get one 1\0
exit=0
magicv1 0000010 get one 1\0
exit=0
2
)sh") << r.err;
}

// Prints the seconds from the mark to each change of the data file (each commit), polling
// for `span` seconds.
const char kWatch[] = R"sh(
watch_commits() {
  local mark=$1 span=$2 last=$(stat -c %s.%Y.%Z /jffs/db/0.udbData)
  while awk -v a=$mark -v b=$(now) -v s=$span 'BEGIN { exit !(b - a < s) }'; do
    cur=$(stat -c %s.%Y.%Z /jffs/db/0.udbData)
    if [ "$cur" != "$last" ]; then awk -v a=$mark -v b=$(now) 'BEGIN { printf "commit %.1f\n", b - a }'; last=$cur; fi
    sleep 0.02
  done
}
)sh";

TEST(TallydBatch, OneCommitOneSecondAfterTheLastWrite) {
  SandboxResult r = e2e_run(std::string(kWatch) + R"sh(start
P 'do:set warm 1\n' 'do:get warm\n' >/dev/null
sleep 1.2
P 'do:set a 1\n' >/dev/null; sleep 0.5; P 'do:set b 2\n' >/dev/null; t=$(now)
watch_commits $t 3 | awk '{ print ($2 >= 0.8 && $2 <= 2.0) ? "commit about 1s after" : $0 }'
stop)sh");
  EXPECT_EQ(r.out, "commit about 1s after\nexit=0\n") << r.err;
}

TEST(TallydBatch, ReadCommitsFirstAndKillLosesOnlyTheOpenBatch) {
  // Negative control first: a write acknowledged but not yet committed is lost by kill -9;
  // the same write followed by a read is committed before the read answers.
  SandboxResult r = e2e_run(R"sh(start
P 'do:set lost 1\n' >/dev/null
kill -KILL $DPID; wait $DPID 2>/dev/null
start
P 'do:set kept 1\n' 'do:get kept\n' >/dev/null
kill -KILL $DPID; wait $DPID 2>/dev/null
start
P 'do:get lost\n' 'do:get kept\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(magicv1 0000014 get lost none\n
magicv1 0000011 get kept 1\0
exit=0
)sh") << r.err;
}

TEST(TallydBatch, SteadyWritesAreCommittedWithinFiveSeconds) {
  SandboxResult r = e2e_run(R"sh(start
t0=$(now); i=0
while awk -v a=$t0 -v b=$(now) 'BEGIN { exit !(b - a < 6.5) }'; do
  P "do:set w$i $i\n" >/dev/null; i=$((i + 1)); sleep 0.3
done
kill -KILL $DPID; wait $DPID 2>/dev/null
start
P 'do:get w0\n' listsum:w | sed 's/ last=.*//'
stop)sh");
  EXPECT_TRUE(TestText_has(r.out, "magicv1 0000009 get w0 0\\0\n")) << r.out << r.err;
  EXPECT_TRUE(TestText_has(r.out, "sorted=1")) << r.out;
}

TEST(TallydBatch, LargeBatchesAreCommittedWhileWritesKeepComing) {
  // 12000 pipelined writes, then kill -9 at once: what survives is a prefix of the writes,
  // and not nothing, because a batch holding more than 10000 records is committed.
  SandboxResult r = e2e_run(R"sh(start
P bulk:12000:k
kill -KILL $DPID; wait $DPID 2>/dev/null
start
P listsum:k > /tmp/sum; cat /tmp/sum
n=$(sed 's/.*n=\([0-9]*\).*/\1/' /tmp/sum)
last=$(printf 'k%06d' $((n - 1)))
grep -q "sorted=1 first=k000000 last=$last" /tmp/sum && [ $n -gt 0 ] && echo "prefix of the writes"
stop)sh",
                            90);
  EXPECT_TRUE(TestText_has(r.out, "BULK ok=12000\n")) << r.out << r.err;
  EXPECT_TRUE(TestText_has(r.out, "prefix of the writes\n")) << r.out;
}

// The sanitizers' allocator keeps freed blocks in quarantine on purpose.
#if !defined(__SANITIZE_ADDRESS__)
// A busy daemon's cache holds up to its high limit; once no client has been connected for a
// second it goes down to what it keeps at rest and the freed memory leaves the process. While
// a client stays connected nothing is trimmed.
TEST(TallydBatch, CacheIsTrimmedOnceNoClientIsConnected) {
  SandboxResult r = e2e_run(R"sh(start
rss() { awk '/^VmRSS/ { print $2 }' /proc/$DPID/status; }
P bulk:9000:k until:/tmp/go >/tmp/bulk & probe=$!
while [ ! -s /tmp/bulk ]; do sleep 0.05; done
sleep 2.5  # the batch is committed, the client still connected
busy=$(rss)
touch /tmp/go; wait $probe
sleep 2.5
rest=$(rss)
echo "resident KiB: busy $busy, at rest $rest" >&2
[ "$rest" -lt $((busy - 512)) ] && echo "trimmed at rest"
P listsum:k
stop)sh");
  EXPECT_EQ(r.out, "trimmed at rest\nLIST n=9000 sorted=1 first=k000000 last=k008999\nexit=0\n")
      << r.err;
}
#endif

// Rewrites one key with about 8.3 MiB of values in all: the data file passes the switch
// threshold while the live records stay small.
const char kFill[] = R"sh(
v=$(head -c 60000 /dev/zero | tr '\0' v)
# Ten sets per client process: a loaded machine starts processes slowly.
fill() {
  local ten=() i
  for i in $(seq 10); do ten+=("do:set big $v\n"); done
  for i in $(seq 15); do P "${ten[@]}" >/dev/null; done
}
# Waits until a backgrounded listing client has printed its first frame: the daemon then
# holds the listing's cursor.
listing_started() {
  local tries=0
  while [ ! -s "$1" ] && [ $tries -lt 600 ]; do sleep 0.05; tries=$((tries + 1)); done
}
)sh";

TEST(TallydBatch, CompactionSwitchesToTheOtherDatabase) {
  SandboxResult r = e2e_run(std::string(kFill) + R"sh(start
P 'do:set small 1\n' bulk:50:l >/dev/null
fill
sum0=$(P listsum:l)
sleep 2.5
echo "switch=$(cat /jffs/db/switch) old=$(ls /jffs/db | grep -c '^0\.') new=$(ls /jffs/db | grep -c '^1\.')"
[ "$(P listsum:l)" = "$sum0" ] && echo "same keys: $sum0"
P 'do:get small\n' 'do:get big\n' | cut -c1-30
stop
start
P 'do:get small\n'
stop
grep -c 'switch to new db: 1' /tmp/daemon.err
grep -c 'opening db:1' /tmp/daemon.err)sh",
                            90);
  EXPECT_EQ(r.out, R"sh(switch=1 old=0 new=5
same keys: LIST n=50 sorted=1 first=l000000 last=l000049
magicv1 0000012 get small 1\0
magicv1 0060009 get big vvvvvv
exit=0
magicv1 0000012 get small 1\0
exit=0
1
1
)sh") << r.err;
}

TEST(TallydBatch, SwitchFileThatCannotBeWrittenEndsTheDaemon) {
  // At start-up nothing of the database is opened; at compaction the live database stays
  // whole and named by the switch file. (The switch file is replaced through a temporary
  // file: a directory in its place makes every write fail, even for root.)
  SandboxResult r = e2e_run(std::string(kFill) + R"sh(
mkdir -p /jffs/db/switch.tmp
"$BIN/tallyd" -D 1 -d /jffs/db 2>>/tmp/daemon.err; echo "start-up exit=$?"
ls /jffs/db | tr '\n' ' '; echo
grep -c ': cannot write swich file$' /tmp/daemon.err
rmdir /jffs/db/switch.tmp
start
P 'do:set small 1\n' >/dev/null
mkdir /jffs/db/switch.tmp
fill
wait $DPID; echo "compaction exit=$?"
grep -c ': cannot write switch file$' /tmp/daemon.err
rmdir /jffs/db/switch.tmp
start
P 'do:get small\n'
stop
cat /jffs/db/switch; echo)sh",
                            90);
  EXPECT_EQ(r.out, R"sh(start-up exit=1
lock switch.tmp 
1
compaction exit=1
1
magicv1 0000012 get small 1\0
exit=0
0
)sh") << r.err;
}

TEST(TallydBatch, CompactionWaitsForListings) {
  // While a listing holds a cursor the database is not replaced; once it ends (or its client
  // vanished), the next commit switches. The listed values are large, so that a client that
  // does not read really holds the listing up.
  SandboxResult r = e2e_run(std::string(kFill) + R"sh(start
for i in $(seq 10 39); do P "do:set l$i $v\n" >/dev/null; done
P 'req:list l\n' recv until:/tmp/go rest > /tmp/slow &
listing_started /tmp/slow; fill; P 'do:set x 1\n' >/dev/null; sleep 1.5
echo "during list: $(cat /jffs/db/switch)"
touch /tmp/go; wait %P 2>/dev/null; tail -1 /tmp/slow
P 'do:set y 1\n' >/dev/null; sleep 2.5
echo "after list: $(cat /jffs/db/switch)"
P 'req:list l\n' recv close >/dev/null
fill
P 'do:set z 1\n' >/dev/null; sleep 2.5
echo "after vanished lister: $(cat /jffs/db/switch)"
P 'do:get x\n' 'do:get y\n'
stop)sh",
                            120);
  EXPECT_EQ(r.out, R"sh(during list: 0
REST n=29
after list: 1
after vanished lister: 0
magicv1 0000008 get x 1\0
magicv1 0000008 get y 1\0
exit=0
)sh") << r.err;
}

TEST(TallydBatch, FailedCommitStopsTheDaemonAndRecovers) {
  // A full disk: the commit fails, the daemon says so and exits 1 at once; with room again
  // the next start finds the last good commit.
  SandboxResult r = e2e_run(R"sh(
mkdir -p /jffs/db; mount -t tmpfs -o size=256k tmpfs /jffs/db
start
P 'do:set a 1\n' 'do:get a\n' >/dev/null
v=$(head -c 60000 /dev/zero | tr '\0' v)
for i in 1 2 3 4 5 6; do P "do:set big$i $v\n" >/dev/null 2>&1; done
P 'do:get a\n' >/dev/null 2>&1
wait $DPID; echo "exit=$?"
grep -c 'commit of db 0 failed' /tmp/daemon.err
mount -o remount,size=8m /jffs/db
start
P 'do:get a\n'
P listsum:big | sed 's/n=[0-6] .*/n=ok/'
stop)sh");
  EXPECT_EQ(r.out, R"sh(exit=1
1
magicv1 0000008 get a 1\0
LIST n=ok
exit=0
)sh") << r.err;
}

TEST(TallydBatch, CommitsMadeByReadsStillLeadToCompaction) {
  // A client that writes and reads back without pause never lets the commit timer expire:
  // every read commits, the next write re-arms the timer. The database still switches within
  // a few seconds of passing the threshold.
  SandboxResult r = e2e_run(std::string(kFill) + R"sh(start
P 'do:set small 1\n' >/dev/null
for i in $(seq 145); do P "do:set big $v\n" 'do:get small\n' >/dev/null; done
t0=$(now)
while awk -v a=$t0 -v b=$(now) 'BEGIN { exit !(b - a < 4) }'; do
  P 'do:set s 1\n' 'do:get s\n' >/dev/null; sleep 0.05
done
echo "switch while polling: $(cat /jffs/db/switch)"
P 'do:get small\n'
stop
grep -c 'switch to new db: 1' /tmp/daemon.err)sh",
                            90);
  EXPECT_EQ(r.out, R"sh(switch while polling: 1
magicv1 0000012 get small 1\0
exit=0
1
)sh") << r.err;
}

TEST(TallydBatch, LiveDataBeyondTheThresholdIsNotCopiedAtEveryCommit) {
  // 5000 values of 2 KiB: still beyond 8 MiB once compacted (a compaction writes each record
  // once). Later commits each followed by a quiet second must not copy the whole database again
  // until it has doubled. A slow machine may commit, and copy, while the load is still arriving,
  // so the copies are counted once the load has settled: a read commits, a due copy runs within
  // a second, and the daemon answers the next read only after it.
  SandboxResult r = e2e_run(R"sh(start
settle() { P 'do:get k1\n' >/dev/null; sleep 1.5; P 'do:get k1\n' >/dev/null; }
copies() { grep -c 'switch to new db' /tmp/daemon.err; }
v=$(head -c 2048 /dev/zero | tr '\0' v)
for b in $(seq 0 9); do
  (IFS=$'\n'; P $(for i in $(seq 0 499); do echo "do:set k$((b * 500 + i)) $v\n"; done)) >/dev/null
done
settle; first=$(copies)
[ "$first" -ge 1 ] && echo "copied after the load"
size=$(stat -c %s /jffs/db/$(cat /jffs/db/switch).udbData)
[ $size -gt 8388608 ] && echo "live data file beyond 8 MiB"
for i in 1 2 3; do P "do:set k$i x\n" >/dev/null; sleep 1.6; done
settle
[ "$(copies)" = "$first" ] && echo "no copy after three quiet commits"
P listsum:k | sed 's/ first=.*//'
stop)sh",
                            90);
  EXPECT_EQ(r.out, R"sh(copied after the load
live data file beyond 8 MiB
no copy after three quiet commits
LIST n=5000 sorted=1
exit=0
)sh") << r.err;
}

TEST(TallydBatch, ReaderThatStopsReadingIsClosedAfterThirtySeconds) {
  // A listing whose client takes no byte holds a cursor, so compaction waits; 30 seconds
  // without a byte taken close that connection and compaction follows. A request that stays
  // half-sent just as long is no reason to close: the daemon has no idle time-out.
  SandboxResult r = e2e_run(std::string(kFill) + R"sh(start
for i in $(seq 10 39); do P "do:set l$i $v\n" >/dev/null; done
P 'raw:magicv1 0000010 ge' sleep:36000 'raw:t small\n' recv > /tmp/half & half=$!
P 'req:list l\n' recv until:/tmp/go rest > /tmp/slow 2>&1 & slow=$!
listing_started /tmp/slow; t0=$(now)
P 'do:set small 1\n' >/dev/null; fill; P 'do:get small\n' >/dev/null
at() { while awk -v a=$t0 -v b=$(now) -v s=$1 'BEGIN { exit !(b - a < s) }'; do sleep 0.2; done; }
at 25; echo "after 25 s: $(cat /jffs/db/switch)"
at 34; echo "after 34 s: $(cat /jffs/db/switch)"
touch /tmp/go; wait $half $slow; grep -o 'FAIL.*' /tmp/slow | cut -c1-4
cat /tmp/half
P 'do:get small\n'
stop)sh",
                            120);
  EXPECT_EQ(r.out, R"sh(after 25 s: 0
after 34 s: 1
FAIL
magicv1 0000012 get small 1\0
magicv1 0000012 get small 1\0
exit=0
)sh") << r.err;
}

// Zeroes the four bytes of pid $1's entry in the index of database 0, as a torn page would.
const char kZeroEntry[] = R"sh(
zero_entry() { printf '\0\0\0\0' | dd of=/jffs/db/0.udbIndex bs=1 seek=$(($1 * 4)) conv=notrunc 2>/dev/null; }
# The keys a salvage of the stopped store recovers, one per line.
salvaged() { rm -rf /jffs/s; "$BIN/tallydb" salvage /jffs/db /jffs/s >/dev/null 2>&1; "$BIN/tallydb" dump /jffs/s | tail -n +2 | cut -f1 | sort; }
)sh";

TEST(TallydBatch, DamagedStoreKeepsItsFilesThroughCompactionAndServes) {
  // One record's index entry is lost: the list walk ends there, but the data file still holds
  // every later record. Writes past the threshold must not switch to a copy without them.
  SandboxResult r = e2e_run(std::string(kFill) + kZeroEntry + R"sh(start
P bulk:50:l >/dev/null; P 'do:set small 1\n' 'do:get small\n' >/dev/null
stop >/dev/null
zero_entry 10
salvaged > /tmp/before; echo "readable before: $(wc -l < /tmp/before)"
start
fill; sleep 2.5; P 'do:set after 1\n' >/dev/null; sleep 2.5
echo "switch=$(cat /jffs/db/switch) new files=$(ls /jffs/db | grep -c '^1\.')"
P 'do:get small\n'
stop
grep -c 'db 0 is damaged: its list reaches .* stored records; not compacted' /tmp/daemon.err
salvaged > /tmp/after
echo "lost: $(comm -23 /tmp/before /tmp/after | wc -l)")sh",
                            120);
  EXPECT_EQ(r.out, R"sh(readable before: 50
switch=0 new files=0
magicv1 0000012 get small 1\0
exit=0
1
lost: 0
)sh") << r.err;
}

TEST(TallydBatch, StoreWhoseHeaderCannotBeReadIsNotOpenedAsEmpty) {
  // Opened as an empty database, the first write would save a new header under another pid
  // and every restart would show nothing of what the store holds.
  SandboxResult r = e2e_run(std::string(kZeroEntry) + R"sh(start
P bulk:20:h >/dev/null; P 'do:get h000001\n' >/dev/null
stop >/dev/null
zero_entry 1
sum=$(cat /jffs/db/0.udbIndex /jffs/db/0.udbData | md5sum)
timeout 10 "$BIN/tallyd" -D 1 -d /jffs/db 2>>/tmp/daemon.err >>/tmp/daemon.out; echo "exit=$?"
grep -c 'holds records but its header (pid 1) cannot be read; not opened as empty' /tmp/daemon.err
[ "$(cat /jffs/db/0.udbIndex /jffs/db/0.udbData | md5sum)" = "$sum" ] && echo "files unchanged"
salvaged | wc -l)sh");
  EXPECT_EQ(r.out, "exit=1\n1\nfiles unchanged\n20\n") << r.err;
}

TEST(TallydBatch, FailedCompactionIsNotRetriedAtEveryCommit) {
  // A flash with no room for a second copy of the live data: the copy fails, and the commits
  // that follow must not each read and copy the whole store again. The later writes go to keys
  // whose neighbours in the list are small ("a..."): a new key rewrites its predecessors, and
  // one of the 60 KB records would need more room than the test leaves.
  SandboxResult r = e2e_run(R"sh(mkdir -p /jffs/small; mount -t tmpfs -o size=16m small /jffs/small
D=/jffs/small/db
size() { stat -c %s $D/0.udbData; }
v=$(head -c 60000 /dev/zero | tr '\0' v)
start -d $D
P 'do:set a0 1\n' >/dev/null
for i in $(seq 10 29); do P "do:set c$i $v\n" >/dev/null; done
while [ $(size) -lt 8250000 ]; do P "do:set big $v\n" 'do:get big\n' >/dev/null; done
stop >/dev/null
# 768 KiB stay free: room for the writes below, not for a 1.2 MB copy.
avail=$(df -k --output=avail /jffs/small | tail -n 1)
dd if=/dev/zero of=/jffs/small/filler bs=1k count=$((avail - 768)) 2>/dev/null
start -d $D
while [ $(size) -le 8388608 ]; do P "do:set big $v\n" 'do:get big\n' >/dev/null; done
sleep 2.5
for i in 1 2 3 4; do P "do:set a$i 1\n" >/dev/null; sleep 1.5; done
P listsum:c | sed 's/ first=.*//'
P 'do:get a4\n'
stop
echo "failures logged: $(grep -c 'switch to db 1 failed' /tmp/daemon.err)"
echo "switch=$(cat $D/switch) copy files=$(ls $D | grep -c '^1\.')"
cat /tmp/daemon.err >&2; df -k /jffs/small >&2)sh",
                            120);
  EXPECT_EQ(r.out, R"sh(LIST n=20 sorted=1
magicv1 0000009 get a4 1\0
exit=0
failures logged: 1
switch=0 copy files=0
)sh") << r.err;
}

}  // namespace
