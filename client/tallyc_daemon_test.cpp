// tallyc against the real tallyd, in a sandbox with its own /tmp, /data and PID namespace: the
// client starts the daemon from /data/velmar/bin as on the router, and every command goes
// through the real store.
#include "testkit/Sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Installs the daemon where tallyc starts it and defines helpers for the scripts:
//   t ARGS   runs tallyc
//   val KEY  prints the value that `tallyc get KEY` printed, or <none> for an absent key
const char kSetup[] =
    "mkdir -p /data/velmar/bin /data/velmar/config\n"
    "cp \"$BIN/tallyd\" /data/velmar/bin/tallyd\n"
    "t() { \"$BIN/tallyc\" \"$@\"; }\n"
    "val() {\n"
    "  \"$BIN/tallyc\" get \"$1\" | awk '/^\\[parse_get_result\\]--\\[p2\\+1\\] = none$/ {\n"
    "    print \"<none>\"; exit }\n"
    "    /^\\[parse_get_result\\]--\\[p2\\+1\\] = / { print prev; exit } { prev = $0 }'\n"
    "}\n";

SandboxResult runWithDaemon(const std::string& script) {
  return Sandbox_run(std::string(kSetup) + script, kSandboxPid, 90);
}

TEST(TallycDaemon, StartsTheDaemonWhenNoneRuns) {
  SandboxResult r = runWithDaemon(
      // A stale process of the daemon's name, which the start must kill.
      "mkdir /tmp/old && cp /bin/sleep /tmp/old/tallyd\n"
      "/tmp/old/tallyd 100 &\n"
      "stale=$!\n"
      // Running under its name before the client looks for it.
      "until pgrep -x tallyd >/dev/null; do sleep 0.05; done\n"
      "t get a >/tmp/out\n"
      "echo \"get $?\"\n"
      "grep -c 'p2+1] = none$' /tmp/out\n"
      "test \"$(tail -c 3 /tmp/out)\" = ' ' && echo 'empty line last'\n"
      "wait $stale; echo \"stale ended by signal $(($? - 128))\"\n"
      "pgrep -x tallyd >/dev/null && echo running\n"
      "test -s /tmp/.tallyd_pid && echo pid file\n"
      "test -d /data/velmar/config/redis && echo database directory\n"
      "t set a=1 >/dev/null\n"
      "val a\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "get 0\n"
            "1\n"
            "empty line last\n"
            "stale ended by signal 15\n"
            "running\n"
            "pid file\n"
            "database directory\n"
            "1\n");
}

TEST(TallycDaemon, Exits255WhenTheDaemonCannotStart) {
  // The database directory is a regular file, so the daemon refuses to start.
  SandboxResult r = runWithDaemon(
      "touch /data/velmar/config/redis\n"
      "t get a\n"
      "echo \"status $?\"\n");
  EXPECT_EQ(r.out, "status 255\n");
  EXPECT_NE(r.err.find("connect to tallyd error: "), std::string::npos) << r.err;
}

TEST(TallycDaemon, StoredValuesRoundTrip) {
  SandboxResult r = runWithDaemon(
      "t set a=1 >/dev/null; val a\n"
      "t set a=b=c >/dev/null; val a\n"
      "t set a=x y >/dev/null; val a\n"
      "t set e= >/dev/null; val e\n"
      "t ram r=9; val r\n"
      "t replace r=10; val r\n"
      "t replace absent=1; val absent\n"
      "t remove r; val r\n"
      "t remove never\n"
      "echo \"remove $?\"\n"
      "val 'has space'\n"
      // Larger than the client's first frame buffer, in both directions.
      "big=$(head -c 5000 /dev/zero | tr '\\0' b)\n"
      "t set big=$big >/dev/null; [ \"$(val big)\" = \"$big\" ] && echo 'big value'\n"
      "t set \"k$big=v\" >/dev/null; [ \"$(val \"k$big\")\" = v ] && echo 'big key'\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "1\n"
            "b=c\n"
            "x y\n"
            "\n"
            "9\n"
            "10\n"
            "<none>\n"
            "<none>\n"
            "remove 0\n"
            "<none>\n"
            "big value\n"
            "big key\n");
}

