/*
 * Runs a crash-test body in a forked child under the FaultFs table and judges from the parent
 * where it ended. The body calls CrashRun_arm or CrashRun_armFrom_, which installs FaultFs and a
 * hook in the child. Before each counted call, that hook writes into a pipe how many counted calls
 * have been done since counting started. The parent keeps the last number, waits for the child,
 * and reads its status together with that number. prepare runs in the parent before every fork, so
 * a repeated run starts from files laid out afresh.
 */
#include "testkit/CrashRun.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

namespace {

// One run plus up to three repeats after SIGKILLs that did not come at the armed step.
constexpr int kAttempts = 4;

// The child's side: what its body armed and where it tells the parent.
struct Child {
  int fd;               // write end of the pipe to the parent
  int64_t step;         // the armed step, counted from `base`; 0: none
  FaultAction action;
  int err;
  const char* marker;   // armFrom: counting waits for a call on this path; null: started
  int64_t base;         // FaultFs steps done when counting started
};
Child gChild = {-1, 0, kFaultNone, 0, nullptr, 0};

// While a marker is pending, calls on other paths are ignored. The first matching call sets base
// to the steps done before it, so that call becomes step 1 and step k is armed at count base + k.
void announce(const char*, const char* path, void*) {
  if (gChild.marker) {
    if (!strstr(path, gChild.marker)) return;
    gChild.marker = nullptr;
    gChild.base = FaultFs_steps();
    if (gChild.step > 0) {
      FaultFs_arm_action_errno_sticky_(gChild.base + gChild.step, gChild.action, gChild.err,
                                       false);
    }
  }
  int64_t done = FaultFs_steps() - gChild.base;
  // For k = 3 the reports are 0, 1 and 2, and then step 3 kills, so the parent sees last == k - 1.
  if (write(gChild.fd, &done, sizeof done) != sizeof done) _exit(125);
}

void armAfter(const char* marker) {
  FaultFs_install();
  gChild.marker = marker;
  gChild.base = 0;
  if (!marker && gChild.step > 0) {
    FaultFs_arm_action_errno_sticky_(gChild.step, gChild.action, gChild.err, false);
  }
  FaultFs_setHook_context_(announce, nullptr);
}

}  // namespace

void CrashRun_arm() { armAfter(nullptr); }

void CrashRun_armFrom_(const char* marker) { armAfter(marker); }

CrashRunResult CrashRun_run(int64_t k, FaultAction action, int err, CrashRunFn prepare,
                            void* prepareContext, CrashRunFn body, void* bodyContext) {
  CrashRunResult result = {kCrashFailed, -1, 0, 0};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    prepare(prepareContext);
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      return result;
    }
    pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      gChild = {fds[1], k, action, err, nullptr, 0};
      body(bodyContext);
      _exit(0);
    }
    close(fds[1]);
    int64_t last = -1, value;
    while (read(fds[0], &value, sizeof value) == sizeof value) last = value;
    close(fds[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      ADD_FAILURE() << "child at step " << k << " could not be run";
      return result;
    }
    result.steps = last + 1;
    bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (WIFEXITED(status)) {
      result.end = kCrashFinished;
      result.exitStatus = WEXITSTATUS(status);
      return result;
    }
    if (killed && action == kFaultKill && k > 0 && last == k - 1) {
      result.end = kCrashKilled;
      return result;
    }
    if (!killed) {
      ADD_FAILURE() << "child at step " << k << " ended with status " << status;
      return result;
    }
    ++result.repeated;  // killed by someone else after step `last`
  }
  ADD_FAILURE() << "child at step " << k << " was killed from outside again and again";
  result.steps = 0;
  return result;
}
