// Power cuts during a record store commit, on the in-memory file table (testkit/SimFs.h). A
// transaction runs from the committed state S0 to S1; the power is cut before every file call
// of the open, the transaction and its commit, and the images a cut can leave (all pending
// changes lost; a random prefix of them kept; each write kept, dropped or torn at sectors) are
// opened: every pid reads as in S0 or as in S1, never a mix, and only S1 once the commit has
// returned. Each image then takes one more commit. Alongside, an observer checks the order the
// store's atomicity rests on as it happens.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/Diag.h"
#include "base/LE.h"
#include "testkit/SimFs.h"
#include "udb/UDB.h"
#include "udb/UDBIndex.h"

namespace {

constexpr int kSeeds = 20;          // per cut, for each of the random modes
constexpr int kSeedsAfterError = 4;  // the same after a failed sync (many more cuts)
const std::string kBase = "/sim/store/db";

using Values = std::map<uint32_t, std::string>;

ByteSpan span(const std::string& s) {
  ByteSpan out;
  ByteSpan_init_size_(&out, s.data(), static_cast<uint32_t>(s.size()));
  return out;
}

// Bytes that differ from value to value and from zeros, so a torn or misplaced record shows.
std::string value(int tag, size_t size) {
  std::string v(size, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(tag) * 2654435761u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v[i] = static_cast<char>(x);
  }
  return v;
}

struct Op {
  enum Kind { kInsert, kUpdate, kRemove } kind;
  uint32_t pid;  // kInsert: the pid the store is expected to hand out
  std::string bytes;
};

struct Workload {
  const char* name;
  std::vector<std::string> seed;  // committed under pids 1, 2, ...; none: a new store
  std::vector<Op> ops;
};

std::vector<Workload> workloads() {
  std::vector<Workload> all;
  all.push_back({"new store",
                 {},
                 {{Op::kInsert, 1, value(1, 1)},
                  {Op::kInsert, 2, value(2, 600)},
                  {Op::kInsert, 3, value(3, 65536)},
                  {Op::kUpdate, 1, value(4, 513)}}});
  Workload change = {"set replace remove", {}, {}};
  const size_t sizes[] = {1, 511, 512, 4096, 65536, 100, 2048, 7};
  for (int i = 0; i < 8; ++i) change.seed.push_back(value(100 + i, sizes[i]));
  // The insert comes before the removals: a removed pid is the next one handed out.
  change.ops = {{Op::kUpdate, 2, value(200, 65536)}, {Op::kInsert, 9, value(202, 1000)},
                {Op::kUpdate, 5, value(201, 3)},     {Op::kRemove, 4, ""},
                {Op::kRemove, 7, ""},                {Op::kUpdate, 1, value(203, 65535)}};
  all.push_back(change);
  return all;
}

// --- order checks ---

// The marker as an open reads it: empty or anything but 0 counts as 1.
int markerOf(const std::string& bytes) { return bytes.empty() || bytes[0] != 0 ? 1 : 0; }

// A journal whose records parse to its end and whose last terminator is 2 (or no records).
bool wholeAndMarked(const std::string& j) {
  size_t off = 0;
  uint8_t last = 2;
  while (off < j.size()) {
    if (j.size() - off < 9) return false;
    int32_t total = static_cast<int32_t>(LE_get32(reinterpret_cast<const uint8_t*>(&j[off + 4])));
    if (total <= 0 || static_cast<size_t>(total) > j.size() - off - 9) return false;
    last = static_cast<uint8_t>(j[off + 8 + static_cast<size_t>(total)]);
    off += 9 + static_cast<size_t>(total);
  }
  return last == 2;
}

struct OrderCheck {
  int marker = -1;  // durable marker as last seen; -1: no marker file on disk
  int violations = 0;
  std::string first;

  void fail(const SimFsStep* s, const char* what) {
    if (violations++ == 0) first = std::string(what) + " at step " + std::to_string(s->step);
  }
  static bool settled(const std::string& path) { return SimFs_pendingOps(path) == 0; }

