// A commit of many changes, stopped (SIGKILL) or failed (I/O error) at each of its file calls
// in turn: the database reopens holding exactly the state before or after the commit, its
// level-0 walk reaches every record, and it commits again.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "testkit/CrashRun.h"
#include "testkit/FaultFs.h"
#include "udb/UDB.h"

using namespace ldbtest;

namespace {

std::string key(const char* prefix, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "%s%03d", prefix, i);
  return T(buf);
}

Model before() {
  Model m;
  for (int i = 0; i < 80; i++) m[key("k", i)] = T(("v0-" + std::to_string(i)).c_str());
  return m;
}

// The changes of the transaction under test, applied to a model or to a database.
template <typename Put, typename Remove>
void changes(Put put, Remove remove) {
  for (int i = 0; i < 80; i += 4) put(key("k", i), T(("v1-" + std::to_string(i)).c_str()));
  for (int i = 1; i < 80; i += 7) remove(key("k", i));
  for (int i = 0; i < 16; i++) put(key("n", i), std::string(1 + i * 20, static_cast<char>('a' + i)));
}

Model after() {
  Model m = before();
  changes([&](const std::string& k, const std::string& v) { m[k] = v; },
          [&](const std::string& k) { m.erase(k); });
  return m;
}

void prepare(const std::string& path) {
  LadderDB* db = openDb(path);
  LadderDB_begin(db);
  for (const auto& kv : before()) LadderDB_at_put_(db, S(kv.first), S(kv.second));
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
}

// Opens the prepared store and makes the changes, syncing as the daemon does; the last few
// changes stay unsynced so that the commit's own sync writes too.
LadderDB* openAndChange(const std::string& path) {
  LadderDB* db = openDb(path, 99);
  LadderDB_begin(db);
  int n = 0;
  changes(
      [&](const std::string& k, const std::string& v) {
        LadderDB_at_put_(db, S(k), S(v));
        if (++n % 4) LadderDB_sync(db);
      },
      [&](const std::string& k) {
        LadderDB_removeAt_(db, S(k));
        if (++n % 4) LadderDB_sync(db);
      });
  return db;
}

// Reopens and checks: before or after, the walk complete, every key found by a lookup as the
// walk has it, no missing record; then another commit works. Returns 0 for before, 1 for
// after, -1 for anything else.
int reopenAndJudge(const std::string& path) {
  DiagCapture diag;
  LadderDB* db = openDb(path);
  Model got = readAll(db);
  int32_t count = LadderDB_count(db);
  LadderDB_free(db);
  // Lookups on a fresh object go through the upper levels as stored, not the walk's cache.
  db = openDb(path);
  Model all = before();
  for (const auto& kv : after()) all.insert(kv);
  int lookupsWrong = 0;
  for (const auto& kv : all) {
    auto it = got.find(kv.first);
    if (str(LadderDB_at_(db, S(kv.first))) != (it == got.end() ? std::string() : it->second)) {
      lookupsWrong++;
    }
  }
  Model again = readAll(db);
  LadderDB_begin(db);
  LadderDB_at_put_(db, S(T("one-more")), S(T("x")));
  EXPECT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
  db = openDb(path);
  std::string oneMore = str(LadderDB_at_(db, S(T("one-more"))));
  LadderDB_free(db);

  EXPECT_FALSE(diag.contains("MISSING SKIP RECORD")) << diag.text();
  EXPECT_EQ(count, static_cast<int32_t>(got.size()));
  EXPECT_EQ(lookupsWrong, 0) << "a lookup disagrees with the level-0 walk";
  EXPECT_EQ(again, got);
  EXPECT_EQ(oneMore, T("x"));
  if (got == before()) return 0;
  if (got == after()) return 1;
  return -1;
}

