#include "dbdir/dbswitch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/ByteSpan.h"
#include "testkit/CrashRun.h"
#include "testkit/FaultFs.h"
#include "testkit/TestBytes.h"
#include "testkit/TestFiles.h"

namespace {

int sh(const std::string& command) { return system(command.c_str()); }

class DbSwitch : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = TestFiles_makeDir("dbswitch_test", /*inMemory=*/true);
    ASSERT_NE(dir_, "");
  }
  void TearDown() override { TestFiles_removeTree(dir_); }

  ByteSpan span(const std::string& s) { return TestBytes_span(s); }

  LadderDB* open(int number) {
    LadderDB* db = LadderDB_new();
    LadderDB_setPath_(db, (dir_ + "/" + std::to_string(number)).c_str());
    EXPECT_EQ(LadderDB_open(db), 0);
    return db;
  }

  // Every key with its value, read through the switch file the way the daemon starts.
  std::map<std::string, std::string> contents(int* number) {
    int damaged = 0;
    *number = dbswitch_read_damaged_(dir_.c_str(), &damaged);
    EXPECT_EQ(damaged, 0);
    LadderDB* db = open(*number);
    std::map<std::string, std::string> out;
    LadderDBCursor* cursor = nullptr;
    std::string all(1, '\0');
    for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db, span(all), &cursor); r;
         r = LadderDB_nextWithPrefix_cursor_(db, span(all), cursor)) {
      ByteSpan k = LadderDBRecord_keySpan(r), v = LadderDBRecord_valueSpan(r);
      out[std::string(reinterpret_cast<const char*>(k.data), k.size)] =
          std::string(reinterpret_cast<const char*>(v.data), v.size);
    }
    if (cursor) LadderDBCursor_release(cursor);
    LadderDB_free(db);
    return out;
  }

  std::string dir_;
};

