// End to end: the autostart daemon runs in its own namespaces against real routes in table 168
// (or a stand-in for the router's busybox ip) and real value files, with recording stand-ins
// for ping and the start script. It detaches onto /dev/null, so the tests bind a file over
// /dev/null inside the sandbox to read what it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "testkit/Testbed.h"

namespace {

const char kSetUp[] = R"SH(
: > /tmp/console
mount --bind /tmp/console /dev/null
mkdir -p /tmp/stub
# The machine's own ip answers unless a test puts one of these ahead of it on the PATH:
# busybox_ip, the router's (testkit/busybox_ip.sh, routes from /tmp/ip_routes), or
# fake_ip LINE..., an ip that runs the given shell lines.
busybox_ip() { cp "$SRC/testkit/busybox_ip.sh" /tmp/stub/ip; chmod 755 /tmp/stub/ip; }
fake_ip() { { echo '#!/bin/sh'; printf '%s\n' "$@"; } > /tmp/stub/ip; chmod 755 /tmp/stub/ip; }
# ping answers with /tmp/ping_output and the status in /tmp/ping_status (default 0).
standin /tmp/stub/ping '[ -e /tmp/ping_output ] && cat /tmp/ping_output' \
  'exit $(cat /tmp/ping_status 2>> /tmp/quiet || echo 0)'
echo 0 > /tmp/ping_status
printf 'PING www.example.net (192.0.2.7) 56(84) bytes of data.\n64 bytes from 192.0.2.7: icmp_seq=1 ttl=52 time=30.1 ms\n' > /tmp/ping_output
# The start script brings the add-on's routes up when /tmp/start_brings_routes exists.
standin /data/velmar/bin/velmar.sh \
  '[ -e /tmp/start_brings_routes ] && ip route add 10.200.0.0/16 dev lo table 168; true'
cp "$BIN/autostartd" /data/velmar/bin/autostartd

# value NAME BYTES: writes the value file velmar_NAME with exactly BYTES (printf escapes).
value() { printf "$2" > "/data/velmar/config/values/velmar_$1"; }
routes() { local i; for i in $(seq "$1"); do ip route add "10.$i.0.0/16" dev lo table 168; done; }
# The daemon is the grandchild: the one autostartd in a session of its own that it does not
# lead (the first child, before its setsid, is still in ours). /dev/null is the console here,
# so complaints about processes that vanish meanwhile go to a file of their own.
daemon_pid() {
  local p s ours
  read -r _ _ _ _ _ ours _ < "/proc/$$/stat"
  for p in $(pgrep -x autostartd); do
    read -r _ _ _ _ _ s _ < "/proc/$p/stat" && [ "$s" != "$p" ] && [ "$s" != "$ours" ] &&
      echo "$p"
  done 2>> /tmp/quiet | head -n 1
}
found_daemon() { test -n "$(daemon_pid)"; }
no_tracer() { ! pgrep -x strace > /dev/null; }
# Between passes the daemon sleeps.
sleeping() { grep -q nanosleep "/proc/$1/wchan" 2>> /tmp/quiet; }
# start_daemon [PREFIX...]: starts the daemon (its pid in $pid), waits until its first pass
# is over and keeps what that pass printed and ran in /tmp/pass1, /tmp/calls1, /tmp/shell1.
start_daemon() {
  PATH="/tmp/stub:$PATH" "$@" /data/velmar/bin/autostartd
  echo "$?" > /tmp/started
  waitfor 5 found_daemon
  pid=$(daemon_pid)
  waitfor 10 sleeping "$pid"
  cp /tmp/console /tmp/pass1
  cp /tmp/calls /tmp/calls1
  cp /tmp/shell /tmp/shell1
}
)SH";

const std::vector<std::string> kFiles = {"/tmp/pass1",   "/tmp/calls1", "/tmp/shell1",
                                         "/tmp/console", "/tmp/calls",  "/tmp/facts",
                                         "/tmp/started", "/tmp/ip_log"};

TestbedRun runDaemon(const std::string& script) {
  return Testbed_run(std::string(kSetUp) + script, kFiles);
}

const char kPingOutput[] =
    "PING www.example.net (192.0.2.7) 56(84) bytes of data.\n"
    "64 bytes from 192.0.2.7: icmp_seq=1 ttl=52 time=30.1 ms\n";