TEST(TallycDaemon, EachInvocationSeesTheWritesOfThePreviousOne) {
  SandboxResult r = runWithDaemon(
      "t set c=start >/dev/null\n"
      "bad=0\n"
      "for i in $(seq 40); do\n"
      "  t set c=$i >/dev/null; [ \"$(val c)\" = $i ] || bad=$((bad + 1))\n"
      "  t remove c; [ \"$(val c)\" = '<none>' ] || bad=$((bad + 1))\n"
      "done\n"
      "echo \"stale reads $bad\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "stale reads 0\n");
}

TEST(TallycDaemon, IncAndDescCount) {
  SandboxResult r = runWithDaemon(
      "t inc n=5 | grep -x 5\n"
      "t desc n=7 | grep -x -- -2\n"
      "t set big=2147483647 >/dev/null\n"
      "t inc big=1 | grep -x -- -2147483648\n"
      "t set word=abc >/dev/null\n"
      "t inc word=5 | grep -x error\n"
      "echo \"inc on a word $?\"\n"
      "val word\n"
      "val n\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "5\n-2\n-2147483648\nerror\n"
            "inc on a word 0\n"
            "abc\n"
            "-2\n");
}

TEST(TallycDaemon, ListAndExport) {
  SandboxResult r = runWithDaemon(
      "t set p2=two words >/dev/null\n"
      "t set p1=1 >/dev/null\n"
      "t set q=other >/dev/null\n"
      "t list p\n"
      "echo \"list $?\"\n"
      "t export p\n"
      "echo \"|export $?\"\n"
      "t list nothing\n"
      "echo \"empty list $?\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "p1=1\np2=two words\n"
            "list 0\n"
            "export p1=\"1\";export p2=\"two words\";|export 0\n"
            "empty list 0\n");
}

TEST(TallycDaemon, EndMarkerTextInsideKeysAndValuesIsListed) {
  SandboxResult r = runWithDaemon(
      "t set m1=__end__ >/dev/null\n"
      "t set m__end__=x >/dev/null\n"
      "t set m2=a __end__ b >/dev/null\n"
      "t list m\n"
      "echo \"list $?\"\n"
      "t export m\n"
      "echo \"|export $?\"\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "m1=__end__\nm2=a __end__ b\nm__end__=x\n"
            "list 0\n"
            "export m1=\"__end__\";export m2=\"a __end__ b\";export m__end__=\"x\";|export 0\n");
}

TEST(TallycDaemon, ExportedValuesEvaluateSafely) {
  SandboxResult r = runWithDaemon(
      "t set 'v1=$(touch /tmp/ran1)' >/dev/null\n"
      "t set 'v2=`touch /tmp/ran2`' >/dev/null\n"
      "t set 'v3=a\"; touch /tmp/ran3; \"' >/dev/null\n"
      "t set 'v4=back\\slash\\' >/dev/null\n"
      "t set 'v-5=skipped' >/dev/null\n"
      "out=$(t export v 2>/tmp/err) || echo \"export failed\"\n"
      "eval \"$out\"\n"
      "printf '%s|' \"$v1\" \"$v2\" \"$v3\" \"$v4\"; echo\n"
      "cat /tmp/err\n"
      "ls /tmp | grep ran\n"
      "exit 0\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "$(touch /tmp/ran1)|`touch /tmp/ran2`|a\"; touch /tmp/ran3; \"|back\\slash\\|\n"
            "export: skipped key that is not a shell name: v-5\n");
}

TEST(TallycDaemon, SaveAndUpdateStoreTheEnvironment) {
  SandboxResult r = runWithDaemon(
      "t set start=1 >/dev/null\n"  // the daemon is up before save needs it
      "P_A=1 P_B='x y' Q_A=no t save P_\n"
      "echo \"save $?\"\n"
      "t list P_\n"
      "P_A=9 P_C=3 t update P_\n"
      "echo \"update $?\"\n"
      "t list P_\n"
      "t save NO_SUCH_\n"
      "echo \"no match $?\"\n"
      "val Q_A\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "save 0\n"
            "P_A=1\nP_B=x y\n"
            "update 0\n"
            "P_A=9\nP_B=x y\n"  // update replaces only what is stored
            "no match 0\n"
            "<none>\n");
}

TEST(TallycDaemon, RequestsAboveTheFrameLimitFailUnsent) {
  // The daemon answers a payload above 65536 bytes with an error and closes the connection,
  // dropping whatever was queued behind it; the client must not report such a request as done.
  SandboxResult r = runWithDaemon(
      "fits=$(head -c 65529 /dev/zero | tr '\\0' x)\n"  // "set k " + value + "\n": 65536
      "over=${fits}x\n"
      "t set start=1 >/dev/null\n"
      "t set k=$fits >/dev/null; echo \"set at the limit $?\"\n"
      "val k | awk '{ print length($0) }'\n"
      "t set k=$over >/dev/null; echo \"set above it $?\"\n"
      "val k | awk '{ print length($0) }'\n"
      "t get \"$over$over\" >/dev/null; echo \"get $?\"\n"
      "t delay d 5 \"$over\"; echo \"delay $?\"\n"
      "S_1=1 S_2=$over t save S_; echo \"save $?\"\n"
      "S_1=$over t update S_; echo \"update $?\"\n"
      "t set after=1 >/dev/null; val after\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "set at the limit 0\n"
            "65529\n"
            "set above it 1\n"
            "65529\n"
            "get 1\n"
            "delay 1\n"
            "save 1\n"
            "update 1\n"
            "1\n");
  EXPECT_NE(r.err.find("request too long\n"), std::string::npos) << r.err;
}

TEST(TallycDaemon, UpdateOfLargeValuesIsWhollyStored) {
  // Each replace is answered with its value: 480 KB of replies that the client never shows
  // must not stop the daemon from taking the later frames. A daemon stopped that way fails
  // every try. The client's 20 ms limit on a full socket also fails a try whenever a loaded
  // machine leaves either end unscheduled, or the daemon's file writes throttled, that long;
  // such stalls come in bursts while other tests sync, so tries are repeated after a pause
  // (replace is idempotent).
  SandboxResult r = runWithDaemon(
      "x=$(head -c 60000 /dev/zero | tr '\\0' x)\n"
      "y=$(head -c 60000 /dev/zero | tr '\\0' y)\n"
      "t set start=1 >/dev/null\n"
      "for i in 1 2 3 4 5 6 7 8; do env B_$i=$x \"$BIN/tallyc\" save B_$i || echo failed; done\n"
      "status=1\n"
      "for try in $(seq 10); do\n"
      "  env B_1=$y B_2=$y B_3=$y B_4=$y B_5=$y B_6=$y B_7=$y B_8=$y \"$BIN/tallyc\" update B_ \\\n"
      "    2>/dev/null && { status=0; break; }\n"
      "  sleep 0.5\n"
      "done\n"
      "echo \"update $status\"\n"
      // The client stops waiting for the daemon to take its frames after 800 ms; the daemon
      // still carries out the rest, perhaps after a later connection's request.
      "for i in $(seq 100); do t list B_ | grep -q =x || break; sleep 0.1; done\n"
      "t list B_ | awk '{ print substr($0, 1, 5), length($0) }'\n");
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = "update 0\n";
  for (int i = 1; i <= 8; i++) want += "B_" + std::to_string(i) + "=y 60004\n";
  EXPECT_EQ(r.out, want);
}

TEST(TallycDaemon, EventsAndDelayedActionsAreStored) {
  SandboxResult r = runWithDaemon(
      "printf '#!/bin/sh\\necho fired >/tmp/fired\\n' >/tmp/handler.sh\n"
      "chmod +x /tmp/handler.sh\n"
      "t event ev /tmp/handler.sh\n"
      "t delay k 3600 /tmp/nothing.sh\n"
      "t delay k ten /tmp/nothing.sh | head -n 1\n"
      "t list __\n"
      "t fire ev\n"
      "for i in $(seq 50); do test -e /tmp/fired && break; sleep 0.2; done\n"
      "cat /tmp/fired\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "help:\n"
            "__delay__k=3600 /tmp/nothing.sh\n"
            "__event__ev=/tmp/handler.sh\n"
            "fired\n");
}

TEST(TallycDaemon, RestartsAStoppedDaemonAndFindsCommittedData) {
  SandboxResult r = runWithDaemon(
      "t set kept=yes >/dev/null\n"
      "val kept\n"  // a read commits the write
      "pkill -INT -x tallyd\n"
      "for i in $(seq 50); do pgrep -x tallyd >/dev/null || break; sleep 0.1; done\n"
      "pgrep -x tallyd >/dev/null && echo still running\n"
      "val kept\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "yes\nyes\n");
}

}  // namespace
