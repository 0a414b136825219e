/*
 * Tests FaultFs directly: failing and hooked steps in this process, and a kill in a forked child,
 * since SIGKILL would otherwise end the test runner. Tests that install the table in this process
 * uninstall it at their end, so later tests run on the C library table.
 */
#include "testkit/FaultFs.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string tempPath(const char* name) {
  // The process id in the name keeps separate test processes off each other's files.
  return std::string(testing::TempDir()) + "faultfs_" + std::to_string(getpid()) + "_" + name;
}

// Counted steps: open 1, write 2, flush 3, write 4; the close is not counted.
void writeTwoChunks(const char* path) {
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path, "w+b");
  if (!f) return;
  fs->write(f, "ab", 1, 2);
  fs->flush(f);
  fs->write(f, "cd", 1, 2);
  fs->close(f);
}

}  // namespace

TEST(FaultFs, FailsTheArmedStepAndStaysFailedWhenSticky) {
  std::string path = tempPath("fail");
  FaultFs_install();
  // The open passes as step 1 and the write fails as step 2. The flush fails only because the
  // fault is sticky, which makes three steps in all.
  FaultFs_arm_action_errno_sticky_(2, kFaultFail, ENOSPC, true);  // open, write, flush ...
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path.c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fs->write(f, "ab", 1, 2), 0u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_STREQ(FaultFs_lastCall(), "write");
  EXPECT_NE(fs->flush(f), 0);
  EXPECT_EQ(FaultFs_steps(), 3);
  fs->close(f);
  FaultFs_uninstall();
  remove(path.c_str());
}

TEST(FaultFs, KillLosesUnflushedBytes) {
  std::string path = tempPath("kill");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultFs_install();
    // Step 4 kills before the second write runs, so only the "ab" flushed at step 3 reaches the
    // file.
    FaultFs_arm_action_errno_sticky_(4, kFaultKill, 0, false);  // the second write
    writeTwoChunks(path.c_str());
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  size_t n = fread(buf, 1, sizeof buf, f);
  fclose(f);
  EXPECT_EQ(std::string(buf, n), "ab");
  remove(path.c_str());
}

// Files of the store must not leak into the scripts the daemon starts.
TEST(FaultFs, FilesAreOpenedCloseOnExec) {
  std::string path = tempPath("cloexec");
  FaultFs_install();
  for (const Fs* fs : {Fs_stdio(), Fs_current()}) {
    FsFile* f = fs->open(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    // The handle is cast to FILE* to reach its descriptor.
    int fd = fileno(reinterpret_cast<FILE*>(f));
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    fs->close(f);
  }
  FaultFs_uninstall();
  remove(path.c_str());
}

// The hook sees each counted call before it counts, with the path it concerns, and can arm a
// fault for the very call it is told about.
TEST(FaultFs, HookSeesCountedCallsWithTheirPaths) {
  std::string path = tempPath("hook");
  std::string moved = path + ".moved";
  struct Seen {
    std::string calls;
    int64_t stepsBefore[8];
    int n;
  } seen{"", {}, 0};
  FaultFs_install();
  FaultFs_setHook_context_(
      [](const char* call, const char* p, void* context) {
        Seen* s = static_cast<Seen*>(context);
        std::string name = p;
        // Keeps the path after its last '_', so tempPath's names show as "hook" and "hook.moved".
        s->calls += std::string(call) + " " + name.substr(name.rfind('_') + 1) + "\n";
        if (s->n < 8) s->stepsBefore[s->n++] = FaultFs_steps();
        if (std::string(call) == "sync") FaultFs_arm_action_errno_sticky_(FaultFs_steps() + 1,
                                                                          kFaultFail, EIO, false);
      },
      &seen);
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fs->write(f, "ab", 1, 2);
  EXPECT_EQ(fs->sync(f), -1);  // armed by the hook for this call
  fs->close(f);
  FsFile* r = fs->open(path.c_str(), "rb");  // reading: not counted, not seen
  fs->close(r);
  EXPECT_EQ(fs->rename(path.c_str(), moved.c_str()), 0);
  EXPECT_EQ(fs->remove(moved.c_str()), 0);
  FaultFs_uninstall();
  // The rename is reported under its old name, and neither the reading open nor the closes appear.
  EXPECT_EQ(seen.calls, "open hook\nwrite hook\nsync hook\nrename hook\nremove hook.moved\n");
  ASSERT_EQ(seen.n, 5);
  // The counts seen are 0 to 4: each call is reported before it is counted.
  for (int i = 0; i < 5; i++) EXPECT_EQ(seen.stepsBefore[i], i);
}
