// End to end: the watchdog runs in its own namespaces against a real Unix-socket listener and a
// real HTTP responder (socat), with recording stand-ins for the services and killall.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>

#include "testkit/Testbed.h"

namespace {

// Stand-ins for the services and helpers to drive the watchdog. The daemon stand-in starts
// listening when /tmp/daemon_comes_up exists, as a restarted daemon would.
const char kSetUp[] = R"SH(
standin /data/velmar/bin/velmar_daemon \
  '[ -e /tmp/daemon_comes_up ] && exec socat UNIX-LISTEN:/tmp/.velmar_daemon_sock,fork EXEC:/bin/true'
standin /data/velmar/bin/velmar_httpd
cp "$BIN/svcwatch" /data/velmar/bin/svcwatch

unix_listening() { ss -Hlx | grep -qF /tmp/.velmar_daemon_sock; }
tcp_listening() { ss -Hltn | grep -qF 127.0.0.1:12300; }
daemon_listens() {
  socat UNIX-LISTEN:/tmp/.velmar_daemon_sock,fork EXEC:/bin/true &
  waitfor 5 unix_listening
}
# http_answers SCRIPT: each connection to 127.0.0.1:12300 has its request read into /tmp/req
# and then gets what the bash SCRIPT prints; its "reply FORMAT..." sends in one write (bash's
# own printf would write line by line). Run by bash, so /tmp/shell only shows the watchdog's
# commands.
http_answers() {
  printf '#!/bin/bash\nhead -c 348 > /tmp/req\nreply() { /usr/bin/printf "$@"; }\n%s\n' "$1" \
    > /tmp/responder
  chmod 755 /tmp/responder
  socat TCP-LISTEN:12300,bind=127.0.0.1,reuseaddr,fork EXEC:/tmp/responder &
  waitfor 5 tcp_listening
}
# Both services up and well.
services_healthy() {
  daemon_listens
  http_answers 'reply "HTTP/1.1 200 OK\r\n\r\nhello world"'
}
# A watchdog between cycles waits in select.
sleeping() { grep -q poll_schedule_timeout "/proc/$1/wchan" 2>/dev/null; }
# The detached watchdog: its starter is gone, so it is a child of this script (pid 1). The C
# library's daemon() may fork once more after setsid (musl does), so for a moment its middle
# process is such a child too: one waiting between cycles is preferred, else the newest.
watchdog_pid() {
  local p
  for p in $(pgrep -x -P 1 svcwatch); do sleeping "$p" && { echo "$p"; return; }; done
  pgrep -n -x -P 1 svcwatch
}
watchdog_sleeping() { sleeping "$(watchdog_pid)"; }
watchdog_running() { test -n "$(watchdog_pid)"; }
gone() { ! kill -0 "$1" 2>/dev/null; }
# A watchdog other than $1 runs and waits between cycles.
relaunched() { local p=$(watchdog_pid); test -n "$p" && test "$p" != "$1" && sleeping "$p"; }
# start_watchdog [PREFIX...]: starts the watchdog and waits until its first cycle is over.
start_watchdog() {
  "$@" /data/velmar/bin/svcwatch > /tmp/out 2> /tmp/err
  echo "started with status $?" >> /tmp/calls
  waitfor 5 watchdog_running
  waitfor 10 watchdog_sleeping
  pid=$(watchdog_pid)
}
# trace_watchdog [STRACE OPTIONS...]: the same, under strace -f (its pid in $tracer), whose
# /tmp/trace then tells how each process ended; end_trace TERMs the last watchdog and waits
# for strace to write it all.
trace_watchdog() {
  strace -f -o /tmp/trace "${@:--etrace=none}" /data/velmar/bin/svcwatch \
    > /tmp/out 2> /tmp/err &
  tracer=$!
  waitfor 5 watchdog_running
  waitfor 10 watchdog_sleeping
  pid=$(watchdog_pid)
}
end_trace() {
  local p=$(watchdog_pid)
  [ -n "$p" ] && kill -TERM "$p"
  wait "$tracer"
}
)SH";

const std::vector<std::string> kFiles = {"/tmp/out",   "/tmp/err", "/tmp/calls",
                                         "/tmp/shell", "/tmp/req", "/tmp/trace"};

TestbedRun runWatchdog(const std::string& script, int timeoutSeconds = 60) {
  return Testbed_run(std::string(kSetUp) + script, kFiles, timeoutSeconds);
}