TEST(Autostartd, EmptyTableWithStartStateRunsTheStartScript) {
  TestbedRun run = runDaemon(R"SH(
value status '10\n'
value start_flag '1\n'
value accType '3\n'
value accArea 'gd-sz\n'
start_daemon
)SH");
  std::string ping(kPingOutput);
  EXPECT_EQ(Testbed_file(run, "/tmp/pass1"),
            "count=0\n"
            "status=10\n"
            "velmar_start_flag=1\n"
            "服务自启动\n"
            "check_network \n"
            "check_network buffValue=PING www.example.net (192.0.2.7) 56(84) bytes of data.\n\n"
            "check_network buffValue=64 bytes from 192.0.2.7: icmp_seq=1 ttl=52 time=30.1 ms\n\n"
            "check_network tmp_string=" +
                ping +
                "\n"
                "rv=1\n"
                "main rv=1\n"
                "执行自启动 rv = 1 \n")
      << run.err;
  std::string calls = Testbed_file(run, "/tmp/calls1");
  EXPECT_EQ(calls, "ping [-c] [1] [www.google.com]\nvelmar.sh [start] [3] [gd-sz]\n");
  EXPECT_EQ(Testbed_file(run, "/tmp/shell1"),
            "ip route list table 168 2>&1\n"
            "ping -c 1 www.google.com\n"
            "/data/velmar/bin/velmar.sh start '3' 'gd-sz'\n");
}

