// Crash and failure recovery of the record store. A store transaction runs from a known
// committed state S0 to S1; it is stopped (SIGKILL, stdio buffers lost) or failed (ENOSPC, EIO)
// at every file-changing call in turn, and the store found afterwards must be exactly S0 or
// exactly S1: the values of every pid and the bytes of the index and data files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/Diag.h"
#include "testkit/CrashRun.h"
#include "testkit/DiagCapture.h"
#include "testkit/FaultFs.h"
#include "testkit/TestBytes.h"
#include "testkit/TestFiles.h"
#include "udb/UDB.h"

namespace {

const char* const kEndings[] = {".udbIndex", ".udbIndex.log", ".udbData", ".udbData.log",
                                ".committed"};

std::string readFile(const std::string& path) { return TestFiles_read(path); }

void writeFile(const std::string& path, const std::string& content) {
  // A copy cut short by a full disk would pass for a crash image.
  ASSERT_TRUE(TestFiles_write(path, content)) << path;
}

void removeStore(const std::string& base) {
  for (const char* ending : kEndings) unlink((base + ending).c_str());
}

void copyStore(const std::string& from, const std::string& to) {
  for (const char* ending : kEndings) {
    std::string path = from + ending;
    if (access(path.c_str(), F_OK) == 0) writeFile(to + ending, readFile(path));
  }
}

ByteSpan span(const std::string& s) { return TestBytes_span(s); }

void quiet() {
  Diag_setSink_context_([](const char*, void*) {}, nullptr);
}

struct Op {
  enum Kind { kInsert, kUpdate, kRemove } kind;
  uint32_t pid;
  std::string value;
};

struct Workload {
  const char* name;
  std::vector<std::string> seed;  // committed first under pids 1, 2, ...; none: a new store
  std::vector<Op> ops;
};

void runOps(UDB* db, const std::vector<Op>& ops) {
  UDB_begin(db);
  for (const Op& op : ops) {
    switch (op.kind) {
      case Op::kInsert:
        UDB_insert_(db, span(op.value));
        break;
      case Op::kUpdate:
        UDB_update_with_(db, op.pid, span(op.value));
        break;
      case Op::kRemove:
        UDB_remove_(db, op.pid);
        break;
    }
  }
}

// What a store holds, as an open finds it: every pid's value and the applied file bytes.
struct Snapshot {
  std::map<uint32_t, std::string> values;
  std::string index, data;
  bool operator==(const Snapshot& o) const {
    return values == o.values && index == o.index && data == o.data;
  }
};

// A store that never committed may or may not have its open-time entry 0 and data header
// applied by a later open: both read as the same empty store.
std::string normalized(std::string file) { return file.empty() ? std::string(4, '\0') : file; }

bool snapshotOf(const std::string& base, Snapshot* out) {
  UDB* db = UDB_new();
  UDB_setPath_(db, base.c_str());
  if (UDB_open(db) != kUDBOk) {
    UDB_free(db);
    return false;
  }
  out->values.clear();
  uint32_t top = static_cast<uint32_t>(readFile(base + ".udbIndex").size() / 4) + 4;
  for (uint32_t pid = 0; pid < top; ++pid) {
    ByteSpan s = UDB_fetch_(db, pid);
    if (s.data) out->values[pid] = std::string(reinterpret_cast<const char*>(s.data), s.size);
  }
  UDB_free(db);
  out->index = normalized(readFile(base + ".udbIndex"));
  out->data = normalized(readFile(base + ".udbData"));
  return true;
}

enum Outcome { kBefore, kAfter, kMixed };

struct Fixture {
  Workload w;
  std::string dir;
  std::string seedBase;  // S0 on disk
  Snapshot s0, s1;
  int64_t steps = 0;    // file-changing calls of the transaction and its commit
  int64_t opSteps = 0;  // of those, the journal writes made before the commit

