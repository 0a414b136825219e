// Start-up, options, detaching, signals, the socket and the directory lock of the daemon.
#include "testkit/TallydE2E.h"

namespace {

// Each of the five refused starts exits 1, and none of them creates anything, since only "plain"
// is listed in /jffs.
TEST(TallydStartup, OptionsAndDatabaseDirectory) {
  // A directory named with a trailing slash is created with mode 700. A doubled slash still yields
  // a directory with four names containing udb.
  SandboxResult r = e2e_run(R"sh(
"$BIN/tallyd" -h; echo "help=$?"
touch /jffs/plain; "$BIN/tallyd" -D 1 -d /jffs/plain; echo "file=$?"
"$BIN/tallyd" -D 1 -d ''; echo "empty=$?"
"$BIN/tallyd" -D 1 -d "/jffs/$(head -c 130 /dev/zero | tr '\0' d)"; echo "longdir=$?"
"$BIN/tallyd" -D 1 -s "/tmp/$(head -c 110 /dev/zero | tr '\0' s)"; echo "longsock=$?"
ls /jffs
"$BIN/tallyd" -D 1 -d /jffs/new/ 2>/dev/null & pid=$!
P wait 'do:set a 1\n' >/dev/null; kill -INT $pid; wait $pid
stat -c '%n %a %F' /jffs/new
"$BIN/tallyd" -D 1 -d /jffs/two// 2>/dev/null & pid=$!
P wait 'do:set a 1\n' >/dev/null; kill -INT $pid; wait $pid
ls /jffs/two/ | grep -c udb
# Unknown options get getopt's message (the C library's words) and are ignored, and so are
# operands.
"$BIN/tallyd" -D 1 -x -d /jffs/opt extra 2>/tmp/opt.err & pid=$!
P wait 'do:set a 1\n' >/dev/null; kill -INT $pid; wait $pid; echo "unknown option=$?"
grep -c -e "invalid option -- 'x'" -e "unrecognized option: x" /tmp/opt.err
test -f /jffs/opt/switch && echo "-d still read"
)sh");
  // "-d still read" shows that neither the unknown -x nor the operand "extra" keeps -d from being
  // taken. The daemon still exits 0 on SIGINT.
  EXPECT_EQ(r.out, R"sh(help=1
file=1
empty=1
longdir=1
longsock=1
plain
/jffs/new 700 directory
4
unknown option=0
1
-d still read
)sh") << r.err;
  // The counts are exact: usage once for -h, then two path errors and two too-long messages for
  // the other refusals.
  EXPECT_EQ(TestText_count(r.err, "Usage: tallyd xxx todo\n"), 1);
  EXPECT_EQ(TestText_count(r.err, "Database path error\n"), 2);
  EXPECT_EQ(TestText_count(r.err, "too long"), 2);
}

TEST(TallydStartup, ForegroundLogsAndStaleSocket) {
  // The stale socket of a killed daemon is replaced; log lines reach standard error.
  SandboxResult r = e2e_run(R"sh(start
P 'do:set a 1\n' 'do:get a\n' >/dev/null
kill -KILL $DPID; wait $DPID 2>/dev/null
test -S /tmp/.tallyd_server && echo stale
start
P 'do:get a\n'
stop
cat /tmp/daemon.err)sh");
  // "stale" proves the socket file outlived SIGKILL. The restarted daemon replaces it and answers
  // with an 8-byte payload, "get a 1" plus its NUL.
  EXPECT_TRUE(TestText_has(r.out, "stale\nmagicv1 0000008 get a 1\\0\nexit=0\n")) << r.out;
  EXPECT_EQ(TestText_count(r.out, "opening db:0 path:/jffs/db"), 2) << r.out;
  // The first start loads no record; the second loads the one set before the kill.
  EXPECT_TRUE(TestText_has(r.out, "Load count=0 maxPos=")) << r.out;
  EXPECT_TRUE(TestText_has(r.out, "Load count=1 maxPos=")) << r.out;
  // Only the SIGINT stop logs "exit.."; the daemon killed by SIGKILL writes none.
  EXPECT_EQ(TestText_count(r.out, "exit.."), 1) << r.out;
}

// The sed keeps only the priority and the message and hides maxPos, so the foreground and detached
// runs print identical lines.
TEST(TallydStartup, LogLinesReachTheSystemLogWithTheirPriorities) {
  // The opening line goes out at priority value 32, every other line as daemon.err (27);
  // a detached daemon, whose standard error is gone, logs the same lines there.
  SandboxResult r = e2e_run(R"sh(syslog_capture
start
stop
"$BIN/tallyd" -d /jffs/db; pid=$(cat /tmp/.tallyd_pid)
P wait 'do:set a 1\n' >/dev/null
kill -USR2 $pid
for i in $(seq 200); do [ $(grep -c 'exit\.\.' /tmp/syslog) -ge 2 ] && break; sleep 0.05; done
sed -E 's/^(<[0-9]+>).* tallyd\[[0-9]+\]: /\1 /; s/maxPos=[0-9]+/maxPos=N/' /tmp/syslog)sh");
  // exit=0 comes from the foreground stop. The loop above waits up to 200 × 0.05 s = 10 s for the
  // detached daemon's exit line.
  EXPECT_EQ(r.out, R"sh(exit=0
<32> opening db:0 path:/jffs/db
<27> Load count=0 maxPos=N
<27> exit..
<32> opening db:0 path:/jffs/db
<27> Load count=0 maxPos=N
<27> exit..
)sh") << r.err;
}

// The parent returns 0, and the daemon named in the pid file leads its own session. After SIGUSR2
// it ends within the 5-second poll, leaving the socket and pid file behind.
TEST(TallydStartup, DetachesWithAPidFile) {
  // "-D -d /jffs/other" takes "-d" as the value of -D, so the default directory is served (a reads
  // 1) and /jffs/other never appears.
  SandboxResult r = e2e_run(R"sh(
"$BIN/tallyd" -d /jffs/db; echo "parent=$?"
pid=$(cat /tmp/.tallyd_pid)
P wait 'do:set a 1\n'
kill -0 $pid && echo alive
ps -o sid= -p $pid | tr -d ' ' | grep -qx "$pid" && echo "own session"
kill -USR2 $pid
for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
kill -0 $pid 2>/dev/null && echo "still running"
test -S /tmp/.tallyd_server && test -f /tmp/.tallyd_pid && echo "files left"
# -D at the end lacks its argument: the daemon detaches as usual.
"$BIN/tallyd" -d /jffs/db -D 2>/dev/null; echo "parent=$?"
pid=$(cat /tmp/.tallyd_pid)
P wait 'do:get a\n'
kill -TERM $pid
for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
# -D followed by -d swallows it: the directory stays the default.
"$BIN/tallyd" -D -d /jffs/other 2>/dev/null & fg=$!
P wait 'do:get a\n'
kill -INT $fg; wait $fg; echo "fg=$?"
test -e /jffs/other || echo "no /jffs/other"
# No pid file can be written: the parent says so, the daemon runs on.
rm -f /tmp/.tallyd_pid; mkdir /tmp/.tallyd_pid
"$BIN/tallyd" -d /jffs/db 2>/tmp/parent.err; echo "parent=$?"; cat /tmp/parent.err
P wait 'do:get a\n'
)sh");
  // With a directory at the pid path the parent exits 1 and prints "Invalid pid file", yet the
  // daemon serves.
  EXPECT_EQ(r.out, R"sh(parent=0
magicv1 0000009 set a ok\n
alive
own session
files left
parent=0
magicv1 0000008 get a 1\0
magicv1 0000008 get a 1\0
fg=0
no /jffs/other
parent=1
Invalid pid file
magicv1 0000008 get a 1\0
)sh") << r.err;
}

// A link at the pid path makes the parent exit 1 with one message. The link and the target's text
// stay untouched.
TEST(TallydStartup, PidFileIsNeverWrittenThroughALinkOrIntoAFifo) {
  // Anyone may plant these in /tmp; the root daemon must neither overwrite the link's target
  // nor hang on the FIFO. It serves all the same, without a pid file.
  SandboxResult r = e2e_run(R"sh(
printf SAFE > /tmp/victim; ln -s /tmp/victim /tmp/.tallyd_pid
"$BIN/tallyd" -d /jffs/db 2>/tmp/parent.err; echo "parent=$?"
P wait 'do:set a 1\n'
echo "victim=$(cat /tmp/victim)"; test -L /tmp/.tallyd_pid && echo "link left"
grep -c 'pid file /tmp/.tallyd_pid is a symbolic link; not written' /tmp/parent.err
kill -INT $(pgrep -x tallyd); while pgrep -x tallyd >/dev/null; do sleep 0.05; done
rm /tmp/.tallyd_pid; mkfifo /tmp/.tallyd_pid
timeout 5 "$BIN/tallyd" -d /jffs/db 2>/tmp/parent.err; echo "parent=$?"
P wait 'do:get a\n'
)sh");
  // A parent stuck opening the FIFO would be killed by timeout with status 124, so parent=1 shows
  // it returned by itself.
  EXPECT_EQ(r.out, R"sh(parent=1
magicv1 0000009 set a ok\n
victim=SAFE
link left
1
parent=1
magicv1 0000008 get a 1\0
)sh") << r.err;
}

// Reply lengths follow the key, e.g. "get kUSR2 v" plus NUL is 12 bytes, against 11 for kINT.
TEST(TallydStartup, EveryStopSignalCommitsTheOpenBatch) {
  // A write acknowledged just before the signal (well inside the one-second batch) survives.
  SandboxResult r = e2e_run(R"sh(
for sig in INT USR2 TERM; do
  start
  P "do:set k$sig v\n" >/dev/null
  kill -$sig $DPID; wait $DPID; echo "$sig exit=$?"
done
start
P 'do:get kINT\n' 'do:get kUSR2\n' 'do:get kTERM\n'
stop
grep -c 'exit\.\.' /tmp/daemon.err)sh");
  // Four exit lines are the three signal stops plus the final stop, since start appends to
  // /tmp/daemon.err.
  EXPECT_EQ(r.out, R"sh(INT exit=0
USR2 exit=0
TERM exit=0
magicv1 0000011 get kINT v\0
magicv1 0000012 get kUSR2 v\0
magicv1 0000012 get kTERM v\0
exit=0
4
)sh") << r.err;
}

// The socket has mode 600, so a probe running as uid 65534 fails to connect. The owner gets "none"
// for the unset key, 11 bytes with its line feed.
TEST(TallydStartup, OnlyTheOwnerMayConnect) {
  SandboxResult r = e2e_run(R"sh(start
stat -c '%a' /tmp/.tallyd_server
setpriv --reuid=65534 --regid=65534 --clear-groups "$PROBE" 'do:get a\n' | cut -c1-12
P 'do:get a\n'
stop)sh");
  EXPECT_EQ(r.out, R"sh(600
FAIL connect
magicv1 0000011 get a none\n
exit=0
)sh") << r.err;
}

// The rival exits 1 only after at least 3 seconds (awk prints 1 only then), creates no socket, and
// leaves every file but the lock unchanged.
TEST(TallydStartup, SecondDaemonOnTheSameDirectoryGivesUp) {
  SandboxResult r = e2e_run(R"sh(start
P 'do:set a 1\n' 'do:get a\n' >/dev/null
snap() { ls -l --time-style=full-iso /jffs/db | grep -v ' lock$'; }
before=$(snap)
t0=$(now)
"$BIN/tallyd" -D 1 -d /jffs/db -s /tmp/second 2>/tmp/second.err; echo "second=$?"
echo "waited $(awk -v a=$t0 -v b=$(now) 'BEGIN { print (b - a >= 3) }')"
grep -c 'in use' /tmp/second.err
test -e /tmp/second || echo "no second socket"
test "$before" = "$(snap)" && echo "database untouched"
P 'do:get a\n'
# A second daemon started while the first stops takes over.
"$BIN/tallyd" -D 1 -d /jffs/db -s /tmp/second 2>>/tmp/second.err & second=$!
sleep 1; stop
"$PROBE" -s /tmp/second wait 'do:get a\n'
kill -INT $second; wait $second; echo "second=$?")sh");
  // A rival started a second before the first stops takes the directory once it is free and serves
  // the stored value on its own socket.
  EXPECT_EQ(r.out, R"sh(second=1
waited 1
1
no second socket
database untouched
magicv1 0000008 get a 1\0
exit=0
magicv1 0000008 get a 1\0
second=0
)sh") << r.err;
}

// A failed detached start keeps the pid file naming the first daemon and leaves no extra tallyd
// running.
TEST(TallydStartup, ADetachedStartOnADirectoryInUseFailsAndLeavesThePidFile) {
  // The pid file must keep naming the daemon that serves, and the start must not pass for done.
  SandboxResult r = e2e_run(R"sh(
"$BIN/tallyd" -d /jffs/db; pid=$(cat /tmp/.tallyd_pid)
P wait 'do:set a 1\n' >/dev/null
"$BIN/tallyd" -d /jffs/db 2>/tmp/second.err; echo "second=$?"
grep -c 'in use by another tallyd' /tmp/second.err
test "$(cat /tmp/.tallyd_pid)" = "$pid" && echo "pid file names the first"
pgrep -x tallyd | tr -d ' ' | grep -vx "$pid" || echo "no other tallyd"
P 'do:get a\n'
kill -USR2 $pid
for i in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.05; done
# Once the directory is free a detached start takes it and names its own process.
"$BIN/tallyd" -d /jffs/db; echo "third=$?"
P wait 'do:get a\n'
test "$(cat /tmp/.tallyd_pid)" = "$(pgrep -x tallyd)" && echo "pid file names the third"
)sh");
  // After the first stops, a detached start succeeds and its pid file names the only tallyd.
  EXPECT_EQ(r.out, R"sh(second=1
1
pid file names the first
no other tallyd
magicv1 0000008 get a 1\0
third=0
magicv1 0000008 get a 1\0
pid file names the third
)sh") << r.err;
}

// held() probes the lock with flock -n, which succeeds only while nobody holds it. It then starts
// a rival that must exit 1 with the in-use message.
TEST(TallydStartup, StartedWithoutStandardStreamsTheDaemonKeepsItsDirectoryLock) {
  // As an init script or a supervisor may start it: descriptors 0 to 2 closed. Whatever the
  // daemon opens must not take their numbers, or detaching (which reopens them) would close the
  // lock, and log lines would go into the lock file or the loop's descriptors.
  SandboxResult r = e2e_run(R"sh(
held() {
  flock -n /jffs/db/lock true && echo "$1: lock free" || echo "$1: lock held"
  rm -f /tmp/second
  timeout 20 "$BIN/tallyd" -D 1 -d /jffs/db -s /tmp/second 2>/tmp/second.err
  echo "$1: second=$? $(grep -c 'in use by another tallyd' /tmp/second.err)"
  test -e /tmp/second && echo "$1: second socket"
  P 'do:get a\n'
  echo "$1: lock file $(stat -c %s /jffs/db/lock) bytes"; }
"$BIN/tallyd" -d /jffs/db <&- >&- 2>&-; echo "parent=$?"
P wait 'do:set a 1\n' >/dev/null
held detached
kill -USR2 $(cat /tmp/.tallyd_pid)
while pgrep -x tallyd >/dev/null; do sleep 0.05; done
"$BIN/tallyd" -D 1 -d /jffs/db <&- >&- 2>&- & pid=$!
P wait >/dev/null
held foreground
kill -INT $pid; wait $pid; echo "foreground exit=$?"
)sh",
                            90);
  // Both runs keep the lock and leave the lock file at 0 bytes, so no log line reached it.
  EXPECT_EQ(r.out, R"sh(parent=0
detached: lock held
detached: second=1 1
magicv1 0000008 get a 1\0
detached: lock file 0 bytes
foreground: lock held
foreground: second=1 1
magicv1 0000008 get a 1\0
foreground: lock file 0 bytes
foreground exit=0
)sh") << r.err;
}

