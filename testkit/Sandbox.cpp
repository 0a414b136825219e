/*
 * Maps build-tree and source-tree paths to the fixed places the sandbox shows them at, and runs a
 * script there. Sandbox_run writes the script with a preamble into a fresh directory under the
 * build tree. It then runs sandbox.sh under timeout(1) with output sent to files, reads those
 * files back and deletes the directory.
 */
#include "testkit/Sandbox.h"

#include "testkit/TestFiles.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>


const char* Sandbox_binDir() {
  const char* other = getenv("TALLY_PROGRAM_DIR");
  // An unset and an empty variable both fall back to the host directory.
  return other && *other ? other : Sandbox_hostBinDir();
}
const char* Sandbox_hostBinDir() { return TALLY_BINARY_DIR "/bin"; }
const char* Sandbox_sourceDir() { return TALLY_SOURCE_DIR; }

namespace {

// Where sandbox.sh and Sandbox_run bind the two trees inside.
const char kInsideBuild[] = "/.tally/build";
const char kInsideSource[] = "/.tally/src";

// `path` with the directory `dir` at its start replaced by `inside`; false when not below it.
bool rebase(const std::string& path, const std::string& dir, const char* inside, std::string* out) {
  if (path.compare(0, dir.size(), dir) != 0) return false;
  // The boundary check keeps dir "/b/build" from matching "/b/build2/x"; "/b/build" itself maps to
  // `inside` alone.
  if (path.size() > dir.size() && path[dir.size()] != '/') return false;
  *out = inside + path.substr(dir.size());
  return true;
}

}  // namespace

std::string Sandbox_inside(const std::string& hostPath) {
  std::string out;
  // The build tree first: it often lies inside the source tree.
  if (rebase(hostPath, TALLY_BINARY_DIR, kInsideBuild, &out)) return out;
  if (rebase(hostPath, TALLY_SOURCE_DIR, kInsideSource, &out)) return out;
  return hostPath;
}

SandboxResult Sandbox_run(const std::string& script, int flags, int timeoutSeconds) {
  // Under the build tree, which --map binds inside, so the script is reachable as
  // Sandbox_inside(scriptPath).
  std::string dir = TALLY_BINARY_DIR "/sandbox-tmp";
  mkdir(dir.c_str(), 0755);
  char tmpl[512];
  snprintf(tmpl, sizeof tmpl, "%s/run.XXXXXX", dir.c_str());
  SandboxResult result{-1, "", ""};
  if (!mkdtemp(tmpl)) return result;
  std::string work = tmpl;
  std::string scriptPath = work + "/script.sh";
  FILE* f = fopen(scriptPath.c_str(), "w");
  if (!f) return result;
  // set -u makes an unset variable an error; the paths sit in single quotes.
  fprintf(f, "set -u\nBIN='%s'\nHOSTBIN='%s'\nSRC='%s'\nexport BIN HOSTBIN SRC\n%s\n",
          Sandbox_inside(Sandbox_binDir()).c_str(), Sandbox_inside(Sandbox_hostBinDir()).c_str(),
          Sandbox_inside(Sandbox_sourceDir()).c_str(), script.c_str());
  fclose(f);

  // timeout sends TERM after timeoutSeconds, and KILL 5 seconds later if the run still lives.
  std::string command = "timeout -k 5 " + std::to_string(timeoutSeconds) + " " +
                        TALLY_SOURCE_DIR "/testkit/sandbox.sh";
  if (flags & kSandboxPid) command += " --pid";
  if (flags & kSandboxNet) command += " --net";
  command += std::string(" --map '") + TALLY_BINARY_DIR + ":" + kInsideBuild + "' -- bash '" +
             Sandbox_inside(scriptPath) + "' </dev/null >" + work + "/out 2>" + work + "/err";
  int rc = system(command.c_str());
  if (WIFEXITED(rc)) {
    result.status = WEXITSTATUS(rc);
    if (result.status == 124) result.status = -1;  // timeout(1) gave up on it
  } else if (WIFSIGNALED(rc)) {
    // 128 + n, the way a shell reports a command killed by signal n.
    result.status = 128 + WTERMSIG(rc);
  }
  result.out = TestFiles_read(work + "/out");
  result.err = TestFiles_read(work + "/err");
  std::string cleanup = "rm -rf '" + work + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "sandbox: could not remove %s\n", work.c_str());
  return result;
}