// How strace saw process pid end ("exited with 0", "killed by SIGTERM"), or "" if it did not.
std::string endOf(const std::string& trace, int pid) {
  std::string lead = std::to_string(pid) + " ";
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    size_t mark = line.find("+++ ");
    if (line.compare(0, lead.size(), lead) == 0 && mark != std::string::npos) {
      size_t close = line.find(" +++", mark + 4);
      return line.substr(mark + 4,
                         close == std::string::npos ? std::string::npos : close - mark - 4);
    }
    at = end + 1;
  }
  return "";
}

const char kRequest[] =
    "GET /apply_scan HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\n"
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9) Firefox/3.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: zh-cn,zh;q=0.5\r\n"
    "Accept-Encoding: gzip,deflate\r\n"
    "Accept-Charset: gb2312,utf-8;q=0.7,*;q=0.7\r\n"
    "Keep-Alive: 300\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

TEST(Svcwatch, HealthyServicesAreLeftAloneAndGetTheExactRequest) {
  TestbedRun run = runWatchdog(R"SH(
daemon_listens
http_answers 'reply "HTTP/1.1 200 OK\r\n\r\n{\"ok\":1}"'
start_watchdog
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/calls"), "started with status 0\n") << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), "");
  EXPECT_EQ(Testbed_file(run, "/tmp/err"), "");
  EXPECT_EQ(Testbed_file(run, "/tmp/req"), std::string(kRequest, sizeof kRequest - 1));
  EXPECT_EQ(Testbed_file(run, "/tmp/req").size(), 348u);
}

// Both probes fail: the exact shell commands, in order, and the console lines after them.
TEST(Svcwatch, FailedServicesAreKilledAndRestartedThroughTheShell) {
  TestbedRun run = runWatchdog("start_watchdog\nwaitfor 5 at_least 2 /tmp/calls velmar_\n");
  EXPECT_EQ(Testbed_file(run, "/tmp/shell"),
            "killall velmar_daemon\n"
            "/data/velmar/bin/velmar_daemon  &\n"
            "killall velmar_httpd\n"
            "/data/velmar/bin/velmar_httpd  -p 12300 -s  &\n")
      << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), "restart velmar_daemon\nrestart velmar_httpd\n");
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("killall [velmar_daemon]\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("velmar_daemon\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("killall [velmar_httpd]\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("velmar_httpd [-p] [12300] [-s]\n"), std::string::npos) << calls;
  EXPECT_LT(calls.find("killall [velmar_daemon]"), calls.find("killall [velmar_httpd]"));
}

struct DaemonCase {
  const char* name;
  const char* setUp;  // leaves /tmp/.velmar_daemon_sock in some state
  bool restarted;
  const char* error;  // expected standard error
};

const DaemonCase kDaemonCases[] = {
    {"listening", "daemon_listens", false, ""},
    {"missing", ":", true, "connect: : No such file or directory\n"},
    // A socket file left behind by a daemon that died.
    {"stale",
     "socat UNIX-LISTEN:/tmp/.velmar_daemon_sock,unlink-close=0 EXEC:/bin/true & waitfor 5 "
     "unix_listening; kill $!; wait $!; test -S /tmp/.velmar_daemon_sock || echo not-stale >&2",
     true, "connect: : Connection refused\n"},
    {"not_a_socket", "echo x > /tmp/.velmar_daemon_sock", true, "connect: : Connection refused\n"},
};

void PrintTo(const DaemonCase& c, std::ostream* os) { *os << c.name; }

class SvcwatchDaemonProbe : public testing::TestWithParam<DaemonCase> {};

TEST_P(SvcwatchDaemonProbe, RestartsOnlyADaemonThatDoesNotListen) {
  const DaemonCase& c = GetParam();
  TestbedRun run = runWatchdog(std::string(c.setUp) + R"SH(
http_answers 'reply "HTTP/1.1 200 OK\r\n\r\nhello world"'
start_watchdog
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/err"), c.error) << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), c.restarted ? "restart velmar_daemon\n" : "");
  EXPECT_EQ(Testbed_file(run, "/tmp/shell"),
            c.restarted ? "killall velmar_daemon\n/data/velmar/bin/velmar_daemon  &\n" : "");
}

INSTANTIATE_TEST_SUITE_P(States, SvcwatchDaemonProbe, testing::ValuesIn(kDaemonCases),
                         TestbedCaseName());

struct WebCase {
  const char* name;
  const char* responder;  // "" when nothing listens; else the shell that prints the reply
  bool restarted;
  bool ctlsep;  // " ctlsep  NULL " printed
};

const WebCase kWebCases[] = {
    {"body_of_7_bytes", R"(reply "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n1234567")", false,
     false},
    {"error_status_with_body", R"(reply "HTTP/1.1 500 Oops\r\n\r\nbroken!")", false, false},
    {"body_of_6_bytes", R"(reply "HTTP/1.1 200 OK\r\n\r\n123456")", true, true},
    {"empty_body", R"(reply "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")", true, true},
    {"no_end_of_headers", R"(reply "HTTP/1.1 200 OK\r\nServer: x\r\n123456789")", true, true},
    {"body_in_a_later_segment",
     R"(reply "HTTP/1.1 200 OK\r\n\r\n"; sleep 1; reply "a long enough body")", true, true},
    {"closed_without_reply", ":", true, true},
    // Only the first 4095 bytes count; the end of the headers lies beyond them.
    {"headers_beyond_the_buffer",
     R"(reply "HTTP/1.1 200 OK\r\nX: %05000d\r\n\r\nbody body body" 0)", true, true},
    {"nothing_listening", "", true, false},
};

void PrintTo(const WebCase& c, std::ostream* os) { *os << c.name; }

class SvcwatchWebProbe : public testing::TestWithParam<WebCase> {};

TEST_P(SvcwatchWebProbe, RestartsTheWebServiceUnlessItsReplyHasABody) {
  const WebCase& c = GetParam();
  std::string script = "daemon_listens\n";
  if (*c.responder) script += "http_answers '" + std::string(c.responder) + "'\n";
  script += "start_watchdog\n";
  TestbedRun run = runWatchdog(script);
  std::string want;
  if (c.ctlsep) want += " ctlsep  NULL \n";
  if (c.restarted) want += "restart velmar_httpd\n";
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), want) << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/err"), "");
  EXPECT_EQ(
      Testbed_file(run, "/tmp/shell"),
      c.restarted ? "killall velmar_httpd\n/data/velmar/bin/velmar_httpd  -p 12300 -s  &\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Replies, SvcwatchWebProbe, testing::ValuesIn(kWebCases),
                         TestbedCaseName());

// A service that accepts and never answers holds the probe for the 60-second receive time-out,
// not forever; the restart follows without " ctlsep  NULL ".
TEST(Svcwatch, SilentWebServiceIsRestartedAfterTheReceiveTimeout) {
  TestbedRun run = runWatchdog(R"SH(
daemon_listens
http_answers 'sleep 200'
/data/velmar/bin/svcwatch > /tmp/out 2> /tmp/err
waitfor 80 at_least 1 /tmp/out restart
)SH",
                               100);
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), "restart velmar_httpd\n") << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/req").size(), 348u);
}

