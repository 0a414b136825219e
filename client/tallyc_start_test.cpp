// tallyc while the daemon is starting, in a sandbox with its own /tmp, /data and PID namespace.
// A starting daemon opens its store before it listens: until then a connect finds no socket, or
// a stale socket file of the previous run that refuses it. A call in that window must wait for
// the daemon the pid file names rather than kill it; a pid file that names no live daemon must
// change nothing of what scripts saw before (the daemon killed by name, started, and asked).
//
// The daemon at /data/velmar/bin/tallyd is a stand-in with the real one's start: it detaches,
// its parent writes the pid file (refusing a link or a non-regular file there, as the daemon
// does) and exits, and the child, named tallyd, waits as many seconds as /tmp/delay says (an
// open that takes that long) and then becomes the real tallyd in the foreground under the same
// pid. Every start appends the daemon's pid to /tmp/starts.
#include <gtest/gtest.h>

#include <string>

#include "testkit/Sandbox.h"

namespace {

// Helpers for the scripts:
//   t ARGS         runs tallyc
//   val KEY        prints the value that `tallyc get KEY` printed, or <none> for an absent key
//   start_daemon   starts the daemon as a start script does
//   stop_daemon    stops it in order, which leaves its socket file and pid file behind
//   since START    whole seconds since START (from `date +%s%N`)
const char kSetup[] =
    "mkdir -p /data/velmar/bin /data/velmar/config /data/velmar/real\n"
    "cp \"$BIN/tallyd\" /data/velmar/real/tallyd\n"
    "cat >/data/velmar/bin/tallyd <<'EOF'\n"
    "#!/bin/sh\n"
    "if [ \"$1\" != --child ]; then\n"
    "  /data/velmar/bin/tallyd --child \"$@\" </dev/null >/dev/null 2>&1 &\n"
    "  echo $! >>/tmp/starts\n"
    "  p=/tmp/.tallyd_pid\n"
    "  if [ ! -L $p ] && { [ ! -e $p ] || [ -f $p ]; }; then printf %d $! >$p; fi\n"
    "  exit 0\n"
    "fi\n"
    "shift\n"
    "sleep \"$(cat /tmp/delay 2>/dev/null || echo 0)\"\n"
    "exec /data/velmar/real/tallyd -D fg \"$@\"\n"
    "EOF\n"
    "chmod +x /data/velmar/bin/tallyd\n"
    "t() { \"$BIN/tallyc\" \"$@\"; }\n"
    "val() {\n"
    "  \"$BIN/tallyc\" get \"$1\" | awk '/^\\[parse_get_result\\]--\\[p2\\+1\\] = none$/ {\n"
    "    print \"<none>\"; exit }\n"
    "    /^\\[parse_get_result\\]--\\[p2\\+1\\] = / { print prev; exit } { prev = $0 }'\n"
    "}\n"
    "start_daemon() { /data/velmar/bin/tallyd -d /data/velmar/config/redis; }\n"
    "stop_daemon() {\n"
    "  pkill -INT -x tallyd\n"
    "  for i in $(seq 100); do pgrep -x tallyd >/dev/null || break; sleep 0.1; done\n"
    "}\n"
    "since() { echo $(( ($(date +%s%N) - $1) / 1000000000 )); }\n"
    // A store with a=1 whose daemon was stopped: the stale socket file stays, and so does the
    // pid file, naming a process that is gone.
    "stale_store() {\n"
    "  t set a=1 >/dev/null; val a >/dev/null; stop_daemon\n"
    "  test -S /tmp/.tallyd_server || echo 'no stale socket'\n"
    "  : >/tmp/starts\n"
    "}\n"
    // Whether the one daemon that runs is the first one started.
    "first_serves() {\n"
    "  echo \"starts $(wc -l </tmp/starts)\"\n"
    "  [ \"$(pgrep -x tallyd)\" = \"$(head -n 1 /tmp/starts)\" ] && echo 'first daemon serves'\n"
    "}\n";

SandboxResult run(const std::string& script) {
  return Sandbox_run(std::string(kSetup) + script, kSandboxPid, 120);
}

TEST(TallycDaemonStarting, CallsDuringAStartWaitForThatDaemon) {
  struct Case {
    const char* name;
    const char* script;  // the daemon takes 3 s to reach its socket
    const char* want;
  };
  const Case kCases[] = {
      {"first call of a fresh boot: no socket file, no pid file",
       "echo 3 >/tmp/delay\n"
       "t set a=1 >/dev/null; echo \"set $?\"\n"
       "val a\n",
       "set 0\n1\n"},
      {"restart by a start script: the old socket file refuses until the new daemon binds",
       "stale_store\n"
       "echo 3 >/tmp/delay\n"
       "start_daemon\n"
       "t get a >/dev/null; echo \"get $?\"\n"
       "val a\n",
       "get 0\n1\n"},
      {"several calls while the daemon starts, no socket file yet",
       "echo 3 >/tmp/delay\n"
       "start_daemon\n"
       "t set b=2 >/dev/null & other=$!\n"
       "sleep 1; t set c=3 >/dev/null; echo \"set $?\"\n"
       "wait $other; echo \"set $?\"\n"
       "val b; val c\n",
       "set 0\nset 0\n2\n3\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxResult r = run(std::string(c.script) + "first_serves\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(c.want) + "starts 1\nfirst daemon serves\n") << r.err;
  }
}

// A pid file next to a stale socket that names no starting daemon: the call goes on at once as
// it always did. A fake daemon is `sleep` under the daemon's name, which never listens.
TEST(TallycDaemonStarting, APidFileThatNamesNoLiveDaemonChangesNothing) {
  struct Case {
    const char* name;
    const char* plant;  // after stale_store; may set $fake, the pid of a process to look at
    const char* fate;   // prints what became of $fake
    const char* wantFate;
  };
  const Case kCases[] = {
      {"the stopped daemon's pid", "", "", ""},
      {"no pid file", "rm /tmp/.tallyd_pid\n", "", ""},
      {"another program's pid",
       "sleep 100 & fake=$!\n"
       "printf %d $fake >/tmp/.tallyd_pid\n",
       "kill -0 $fake && echo 'other program untouched'\n", "other program untouched\n"},
      {"a daemon that ends without listening",
       "/tmp/old/tallyd 2 & fake=$!\n"
       "printf %d $fake >/tmp/.tallyd_pid\n",
       "wait $fake; echo \"fake ended $?\"\n", "fake ended 0\n"},
      {"a live daemon's pid behind a symbolic link",
       "/tmp/old/tallyd 100 & fake=$!\n"
       "printf %d $fake >/tmp/pid; rm /tmp/.tallyd_pid; ln -s /tmp/pid /tmp/.tallyd_pid\n",
       "wait $fake; echo \"fake ended by signal $(($? - 128))\"\n", "fake ended by signal 15\n"},
      {"a live daemon's pid with trailing bytes",
       "/tmp/old/tallyd 100 & fake=$!\n"
       "printf '%d x' $fake >/tmp/.tallyd_pid\n",
       "wait $fake; echo \"fake ended by signal $(($? - 128))\"\n", "fake ended by signal 15\n"},
      {"a live daemon's pid waiting in a FIFO",
       "/tmp/old/tallyd 100 & fake=$!\n"
       "rm /tmp/.tallyd_pid; mkfifo /tmp/.tallyd_pid\n"
       "exec 3<>/tmp/.tallyd_pid; printf %d $fake >&3\n",
       "wait $fake; echo \"fake ended by signal $(($? - 128))\"\n", "fake ended by signal 15\n"},
      // Opening it for reading the usual way would wait for a writer that never comes.
      {"a FIFO nobody writes", "rm /tmp/.tallyd_pid; mkfifo /tmp/.tallyd_pid\n", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxResult r = run(std::string("mkdir /tmp/old && cp /bin/sleep /tmp/old/tallyd\n") +
                          "stale_store\n" + c.plant +
                          "start=$(date +%s%N)\n"
                          "t get a >/dev/null; echo \"get $?\"\n"
                          "val a\n"
                          "first_serves\n"
                          // The call took what it always did: no wait for the daemon's socket.
                          "[ $(since $start) -lt 15 ] && echo quick\n" +
                          c.fate);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("get 0\n1\nstarts 1\nfirst daemon serves\nquick\n") + c.wantFate)
        << r.err;
  }
}

// A daemon that never reaches its socket is waited for only so long; then it is killed and a
// new one started, as before.
TEST(TallycDaemonStarting, TheWaitForAStartingDaemonIsBounded) {
  SandboxResult r = run(
      "mkdir /tmp/old && cp /bin/sleep /tmp/old/tallyd\n"
      "stale_store\n"
      "/tmp/old/tallyd 1000 & fake=$!\n"
      "printf %d $fake >/tmp/.tallyd_pid\n"
      "start=$(date +%s%N)\n"
      "t get a >/dev/null; echo \"get $?\"\n"
      "took=$(since $start)\n"
      "[ $took -ge 29 ] && [ $took -lt 60 ] && echo 'waited about 30 s' || echo \"took $took s\"\n"
      "wait $fake; echo \"fake ended by signal $(($? - 128))\"\n"
      "val a\n"
      "first_serves\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "get 0\n"
            "waited about 30 s\n"
            "fake ended by signal 15\n"
            "1\n"
            "starts 1\n"
            "first daemon serves\n")
      << r.err;
}

}  // namespace
