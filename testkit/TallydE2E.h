// Helpers for tallyd's end-to-end tests: every test runs the real daemon inside a throw-away
// sandbox (fresh /tmp, /jffs, /usr/bin overlay, own PID namespace) and talks to it through
// tallyd_probe (testkit/tallyd_probe.cpp) over the real socket. The including test is compiled
// with TALLYD_PROBE, the probe's path in the build tree.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/Sandbox.h"
#include "testkit/TestText.h"

// Shell functions for the scripts:
//   start [args]  start tallyd in the foreground on /jffs/db (log lines: /tmp/daemon.err,
//                 store diagnostics: /tmp/daemon.out)
//   stop          SIGINT, wait, print "exit=<status>"
//   P ...         the probe on the default socket ($PROBE is its path)
//   syslog_capture  give the sandbox a /dev of its own (the host's is shared) with a system
//                 log socket; every message the daemon logs lands in /tmp/syslog, one line
//                 each, as "<priority>timestamp tallyd[pid]: text" without its line feed
inline std::string e2e_prelude() {
  return "mount --bind /dev/null /dev/console 2>/dev/null\n"
         "PROBE='" + Sandbox_inside(TALLYD_PROBE) + "'\n" + std::string(
             "P() { \"$PROBE\" \"$@\"; }\n"
             "start() { \"$BIN/tallyd\" -D 1 -d /jffs/db \"$@\" >>/tmp/daemon.out 2>>/tmp/daemon.err &\n"
             "  DPID=$!;\n"
             "  P wait >/dev/null || { echo START_FAILED; cat /tmp/daemon.err; }; }\n"
             "stop() { kill -INT $DPID; wait $DPID; echo \"exit=$?\"; }\n"
             "now() { date +%s.%N; }\n"
             "syslog_capture() { mkdir -p /tmp/.dev; mount -t tmpfs -o mode=755 dev /tmp/.dev\n"
             "  for n in null zero random urandom full tty; do\n"
             "    touch /tmp/.dev/$n; mount --bind /dev/$n /tmp/.dev/$n; done\n"
             "  ln -s /proc/self/fd /tmp/.dev/fd; ln -s fd/0 /tmp/.dev/stdin\n"
             "  ln -s fd/1 /tmp/.dev/stdout; ln -s fd/2 /tmp/.dev/stderr\n"
             "  mount --move /tmp/.dev /dev; : > /tmp/syslog\n"
             "  perl -MIO::Socket::UNIX -MSocket -e '$s = IO::Socket::UNIX->new(Type => SOCK_DGRAM,"
             " Local => \"/dev/log\") or die; open(F, \">>/tmp/syslog\") or die; select F; $| = 1;"
             " while (defined $s->recv($m, 4096)) { $m =~ s/\\n\\z//; print \"$m\\n\" }'"
             " </dev/null >/dev/null 2>&1 &\n"
             "  for i in $(seq 250); do [ -S /dev/log ] && break; sleep 0.02; done; }\n");
}

// Runs the body after the prelude; fails the test when the sandbox itself failed.
inline SandboxResult e2e_run(const std::string& body, int timeoutSeconds = 60) {
  SandboxResult r = Sandbox_run(e2e_prelude() + body, kSandboxPid, timeoutSeconds);
  EXPECT_NE(r.status, -1) << "timed out\n" << r.out << r.err;
  return r;
}