// Prepares the store in `dir` and runs the change and its commit in a child killed at `step`
// (0: never). Returns the number of counted file calls the commit made when it ran to the end.
int64_t commitInChild(const TempDir& dir, int64_t step) {
  const std::string path = dir.file("db");
  CrashRunResult r = CrashRun_kill_prepare_body_(
      step,
      [&] {
        TestFiles_removeTree(dir.path());
        mkdir(dir.path().c_str(), 0700);
        prepare(path);
      },
      [&] {
        LadderDB* db = openAndChange(path);
        CrashRun_arm();
        int status = LadderDB_commit(db);
        FaultFs_uninstall();
        LadderDB_free(db);
        _exit(status == 0 ? 0 : 3);
      });
  if (step > 0) {
    EXPECT_EQ(r.end, kCrashKilled) << "step " << step;
  } else {
    EXPECT_TRUE(r.end == kCrashFinished && r.exitStatus == 0);
  }
  return r.steps;
}

TEST(LadderDBCrash, KilledAtEveryStepOfACommitReopensBeforeOrAfter) {
  int64_t total;
  {
    TempDir dir(true);
    total = commitInChild(dir, 0);
    ASSERT_GT(total, 0);
    EXPECT_EQ(reopenAndJudge(dir.file("db")), 1);
  }
  int beforeCount = 0, afterCount = 0, mixed = 0;
  for (int64_t k = 1; k <= total; k++) {
    SCOPED_TRACE("kill at step " + std::to_string(k));
    TempDir dir(true);
    commitInChild(dir, k);
    int judged = reopenAndJudge(dir.file("db"));
    if (judged == 0) beforeCount++;
    if (judged == 1) afterCount++;
    if (judged < 0) mixed++;
  }
  printf("crash points=%lld before=%d after=%d mixed=%d\n", static_cast<long long>(total),
         beforeCount, afterCount, mixed);
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(beforeCount, 0);
  EXPECT_GT(afterCount, 0);
}

// A commit whose file call fails reports it; the database then matches the store again.
void failEveryStep(bool sticky) {
  int64_t total;
  {
    TempDir dir(true);
    prepare(dir.file("db"));
    LadderDB* db = openAndChange(dir.file("db"));
    FaultFs_install();
    ASSERT_EQ(LadderDB_commit(db), 0);
    total = FaultFs_steps();
    FaultFs_uninstall();
    LadderDB_free(db);
  }
  int ok = 0, rolledBack = 0, ioError = 0, wrong = 0;
  {
    for (int64_t k = 1; k <= total; k++) {
      SCOPED_TRACE("fail at step " + std::to_string(k) + (sticky ? " sticky" : ""));
      TempDir dir(true);
      prepare(dir.file("db"));
      LadderDB* db = openAndChange(dir.file("db"));
      DiagCapture diag;
      FaultFs_install();
      FaultFs_arm_action_errno_sticky_(k, kFaultFail, sticky ? ENOSPC : EIO, sticky);
      int status = LadderDB_commit(db);
      FaultFs_uninstall();
      if (status == kUDBOk) {
        ok++;
        if (readAll(db) != after()) wrong++;
      } else if (status == kUDBRolledBack) {
        rolledBack++;
        // Memory follows the store back to the previous commit, and it commits again.
        if (readAll(db) != before()) wrong++;
        LadderDB_begin(db);
        LadderDB_at_put_(db, S(T("k000")), S(T("later")));
        EXPECT_EQ(LadderDB_commit(db), 0);
      } else {
        ioError++;
        EXPECT_EQ(status, kUDBIoError);
      }
      LadderDB_free(db);
      db = openDb(dir.file("db"));
      Model got = readAll(db);
      LadderDB_free(db);
      if (status == kUDBRolledBack) {
        Model want = before();
        want[T("k000")] = T("later");
        if (got != want) wrong++;
      } else if (got != before() && got != after()) {
        wrong++;
      }
      EXPECT_FALSE(diag.contains("MISSING SKIP RECORD")) << diag.text();
    }
  }
  printf("commit failures%s=%lld ok=%d rolled_back=%d io_error=%d wrong=%d\n",
         sticky ? " (sticky)" : "", static_cast<long long>(total), ok, rolledBack, ioError, wrong);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(rolledBack + ioError, 0);
  if (!sticky) {
    EXPECT_GT(rolledBack, 0);
  }
}

TEST(LadderDBCrash, FailedCommitIsReportedAndLeavesAConsistentDatabase) { failEveryStep(false); }

TEST(LadderDBCrash, CommitOnAFullDiskIsReportedAndLeavesAConsistentDatabase) {
  failEveryStep(true);
}

}  // namespace