// Without a descriptor to spare the daemon probe fails (and says why) while the web probe counts
// the service as alive: only velmar_daemon is restarted. The limit is lowered once the watchdog
// runs (its loader needs a descriptor), so the sped-up later cycles meet it.
TEST(Svcwatch, NoSocketToSpareRestartsOnlyTheDaemon) {
  TestbedRun run = runWatchdog(R"SH(
services_healthy
start_watchdog speedup 60
prlimit --pid "$pid" --nofile=3:
waitfor 20 at_least 2 /tmp/out "restart velmar_daemon"
cp /tmp/out /tmp/calls; cp /tmp/err /tmp/shell
)SH");
  std::string out = Testbed_file(run, "/tmp/calls");  // the console after the second restart
  std::string err = Testbed_file(run, "/tmp/shell");
  EXPECT_EQ(out.rfind("restart velmar_daemon\nrestart velmar_daemon\n", 0), 0u) << out << run.err;
  EXPECT_EQ(out.find("velmar_httpd"), std::string::npos) << out;
  // The restart commands fail too and say so on the same stream.
  EXPECT_EQ(err.rfind("socket: : Too many open files\n", 0), 0u) << err;
  EXPECT_GE(TestText_count(err, "\nsocket: : Too many open files\n"), 1) << err;
  EXPECT_EQ(err.find("connect"), std::string::npos) << err;
}