  static void observe(const SimFsStep* s, void* context) {
    auto* self = static_cast<OrderCheck*>(context);
    std::string path = s->path;
    const std::string index = kBase + ".udbIndex", data = kBase + ".udbData";
    // Index and data bytes are written only by a replay of a journal that is synced and whole,
    // while the marker on disk says 1.
    if (s->call == kSimWrite && !s->failed && (path == index || path == data)) {
      std::string journal = path + ".log";
      if (!settled(journal) || !wholeAndMarked(SimFs_contents_durable_(journal, true)))
        self->fail(s, "file written before its journal was synced and marked");
      if (markerOf(SimFs_contents_durable_(kBase + ".committed", true)) != 1)
        self->fail(s, "file written while the marker on disk is 0");
    }
    int now = SimFs_exists_durable_(kBase + ".committed", true)
                  ? markerOf(SimFs_contents_durable_(kBase + ".committed", true))
                  : -1;
    if (self->marker == 0 && now == 1) {
      // Marker 1 promises both journals hold the whole transaction.
      for (const char* j : {".udbIndex.log", ".udbData.log"})
        if (!settled(kBase + j) || !wholeAndMarked(SimFs_contents_durable_(kBase + j, true)))
          self->fail(s, "marker 1 synced before both journals were synced and marked");
    }
    if (self->marker == 1 && now == 0) {
      // Marker 0 makes the next open empty the journals: the files must hold their writes.
      if (!settled(index) || !settled(data))
        self->fail(s, "marker 0 synced before the index and data files were synced");
    }
    self->marker = now;
  }
};

// --- the store under a cut ---

void quiet() {
  Diag_setSink_context_([](const char*, void*) {}, nullptr);
}

// Every pid's value as an open finds it; false when the store does not open.
bool readStore(Values* out) {
  out->clear();
  UDB* db = UDB_new();
  UDB_setPath_(db, kBase.c_str());
  bool ok = UDB_open(db) == kUDBOk;
  if (ok) {
    uint32_t top = UDBIndex_entryCount(db->index) + 4;
    for (uint32_t pid = 0; pid < top; ++pid) {
      ByteSpan s = UDB_fetch_(db, pid);
      if (s.data) (*out)[pid] = std::string(reinterpret_cast<const char*>(s.data), s.size);
    }
  }
  UDB_free(db);
  return ok;
}

// Opens the store, runs the transaction and commits; the status of the commit, and in
// *returnedAt the step count when it returned.
UDBStatus runWorkload(const Workload& w, int64_t* returnedAt) {
  UDB* db = UDB_new();
  UDB_setPath_(db, kBase.c_str());
  UDBStatus status = UDB_open(db);
  if (status == kUDBOk) {
    UDB_begin(db);
    for (const Op& op : w.ops) {
      if (op.kind == Op::kInsert) UDB_insert_(db, span(op.bytes));
      if (op.kind == Op::kUpdate) UDB_update_with_(db, op.pid, span(op.bytes));
      if (op.kind == Op::kRemove) UDB_remove_(db, op.pid);
    }
    status = UDB_commit(db);
  }
  if (returnedAt) *returnedAt = SimFs_steps();
  UDB_free(db);
  return status;
}

struct Figures {
  int images = 0, before = 0, after = 0, mixed = 0, lostCommitted = 0, unreadable = 0;
  int stuck = 0;  // images that did not take one more commit
  std::string firstBad;
  void bad(const std::string& what) {
    if (firstBad.empty()) firstBad = what;
  }
};

struct Fixture {
  Workload w;
  SimFsImage* s0 = nullptr;
  Values before, after;

  explicit Fixture(const Workload& workload) : w(workload) {
    quiet();
    SimFs_install();
    if (!w.seed.empty()) {
      UDB* db = UDB_new();
      UDB_setPath_(db, kBase.c_str());
      EXPECT_EQ(UDB_open(db), kUDBOk);
      UDB_begin(db);
      for (const std::string& v : w.seed) UDB_insert_(db, span(v));
      EXPECT_EQ(UDB_commit(db), kUDBOk);
      UDB_free(db);
    }
    s0 = SimFs_save();
    for (size_t i = 0; i < w.seed.size(); ++i) before[static_cast<uint32_t>(i + 1)] = w.seed[i];
    after = before;
    for (const Op& op : w.ops) {
      if (op.kind == Op::kRemove)
        after.erase(op.pid);
      else
        after[op.pid] = op.bytes;
    }
  }
  ~Fixture() {
    SimFs_freeImage(s0);
    SimFs_uninstall();
    Diag_setSink_context_(nullptr, nullptr);
  }

