// Wall time of one `tallyc get` invocation (start, connect, request, reply, exit) against a
// running daemon: runs it many times and prints the median with the 10th and 90th percentiles.
// Run it through bench/tallyc_get.sh, which provides the daemon inside a sandbox.
// Usage: tallyc_get TALLYC [RUNS]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double nowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Runs `tallyc get bench_key` with its output discarded; true when it exits with 0.
bool runOnce(const char* tallyc) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(tallyc, tallyc, "get", "bench_key", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s TALLYC [RUNS]\n", argv[0]);
    return 2;
  }
  int runs = argc > 2 ? atoi(argv[2]) : 500;
  if (runs < 1) runs = 1;
  for (int i = 0; i < 10; i++) runOnce(argv[1]);  // page cache and daemon warm
  std::vector<double> times;
  int failures = 0;
  for (int i = 0; i < runs; i++) {
    double start = nowUs();
    if (!runOnce(argv[1])) failures++;
    times.push_back(nowUs() - start);
  }
  std::sort(times.begin(), times.end());
  printf("tallyc get: runs=%d median_us=%.0f p10_us=%.0f p90_us=%.0f failures=%d\n", runs,
         times[times.size() / 2], times[times.size() / 10], times[times.size() * 9 / 10],
         failures);
  return failures == 0 ? 0 : 1;
}