// A service that shuts its side and then resets the connection before the request goes out
// makes the send fail with EPIPE; the watchdog must count that as a failed probe and live on,
// not die of SIGPIPE. strace holds the send back long enough for the reset to arrive.
TEST(Svcwatch, ResetBeforeTheRequestIsAFailedProbeNotADeadWatchdog) {
  TestbedRun run = runWatchdog(R"SH(
daemon_listens
socat -t 0.1 TCP-LISTEN:12300,bind=127.0.0.1,reuseaddr,fork,linger=0 EXEC:/bin/true &
waitfor 5 tcp_listening
trace_watchdog -e trace=sendto -e inject=sendto:delay_enter=1000000
waitfor 5 at_least 1 /tmp/calls velmar_httpd
sleep 0.2
echo "running=$(pgrep -xc svcwatch)" >> /tmp/calls
end_trace
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), "restart velmar_httpd\n") << run.err;
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("running=1\n"), std::string::npos) << calls;
  std::string trace = Testbed_file(run, "/tmp/trace");
  EXPECT_NE(trace.find("EPIPE"), std::string::npos) << "no reset before the send: " << trace;
  EXPECT_EQ(trace.find("SIGPIPE"), std::string::npos) << trace;
}

// The time-outs and the pause of one cycle as the system calls show them, in order: "rcv 2"
// for a receive time-out of 2 seconds, "snd 60", "pause 60" for the wait between cycles.
std::string timingsOf(const std::string& trace) {
  std::string seen;
  for (size_t at = 0; at < trace.size();) {
    size_t end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(at, end - at);
    at = end + 1;
    std::string what;
    long seconds = -1;
    size_t value = line.find(", \"");  // setsockopt's struct timeval, shown as escaped bytes
    size_t sec = line.find("{tv_sec=");
    if (line.find("setsockopt(") != std::string::npos && value != std::string::npos) {
      what = line.find("SO_SNDTIMEO") != std::string::npos   ? "snd"
             : line.find("SO_RCVTIMEO") != std::string::npos ? "rcv"
                                                             : "other";
      const char* byte = line.c_str() + value + 3;
      seconds = *byte == '\\' ? strtol(byte + 1, nullptr, 8) : (unsigned char)*byte;
    } else if (line.find("select") != std::string::npos && sec != std::string::npos) {
      what = "pause";
      seconds = strtol(line.c_str() + sec + 8, nullptr, 10);
    } else {
      continue;
    }
    seen += (seen.empty() ? "" : ", ") + what + " " + std::to_string(seconds);
  }
  return seen;
}

TEST(Svcwatch, ProbeTimeoutsAndThePauseAsSet) {
  TestbedRun run = runWatchdog(R"SH(
services_healthy
trace_watchdog -e trace=setsockopt,select,pselect6
end_trace
)SH");
  std::string trace = Testbed_file(run, "/tmp/trace");
  EXPECT_EQ(timingsOf(trace), "rcv 2, snd 60, rcv 60, pause 60") << trace << run.err;
}

// The real loop over several cycles, sped up 60 times by libfaketime: a restarted daemon that
// listens again is left alone, a web service that never comes up is restarted every cycle,
// and each cycle waits its full pause.
// Standard output a pipe whose reader has gone, or closed: the watchdog lives on, its messages
// go nowhere (never into a probe's connection), and SIGPIPE is caught rather than ignored, so
// the services it starts get it at its default.
TEST(Svcwatch, AGoneOrClosedStandardOutputNeitherEndsItNorReachesAService) {
  TestbedRun gone = runWatchdog(R"SH(
touch /tmp/daemon_comes_up
{ speedup 60 /data/velmar/bin/svcwatch 2>/tmp/err; echo "started with status $?" >> /tmp/calls; } | true
waitfor 5 watchdog_running
waitfor 20 at_least 3 /tmp/calls "velmar_httpd [-p]"
waitfor 10 watchdog_sleeping && echo "still watching" > /tmp/out
pid=$(watchdog_pid)
caught=$(awk '/^SigCgt/ { print $2 }' /proc/$pid/status)
ignored=$(awk '/^SigIgn/ { print $2 }' /proc/$pid/status)
echo "SIGPIPE caught $(( 0x$caught >> 12 & 1 )) ignored $(( 0x$ignored >> 12 & 1 ))" >> /tmp/out
)SH");
  EXPECT_EQ(Testbed_file(gone, "/tmp/out"), "still watching\nSIGPIPE caught 1 ignored 0\n")
      << gone.err << Testbed_file(gone, "/tmp/calls");

  TestbedRun closed = runWatchdog(R"SH(
daemon_listens
http_answers 'reply "HTTP/1.1 200 OK\r\n\r\n"; timeout 2 cat > /tmp/out'
/data/velmar/bin/svcwatch >&- 2>/tmp/err
waitfor 5 watchdog_running
waitfor 10 at_least 1 /tmp/calls "velmar_httpd [-p]"
waitfor 10 watchdog_sleeping
sleep 2.5
)SH");
  EXPECT_EQ(Testbed_file(closed, "/tmp/out"), "") << "what the service received after its reply" << closed.err;
  EXPECT_EQ(Testbed_file(closed, "/tmp/req").size(), 348u);
}