// TALLY_PING_HOST names the host the internet test pings, in place of the default.
TEST(Autostartd, PingHostFromTheEnvironment) {
  TestbedRun run = runDaemon(R"SH(
value status '10\n'
value start_flag '1\n'
value accType '3\n'
value accArea 'gd-sz\n'
start_daemon env TALLY_PING_HOST=192.0.2.7
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/started"), "0\n");
  EXPECT_EQ(Testbed_file(run, "/tmp/calls1"),
            "ping [-c] [1] [192.0.2.7]\nvelmar.sh [start] [3] [gd-sz]\n")
      << run.err;
}

// A value that is not a plain host name or dotted address would reach the shell: the daemon
// says so and stops before it detaches, so the misconfiguration shows at once.
TEST(Autostartd, PingHostThatIsNotAPlainNameIsRefused) {
  const char* kValues[] = {"www.example.net;reboot", "-f", "", "a b", "$(id)"};
  for (const char* value : kValues) {
    SCOPED_TRACE(value);
    TestbedRun run = runDaemon(std::string(R"SH(
value status '10\n'
value start_flag '1\n'
export TALLY_PING_HOST=')SH") + value + R"SH('
PATH="/tmp/stub:$PATH" /data/velmar/bin/autostartd 2> /tmp/facts
echo "$?" > /tmp/started
sleep 0.5
pgrep -x autostartd >> /tmp/facts
)SH");
    EXPECT_EQ(Testbed_file(run, "/tmp/started"), "1\n");
    EXPECT_EQ(Testbed_file(run, "/tmp/facts"),
              std::string("autostartd: TALLY_PING_HOST=\"") + value +
                  "\" is not a host name or dotted IPv4 address\n");
    EXPECT_EQ(Testbed_file(run, "/tmp/calls"), "");
  }
}

TEST(Autostartd, RoutesInTheTableMeanTheAddOnRuns) {
  TestbedRun run = runDaemon(R"SH(
value status '10\n'
value start_flag '1\n'
routes 2
start_daemon strace -D -f -o /tmp/trace -e trace=execve,access,openat
kill "$pid"
waitfor 5 no_tracer
cp /tmp/trace /tmp/facts
)SH");
  std::string pass = Testbed_file(run, "/tmp/pass1");
  // "count=2", then the time as asctime writes it ("Sat Dec 12 13:02:05 2026" and a line end).
  const std::string head = "count=2\ncurrent time is:";
  const std::string tail = " and the process exists, the count is 2\n";
  ASSERT_EQ(pass.size(), head.size() + 25 + tail.size()) << pass << run.err;
  EXPECT_EQ(pass.substr(0, head.size()), head);
  EXPECT_EQ(pass.substr(pass.size() - tail.size()), tail);
  std::string when = pass.substr(head.size(), 25);
  int day = 0, hour = -1, minute = -1, second = -1, year = 0;
  char weekday[4] = "", month[4] = "";
  EXPECT_EQ(sscanf(when.c_str(), "%3s %3s %2d %2d:%2d:%2d %4d", weekday, month, &day, &hour,
                   &minute, &second, &year),
            7)
      << when;
  EXPECT_EQ(when[24], '\n');
  EXPECT_GE(year, 2000) << when;
  EXPECT_EQ(Testbed_file(run, "/tmp/calls1"), "");
  // The pass counted the routes and read no value file.
  std::string trace = Testbed_file(run, "/tmp/facts");
  EXPECT_NE(trace.find("ip route list table 168 2>&1"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("/data/velmar/config/values"), std::string::npos) << trace;
}

struct IpCase {
  const char* name;
  const char* ip;  // shell lines that put an ip ahead of the machine's on the daemon's PATH
  int count;       // what the pass counts; 1 also when ip could not tell
  bool busybox;    // the ip is the router's stand-in, which logs what it answered and refused
};

// The router's busybox ip refuses `ip route ls`. Any ip that fails, or that cannot run, leaves
// the count unknown, which must never read as an empty table (that would run the start script
// on every pass) however much it printed before failing.
const IpCase kIps[] = {
    {"busybox_with_routes",
     "busybox_ip; printf '10.1.0.0/16 dev lo scope link \\n10.2.0.0/16 dev lo scope link \\n' "
     "> /tmp/ip_routes",
     2, true},
    {"busybox_without_routes", "busybox_ip", 0, true},
    {"failing", "fake_ip 'echo \"RTNETLINK answers: Operation not permitted\" >&2' 'exit 2'", 1,
     false},
    {"routes_then_failure",
     "fake_ip 'printf \"10.1.0.0/16 dev lo\\n10.2.0.0/16 dev lo\\n10.3.0.0/16 dev lo\\n\"' "
     "'echo \"Dump terminated\" >&2' 'exit 2'",
     1, false},
    {"cannot_run", "fake_ip 'exec /nonexistent/ip \"$@\"'", 1, false},
    // iproute2 where the kernel filters dumps by table: a table that never held a route does
    // not exist, which is an empty table, but only when that is all ip says.
    {"iproute2_table_never_used",
     "fake_ip 'echo \"Error: ipv4: FIB table does not exist.\" >&2' "
     "'echo \"Dump terminated\" >&2' 'exit 2'",
     0, false},
    {"missing_table_among_other_output",
     "fake_ip 'printf \"10.1.0.0/16 dev lo\\n10.2.0.0/16 dev lo\\n\"' "
     "'echo \"Error: ipv4: FIB table does not exist.\" >&2' 'exit 2'",
     1, false},
};

void PrintTo(const IpCase& c, std::ostream* os) { *os << c.name; }

class AutostartdIp : public testing::TestWithParam<IpCase> {};

TEST_P(AutostartdIp, CountsTheRoutesOrReadsAFailureAsRunning) {
  const IpCase& c = GetParam();
  TestbedRun run = runDaemon(std::string(c.ip) +
                             "\nvalue status 1\nvalue start_flag 1\nvalue accType T\n"
                             "value accArea A\nstart_daemon\n");
  std::string pass = Testbed_file(run, "/tmp/pass1");
  std::string calls = Testbed_file(run, "/tmp/calls1");
  // The pass opens with the count: nothing ip says on standard error reaches the console.
  std::string head = "count=" + std::to_string(c.count) + "\n";
  EXPECT_EQ(pass.rfind(head, 0), 0u) << pass << run.err;
  if (c.count > 0) {
    EXPECT_TRUE(TestText_has(pass, "\ncurrent time is:")) << pass;
    EXPECT_TRUE(TestText_has(
        pass, " and the process exists, the count is " + std::to_string(c.count) + "\n"))
        << pass;
    EXPECT_FALSE(TestText_has(pass, "status=")) << pass;
    EXPECT_EQ(calls, "") << calls;
  } else {
    EXPECT_EQ(pass.rfind(head + "status=1\nvelmar_start_flag=1\n服务自启动\n", 0), 0u) << pass;
    EXPECT_EQ(TestText_count(calls, "velmar.sh [start] [T] [A]\n"), 1) << calls;
  }
  if (c.busybox) {
    // The count came from an answer about table 168, not from a refusal.
    std::string log = Testbed_file(run, "/tmp/ip_log");
    EXPECT_EQ(TestText_count(log, "refused:"), 0) << log;
    EXPECT_GE(TestText_count(log, "answered: route "), 1) << log;
    EXPECT_EQ(TestText_count(log, " table 168\n"), TestText_count(log, "\n")) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Ips, AutostartdIp, testing::ValuesIn(kIps), TestbedCaseName());

struct StateCase {
  const char* name;
  const char* status;  // printf bytes of the status file; nullptr: no file
  const char* flag;    // the same for the start flag file
  const char* shownStatus;
  const char* shownFlag;
  bool start;
};

const StateCase kStates[] = {
    {"status_1", "1\\n", "1\\n", "1", "1", true},
    {"status_2_without_line_end", "2", "1", "2", "1", true},
    {"status_6", "6\\n", "1\\n", "6", "1", true},
    {"status_10", "10\\nsecond line\\n", "1\\n", "10", "1", true},
    {"status_3", "3\\n", "1\\n", "3", "1", false},
    {"status_5", "5\\n", "1\\n", "5", "1", false},
    {"status_11", "11\\n", "1\\n", "11", "1", false},
    {"flag_with_a_space", "10\\n", "1 \\n", "10", "1 ", false},
    {"flag_0", "10\\n", "0\\n", "10", "0", false},
    {"flag_empty_file", "10\\n", "", "10", "", false},
    {"flag_only_a_line_end", "10\\n", "\\n", "10", "\n", false},
    {"flag_missing", "10\\n", nullptr, "10", "NOVALUE", false},
    {"status_missing", nullptr, "1\\n", "NOVALUE", "1", false},
    {"status_with_crlf", "1\\r\\n", "1\\n", "1\r", "1", false},
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class AutostartdState : public testing::TestWithParam<StateCase> {};

TEST_P(AutostartdState, StartsOnlyForFlag1AndAStartableStatus) {
  const StateCase& c = GetParam();
  std::string script;
  if (c.status) script += "value status '" + std::string(c.status) + "'\n";
  if (c.flag) script += "value start_flag '" + std::string(c.flag) + "'\n";
  script += "value accType 'T'\nvalue accArea 'A'\nstart_daemon\n";
  TestbedRun run = runDaemon(script);

  std::string pass = Testbed_file(run, "/tmp/pass1");
  std::string head = std::string("count=0\nstatus=") + c.shownStatus +
                     "\nvelmar_start_flag=" + c.shownFlag + "\n" +
                     (c.start ? "服务自启动\n" : "服务不用自启动\n");
  EXPECT_EQ(pass.substr(0, head.size()), head) << pass << run.err;
  std::string calls = Testbed_file(run, "/tmp/calls1");
  if (c.start) {
    EXPECT_NE(calls.find("velmar.sh [start] [T] [A]\n"), std::string::npos) << calls;
  } else {
    EXPECT_EQ(pass, head);
    EXPECT_EQ(calls, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Values, AutostartdState, testing::ValuesIn(kStates), TestbedCaseName());

struct PingCase {
  const char* name;
  const char* output;  // what the ping stand-in prints (printf bytes)
  int status;          // its exit status
  bool start;
};

const PingCase kPings[] = {
    {"bytes_only_in_the_header", "PING host (192.0.2.7) 56(84) bytes of data.\\n\\n", 1, true},
    {"answer_without_header", "64 bytes from 192.0.2.7\\n", 0, true},
    {"unknown_host", "ping: www.google.com: Name or service not known\\n", 2, false},
    {"no_output", "", 1, false},
    {"no_line_end", "Bytes: none", 1, false},
};

void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }

class AutostartdPing : public testing::TestWithParam<PingCase> {};

TEST_P(AutostartdPing, OutputSayingBytesAllowsTheStart) {
  const PingCase& c = GetParam();
  TestbedRun run = runDaemon(std::string("printf '") + c.output + "' > /tmp/ping_output\n" +
                             "echo " + std::to_string(c.status) + " > /tmp/ping_status\n" +
                             "value status 2\nvalue start_flag 1\nvalue accType T\n"
                             "value accArea A\nstart_daemon\n");
  std::string pass = Testbed_file(run, "/tmp/pass1");
  std::string rv = c.start ? "1" : "0";
  EXPECT_NE(pass.find("\nrv=" + rv + "\nmain rv=" + rv + "\n"), std::string::npos)
      << pass << run.err;
  EXPECT_EQ(pass.find("执行自启动") != std::string::npos, c.start) << pass;
  EXPECT_EQ(TestText_count(Testbed_file(run, "/tmp/calls1"), "velmar.sh [start] [T] [A]"),
            c.start ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Outputs, AutostartdPing, testing::ValuesIn(kPings), TestbedCaseName());

// Ping lines longer than the value buffer, and more output than the collected text holds,
// are printed whole and cut in the collection, without harm to the daemon.
TEST(Autostartd, LongPingOutputIsCutNotOverflowed) {
  TestbedRun run = runDaemon(R"SH(
long=$(printf 'x%.0s' $(seq 300))
{ echo "PING host 56(84) bytes of data. $long"; for i in $(seq 10); do echo "$i $long"; done; } > /tmp/ping_output
value status 1
value start_flag 1
start_daemon
sleep 0.2
{ read -r _ _ state _ < "/proc/$pid/stat"; echo "state=$state"; } > /tmp/facts 2>&1
)SH");
  std::string pass = Testbed_file(run, "/tmp/pass1");
  std::string longText(300, 'x');
  EXPECT_NE(
      pass.find("check_network buffValue=PING host 56(84) bytes of data. " + longText + "\n\n"),
      std::string::npos)
      << pass << run.err;
  EXPECT_NE(pass.find("check_network buffValue=10 " + longText + "\n\n"), std::string::npos);
  size_t at = pass.find("check_network tmp_string=");
  ASSERT_NE(at, std::string::npos);
  size_t end = pass.find("\nrv=", at);
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(end - at - strlen("check_network tmp_string="), 1023u);
  EXPECT_NE(pass.find("\nrv=1\nmain rv=1\n"), std::string::npos);
  EXPECT_EQ(Testbed_file(run, "/tmp/facts"), "state=S\n");  // still sleeping between passes
}

struct ArgumentCase {
  const char* name;
  const char* setUp;    // writes the account files
  const char* args;     // what the start script receives, as the stand-in records it
  const char* command;  // the shell command as run
};

const ArgumentCase kArguments[] = {
    {"quote_in_values", "value accType \"it's\"; value accArea \"';touch z\"",
     "velmar.sh [start] [it's] [';touch z]\n",
     "/data/velmar/bin/velmar.sh start 'it'\\''s' ''\\'';touch z'\n"},
    {"shell_characters", "value accType '$(id)'; value accArea '`id` *'",
     "velmar.sh [start] [$(id)] [`id` *]\n", "/data/velmar/bin/velmar.sh start '$(id)' '`id` *'\n"},
    {"missing_account_type", "value accArea 'sz'", "velmar.sh [start] [NOVALUE] [sz]\n",
     "/data/velmar/bin/velmar.sh start 'NOVALUE' 'sz'\n"},
    {"values_longer_than_9", "value accType 'ABCDEFGHIJKLMNOP\\n'; value accArea \"a'b'c'd'e'f\"",
     "velmar.sh [start] [ABCDEFGHI] [a'b'c'd'e]\n",
     "/data/velmar/bin/velmar.sh start 'ABCDEFGHI' 'a'\\''b'\\''c'\\''d'\\''e'\n"},
    {"empty_values", "value accType ''; value accArea '\\n'", "velmar.sh [start] [] [\n]\n",
     "/data/velmar/bin/velmar.sh start '' '\n'\n"},
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class AutostartdArguments : public testing::TestWithParam<ArgumentCase> {};

// The start script is one call with exactly the two stored values, whatever they hold.
TEST_P(AutostartdArguments, ReachTheStartScriptAsExactlyTwoArguments) {
  const ArgumentCase& c = GetParam();
  TestbedRun run = runDaemon(std::string(c.setUp) + R"SH(
value status 6
value start_flag 1
start_daemon
ls / > /tmp/facts
)SH");
  std::string calls = Testbed_file(run, "/tmp/calls1");
  EXPECT_NE(calls.find(c.args), std::string::npos) << calls << run.err;
  EXPECT_EQ(TestText_count(calls, "velmar.sh"), 1) << calls;
  std::string shell = Testbed_file(run, "/tmp/shell1");
  EXPECT_NE(shell.find(std::string("\n") + c.command), std::string::npos) << shell;
  EXPECT_EQ(Testbed_file(run, "/tmp/facts").find("\nz\n"), std::string::npos)
      << "a value ran as a command";
}

INSTANTIATE_TEST_SUITE_P(Values, AutostartdArguments, testing::ValuesIn(kArguments),
                         TestbedCaseName());

// The daemon leaves its caller at once, in a new session, as a child that cannot regain a
// terminal, in "/" with mask 0, holding nothing but the three standard descriptors, which lead
// to /dev/null (never closed: a later pipe or file would land on them).
TEST(Autostartd, DetachesCleanly) {
  TestbedRun run = runDaemon(R"SH(
value status 3
value start_flag 1
cd /tmp
exec 7> /tmp/inherited
start_daemon
exec 7>&-
{
  read -r _ _ _ ppid pgrp session _ < "/proc/$pid/stat"
  read -r _ _ _ _ _ ours _ < "/proc/$$/stat"
  echo "ppid=$ppid leader=$([ "$session" = "$pid" ] && echo yes || echo no) separate=$([ "$session" != "$ours" ] && echo yes || echo no)"
  echo "cwd=$(readlink "/proc/$pid/cwd")"
  grep Umask "/proc/$pid/status"
  ls "/proc/$pid/fd" | sort -n | tr '\n' ' '; echo
  for fd in 0 1 2; do readlink "/proc/$pid/fd/$fd"; done
} > /tmp/facts
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/facts"),
            "ppid=1 leader=no separate=yes\n"
            "cwd=/\n"
            "Umask:\t0000\n"
            "0 1 2 \n"
            "/dev/null\n/dev/null\n/dev/null\n")
      << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/started"), "0\n");
  EXPECT_EQ(Testbed_file(run, "/tmp/calls1"), "");
}

// The real loop over several passes, sped up by libfaketime: the start script runs on every
// pass while table 168 stays empty, and no more once its routes are up.
TEST(Autostartd, PassesRepeatUntilTheRoutesAppear) {
  TestbedRun run = runDaemon(R"SH(
value status 10
value start_flag 1
value accType T
value accArea A
start_daemon speedup 10
waitfor 20 at_least 3 /tmp/calls velmar.sh
# The third call records itself before it looks for the file: touch it only once that pass is
# over (the daemon sleeps again), so that three calls certainly ran without it.
waitfor 20 sleeping "$pid"
touch /tmp/start_brings_routes
waitfor 20 at_least 3 /tmp/console "the process exists, the count is 1"
starts=$(count /tmp/calls velmar.sh)
waitfor 20 at_least 8 /tmp/console "the process exists, the count is 1"
echo "starts=$starts later=$(count /tmp/calls velmar.sh)" > /tmp/facts
)SH");
  std::string facts = Testbed_file(run, "/tmp/facts");
  int starts = 0, later = 0;
  ASSERT_EQ(sscanf(facts.c_str(), "starts=%d later=%d", &starts, &later), 2) << facts << run.err;
  EXPECT_GE(starts, 4);  // three while the table stayed empty, one that brought the routes
  EXPECT_EQ(later, starts) << Testbed_file(run, "/tmp/console");
  std::string console = Testbed_file(run, "/tmp/console");
  // A command that libfaketime stopped before it ran would fake an answer of the pass.
  EXPECT_EQ(console.find("libfaketime"), std::string::npos) << console;
  EXPECT_EQ(TestText_count(console, "执行自启动 rv = 1 \n"), starts);
  EXPECT_EQ(TestText_count(console, "count=0\n"), starts);

  // The passes that find the routes print the (sped-up) time: they lie 3 seconds apart, plus
  // what the route count took (tenfold: a loaded machine can stretch some passes by a second
  // or more, hence several gaps for the shortest).
  std::vector<int> seconds;
  const std::string lead = "current time is:";
  for (size_t at = console.find(lead); at != std::string::npos; at = console.find(lead, at + 1)) {
    int hour = 0, minute = 0, second = 0;
    if (sscanf(console.c_str() + at + lead.size() + 11, "%d:%d:%d", &hour, &minute, &second) == 3) {
      seconds.push_back(hour * 3600 + minute * 60 + second);
    }
  }
  ASSERT_GE(seconds.size(), 8u) << console;
  int shortest = 86400;
  for (size_t i = 1; i < seconds.size(); ++i) {
    int gap = (seconds[i] - seconds[i - 1] + 86400) % 86400;
    EXPECT_GE(gap, 3) << console;
    shortest = std::min(shortest, gap);
  }
  EXPECT_LE(shortest, 4) << console;
}

}  // namespace
