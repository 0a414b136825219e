// End-to-end tests of linkmon inside a private system view: real `route`, `ping` and network
// namespaces (a veth pair to a peer namespace that plays the gateway and the internet host).
// Cycles after the first are reached by speeding up linkmon's clock with libfaketime.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/ScriptFields.h"
#include "testkit/Sandbox.h"
#include "testkit/TestText.h"

namespace {

constexpr int kFlags = kSandboxPid | kSandboxNet;

// Shell helpers every script starts with.
const char kPrelude[] = R"SH(
cfg() { sed -n "s/^$1=//p" /jffs/routercfg 2>/dev/null | head -n 1; }
has() { grep -q "^$1=" /jffs/routercfg 2>/dev/null; }
cfg_is() { [ "$(cfg "$1")" = "$2" ]; }
# wait_until SECONDS COMMAND...: polls the command every 0.1 s.
wait_until() {
  local n=$(( $1 * 10 )); shift
  until "$@"; do n=$((n - 1)); [ $n -gt 0 ] || return 1; sleep 0.1; done
}
# A peer namespace on the other end of a veth pair: the gateway 10.9.0.1 and, behind it, the
# internet host 203.0.113.7. Modes: answers, silent (ignores pings), absent (no host there).
net_up() {
  ip netns add peer
  ip link add v0 type veth peer name v1
  ip link set v1 netns peer
  ip addr add 10.9.0.2/24 dev v0
  ip link set v0 up
  ip netns exec peer ip link set lo up
  ip netns exec peer ip link set v1 up
  if [ "$1" != absent ]; then
    ip netns exec peer ip addr add 10.9.0.1/24 dev v1
    ip netns exec peer ip addr add 203.0.113.7/32 dev lo
  fi
  if [ "$1" = silent ]; then ip netns exec peer sysctl -qw net.ipv4.icmp_echo_ignore_all=1; fi
  ip route add default via 10.9.0.1
}
# The internet host's name resolves to the peer.
use_hosts() {
  echo "203.0.113.7 www.google.com" > /root/hosts
  mount --bind /root/hosts /etc/hosts
}
# The real ping behind a wrapper that records its arguments in /root/pings.
log_pings() {
  mv /usr/bin/ping /usr/bin/ping.real
  printf '#!/bin/sh\necho "$*" >> /root/pings\nexec /usr/bin/ping.real "$@"\n' > /usr/bin/ping
  chmod +x /usr/bin/ping
  : > /root/pings
}
# The pid file is written before the monitor detaches, so it is there when the start returns.
start_linkmon() {
  "$BIN/linkmon" >> /root/out 2>&1
  echo "@start=$?"
  [ -s /var/run/linkmon.pid ] || echo "@error=no pid file"
}
# The detached monitor, found in the sandbox's own process table (the pid file names the
# process as it started, which has exited).
monitor_pid() { pgrep -x linkmon; }
start_linkmon_fast() {  # its clock 100 times faster: a 600-second cycle takes 6 seconds
  local ft
  ft=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
  [ -n "$ft" ] || exit 77
  # A sanitizer build wants its runtime first; it works with the clock library ahead of it.
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD=$ft FAKETIME="+0 x100" FAKETIME_ONLY_CMDS=linkmon start_linkmon
}
stop_linkmon() {
  local p
  for p in $(monitor_pid); do kill "$p"; done
  wait_until 5 sh -c '! pgrep -x linkmon >/dev/null' || echo "@error=monitor did not stop"
  rm -f /var/run/linkmon.pid
}
# One cycle when nothing can be reached: the gateway counter is written last in a cycle.
one_cycle() {
  start_linkmon
  wait_until 20 has gwDisconnDuration || echo "@error=no cycle"
  stop_linkmon
}
)SH";

SandboxResult run(const std::string& body, int timeout = 90) {
  return Sandbox_run(std::string(kPrelude) + body, kFlags, timeout);
}

// Runs `before`, then for each row its setup and one quick cycle, reporting the shell words
// `report` as field "r<row>"; `after` ends the script.
std::map<std::string, std::string> runRows(const std::string& before,
                                           const std::vector<std::string>& setups,
                                           const std::string& report,
                                           const std::string& after = "") {
  std::string script = before;
  for (size_t i = 0; i < setups.size(); ++i)
    script += setups[i] + "\none_cycle\necho \"@r" + std::to_string(i) + "=" + report + "\"\n";
  SandboxResult r = run(script + after);
  EXPECT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  return f;
}