  // In memory where there is room: fsync is cheap there, a SIGKILL loses the same bytes on any
  // filesystem, and these tests make thousands of stores.
  explicit Fixture(const Workload& workload)
      : w(workload), dir(TestFiles_makeDir("udbrec", /*inMemory=*/true)) {
    quiet();
    seedBase = dir + "/seed";
    UDB* db = UDB_new();
    UDB_setPath_(db, seedBase.c_str());
    EXPECT_EQ(UDB_open(db), kUDBOk);
    if (!w.seed.empty()) {
      UDB_begin(db);
      for (const std::string& v : w.seed) UDB_insert_(db, span(v));
      EXPECT_EQ(UDB_commit(db), kUDBOk);
    }
    UDB_free(db);
    // Snapshot a copy: an open of a store that never committed applies its open-time records.
    EXPECT_TRUE(snapshotOf(fresh("s0"), &s0));
    // The reference run: the transaction with nothing going wrong, counting its steps.
    std::string ref = fresh("reference");
    db = UDB_new();
    UDB_setPath_(db, ref.c_str());
    EXPECT_EQ(UDB_open(db), kUDBOk);
    FaultFs_install();
    runOps(db, w.ops);
    opSteps = FaultFs_steps();
    EXPECT_EQ(UDB_commit(db), kUDBOk);
    steps = FaultFs_steps();
    FaultFs_uninstall();
    UDB_free(db);
    EXPECT_TRUE(snapshotOf(ref, &s1));
    EXPECT_FALSE(s0 == s1);
  }
  ~Fixture() {
    Diag_setSink_context_(nullptr, nullptr);
    TestFiles_removeTree(dir);
  }

  // A copy of S0 under a new base path.
  std::string fresh(const std::string& name) {
    std::string base = dir + "/" + name;
    copyStore(seedBase, base);
    return base;
  }

  Outcome classify(const std::string& base, Snapshot* got) {
    if (!snapshotOf(base, got)) return kMixed;
    if (*got == s0) return kBefore;
    if (*got == s1) return kAfter;
    return kMixed;
  }

  // The store settles on one side, stays there on a second reopen, and takes one more commit.
  Outcome settle(const std::string& base) {
    Snapshot first, second;
    Outcome o = classify(base, &first);
    if (o == kMixed) return kMixed;
    if (classify(base, &second) != o) return kMixed;
    UDB* db = UDB_new();
    UDB_setPath_(db, base.c_str());
    bool ok = UDB_open(db) == kUDBOk;
    uint32_t pid = 0;
    if (ok) {
      UDB_begin(db);
      pid = UDB_insert_(db, span("one more"));
      ok = UDB_commit(db) == kUDBOk && first.values.count(pid) == 0;
    }
    UDB_free(db);
    Snapshot third;
    ok = ok && snapshotOf(base, &third);
    if (ok) {
      first.values[pid] = "one more";
      ok = third.values == first.values;
    }
    EXPECT_TRUE(ok) << "a commit after recovery failed at " << base;
    return o;
  }
};

// What a child run came to: killed at its step, or finished (exit 0) without reaching it.
// Runs repeated after a kill from outside are added to `repeated`.
CrashEnd judged(const CrashRunResult& r, int64_t k, int* repeated) {
  *repeated += r.repeated;
  if (r.end == kCrashFinished && r.exitStatus != 0) {
    ADD_FAILURE() << "child at step " << k << " exited with status " << r.exitStatus;
    return kCrashFailed;
  }
  return r.end;
}

// The transaction in a child killed at step k of it.
CrashEnd crashAt(const std::string& base, const std::string& from, const std::vector<Op>& ops,
                 int64_t k, int* repeated) {
  CrashRunResult r = CrashRun_kill_prepare_body_(
      k, [&] { copyStore(from, base); },
      [&] {
        quiet();
        UDB* db = UDB_new();
        UDB_setPath_(db, base.c_str());
        if (UDB_open(db) != kUDBOk) _exit(2);
        CrashRun_arm();
        runOps(db, ops);
        _exit(UDB_commit(db) == kUDBOk ? 0 : 3);
      });
  return judged(r, k, repeated);
}

// An open of a copy of `image` in a child killed at step k of the open.
CrashEnd crashOpenAt(const std::string& base, const std::string& image, int64_t k, int* repeated) {
  CrashRunResult r = CrashRun_kill_prepare_body_(
      k, [&] { copyStore(image, base); },
      [&] {
        quiet();
        CrashRun_arm();
        UDB* db = UDB_new();
        UDB_setPath_(db, base.c_str());
        _exit(UDB_open(db) == kUDBOk ? 0 : 2);
      });
  return judged(r, k, repeated);
}

std::string big(size_t n, char c) {
  std::string s(n, c);
  for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(i);
  return s;
}

const Workload kWorkloads[] = {
    {"new store, first commit",
     {},
     {{Op::kInsert, 0, "alpha"}, {Op::kInsert, 0, big(3000, 'b')}, {Op::kInsert, 0, "c"}}},
    {"set, replace, remove",
     {"one", big(700, '2'), "three", "four", big(5000, '5'), "six"},
     {{Op::kUpdate, 2, big(65536, 'X')},
      {Op::kUpdate, 4, "FOUR"},
      {Op::kRemove, 3, ""},
      {Op::kInsert, 0, "new-a"},
      {Op::kInsert, 0, big(100, 'n')},
      {Op::kRemove, 5, ""},
      {Op::kUpdate, 4, "FOUR again"}}},
};

class UDBRecovery : public testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Workloads, UDBRecovery, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == 0 ? "NewStore" : "SetReplaceRemove");
                         });

