// CrashRun: runs a piece of work in a forked child that the file seam (FaultFs) stops at its
// k-th counted file call, so a crash test states only its workload and its verdict.
//
//   CrashRunResult r = CrashRun_kill_prepare_body_(k, [&] { lay out the files },
//                                                  [&] { open...; CrashRun_arm(); commit...; });
//   if (r.end == kCrashKilled) judge what the files hold now
//
// The body runs in the child and calls CrashRun_arm() where counting starts (after the set-up
// that is not under test); from there the k-th counted call ends the child with SIGKILL before
// it runs, so buffered stdio bytes are lost as they would be by kill -9. When the body returns
// the child exits 0; it may also _exit with a status of its own.
//
// Guard: before each counted call the child tells the parent how many counted calls it has
// done. A SIGKILL that does not come at the armed step (a stale kill from another test on a
// loaded machine) would leave files from an unknown point, so that run is repeated, after
// `prepare` has laid the files out again, up to three more times before the test fails.
#pragma once

#include <cstdint>
#include <type_traits>

#include "testkit/FaultFs.h"

enum CrashEnd {
  kCrashKilled,    // stopped by the armed step
  kCrashFinished,  // exited on its own (status in exitStatus): step k never came
  kCrashFailed,    // the child could not be run or judged (a test failure is added)
};

struct CrashRunResult {
  CrashEnd end;
  int exitStatus;  // the child's exit status when it finished, else -1
  int64_t steps;   // counted calls the child made (reached) since it armed: k when killed
  int repeated;    // runs repeated because of a kill from outside
};

// Inside the body: counting starts here; the run's step k (0: none) kills or fails.
void CrashRun_arm();
// Inside the body: counting starts at the first counted call on a path containing `marker`
// (that call is step 1), for steps after a part whose number of calls varies.
void CrashRun_armFrom_(const char* marker);

typedef void (*CrashRunFn)(void* context);
// The run behind the templates below. `action` kFaultKill stops the child at step k;
// kFaultFail makes step k fail with errno `err` instead and the child goes on (a SIGKILL is
// then always from outside).
CrashRunResult CrashRun_run(int64_t k, FaultAction action, int err, CrashRunFn prepare,
                            void* prepareContext, CrashRunFn body, void* bodyContext);

template <typename F>
void CrashRun_call_(void* context) {
  (*static_cast<F*>(context))();
}

// The child is killed at step k (0: it runs to the end, and `steps` says how many there are).
template <typename Prepare, typename Body>
CrashRunResult CrashRun_kill_prepare_body_(int64_t k, Prepare&& prepare, Body&& body) {
  using P = std::remove_reference_t<Prepare>;
  using B = std::remove_reference_t<Body>;
  return CrashRun_run(k, kFaultKill, 0, &CrashRun_call_<P>, &prepare, &CrashRun_call_<B>, &body);
}

// Step k fails with `err` in the child, which runs on and exits; `steps` < k: never reached.
template <typename Prepare, typename Body>
CrashRunResult CrashRun_fail_errno_prepare_body_(int64_t k, int err, Prepare&& prepare,
                                                 Body&& body) {
  using P = std::remove_reference_t<Prepare>;
  using B = std::remove_reference_t<Body>;
  return CrashRun_run(k, kFaultFail, err, &CrashRun_call_<P>, &prepare, &CrashRun_call_<B>,
                      &body);
}