  // Judges the device as it is (a power-cut image): S0 or S1 (only S1 when `committed`), then
  // one more commit that a reopen finds.
  void judge(bool committed, const std::string& where, Figures* f) {
    f->images++;
    Values got;
    if (!readStore(&got)) {
      f->unreadable++;
      f->bad(where + ": store does not open");
      return;
    }
    if (got == after) {
      f->after++;
    } else if (got == before && !committed) {
      f->before++;
    } else {
      (got == before ? f->lostCommitted : f->mixed)++;
      f->bad(where + (got == before ? ": committed transaction lost" : ": mixed state"));
      return;
    }
    UDB* db = UDB_new();
    UDB_setPath_(db, kBase.c_str());
    uint32_t pid = 0;
    bool ok = UDB_open(db) == kUDBOk;
    if (ok) {
      UDB_begin(db);
      pid = UDB_insert_(db, span("one more"));
      ok = UDB_commit(db) == kUDBOk;
    }
    UDB_free(db);
    Values again;
    got[pid] = "one more";
    if (!ok || !readStore(&again) || again != got) {
      f->stuck++;
      f->bad(where + ": no further commit");
    }
  }

  // Every image a cut at the saved device can leave.
  void judgeCut(const SimFsImage* cut, bool committed, const std::string& where, Figures* f,
                int randomSeeds = kSeeds) {
    for (int mode = kSimP0; mode <= kSimP2; ++mode) {
      int seeds = mode == kSimP0 ? 1 : randomSeeds;
      for (int seed = 0; seed < seeds; ++seed) {
        SimFs_restore_powerCut_mode_seed_(cut, static_cast<SimFsMode>(mode),
                                          static_cast<uint32_t>(seed));
        judge(committed, where + " P" + std::to_string(mode) + " seed " + std::to_string(seed), f);
      }
    }
  }
};

void printFigures(const char* family, const char* name, const Figures& f, int64_t points,
                  int order) {
  printf("powerloss %s [%s] points=%lld images=%d before=%d after=%d mixed=%d lost_committed=%d "
         "unreadable=%d stuck=%d order_faults=%d\n",
         family, name, static_cast<long long>(points), f.images, f.before, f.after, f.mixed,
         f.lostCommitted, f.unreadable, f.stuck, order);
}

void expectClean(const Figures& f, int order, const std::string& firstOrder) {
  EXPECT_EQ(f.mixed, 0) << f.firstBad;
  EXPECT_EQ(f.lostCommitted, 0) << f.firstBad;
  EXPECT_EQ(f.unreadable, 0) << f.firstBad;
  EXPECT_EQ(f.stuck, 0) << f.firstBad;
  EXPECT_EQ(order, 0) << firstOrder;
  EXPECT_GT(f.after, 0);
}

class UDBPowerLoss : public testing::TestWithParam<int> {};

// A cut before every step of open, transaction and commit, and one after the commit returned.
TEST_P(UDBPowerLoss, EveryStepOfACommit) {
  Fixture fx(workloads()[static_cast<size_t>(GetParam())]);
  OrderCheck order;
  // The reference run: counts the steps and checks the order once.
  SimFs_restore_(fx.s0);
  SimFs_setObserver_context_(&OrderCheck::observe, &order);
  int64_t start = SimFs_steps(), returned = 0;
  ASSERT_EQ(runWorkload(fx.w, &returned), kUDBOk);
  int64_t steps = SimFs_steps() - start;
  int64_t committedFrom = returned - start + 1;  // a cut at this step comes after the return
  SimFs_setObserver_context_(nullptr, nullptr);
  Values ref;
  ASSERT_TRUE(readStore(&ref));
  ASSERT_TRUE(ref == fx.after) << "the transaction itself does not give the model's S1";

  Figures f;
  for (int64_t k = 1; k <= steps + 1; ++k) {
    SimFs_restore_(fx.s0);
    int64_t at = SimFs_steps();
    SimFs_cutAt_(at + k);
    runWorkload(fx.w, nullptr);
    SimFsImage* cut = SimFs_takeCut();
    if (!cut) cut = SimFs_save();  // the cut after the last step
    fx.judgeCut(cut, k >= committedFrom, std::string(fx.w.name) + " cut " + std::to_string(k), &f);
    SimFs_freeImage(cut);
  }
  printFigures("commit", fx.w.name, f, steps + 1, order.violations + int(SimFs_orderFaults()));
  expectClean(f, order.violations + static_cast<int>(SimFs_orderFaults()), order.first);
  EXPECT_GT(f.before, 0);
}

// A sync fails with EIO and its pending bytes are dropped (as Linux drops dirty pages after a
// write-back error), the commit settles however it can, and the power is then cut at every
// later step: S0 or S1, S1 once the commit returned success and S0 once it returned a rollback.
TEST_P(UDBPowerLoss, SyncErrorThenPowerCut) {
  Fixture fx(workloads()[static_cast<size_t>(GetParam())]);
  // Which steps of the reference run are syncs.
  SimFs_restore_(fx.s0);
  std::vector<int64_t> syncs;
  struct Ctx {
    std::vector<int64_t>* syncs;
    int64_t start;
  } ctx = {&syncs, SimFs_steps()};
  SimFs_setObserver_context_(
      [](const SimFsStep* s, void* c) {
        auto* x = static_cast<Ctx*>(c);
        if (s->call == kSimSync || s->call == kSimSyncDir) x->syncs->push_back(s->step - x->start);
      },
      &ctx);
  runWorkload(fx.w, nullptr);
  SimFs_setObserver_context_(nullptr, nullptr);
  ASSERT_FALSE(syncs.empty());

  Figures f;
  int points = 0, rolledBack = 0, ioErrors = 0;
  for (int64_t j : syncs) {
    // The failing run alone: its length and outcome.
    SimFs_restore_(fx.s0);
    int64_t start = SimFs_steps(), returned = 0;
    SimFs_failAt_errno_(start + j, EIO);
    UDBStatus status = runWorkload(fx.w, &returned);
    int64_t steps = SimFs_steps() - start;
    rolledBack += status == kUDBRolledBack;
    ioErrors += status == kUDBIoError;
    for (int64_t k = j + 1; k <= steps + 1; ++k) {
      SimFs_restore_(fx.s0);
      int64_t at = SimFs_steps();
      SimFs_failAt_errno_(at + j, EIO);
      SimFs_cutAt_(at + k);
      runWorkload(fx.w, nullptr);
      SimFs_failAt_errno_(0, 0);
      SimFsImage* cut = SimFs_takeCut();
      if (!cut) cut = SimFs_save();
      bool returnedYet = at + k > at + (returned - start);
      std::string where = std::string(fx.w.name) + " sync " + std::to_string(j) + " failed, cut " +
                          std::to_string(k);
      Figures one;
      fx.judgeCut(cut, returnedYet && status == kUDBOk, where, &one, kSeedsAfterError);
      if (returnedYet && status == kUDBRolledBack && one.after > 0) {
        one.mixed += one.after;  // a rollback that was reported must stay rolled back
        one.bad(where + ": reported rollback came back as S1");
      }
      f.images += one.images, f.before += one.before, f.after += one.after;
      f.mixed += one.mixed, f.lostCommitted += one.lostCommitted;
      f.unreadable += one.unreadable, f.stuck += one.stuck;
      if (f.firstBad.empty()) f.firstBad = one.firstBad;
      SimFs_freeImage(cut);
      points++;
    }
  }
  printFigures("sync-eio", fx.w.name, f, points, 0);
  printf("powerloss sync-eio [%s] failed_syncs=%zu rolled_back=%d io_error=%d\n", fx.w.name,
         syncs.size(), rolledBack, ioErrors);
  expectClean(f, 0, "");
}

INSTANTIATE_TEST_SUITE_P(Workloads, UDBPowerLoss, testing::Values(0, 1),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("NewStore")
                                                  : std::string("SetReplaceRemove");
                         });