int markerOf(const std::string& base) {
  std::string m = readFile(base + ".committed");
  return m.empty() ? -1 : static_cast<unsigned char>(m[0]);
}

// The crash images on either side of the marker's 1 reaching the file: the last one without it
// (both journals written and marked, nothing applied) and the first one with it.
void imagesAroundTheMarker(Fixture& fx, std::string* lastClear, std::string* firstSet) {
  int repeated = 0;
  for (int64_t k = 1; k <= fx.steps; ++k) {
    std::string base = fx.dir + "/m" + std::to_string(k);
    ASSERT_EQ(crashAt(base, fx.seedBase, fx.w.ops, k, &repeated), kCrashKilled);
    if (markerOf(base) == 1) {
      *firstSet = base;
      return;
    }
    *lastClear = base;
  }
}

// What an open of the store prints.
std::string openSays(const std::string& base) {
  std::string said;
  UDBStatus status;
  {
    DiagCapture diag;
    UDB* db = UDB_new();
    UDB_setPath_(db, base.c_str());
    status = UDB_open(db);
    UDB_free(db);
    said = diag.text();
  }
  quiet();
  return status == kUDBOk ? said : "<open failed> " + said;
}

// Every step of the transaction and its commit in turn. Before the marker's 1 reaches the file
// the store is found as before, from then on as after; an open that finds the marker at 0 says
// nothing, even when a journal was already marked committed.
TEST_P(UDBRecovery, CrashAtEveryStepOfACommitLeavesBeforeOrAfter) {
  const Workload& w = kWorkloads[GetParam()];
  Fixture fx(w);
  int points = 0, before = 0, after = 0, mixed = 0, silent = 0, repeated = 0;
  bool durable = false;  // the marker's 1 has reached the file at an earlier or this step
  for (int64_t k = 1;; ++k) {
    std::string base = fx.dir + "/k" + std::to_string(k);
    CrashEnd end = crashAt(base, fx.seedBase, w.ops, k, &repeated);
    if (end != kCrashKilled) {
      EXPECT_EQ(end, kCrashFinished);
      EXPECT_EQ(k, fx.steps + 1);
      break;
    }
    ++points;
    int marker = markerOf(base);
    durable = durable || marker == 1;
    if (marker == 0) {
      ++silent;
      EXPECT_EQ(openSays(base), "") << "crash at step " << k;
    }
    Outcome o = fx.settle(base);
    removeStore(base);
    before += o == kBefore;
    after += o == kAfter;
    mixed += o == kMixed;
    EXPECT_NE(o, kMixed) << "crash at step " << k;
    EXPECT_EQ(o, durable ? kAfter : kBefore) << "crash at step " << k << ", marker " << marker;
  }
  printf("[%s] crash points=%d before=%d after=%d mixed=%d silent=%d repeated=%d\n", w.name, points,
         before, after, mixed, silent, repeated);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 0);
  EXPECT_GT(silent, 0);
}

// Workload, and which half of the commit's steps: the images of odd and of even steps are
// separate cases, so that they run side by side.
class UDBRecoveryOpen : public testing::TestWithParam<std::tuple<int, int>> {};

INSTANTIATE_TEST_SUITE_P(Workloads, UDBRecoveryOpen,
                         testing::Combine(testing::Values(0, 1), testing::Values(0, 1)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return std::string(std::get<0>(info.param) == 0 ? "NewStore"
                                                                           : "SetReplaceRemove") +
                                  (std::get<1>(info.param) == 0 ? "_EvenSteps" : "_OddSteps");
                         });

