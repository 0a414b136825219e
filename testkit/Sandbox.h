// Sandbox: runs a bash script as root inside sandbox.sh's throw-away system view (private
// mounts, fresh /tmp, /jffs, /data, /run, overlay on /usr/bin; optionally private PID and
// network namespaces), for end-to-end tests of programs with fixed paths.
// Inside the script $BIN is the directory of the programs under test, $HOSTBIN that of this
// build's own programs (the same unless TALLY_PROGRAM_DIR is set) and $SRC the source tree, all
// at fixed paths outside /tmp, so they stay reachable from any checkout and when a script mounts
// over /tmp.
#pragma once

#include <string>

enum SandboxFlag { kSandboxPid = 1, kSandboxNet = 2 };

struct SandboxResult {
  int status;       // the script's exit status; 128 + n when killed by signal n; -1 on time-out
  std::string out;  // standard output
  std::string err;  // standard error
};

SandboxResult Sandbox_run(const std::string& script, int flags = 0, int timeoutSeconds = 60);

// Absolute directory of the programs under test ($BIN): build/bin, or the directory
// TALLY_PROGRAM_DIR names (the router build's programs behind armlaunch, in build/router-bin),
// which must lie in the build tree, as the sandbox shows only that.
const char* Sandbox_binDir();
// Absolute directory of this build's own programs (build/bin), whatever TALLY_PROGRAM_DIR says.
const char* Sandbox_hostBinDir();
// Absolute root of the source tree.
const char* Sandbox_sourceDir();
// Where a path of the build or source tree is seen inside the sandbox; other paths unchanged.
std::string Sandbox_inside(const std::string& hostPath);