// Each run of syncs with no write between them is one flush of a file system with a
// single write buffer (JFFS2, UBIFS) and roughly one journal commit of ext4: the pages a commit
// costs on flash. A commit that touches both files needs four: both journals, the marker's 1,
// both files, the marker's 0. Writing one journal and syncing it before the other is written
// (or one file's replay before the other's) costs a flush more each time.
TEST(UDBCommitFlushes, BothJournalsAndBothFilesAreEachSyncedInOneRun) {
  Workload w = workloads()[1];
  Fixture fx(w);
  SimFs_restore_(fx.s0);
  struct Runs {
    int runs = 0, syncs = 0;
    bool inRun = false;
    static void observe(const SimFsStep* s, void* context) {
      auto* self = static_cast<Runs*>(context);
      // A flush hands over bytes an earlier write step already counted as written.
      if (s->call == kSimFlush) return;
      bool sync = s->call == kSimSync;
      if (sync && !self->inRun) self->runs++;
      self->syncs += sync;
      self->inRun = sync;
    }
  } runs;
  UDB* db = UDB_new();
  UDB_setPath_(db, kBase.c_str());
  ASSERT_EQ(UDB_open(db), kUDBOk);
  UDB_begin(db);
  UDB_update_with_(db, 1, span(value(40, 1)));
  UDB_insert_(db, span(value(300, 2)));
  SimFs_setObserver_context_(&Runs::observe, &runs);
  EXPECT_EQ(UDB_commit(db), kUDBOk);
  SimFs_setObserver_context_(nullptr, nullptr);
  UDB_free(db);
  EXPECT_EQ(runs.syncs, 6);
  EXPECT_EQ(runs.runs, 4);
  Values got;
  ASSERT_TRUE(readStore(&got));
  EXPECT_EQ(got[1], value(40, 1));
}

