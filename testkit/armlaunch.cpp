// armlaunch: stands in for one of the router build's ARM programs in end-to-end tests, so that
// tests (and programs that start other programs through the shell) run the ARM program under
// qemu-arm on an ARMv5TE without FPU (arm926), changing nothing outside the test.
//
// A copy of this program named after an ARM program (tallyd, ...) execs
//   DIR/.qemu/NAME -cpu arm926 -0 ARGV0 DIR/arm/NAME ARGS...
// where DIR is where scripts/test --target router put the ARM programs (compiled in, so a copy
// also works from /data/velmar/bin and under `env -i`), and DIR/.qemu/NAME is a link to
// qemu-arm: the process keeps its pid and is named NAME, so pgrep and killall find it.
//
// qemu-arm hands the environment to the program in reverse order, so it is reversed here first:
// the program sees its environment in the order it was given.
//
// When DIR/strace/ exists, qemu logs every system call of the program to
// DIR/strace/NAME.PID (scripts/sizes reads them).
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  std::string dir = TALLY_ARM_DIR;
  struct stat st;
  // Inside the test sandbox the build tree is seen at a fixed path (a checkout under /tmp is
  // hidden by the sandbox's own /tmp).
  if (stat(dir.c_str(), &st) != 0) dir = "/.tally/build/router-bin";
  std::vector<char> nameBuf(argv[0], argv[0] + strlen(argv[0]) + 1);
  std::string name = basename(nameBuf.data());
  std::string qemu = dir + "/.qemu/" + name;
  std::string program = dir + "/arm/" + name;
  std::string straceDir = dir + "/strace";
  std::string log;

  std::vector<const char*> args = {qemu.c_str(), "-cpu", "arm926", "-0", argv[0]};
  if (stat(straceDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    log = straceDir + "/" + name + ".%d";
    args.push_back("-strace");
    args.push_back("-D");
    args.push_back(log.c_str());
  }
  args.push_back(program.c_str());
  for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  args.push_back(nullptr);

  std::vector<char*> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  std::vector<char*> reversed(env.rbegin(), env.rend());
  reversed.push_back(nullptr);

  execve(qemu.c_str(), (char* const*)args.data(), reversed.data());
  fprintf(stderr, "armlaunch: %s: %s\n", qemu.c_str(), strerror(errno));
  return 127;
}