std::string row(size_t i) { return "r" + std::to_string(i); }

// --- start-up ---

TEST(LinkmonStart, PidFilePresentMeansAlreadyRunning) {
  struct Case {
    const char* name;
    const char* tovLog;
    const char* log;  // null: no log file
  };
  const Case kCases[] = {
      {"debug log on", "1", "DEBUG:   main L#11 linkmon is already running!!!\n"},
      {"debug log off", "0", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxResult r = run(std::string(R"SH(
echo 4242 > /var/run/linkmon.pid
printf 'tov_log=%s\ninternetDisconnDuration=5\n' )SH") +
                          c.tovLog + R"SH( > /jffs/routercfg
"$BIN/linkmon" > /root/out 2>&1
echo "@status=$?"
sleep 1
echo "@pid=$(cat /var/run/linkmon.pid)"
echo "@procs=$(pgrep -c linkmon)"
echo "@cfg=$(cat /jffs/routercfg | tr '\n' ' ')"
echo "@files=$(ls /tmp)"
echo "@out=$(cat /root/out)"
if [ -e /tmp/tov_log.txt ]; then printf '@log=%s|\n' "$(cat /tmp/tov_log.txt; echo x)"; fi
)SH");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = ScriptFields_parse(r.out);
    EXPECT_EQ(f["status"], "0");
    EXPECT_EQ(f["pid"], "4242");
    EXPECT_EQ(f["procs"], "0");
    EXPECT_EQ(f["cfg"], std::string("tov_log=") + c.tovLog + " internetDisconnDuration=5 ");
    EXPECT_EQ(f["out"], "");
    if (c.log) {
      EXPECT_EQ(f["files"], "tov_log.txt");
      EXPECT_EQ(f["log"], std::string(c.log) + "x|");
    } else {
      EXPECT_EQ(f["files"], "");
      EXPECT_EQ(f.count("log"), 0u);
    }
  }
}

// With no network and no resolver both targets fail at once, so the first cycle is quick.
TEST(LinkmonStart, DetachesRecordsItsPidAndRunsFirstCycle) {
  SandboxResult r = run(R"SH(
"$BIN/linkmon" >> /root/out 2>&1 &
starter=$!
wait $starter
echo "@start=$?"
printf '@pidfile=%s|\n' "$(cat /var/run/linkmon.pid; echo x)"
echo "@starter=$starter"
wait_until 20 has gwDisconnDuration || echo "@error=no cycle"
pid=$(monitor_pid)
echo "@detached=$([ -n "$pid" ] && [ "$pid" != "$starter" ] && echo yes)"
# A session other than the starter's: the C library's daemon() may fork once more after setsid
# (musl does, so that the monitor cannot reacquire a terminal), leaving the session's id that of
# the exited middle process.
sid=$(ps -o sid= -p "$pid" | tr -d ' '); ours=$(ps -o sid= -p $$ | tr -d ' ')
if [ "$sid" = "$pid" ]; then echo "@leader=yes"
elif [ -n "$sid" ] && [ "$sid" != "$ours" ] && ! kill -0 "$sid" 2>/dev/null; then echo "@leader=yes"
fi
"$BIN/linkmon" >> /root/out 2>&1
echo "@again=$?"
sleep 0.5
echo "@procs=$(pgrep -c linkmon)"
printf '@pidafter=%s|\n' "$(cat /var/run/linkmon.pid; echo x)"
echo "@inet=$(cfg internetDisconnDuration)"
echo "@gw=$(cfg gwDisconnDuration)"
printf '@ires=%s|\n' "$(cat /tmp/ping_internet_result; echo x)"
echo "@ierr=$(cat /tmp/ping_internet_result_error)"
echo "@gwfile=$(cat /tmp/default_gw)"
printf '@out=%s|\n' "$(cat /root/out; echo x)"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["start"], "0");
  // The id of the process as it started, written before it detached, and a line end.
  EXPECT_EQ(f["pidfile"], f["starter"] + "\nx|");
  EXPECT_EQ(f["detached"], "yes") << "still running as the started process";
  EXPECT_EQ(f["leader"], "yes") << "not detached into a session of its own";
  EXPECT_EQ(f["again"], "0");
  EXPECT_EQ(f["procs"], "1");
  EXPECT_EQ(f["pidafter"], f["pidfile"]) << "a second start must leave the file alone";
  EXPECT_EQ(f["inet"], "10");
  EXPECT_EQ(f["gw"], "10");
  // No resolver: a host name cannot resolve, so nothing is pinged and the files say why.
  EXPECT_EQ(f["ires"], "\nx|");
  EXPECT_EQ(f["ierr"], "Unknown host");
  EXPECT_EQ(f["gwfile"], "");
  // No line ends: the messages run together.
  EXPECT_EQ(f["out"], "Invalid IP Address:www.google.comInvalid IP Address:x|");
}

// A TALLY_PING_HOST that is not a plain host name or dotted address would reach the shell: the
// monitor says so and stops at once, before it claims the pid file.
TEST(LinkmonStart, PingHostThatIsNotAPlainNameIsRefused) {
  const char* kValues[] = {"www.example.net;reboot", "-f", "", "a b", "$(id)"};
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    SandboxResult r = run(std::string("export TALLY_PING_HOST='") + value + R"SH('
"$BIN/linkmon" > /root/out 2> /root/err
echo "@status=$?"
sleep 0.5
echo "@procs=$(pgrep -c linkmon)"
echo "@pidfile=$(ls /var/run/linkmon.pid 2>/dev/null)"
echo "@out=$(cat /root/out)"
echo "@err=$(cat /root/err)"
)SH");
    ASSERT_EQ(r.status, 0) << r.err;
    auto f = ScriptFields_parse(r.out);
    EXPECT_EQ(f["status"], "1");
    EXPECT_EQ(f["procs"], "0");
    EXPECT_EQ(f["pidfile"], "");
    EXPECT_EQ(f["out"], "");
    EXPECT_EQ(f["err"], std::string("linkmon: TALLY_PING_HOST=\"") + value +
                            "\" is not a host name or dotted IPv4 address");
  }
}

