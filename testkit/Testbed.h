// End-to-end test bed of the supervision programs: runs a bash script in a sandbox with
// private mount, PID and network namespaces, after a prelude that installs recording
// stand-ins, and hands back the files the script left behind.
//
// The prelude provides, inside the script:
//   /tmp/calls    one line per call of a stand-in: its name, then each argument in [ ]
//   /tmp/shell    every command given to "sh -c", one per line (sh is wrapped to record it)
//   /usr/bin/killall  a stand-in (nothing may really be killed)
//   standin PATH [LINE...]   writes a recording stand-in at PATH that then runs LINEs
//   waitfor SECONDS CMD...   polls CMD until it succeeds; says so on stderr when it never does
//   count FILE TEXT          number of lines of FILE holding TEXT
//   at_least N FILE TEXT     succeeds when at least N lines of FILE hold TEXT
//   speedup FACTOR CMD...    runs CMD with time sped up FACTOR times (libfaketime)
//   /data/velmar/bin, /data/velmar/config/values   created empty
//   /dev/shm      a fresh tmpfs of the sandbox's own
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testkit/TestText.h"

struct TestbedRun {
  int status;                                // the script's exit status
  std::string out;                           // the script's own standard output
  std::string err;                           // standard error of the script and the sandbox
  std::map<std::string, std::string> files;  // path -> contents; absent if never created
};

// Runs the prelude and script, then collects the named files byte for byte.
TestbedRun Testbed_run(const std::string& script, const std::vector<std::string>& files,
                       int timeoutSeconds = 60);

// The named file's contents, or "<missing>" when the script did not create it.
std::string Testbed_file(const TestbedRun& run, const std::string& path);

// Names each case of a parameterised test after its row's `name` field.
struct TestbedCaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};