// The simulation must be able to lose data, or the runs above prove nothing: a transaction
// journaled but never committed is gone after a cut of every pending change, and a store whose
// syncs do nothing loses a "committed" transaction in the judge's eyes.
TEST(UDBPowerLossControl, UnsyncedDataIsLost) {
  Workload w = workloads()[1];
  Fixture fx(w);
  // Journaled and flushed, never committed.
  SimFs_restore_(fx.s0);
  UDB* db = UDB_new();
  UDB_setPath_(db, kBase.c_str());
  ASSERT_EQ(UDB_open(db), kUDBOk);
  UDB_begin(db);
  UDB_update_with_(db, 2, span(value(300, 700)));
  ASSERT_EQ(UDBIndex_markCommitted(db->index), kJFileOk);  // flushed and synced journal alone
  int pending = SimFs_pendingOps(kBase + ".udbData.log");
  SimFsImage* cut = SimFs_save();
  UDB_free(db);
  EXPECT_GT(pending, 0) << "the update never reached the simulated page cache";
  SimFs_restore_(cut);
  SimFs_powerCut_mode_seed_(kSimP0, 0);
  Values got;
  ASSERT_TRUE(readStore(&got));
  EXPECT_TRUE(got == fx.before);
  SimFs_freeImage(cut);

  // Syncs that do nothing: the commit "succeeds", and the judge must see it lost.
  SimFs_restore_(fx.s0);
  SimFs_ignoreSyncs_(true);
  ASSERT_EQ(runWorkload(w, nullptr), kUDBOk);
  SimFs_ignoreSyncs_(false);
  cut = SimFs_save();
  Figures f;
  fx.judgeCut(cut, /*committed=*/true, "syncs ignored", &f);
  SimFs_freeImage(cut);
  EXPECT_GT(f.lostCommitted + f.mixed + f.unreadable, 0);
  bool ok = got == fx.before && f.lostCommitted + f.mixed + f.unreadable > 0;
  printf("powerloss control lost_when_unsynced=%d images=%d control=%s\n",
         f.lostCommitted + f.mixed + f.unreadable, f.images, ok ? "ok" : "FAILED");
}

}  // namespace