// A pid file that cannot be created does not stop the monitor.
TEST(LinkmonStart, RunsOnWhenPidFileCannotBeCreated) {
  SandboxResult r = run(R"SH(
mount -t tmpfs -o ro none /var/run
"$BIN/linkmon" >> /root/out 2>&1
echo "@start=$?"
wait_until 20 has gwDisconnDuration || echo "@error=no cycle"
echo "@procs=$(pgrep -c linkmon)"
echo "@pidfile=$(ls /var/run)"
echo "@gw=$(cfg gwDisconnDuration)"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["start"], "0");
  EXPECT_EQ(f["procs"], "1");
  EXPECT_EQ(f["pidfile"], "");
  EXPECT_EQ(f["gw"], "10");
}

// Monitors started at the same moment: the pid file is taken by exactly one of them, and the
// cycle is counted once. Every call on the pid file is slowed down, so that a test for the
// file that is apart from its creation would let all of them through.
TEST(LinkmonStart, SimultaneousStartsLeaveOneMonitor) {
  SandboxResult r = run(R"SH(
command -v strace >/dev/null || exit 77
pidfile=$(readlink -f /var/run)/linkmon.pid  # strace names the resolved path otherwise
for round in 1 2; do
  : > /jffs/routercfg
  for i in 1 2 3 4; do
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P "$pidfile" \
      -e inject=all:delay_exit=300000 "$BIN/linkmon" >> /root/out 2>&1 &
  done
  # Each start returns once it detached or gave up; the survivor stays traced.
  wait_until 20 has gwDisconnDuration || echo "@error=no cycle"
  sleep 1
  echo "@r$round=$(pgrep -cx linkmon) $(wc -l < /var/run/linkmon.pid) $(cfg gwDisconnDuration)"
  stop_linkmon
done
printf '@out=%s|\n' "$(cat /root/out; echo x)"
)SH");
  if (r.status == 77) GTEST_SKIP() << "strace not installed";
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  for (const char* round : {"r1", "r2"}) EXPECT_EQ(f[round], "1 1 10") << round;
  EXPECT_EQ(f["out"],
            "Invalid IP Address:www.google.comInvalid IP Address:"
            "Invalid IP Address:www.google.comInvalid IP Address:x|");
}

// --- one cycle against a real gateway ---