// Once the marker is set the transaction is durable: an open that is itself stopped at any
// step, and every open after that, completes it. Every image with the marker set is opened
// and stopped at every step of the open.
TEST_P(UDBRecoveryOpen, CrashDuringRecoveryStillCompletesTheCommit) {
  const Workload& w = kWorkloads[std::get<0>(GetParam())];
  const int64_t half = std::get<1>(GetParam());
  Fixture fx(w);
  int images = 0, points = 0, mixed = 0, repeated = 0;
  std::string image = fx.dir + "/image";
  for (int64_t k = 1 + half; k <= fx.steps; k += 2) {
    ASSERT_EQ(crashAt(image, fx.seedBase, w.ops, k, &repeated), kCrashKilled);
    if (markerOf(image) != 1) continue;
    ++images;
    for (int64_t j = 1;; ++j) {
      std::string again = fx.dir + "/r" + std::to_string(k) + "_" + std::to_string(j);
      CrashEnd end = crashOpenAt(again, image, j, &repeated);
      if (end != kCrashKilled) {
        EXPECT_EQ(end, kCrashFinished) << "crash at step " << k << ", then at step " << j;
        removeStore(again);
        break;
      }
      ++points;
      Outcome r = fx.settle(again);
      removeStore(again);
      mixed += r != kAfter;
      EXPECT_EQ(r, kAfter) << "crash at step " << k << ", then at step " << j << " of the open";
    }
  }
  printf("[%s, %s steps] recovery crash points=%d (from %d images) after=%d mixed=%d repeated=%d\n",
         w.name, half ? "odd" : "even", points, images, points - mixed, mixed, repeated);
  EXPECT_GT(images, 0);
  EXPECT_GT(points, images);
}

// A crash while the last record of a journal is being written leaves it cut at any byte. Taken
// at the last moment before the marker is set (both journals written and marked), every cut of
// either journal's last record must read as the state before the transaction.
TEST_P(UDBRecovery, JournalCutInsideItsLastRecordLeavesBefore) {
  const Workload& w = kWorkloads[GetParam()];
  Fixture fx(w);
  std::string image, unused;
  imagesAroundTheMarker(fx, &image, &unused);
  ASSERT_FALSE(image.empty());
  int points = 0, before = 0, mixed = 0;
  for (const char* journal : {".udbIndex.log", ".udbData.log"}) {
    std::string log = readFile(image + journal);
    ASSERT_GE(log.size(), 9u);
    ASSERT_EQ(log.back(), '\2');
    // Find the last record by walking the records from the start.
    size_t last = 0;
    for (size_t at = 0; at < log.size();) {
      last = at;
      uint32_t total = 0;
      for (int i = 0; i < 4; ++i)
        total |= static_cast<uint32_t>(static_cast<uint8_t>(log[at + 4 + i])) << (8 * i);
      at += 9 + total;
    }
    for (size_t cut = last; cut < log.size(); ++cut) {
      std::string base = fx.dir + "/cut" + std::to_string(points);
      copyStore(image, base);
      writeFile(base + journal, log.substr(0, cut));
      ++points;
      Outcome o = fx.settle(base);
      removeStore(base);
      before += o == kBefore;
      mixed += o == kMixed;
      EXPECT_EQ(o, kBefore) << journal << " cut at " << cut;
    }
  }
  printf("[%s] journal cut points=%d before=%d after=0 mixed=%d\n", w.name, points, before, mixed);
}

// A full disk or an I/O error at any step of a transaction and its commit: no crash, a status
// that tells the truth, and after space is freed the store is S0 or S1 and takes a new commit.
TEST_P(UDBRecovery, FailureAtEveryStepIsReportedAndRecoverable) {
  const Workload& w = kWorkloads[GetParam()];
  Fixture fx(w);
  int cases = 0, mixed = 0, ok = 0, rolledBack = 0, ioError = 0;
  for (int err : {ENOSPC, EIO}) {
    for (bool sticky : {false, true}) {
      for (int64_t k = 1; k <= fx.steps; ++k) {
        SCOPED_TRACE(testing::Message()
                     << "errno " << err << " sticky " << sticky << " step " << k);
        std::string base = fx.fresh("f" + std::to_string(cases));
        ++cases;
        UDB* db = UDB_new();
        UDB_setPath_(db, base.c_str());
        ASSERT_EQ(UDB_open(db), kUDBOk);
        FaultFs_install();
        FaultFs_arm_action_errno_sticky_(k, kFaultFail, err, sticky);
        runOps(db, w.ops);
        UDBStatus status = UDB_commit(db);
        FaultFs_uninstall();
        // What the store says in process must match what it reports.
        Snapshot live;
        if (status != kUDBIoError) {
          ASSERT_TRUE(UDB_isOpen(db));
          for (const auto& kv : (status == kUDBOk ? fx.s1 : fx.s0).values) {
            ByteSpan s = UDB_fetch_(db, kv.first);
            ASSERT_TRUE(s.data) << "pid " << kv.first;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data), s.size), kv.second);
          }
        } else {
          EXPECT_FALSE(UDB_isOpen(db));
        }
        UDB_free(db);
        ok += status == kUDBOk;
        rolledBack += status == kUDBRolledBack;
        ioError += status == kUDBIoError;
        Outcome o = fx.settle(base);
        removeStore(base);
        mixed += o == kMixed;
        ASSERT_NE(o, kMixed);
        // A journal write that failed is never committed: once is rolled back in place.
        if (k <= fx.opSteps) {
          EXPECT_EQ(status, sticky ? kUDBIoError : kUDBRolledBack);
        }
        EXPECT_TRUE(status == kUDBIoError || o == (status == kUDBOk ? kAfter : kBefore))
            << "status " << status << " but the store is " << (o == kAfter ? "after" : "before");
      }
    }
  }
  printf("[%s] enospc cases=%d mixed=%d ok=%d rolled_back=%d io_error=%d\n", w.name, cases, mixed,
         ok, rolledBack, ioError);
  EXPECT_GT(rolledBack, 0);
}

