// Wall time of one client invocation (start, connect, request, reply, exit), paired: each round
// runs every given command once, in turn, so that the machine's drift hits all of them alike.
// Prints, per command, the median with the 10th and 90th percentiles, and the median of the
// per-round ratios to the first command. Run it through bench/tallyc_get.sh (or scripts/bench),
// which provide the daemons inside a sandbox.
// Usage: tallyc_get RUNS NAME "PROGRAM ARGS..." [NAME "PROGRAM ARGS..."]...
//   (arguments are split at spaces; output is discarded; a run failing is counted)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

double nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Command {
  std::string name;
  std::vector<std::string> words;
  std::vector<double> times;
  int failures = 0;
};

// Runs the command with its output discarded; true when it exits with 0.
bool runOnce(const Command& command) {
  std::vector<char*> argv;
  for (const std::string& w : command.words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    fprintf(stderr, "usage: %s RUNS NAME \"PROGRAM ARGS\" [NAME \"PROGRAM ARGS\"]...\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  if (runs < 1) runs = 1;
  std::vector<Command> commands;
  for (int i = 2; i + 1 < argc; i += 2) {
    Command c;
    c.name = argv[i];
    std::string line = argv[i + 1];
    size_t at = 0;
    while (at < line.size()) {
      size_t space = line.find(' ', at);
      if (space == std::string::npos) space = line.size();
      if (space > at) c.words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    commands.push_back(c);
  }
  for (int i = 0; i < 10; i++) {  // page cache and daemons warm
    for (Command& c : commands) runOnce(c);
  }
  for (int r = 0; r < runs; r++) {
    for (Command& c : commands) {
      double start = nowUs();
      if (!runOnce(c)) c.failures++;
      c.times.push_back(nowUs() - start);
    }
  }
  int failures = 0;
  for (Command& c : commands) {
    std::vector<double> ratios;
    for (int r = 0; r < runs; r++) ratios.push_back(c.times[r] / commands[0].times[r]);
    printf("client=%s runs=%d median_us=%.0f p10_us=%.0f p90_us=%.0f ratio_to_%s=%.3f "
           "failures=%d\n",
           c.name.c_str(), runs, median(c.times), percentile(c.times, 0.1),
           percentile(c.times, 0.9), commands[0].name.c_str(), median(ratios), c.failures);
    failures += c.failures;
  }
  return failures == 0 ? 0 : 1;
}