TEST(Svcwatch, LaterCyclesProbeAgain) {
  TestbedRun run = runWatchdog(R"SH(
touch /tmp/daemon_comes_up
start_watchdog speedup 60
waitfor 20 at_least 3 /tmp/out "restart velmar_httpd"
cp /tmp/out /tmp/req
)SH");
  std::string out = Testbed_file(run, "/tmp/req");  // the console when the third restart showed
  EXPECT_EQ(TestText_count(out, "restart velmar_daemon\n"), 1) << out << run.err;
  int webRestarts = TestText_count(out, "restart velmar_httpd\n");
  EXPECT_GE(webRestarts, 3) << out;
  EXPECT_LE(webRestarts, 4) << "cycles do not pause: " << out;
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_EQ(TestText_count(calls, "\nvelmar_daemon\n"), 1) << calls;
  EXPECT_GE(TestText_count(calls, "velmar_httpd [-p] [12300] [-s]\n"), 3) << calls;
}

struct SignalCase {
  const char* name;
  int number;
};

const SignalCase kRelaunchSignals[] = {
    {"SIGHUP", SIGHUP},   {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGTSTP", SIGTSTP},
    {"SIGSEGV", SIGSEGV}, {"SIGFPE", SIGFPE}, {"SIGTRAP", SIGTRAP}, {"SIGILL", SIGILL},
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class SvcwatchSignal : public testing::TestWithParam<SignalCase> {};

// The caught signal starts a fresh copy through the shell and the old one exits with 0; the
// copy must catch the same signal again (it inherits the handler's blocked signals and the
// shell's ignored SIGINT and SIGQUIT).
TEST_P(SvcwatchSignal, StartsAFreshCopyThatAlsoCatchesIt) {
  const SignalCase& c = GetParam();
  std::string script = R"SH(
services_healthy
trace_watchdog
first=$pid
kill -SIG $first
waitfor 5 relaunched $first
second=$(watchdog_pid)
kill -SIG $second
waitfor 5 relaunched $second
third=$(watchdog_pid)
waitfor 5 gone $second
echo "first=$first second=$second third=$third running=$(pgrep -xc svcwatch)" >> /tmp/calls
end_trace
)SH";
  script.replace(script.find("-SIG "), 4, "-" + std::to_string(c.number));
  script.replace(script.find("-SIG "), 4, "-" + std::to_string(c.number));
  TestbedRun run = runWatchdog(script);

  std::string sigLine = " sig = " + std::to_string(c.number) + " \n";
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), sigLine + sigLine) << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/shell"),
            "/data/velmar/bin/svcwatch  &\n/data/velmar/bin/svcwatch  &\n");
  std::string calls = Testbed_file(run, "/tmp/calls");
  int first = 0, second = 0, third = 0, running = 0;
  size_t at = calls.find("first=");
  ASSERT_NE(at, std::string::npos) << calls << run.err;
  ASSERT_EQ(sscanf(calls.c_str() + at, "first=%d second=%d third=%d running=%d", &first, &second,
                   &third, &running),
            4);
  EXPECT_EQ(running, 1);
  EXPECT_NE(third, 0);
  std::string trace = Testbed_file(run, "/tmp/trace");
  EXPECT_EQ(endOf(trace, first), "exited with 0") << trace;
  EXPECT_EQ(endOf(trace, second), "exited with 0") << trace;
}