// Under ulimit -n 32 one failure line exists after 2.5 s, because the first failure is logged at
// once and later ones once a minute.
TEST(TallydStartup, RunningOutOfDescriptorsPausesAccepting) {
  // Clients kept waiting at the descriptor limit make accept fail at every retry: the first
  // failure is logged at once, then one line a minute with the count.
  SandboxResult r = e2e_run(R"sh(
bash -c 'ulimit -n 32; exec "$BIN/tallyd" -D 1 -d /jffs/db' 2>>/tmp/daemon.err & DPID=$!
P wait
P hold:60 sleep:3000 > /tmp/held &
sleep 2.5; echo "after 2.5 s: $(grep -c 'accept() failed errno=24' /tmp/daemon.err)"
wait %P; cat /tmp/held
P 'do:set a 1\n' 'do:get a\n'
P hold:60 sleep:62000 drop
P 'do:get a\n'
stop
# (The error's text differs between C libraries.)
grep -o 'accept() failed errno=24.*' /tmp/daemon.err | sed -E 's/ \([^)]*\)//; s/, [0-9]+ times/, N times/')sh",
                            90);
  // The 62-second hold outlasts a minute, which yields the counted line. The sed removes the
  // library's parenthesized text and the count.
  EXPECT_EQ(r.out, R"sh(after 2.5 s: 1
HELD 60
magicv1 0000009 set a ok\n
magicv1 0000008 get a 1\0
HELD 60
magicv1 0000008 get a 1\0
exit=0
accept() failed errno=24
accept() failed errno=24, N times since the last report
)sh") << r.err;
}

}  // namespace