struct CycleCase {
  const char* name;
  const char* setup;   // network and resolver before the start
  const char* during;  // once the gateway ping has started
  const char* inet;    // counters afterwards (both start at 5)
  const char* gw;
  const char* out;     // the monitor's standard output, byte for byte
  const char* gwFile;  // the gateway found in the routing table
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class LinkmonCycle : public testing::TestWithParam<CycleCase> {};

TEST_P(LinkmonCycle, FirstCycle) {
  const CycleCase& c = GetParam();
  SandboxResult r = run(std::string(R"SH(
printf 'internetDisconnDuration=5\ngwDisconnDuration=5\n' > /jffs/routercfg
echo "nameserver 10.9.0.1" > /tmp/resolv.conf
)SH") + c.setup + R"SH(
start_linkmon
wait_until 30 test -e /tmp/ping_gw_result_error || echo "@error=no gateway ping"
)SH" + c.during + R"SH(
sleep 9  # the ping is judged 5 seconds after it started; then the counter is written
echo "@inet=$(cfg internetDisconnDuration)"
echo "@gw=$(cfg gwDisconnDuration)"
echo "@gwfile=$(cat /tmp/default_gw)"
printf '@out=%s|\n' "$(cat /root/out; echo x)"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["inet"], c.inet);
  EXPECT_EQ(f["gw"], c.gw);
  EXPECT_EQ(f["gwfile"], c.gwFile);
  EXPECT_EQ(f["out"], std::string(c.out) + "x|");
}

const CycleCase kCycleCases[] = {
    {"BothAnswer", "net_up answers; use_hosts", "", "5", "5", "Invalid IP Address:www.google.com",
     "10.9.0.1"},
    {"PeerIgnoresPings", "net_up silent; use_hosts", "", "15", "15",
     "Invalid IP Address:www.google.comCannot connect to www.google.comCannot connect to 10.9.0.1",
     "10.9.0.1"},
    // ping prints its header and "Destination Host Unreachable" lines, but no reply.
    {"NoHostAtGatewayAddress", "net_up absent; use_hosts", "", "15", "15",
     "Invalid IP Address:www.google.comCannot connect to www.google.comCannot connect to 10.9.0.1",
     "10.9.0.1"},
    // No default route: the resolver's name server becomes the gateway target.
    {"ResolverFallback", "net_up answers; use_hosts; ip route del default", "", "15", "5",
     "Invalid IP Address:www.google.comCannot connect to www.google.com", ""},
    // A default route through a device names no gateway: route shows 0.0.0.0, which is
    // reported with a line end and still pinged (the local host answers it).
    {"RouteWithoutGateway",
     "net_up answers; use_hosts; ip route del default; ip route add default dev v0", "", "5", "5",
     "Invalid IP Address:www.google.comInvalid IP Address:0.0.0.0\n", "0.0.0.0"},
    // An error report on the ping's standard error outweighs replies in its output.
    {"NetworkUnreachableAfterReply", "net_up answers; use_hosts",
     "wait_until 5 grep -q 'bytes from' /tmp/ping_gw_result || echo '@error=no reply'\n"
     "echo 'ping: sendmsg: Network is unreachable' >> /tmp/ping_gw_result_error",
     "5", "15", "Invalid IP Address:www.google.comCannot connect to 10.9.0.1", "10.9.0.1"},
    // TALLY_PING_HOST replaces the internet host: the peer's address answers where the
    // default name (not in the hosts file) could not even be resolved.
    {"PingHostFromEnvironment", "net_up answers; export TALLY_PING_HOST=203.0.113.7", "", "5",
     "5", "", "10.9.0.1"},
};

INSTANTIATE_TEST_SUITE_P(Network, LinkmonCycle, testing::ValuesIn(kCycleCases),
                         [](const testing::TestParamInfo<CycleCase>& i) { return i.param.name; });

// Started with standard output closed, and with a hard link to the resolver file planted where
// the gateway is written: the ping results still reach their files (a result file must not
// take descriptor 1 and be closed for the shell), and the linked file is left as it was.
TEST(LinkmonFiles, ClosedStandardOutputAndAPlantedHardLink) {
  SandboxResult r = run(R"SH(
printf 'internetDisconnDuration=5\ngwDisconnDuration=5\n' > /jffs/routercfg
echo "nameserver 10.9.0.1" > /tmp/resolv.conf
ln /tmp/resolv.conf /tmp/default_gw
net_up answers; use_hosts
"$BIN/linkmon" >&- 2>> /root/err
wait_until 30 test -e /tmp/ping_gw_result_error || echo "@error=no gateway ping"
sleep 9
echo "@inet=$(cfg internetDisconnDuration)"
echo "@gw=$(cfg gwDisconnDuration)"
echo "@resolv=$(cat /tmp/resolv.conf) links=$(stat -c %h /tmp/resolv.conf)"
printf '@err=%s|\n' "$(cat /root/err; echo x)"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["inet"], "5");
  EXPECT_EQ(f["gw"], "5");
  EXPECT_EQ(f["resolv"], "nameserver 10.9.0.1 links=2");
  EXPECT_NE(f["err"].find("linkmon: /tmp/default_gw is not a regular file of its own; not written"),
            std::string::npos)
      << f["err"];
}

// Standard output a pipe whose reader has gone: the monitor's next message must not end it, or
// its pid file would refuse every later start while nothing counts.
TEST(LinkmonFiles, StandardOutputWhoseReaderHasGone) {
  SandboxResult r = run(R"SH(
printf 'internetDisconnDuration=5\ngwDisconnDuration=5\n' > /jffs/routercfg
net_up answers; use_hosts
{ "$BIN/linkmon" 2>> /root/err; } | true
wait_until 30 test -e /tmp/ping_gw_result_error || echo "@error=no gateway ping"
sleep 9
echo "@alive=$(pgrep -x linkmon >/dev/null && echo yes || echo no)"
)SH");
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["alive"], "yes");
}

// --- counters and WAN modes, one quick cycle per row ---

TEST(LinkmonCounter, StoredTextPlusTen) {
  struct Case {
    const char* name;
    const char* stored;  // null: no such key
    const char* want;
  };
  const Case kCases[] = {
      {"number", "5", "15"},
      {"missing", nullptr, "10"},
      {"empty", "", "10"},
      {"not a number", "abc", "10"},
      {"number then text", "12abc", "22"},
      {"leading blanks", "  7", "17"},
      {"negative", "-5", "5"},
      {"only 31 characters are read", "000000000000000000000000000000123", "11"},
      {"near the top", "2147483630", "2147483640"},
      {"stops at the top", "2147483640", "2147483647"},
      {"stays at the top", "2147483647", "2147483647"},
      {"beyond 32 bits", "99999999999", "2147483647"},
  };
  std::vector<std::string> setups;
  for (const Case& c : kCases)
    setups.push_back(c.stored ? std::string("printf 'internetDisconnDuration=%s\\n' '") + c.stored +
                                    "' > /jffs/routercfg"
                              : std::string(": > /jffs/routercfg"));
  auto f = runRows("", setups, "$(cfg internetDisconnDuration)");
  for (size_t i = 0; i < setups.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(f[row(i)], kCases[i].want);
  }
}

TEST(LinkmonWan, InternetSkippedOnlyWhileDialingOnDemand) {
  struct Case {
    const char* name;
    const char* config;
    bool pinged;
  };
  const Case kCases[] = {
      {"pppoe on demand", "wan_proto=pppoe\nwan_pppoe_demand=1\n", false},
      {"pppoe always on", "wan_proto=pppoe\nwan_pppoe_demand=0\n", true},
      {"pptp on demand", "wan_proto=pptp\nwan_pptp_demand=1\n", false},
      {"pptp always on", "wan_proto=pptp\nwan_pptp_demand=0\n", true},
      {"pptp with the pppoe flag", "wan_proto=pptp\nwan_pppoe_demand=1\n", true},
      {"pppoe with the pptp flag", "wan_proto=pppoe\nwan_pptp_demand=1\n", true},
      {"dhcp", "wan_proto=dhcp\nwan_pppoe_demand=1\nwan_pptp_demand=1\n", true},
      {"no protocol", "", true},
  };
  std::vector<std::string> setups;
  for (const Case& c : kCases)
    setups.push_back(std::string("rm -f /tmp/ping_internet_result*\n"
                                 "printf 'internetDisconnDuration=5\\n") +
                     c.config + "' > /jffs/routercfg");
  auto f = runRows("", setups,
                   "$(cfg internetDisconnDuration) "
                   "$(test -e /tmp/ping_internet_result && echo pinged)");
  for (size_t i = 0; i < setups.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    EXPECT_EQ(f[row(i)], kCases[i].pinged ? "15 pinged" : "5 ");
  }
}

// Targets read from the resolver file reach the shell only as plain host names or addresses.
TEST(LinkmonTarget, HostileGatewayTextRunsNoCommand) {
  struct Case {
    const char* name;
    const char* target;  // second word of the resolver's first line
    bool pinged;
  };
  const Case kCases[] = {
      {"command separator", "10.9.0.1;touch${IFS}/root/pwned1", false},
      {"command substitution", "$(touch${IFS}/root/pwned2)", false},
      {"backquotes", "`touch${IFS}/root/pwned3`", false},
      {"pipe", "10.9.0.1|touch${IFS}/root/pwned4", false},
      {"redirection", "10.9.0.1>/root/pwned5", false},
      {"option", "-fc9", false},
      {"name", "router.lan-1", true},
      {"address", "10.9.0.1", true},
  };
  // The internet host is skipped so that each row is one gateway ping.
  std::vector<std::string> setups;
  for (const Case& c : kCases)
    setups.push_back(
        std::string("printf 'wan_proto=pppoe\\nwan_pppoe_demand=1\\n' > /jffs/routercfg\n"
                    "cat > /tmp/resolv.conf <<'EOF_RESOLV'\nnameserver ") +
        c.target + "\nEOF_RESOLV\n: > /root/pings");
  auto f = runRows("log_pings\n", setups, "$(cfg gwDisconnDuration) $(cat /root/pings)",
                   "echo \"@pwned=$(ls /root | grep pwned)\"\necho \"@out=$(cat /root/out)\"\n");
  EXPECT_EQ(f["pwned"], "");
  for (size_t i = 0; i < setups.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(f[row(i)], std::string("10 ") + (c.pinged ? std::string("-c 3 ") + c.target : ""));
    EXPECT_NE(f["out"].find(std::string("Cannot connect to ") + c.target), std::string::npos);
  }
}

// --- several cycles, on a sped-up clock ---

TEST(LinkmonCycles, FailedCyclesAccumulate) {
  SandboxResult r = run(R"SH(
printf 'internetDisconnDuration=5\n' > /jffs/routercfg
start_linkmon_fast
wait_until 60 cfg_is internetDisconnDuration 35 || echo "@error=internet counter $(cfg internetDisconnDuration)"
wait_until 10 cfg_is gwDisconnDuration 30 || echo "@error=gateway counter $(cfg gwDisconnDuration)"
echo "@inet=$(cfg internetDisconnDuration)"
echo "@procs=$(pgrep -c linkmon)"
echo "@out=$(cat /root/out)"
)SH");
  if (r.status == 77) GTEST_SKIP() << "libfaketime not installed";
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["inet"], "35");
  EXPECT_EQ(f["procs"], "1");
  EXPECT_EQ(TestText_count(f["out"], "Invalid IP Address:www.google.com"), 3) << f["out"];
}

TEST(LinkmonCycles, OnDemandWanNeverPingsInternetHost) {
  SandboxResult r = run(R"SH(
log_pings
printf 'wan_proto=pppoe\nwan_pppoe_demand=1\ninternetDisconnDuration=5\n' > /jffs/routercfg
echo "nameserver 10.9.0.1" > /tmp/resolv.conf
start_linkmon_fast
wait_until 60 cfg_is gwDisconnDuration 30 || echo "@error=gateway counter $(cfg gwDisconnDuration)"
echo "@inet=$(cfg internetDisconnDuration)"
echo "@ifile=$(ls /tmp | grep internet)"
echo "@pings=$(sort /root/pings | uniq -c | sed 's/^ *//')"
)SH");
  if (r.status == 77) GTEST_SKIP() << "libfaketime not installed";
  ASSERT_EQ(r.status, 0) << r.err;
  auto f = ScriptFields_parse(r.out);
  EXPECT_EQ(f.count("error"), 0u) << f["error"];
  EXPECT_EQ(f["inet"], "5");
  EXPECT_EQ(f["ifile"], "");
  EXPECT_EQ(f["pings"], "3 -c 3 10.9.0.1");
}

}  // namespace