INSTANTIATE_TEST_SUITE_P(Caught, SvcwatchSignal, testing::ValuesIn(kRelaunchSignals),
                         TestbedCaseName());

// A second caught signal while the handler of the first waits for its shell must not start a
// second copy. The shell dawdles over the relaunch to hold the handler there.
TEST(Svcwatch, SignalDuringTheRelaunchStartsNoSecondCopy) {
  TestbedRun run = runWatchdog(R"SH(
services_healthy
start_watchdog
cat > /usr/bin/sh <<'END'
#!/usr/bin/dash
[ "$1" = -c ] && printf '%s\n' "$2" >> /tmp/shell
case "$2" in *svcwatch*) sleep 1 ;; esac
exec /usr/bin/dash "$@"
END
kill -HUP $pid
waitfor 5 at_least 1 /tmp/shell svcwatch
kill -INT $pid
waitfor 5 relaunched $pid
waitfor 5 gone $pid
sleep 1.5
echo "running=$(pgrep -xc svcwatch)" >> /tmp/calls
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), " sig = 1 \n") << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/shell"), "/data/velmar/bin/svcwatch  &\n");
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("running=1\n"), std::string::npos) << calls;
}

// A signal that arrives while a restart runs through system(), which blocks SIGCHLD in the
// caller: the copy must not keep it blocked, or every service it starts through system() would
// inherit it (one that reaps its children on SIGCHLD would collect zombies).
TEST(Svcwatch, CopyStartedDuringARestartBlocksNoSignals) {
  TestbedRun run = runWatchdog(R"SH(
standin /usr/bin/killall 'touch /tmp/in_killall' 'sleep 2'
/data/velmar/bin/svcwatch > /tmp/out 2> /tmp/err
waitfor 5 test -e /tmp/in_killall
first=$(watchdog_pid)
kill -HUP $first
waitfor 15 relaunched $first
second=$(watchdog_pid)
echo "copy $(grep SigBlk /proc/$second/status)" >> /tmp/calls
)SH");
  EXPECT_EQ(TestText_count(Testbed_file(run, "/tmp/out"), " sig = 1 \n"), 1) << run.err;
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("\nvelmar_daemon\n"), std::string::npos) << "the copy restarts" << calls;
  EXPECT_NE(calls.find("copy SigBlk:\t0000000000000000\n"), std::string::npos) << calls;
}

// A signal that arrives while the web probe waits for its reply: the copy started from the
// handler must not inherit the probe's connection and hold it open for good.
TEST(Svcwatch, CopyStartedDuringAProbeHoldsOnlyItsOwnSocket) {
  TestbedRun run = runWatchdog(R"SH(
daemon_listens
http_answers 'echo x >> /tmp/connections; sleep 200'
/data/velmar/bin/svcwatch > /tmp/out 2> /tmp/err
waitfor 5 at_least 1 /tmp/connections x
first=$(watchdog_pid)
kill -HUP $first
waitfor 5 gone $first
waitfor 5 at_least 2 /tmp/connections x
waitfor 5 watchdog_running
second=$(watchdog_pid)
echo "sockets=$(ls -l /proc/$second/fd | grep -c 'socket:')" >> /tmp/calls
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), " sig = 1 \n") << run.err;
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("sockets=1\n"), std::string::npos) << calls;
}

TEST(Svcwatch, SigtermEndsTheWatchdogForGood) {
  TestbedRun run = runWatchdog(R"SH(
services_healthy
trace_watchdog
kill -TERM $pid
waitfor 5 gone $pid
sleep 0.3
echo "running=$(pgrep -xc svcwatch) pid=$pid" >> /tmp/calls
wait "$tracer"
)SH");
  EXPECT_EQ(Testbed_file(run, "/tmp/out"), "") << run.err;
  EXPECT_EQ(Testbed_file(run, "/tmp/shell"), "");
  std::string calls = Testbed_file(run, "/tmp/calls");
  EXPECT_NE(calls.find("running=0 "), std::string::npos) << calls;
  int pid = 0;
  ASSERT_EQ(sscanf(calls.c_str() + calls.find("pid="), "pid=%d", &pid), 1);
  EXPECT_EQ(endOf(Testbed_file(run, "/tmp/trace"), pid), "killed by SIGTERM")
      << Testbed_file(run, "/tmp/trace");
}

}  // namespace
