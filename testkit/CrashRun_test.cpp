#include "testkit/CrashRun.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "testkit/TestFiles.h"

namespace {

// Four counted calls after an uncounted set-up write: open, write "1", flush, write "2" (the
// close is not counted).
void fourSteps(const std::string& dir) {
  TestFiles_write(dir + "/setup", "s");  // plain stdio: never counted
  CrashRun_arm();
  const Fs* fs = Fs_current();
  FsFile* f = fs->open((dir + "/f").c_str(), "wb");
  if (!f) _exit(7);
  fs->write(f, "1", 1, 1);
  fs->flush(f);
  fs->write(f, "2", 1, 1);
  fs->close(f);
}

}  // namespace

TEST(CrashRun, KilledAtTheArmedStepOrFinishedWithTheCount) {
  TestDir dir("crashrun");
  for (int64_t k = 0; k <= 5; k++) {
    SCOPED_TRACE("step " + std::to_string(k));
    CrashRunResult r = CrashRun_kill_prepare_body_(
        k, [&] { TestFiles_write(dir.file("f"), "old"); }, [&] { fourSteps(dir.path()); });
    EXPECT_EQ(r.repeated, 0);
    std::string f = TestFiles_read(dir.file("f"), "<missing>");
    if (k == 0 || k == 5) {
      EXPECT_EQ(r.end, kCrashFinished);
      EXPECT_EQ(r.exitStatus, 0);
      EXPECT_EQ(r.steps, 4);
      EXPECT_EQ(f, "12");
    } else {
      EXPECT_EQ(r.end, kCrashKilled);
      EXPECT_EQ(r.steps, k);
      // Killed before the open runs: the old file; later: the bytes flushed before the step.
      EXPECT_EQ(f, k == 1 ? "old" : k == 4 ? "1" : "");
    }
  }
}

// A SIGKILL that is not the armed step (here the body's own, standing in for another test's
// stale kill) must not count as a crash point: the run is laid out again and repeated.
TEST(CrashRun, KillFromOutsideIsRepeated) {
  TestDir dir("crashrun");
  int prepared = 0;
  CrashRunResult r = CrashRun_kill_prepare_body_(
      3, [&] { prepared++; },
      [&] {
        CrashRun_arm();
        const Fs* fs = Fs_current();
        FsFile* f = fs->open(dir.file("f").c_str(), "wb");
        if (prepared < 3) raise(SIGKILL);  // after step 1, before the armed step 3
        fs->write(f, "1", 1, 1);
        fs->flush(f);
      });
  EXPECT_EQ(r.end, kCrashKilled);
  EXPECT_EQ(r.repeated, 2);
  EXPECT_EQ(prepared, 3);
  EXPECT_EQ(r.steps, 3);
}

// Counting from a marker: the first counted call on a matching path is step 1.
TEST(CrashRun, ArmFromAMarkerCountsFromItsFirstCall) {
  TestDir dir("crashrun");
  CrashRunResult r = CrashRun_kill_prepare_body_(
      2, [] {},
      [&] {
        CrashRun_armFrom_("marked");
        const Fs* fs = Fs_current();
        for (const char* name : {"a", "b", "marked", "c"}) {
          FsFile* f = fs->open(dir.file(name).c_str(), "wb");
          fs->write(f, "x", 1, 1);
          fs->close(f);
        }
      });
  EXPECT_EQ(r.end, kCrashKilled);
  EXPECT_EQ(TestFiles_read(dir.file("marked"), "<missing>"), "");  // opened, write killed
  EXPECT_EQ(TestFiles_read(dir.file("c"), "<missing>"), "<missing>");
}

// A failing step leaves the child running; the count tells whether the step came.
TEST(CrashRun, FailedStepLetsTheChildFinish) {
  TestDir dir("crashrun");
  for (int64_t k : {2, 9}) {
    CrashRunResult r = CrashRun_fail_errno_prepare_body_(
        k, ENOSPC, [] {},
        [&] {
          CrashRun_arm();
          const Fs* fs = Fs_current();
          FsFile* f = fs->open(dir.file("f").c_str(), "wb");
          bool wrote = fs->write(f, "1", 1, 1) == 1;
          _exit(wrote ? 0 : errno == ENOSPC ? 4 : 5);
        });
    EXPECT_EQ(r.end, kCrashFinished);
    EXPECT_EQ(r.exitStatus, k == 2 ? 4 : 0);
    EXPECT_EQ(r.steps, 2);
  }
}
