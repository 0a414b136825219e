// Helpers for tallyd's end-to-end tests: every test runs the real daemon inside a throw-away
// sandbox (fresh /tmp, /jffs, /usr/bin overlay, own PID namespace) and talks to it through
// tallyd_probe over the real socket.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "testkit/Sandbox.h"

// Shell functions for the scripts:
//   start [args]  start tallyd in the foreground on /jffs/db (log lines: /tmp/daemon.err,
//                 store diagnostics: /tmp/daemon.out)
//   stop          SIGINT, wait, print "exit=<status>"
//   P ...         the probe on the default socket ($PROBE is its path)
inline std::string e2e_prelude() {
  return std::string(
             "mount --bind /dev/null /dev/console 2>/dev/null\n"
             "PROBE='" TALLYD_PROBE "'\n"
             "P() { \"$PROBE\" \"$@\"; }\n"
             "start() { \"$BIN/tallyd\" -D 1 -d /jffs/db \"$@\" >>/tmp/daemon.out 2>>/tmp/daemon.err &\n"
             "  DPID=$!;\n"
             "  P wait >/dev/null || { echo START_FAILED; cat /tmp/daemon.err; }; }\n"
             "stop() { kill -INT $DPID; wait $DPID; echo \"exit=$?\"; }\n"
             "now() { date +%s.%N; }\n");
}

// Runs the body after the prelude; fails the test when the sandbox itself failed.
inline SandboxResult e2e_run(const std::string& body, int timeoutSeconds = 60) {
  SandboxResult r = Sandbox_run(e2e_prelude() + body, kSandboxPid, timeoutSeconds);
  EXPECT_NE(r.status, -1) << "timed out\n" << r.out << r.err;
  return r;
}

inline bool e2e_has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

// Number of times `piece` occurs in `text`.
inline int e2e_count(const std::string& text, const std::string& piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
  return n;
}
