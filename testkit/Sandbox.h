// Sandbox: runs a bash script as root inside sandbox.sh's throw-away system view (private
// mounts, fresh /tmp, /jffs, /data, /run, overlay on /usr/bin; optionally private PID and
// network namespaces), for end-to-end tests of programs with fixed paths.
// Inside the script $BIN is the directory of the built programs and $SRC the source tree, both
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

// Absolute directory of the built programs (build/bin), as this process sees it.
const char* Sandbox_binDir();
// Absolute root of the source tree, as this process sees it.
const char* Sandbox_sourceDir();
// Where a path of the build or source tree is seen inside the sandbox; other paths unchanged.
std::string Sandbox_inside(const std::string& hostPath);