// A store opened with its k-th file-changing call failing for lack of space (and every later
// one when `sticky`); `tripped`: the open got as far as step k. The open may fail, but never
// says so while leaving the store open, or the other way round.
UDB* openFailingAt(const std::string& base, int64_t k, bool sticky, bool* tripped) {
  UDB* db = UDB_new();
  UDB_setPath_(db, base.c_str());
  FaultFs_install();
  FaultFs_arm_action_errno_sticky_(k, kFaultFail, ENOSPC, sticky);
  UDBStatus status = UDB_open(db);
  *tripped = FaultFs_steps() >= k;
  FaultFs_uninstall();
  EXPECT_EQ(UDB_isOpen(db), status == kUDBOk);
  return db;
}

// Failures while a store opens: the open either works or says it failed, and nothing
// committed is lost once the fault is gone.
TEST(UDBOpenFailure, LosesNothing) {
  Fixture fx(kWorkloads[1]);
  // An image whose marker is set and whose journals are whole, so the open replays both.
  std::string unused, image;
  imagesAroundTheMarker(fx, &unused, &image);
  ASSERT_FALSE(image.empty());
  int cases = 0;
  for (bool sticky : {false, true}) {
    for (int64_t k = 1;; ++k) {
      std::string base = fx.dir + "/o" + std::to_string(cases++);
      copyStore(image, base);
      bool tripped = false;
      UDB_free(openFailingAt(base, k, sticky, &tripped));
      EXPECT_EQ(fx.settle(base), kAfter) << "sticky " << sticky << " step " << k;
      removeStore(base);
      if (!tripped) break;
    }
  }
  EXPECT_GT(cases, 4);
}

// Torn and damaged files: every byte of each of the five files of a store caught mid-commit
// (marker set, journals whole) flipped, zeroed, set to 2, and every file cut at every byte. The
// open reports what it finds and goes on or fails; nothing crashes, hangs or allocates beyond
// the file sizes, and a store that opens still takes a commit.
TEST(UDBDamage, EveryByteOfEveryFile) {
  Workload small = {"small",
                    {"one", "two", "three"},
                    {{Op::kUpdate, 2, "TWO"}, {Op::kRemove, 3, ""}, {Op::kInsert, 0, "four"}}};
  Fixture fx(small);
  std::string image, unused;
  imagesAroundTheMarker(fx, &unused, &image);
  ASSERT_FALSE(image.empty());
  std::string base = fx.dir + "/damaged";
  int cases = 0, opened = 0, committed = 0;
  for (const char* ending : kEndings) {
    std::string original = readFile(image + ending);
    std::vector<std::string> variants;
    for (size_t at = 0; at < original.size(); ++at) {
      for (int how = 0; how < 3; ++how) {
        std::string v = original;
        v[at] = static_cast<char>(how == 0 ? v[at] ^ 0xFF : how == 1 ? 0 : 2);
        if (v != original) variants.push_back(v);
      }
      variants.push_back(original.substr(0, at));
    }
    for (const std::string& v : variants) {
      SCOPED_TRACE(testing::Message() << ending << " case " << cases);
      copyStore(image, base);
      writeFile(base + ending, v);
      ++cases;
      alarm(10);  // a hang ends the test run with SIGALRM
      UDB* db = UDB_new();
      UDB_setPath_(db, base.c_str());
      if (UDB_open(db) == kUDBOk) {
        ++opened;
        // A damaged journal position can leave a long, mostly empty index: walk its start.
        for (uint32_t pid = 0; pid < 4096; ++pid) UDB_fetch_(db, pid);
        UDB_begin(db);
        uint32_t pid = UDB_insert_(db, span("after damage"));
        if (UDB_commit(db) == kUDBOk) {
          ++committed;
          ByteSpan got = UDB_fetch_(db, pid);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data), got.size), "after damage");
        }
      }
      UDB_free(db);
      alarm(0);
    }
  }
  printf("corrupt cases=%d opened=%d committed=%d\n", cases, opened, committed);
  EXPECT_GT(committed, 0);
}