TEST_F(DbSwitch, ReadsTheNumberOrFallsBackOnTheDatabaseThatExists) {
  struct Case {
    const char* name;
    const char* content;  // null: no switch file
    bool oneExists;
    int want;
    int damaged;
  };
  const Case kCases[] = {
      {"no file, fresh", nullptr, false, 0, 0},
      {"zero", "0", false, 0, 0},
      {"one", "1", false, 1, 0},
      {"one and a line feed", "1\n", false, 1, 0},
      {"empty, only 1 exists", "", true, 1, 1},
      {"empty, fresh", "", false, 0, 1},
      {"two", "2", true, 1, 1},
      {"letters", "abc", false, 0, 1},
      {"leading zero digit", "01", true, 1, 1},
      {"eleven digits", "11111111111", false, 0, 1},
      {"no file, only 1 exists", nullptr, true, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sh("rm -f '" + dir_ + "'/*");
    if (c.content) {
      ASSERT_TRUE(TestFiles_write(dir_ + "/switch", c.content));
    }
    if (c.oneExists) {
      ASSERT_TRUE(TestFiles_write(dir_ + "/1.committed", std::string(1, '\0')));
    }
    int damaged = -1;
    EXPECT_EQ(dbswitch_read_damaged_(dir_.c_str(), &damaged), c.want);
    EXPECT_EQ(damaged, c.damaged);
  }
}

TEST_F(DbSwitch, SwitchFileIsNeverTornByACrashOrAFailure) {
  // Stop the writer at every file step (killed, or the step failing): the file still holds
  // the old number or the new one, whole, and a failure is reported.
  int crashPoints = 0;
  for (FaultAction action : {kFaultKill, kFaultFail}) {
    for (int64_t step = 1;; step++) {
      auto prepare = [&] { ASSERT_TRUE(TestFiles_write(dir_ + "/switch", "0")); };
      auto body = [&] {
        CrashRun_arm();
        _exit(dbswitch_write_number_(dir_.c_str(), 1) == 0 ? 0 : 1);
      };
      CrashRunResult run = action == kFaultKill
                               ? CrashRun_kill_prepare_body_(step, prepare, body)
                               : CrashRun_fail_errno_prepare_body_(step, EIO, prepare, body);
      std::string text = TestFiles_read(dir_ + "/switch", "<missing>");
      EXPECT_TRUE(text == "0" || text == "1") << "step " << step << ": '" << text << "'";
      struct stat st;
      ASSERT_EQ(stat((dir_ + "/switch").c_str(), &st), 0);
      if (run.end == kCrashFinished && run.steps < step) {  // ran to the end untouched
        EXPECT_EQ(text, "1");
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        break;
      }
      crashPoints++;
      if (action == kFaultKill) {
        EXPECT_EQ(run.end, kCrashKilled) << "step " << step;
      } else {
        EXPECT_EQ(run.exitStatus, 1) << "step " << step;
      }
      ASSERT_LT(step, 50);
    }
  }
  printf("switch file crash points tried: %d\n", crashPoints);
}

TEST_F(DbSwitch, ADirectoryThatCannotBeSyncedOnlyFailsTheWriteForARealError) {
  // Filesystems without a directory sync say EINVAL and keep names synchronously: the switch
  // file is then written, as the store's own files are. Any other failure stays a failure.
  struct Case {
    int err;
    int want;
  };
  for (Case c : {Case{EINVAL, 0}, Case{EIO, -1}}) {
    ASSERT_TRUE(TestFiles_write(dir_ + "/switch", "0"));
    FaultFs_install();
    FaultFs_setHook_context_(
        [](const char* call, const char*, void* context) {
          if (strcmp(call, "syncDir") == 0) {
            FaultFs_arm_action_errno_sticky_(FaultFs_steps() + 1, kFaultFail,
                                             *static_cast<int*>(context), false);
          }
        },
        &c.err);
    int got = dbswitch_write_number_(dir_.c_str(), 1);
    FaultFs_uninstall();
    EXPECT_EQ(got, c.want) << strerror(c.err);
    EXPECT_EQ(TestFiles_read(dir_ + "/switch", "<missing>"), "1") << strerror(c.err);
  }
}

TEST_F(DbSwitch, ADirectoryPathBeyondTheLimitIsRefusedRatherThanShortened) {
  // The same directory under a longer name: cut to fit, its names would land elsewhere while
  // the old database was deleted.
  std::string longName = dir_;
  while (longName.size() <= kDbswitchDirMax) longName += "/.";
  LadderDB* db = open(0);
  LadderDB_begin(db);
  LadderDB_at_put_(db, span("k"), span("v"));
  ASSERT_EQ(LadderDB_commit(db), 0);
  ASSERT_EQ(dbswitch_write_number_(dir_.c_str(), 0), 0);
  EXPECT_EQ(dbswitch_write_number_(longName.c_str(), 1), -1);
  int number = 0;
  EXPECT_EQ(dbswitch_compact_number_(&db, longName.c_str(), &number), kSwitchCopyFailed);
  EXPECT_EQ(number, 0);
  LadderDB_free(db);
  EXPECT_EQ(TestFiles_read(dir_ + "/switch", "<missing>"), "0");
  EXPECT_EQ(contents(&number), (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_FALSE(sh("ls " + dir_ + " | grep -q '^1'") == 0) << "no files of database 1";
}

// Refuses to remove the files of database 1, as a read-only or failing flash would.
int keepOne(const char* path) {
  const char* name = strrchr(path, '/');
  if (name && strncmp(name, "/1.", 3) == 0) {
    errno = EROFS;
    return -1;
  }
  return Fs_stdio()->remove(path);
}

TEST_F(DbSwitch, LeftoverCopyThatCannotBeDeletedFailsTheSwitch) {
  // An earlier, interrupted switch left database 1 holding a key that the live one has not;
  // had the copy gone into it, the key would come back to life.
  std::string live = std::string("live") + '\0', stale = std::string("stale") + '\0';
  std::string value = std::string("v") + '\0';
  for (int number : {0, 1}) {
    LadderDB* db = open(number);
    LadderDB_begin(db);
    LadderDB_at_put_(db, span(number == 0 ? live : stale), span(value));
    ASSERT_EQ(LadderDB_commit(db), kUDBOk);
    LadderDB_free(db);
  }
  ASSERT_EQ(dbswitch_write_number_(dir_.c_str(), 0), 0);

  Fs failing = *Fs_stdio();
  failing.remove = keepOne;
  LadderDB* db = open(0);
  Fs_install(&failing);
  int number = 0;
  dbswitch_status status = dbswitch_compact_number_(&db, dir_.c_str(), &number);
  Fs_install(nullptr);
  EXPECT_EQ(status, kSwitchCopyFailed);
  EXPECT_EQ(number, 0);
  LadderDB_free(db);

  int reopened = -1;
  std::map<std::string, std::string> want = {{live, value}};
  EXPECT_EQ(contents(&reopened), want);
  EXPECT_EQ(reopened, 0);
}

TEST_F(DbSwitch, CompactionSurvivesACrashAtEveryStep) {
  // A live database 0 with committed keys; the switch is stopped by SIGKILL at every file
  // step in turn. Whatever the step, the directory reopens with every key and value intact.
  std::map<std::string, std::string> model;
  {
    LadderDB* db = open(0);
    LadderDB_begin(db);
    for (int i = 0; i < 24; i++) {
      std::string k = "key" + std::to_string(i * 7919 % 1000) + std::string(1, '\0');
      std::string v = std::string(1 + i * 13 % 90, static_cast<char>('a' + i % 26)) + '\0';
      LadderDB_at_put_(db, span(k), span(v));
      LadderDB_sync(db);
      model[k] = v;
    }
    ASSERT_EQ(LadderDB_commit(db), 0);
    LadderDB_free(db);
    ASSERT_EQ(dbswitch_write_number_(dir_.c_str(), 0), 0);
  }
  std::string pristine = dir_ + ".pristine";
  ASSERT_EQ(sh("cp -a '" + dir_ + "' '" + pristine + "'"), 0);

  // Phase 0 counts from the start of the switch (the copy), phase 1 from the switch file on.
  int crashPoints = 0, landedOn1 = 0;
  for (int phase = 0; phase < 2; phase++) {
    for (int64_t step = 1;; step++) {
      CrashRunResult run = CrashRun_kill_prepare_body_(
          step,
          [&] {
            TestFiles_removeTree(dir_);
            ASSERT_EQ(sh("cp -a '" + pristine + "' '" + dir_ + "'"), 0);
          },
          [&] {
            LadderDB* live = open(0);
            if (phase == 0) {
              CrashRun_arm();
            } else {
              CrashRun_armFrom_("switch.tmp");  // the copy before it varies with record levels
            }
            int number = 0;
            dbswitch_status status = dbswitch_compact_number_(&live, dir_.c_str(), &number);
            _exit(status == kSwitchDone && number == 1 ? 0 : 1);
          });
      int number = -1;
      EXPECT_EQ(contents(&number), model) << "phase " << phase << ", crash at step " << step;
      if (run.end == kCrashFinished) {
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(number, 1);
        EXPECT_EQ(sh("ls '" + dir_ + "' | grep -q '^0\\.'"), 256) << "old database left behind";
        break;
      }
      crashPoints++;
      if (phase == 1) landedOn1 += number == 1;
      ASSERT_LT(step, 5000);
    }
  }
  // The crashes after the switch file's rename reopen on the new database.
  EXPECT_GT(landedOn1, 0);
  printf("compaction crash points tried: %d (reopened on the new database: %d)\n", crashPoints,
         landedOn1);
  TestFiles_removeTree(pristine);
}

// Overwrites n bytes at offset of a file with zeros, as a torn page or a lost sector would.
void zeroBytes(const std::string& path, long offset, size_t n) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr) << path;
  std::string zeros(n, '\0');
  ASSERT_EQ(fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(fwrite(zeros.data(), 1, n, f), n);
  ASSERT_EQ(fclose(f), 0);
}

uint32_t readLE32(const std::string& path, long offset) {
  std::string bytes = TestFiles_read(path);
  if (bytes.size() < static_cast<size_t>(offset) + 4) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A compaction of a damaged store never switches to a copy that lacks records the old files
// still hold: the walk of the copy stops at the damage, and the switch would delete the rest.
TEST_F(DbSwitch, DamagedStoreIsNotCompactedIntoACopyThatLosesRecords) {
  enum Damage { kIndexEntryZeroed, kRecordBytesZeroed, kHeaderEntryZeroed };
  struct Case {
    const char* name;
    Damage damage;
  };
  const Case kCases[] = {
      {"index entry of the middle key zeroed", kIndexEntryZeroed},
      {"record of the middle key zeroed in the data file", kRecordBytesZeroed},
      {"index entry of the header zeroed", kHeaderEntryZeroed},
  };
  constexpr int kKeys = 100;
  auto key = [](int i) {
    char text[16];
    snprintf(text, sizeof text, "k%03d", i);
    return std::string(text) + '\0';
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sh("rm -f '" + dir_ + "'/*");
    ASSERT_EQ(dbswitch_write_number_(dir_.c_str(), 0), 0);
    LadderDB* db = open(0);
    LadderDB_begin(db);
    for (int i = 0; i < kKeys; i++) LadderDB_at_put_(db, span(key(i)), span(key(i)));
    ASSERT_EQ(LadderDB_commit(db), kUDBOk);
    LadderDBRecord* middle = LadderDB_lookup_(db, span(key(kKeys / 2)));
    ASSERT_NE(middle, nullptr);
    uint32_t pid = static_cast<uint32_t>(c.damage == kHeaderEntryZeroed ? 1 : middle->pid);
    LadderDB_free(db);
    std::string index = dir_ + "/0.udbIndex";
    uint32_t pos = readLE32(index, 4L * pid);
    ASSERT_NE(pos, 0u);
    if (c.damage == kRecordBytesZeroed) {
      zeroBytes(dir_ + "/0.udbData", static_cast<long>(pos) + 12, 8);
    } else {
      zeroBytes(index, 4L * pid, 4);
    }
    std::string before = TestFiles_read(dir_ + "/0.udbData");
    ASSERT_FALSE(before.empty());

    db = open(0);
    EXPECT_EQ(db->headerLost, c.damage == kHeaderEntryZeroed ? 1 : 0);
    int number = 0;
    int32_t copied = -1, stored = -1;
    EXPECT_EQ(dbswitch_compact_number_copied_stored_(&db, dir_.c_str(), &number, &copied, &stored),
              kSwitchLosesRecords);
    EXPECT_EQ(number, 0);
    EXPECT_LT(copied, kKeys);
    LadderDB_free(db);
    int damaged = -1;
    EXPECT_EQ(dbswitch_read_damaged_(dir_.c_str(), &damaged), 0);
    // The old files stay whole, for a salvage; no copy is left beside them.
    EXPECT_TRUE(TestFiles_read(dir_ + "/0.udbData") == before) << "the old data file changed";
    EXPECT_NE(readLE32(index, 4L * (kKeys - 1)), 0u);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/1.udbData").c_str(), &st), 0);
  }
}

TEST(DbSwitchDue, BeyondTheThresholdAndTwiceWhatTheLastCompactionLeft) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    int64_t size, compacted;
    bool want;
  };
  const Case kCases[] = {
      {"below the threshold", 8 * kMiB - 1, 0, false},
      {"at the threshold", 8 * kMiB, 0, false},
      {"beyond it, first since start-up", 8 * kMiB + 1, 0, true},
      {"below the threshold though doubled", 6 * kMiB, 2 * kMiB, false},
      {"beyond both", 8 * kMiB + 1, 3 * kMiB, true},
      // Doubling only holds back a store whose live data alone is past the threshold.
      {"last copy left 5 MiB, now past the threshold", 8 * kMiB + 1, 5 * kMiB, true},
      {"last copy left exactly the threshold", 9 * kMiB, 8 * kMiB, true},
      {"last copy left just past the threshold", 9 * kMiB, 8 * kMiB + 1, false},
      {"live data beyond the threshold, not doubled", 20 * kMiB, 13 * kMiB, false},
      {"exactly doubled", 26 * kMiB, 13 * kMiB, false},
      {"more than doubled", 26 * kMiB + 1, 13 * kMiB, true},
      {"doubling past 2 GiB", INT64_C(3) << 30, INT64_C(1) << 30, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dbswitch_due_threshold_compacted_(c.size, 8 * kMiB, c.compacted), c.want);
  }
}

}  // namespace