// Creating a store fails at any step (a file, its directory sync, the first journal records):
// the open says so or works, and once the fault is gone the store opens empty and commits.
TEST(UDBOpenFailure, CreatingAStore) {
  std::string dir = TestFiles_makeDir("udbrec", /*inMemory=*/true);
  int cases = 0, failed = 0;
  for (bool sticky : {false, true}) {
    for (int64_t k = 1;; ++k) {
      SCOPED_TRACE(testing::Message() << "sticky " << sticky << " step " << k);
      std::string base = dir + "/new" + std::to_string(cases++);
      quiet();
      bool tripped = false;
      UDB* db = openFailingAt(base, k, sticky, &tripped);
      failed += !UDB_isOpen(db);
      UDB_close(db);
      ASSERT_EQ(UDB_open(db), kUDBOk);
      EXPECT_EQ(UDB_fetch_(db, 1).data, nullptr);
      UDB_begin(db);
      EXPECT_EQ(UDB_insert_(db, span("first")), 1u);
      EXPECT_EQ(UDB_commit(db), kUDBOk);
      UDB_free(db);
      Snapshot got;
      ASSERT_TRUE(snapshotOf(base, &got));
      EXPECT_EQ(got.values, (std::map<uint32_t, std::string>{{1, "first"}}));
      removeStore(base);
      if (!tripped) break;
    }
  }
  Diag_setSink_context_(nullptr, nullptr);
  TestFiles_removeTree(dir);
  EXPECT_GT(failed, 0);
}

// A store that never committed has an empty marker. A power cut may leave the unsynced tail of
// its journals as anything, including records that read as a committed run; none of it was
// ever committed, so none of it may reach the files. (Its terminators rewritten to 2 stand for
// such a tail: before, the open replayed them and gave pid 1 a record no commit made.)
TEST(UDBOpen, NeverCommittedStoreReplaysNoJournalTail) {
  std::string dir = TestFiles_makeDir("udbrec", /*inMemory=*/true);
  std::string base = dir + "/s";
  UDB* db = UDB_new();
  UDB_setPath_(db, base.c_str());
  ASSERT_EQ(UDB_open(db), kUDBOk);
  UDB_begin(db);
  ASSERT_EQ(UDB_insert_(db, span("never committed")), 1u);
  UDB_free(db);  // closes without a commit; the journals keep the transaction's records
  ASSERT_EQ(readFile(base + ".committed"), "");
  for (const char* journal : {".udbIndex.log", ".udbData.log"}) {
    std::string log = readFile(base + journal);
    ASSERT_GT(log.size(), 13u) << journal;  // the open's own record, then the transaction's
    for (size_t at = 0; at < log.size();) {
      uint32_t total = 0;
      for (int i = 0; i < 4; ++i)
        total |= static_cast<uint32_t>(static_cast<uint8_t>(log[at + 4 + i])) << (8 * i);
      at += 9 + total;
      log[at - 1] = '\2';
    }
    writeFile(base + journal, log);
  }
  quiet();
  db = UDB_new();
  UDB_setPath_(db, base.c_str());
  ASSERT_EQ(UDB_open(db), kUDBOk);
  EXPECT_EQ(UDB_fetch_(db, 1).data, nullptr);
  // The store works on as a new one: its first commit is found by the next open.
  UDB_begin(db);
  EXPECT_EQ(UDB_insert_(db, span("first")), 1u);
  EXPECT_EQ(UDB_commit(db), kUDBOk);
  UDB_free(db);
  Diag_setSink_context_(nullptr, nullptr);
  Snapshot got;
  ASSERT_TRUE(snapshotOf(base, &got));
  EXPECT_EQ(got.values, (std::map<uint32_t, std::string>{{1, "first"}}));
  TestFiles_removeTree(dir);
}

}  // namespace
