// Power cuts during a compaction (copy into the other database, switch file, old database
// deleted), on the in-memory file table (testkit/SimFs.h). The power is cut before every file
// call of the compaction and every image a cut can leave is restarted as the daemon would: read
// the switch file, open the database it names. Every key and value must be there, the switch
// file must read cleanly, the new database must be live once the compaction returned, and the
// directory must take another write and another compaction (checked on the first seeds). An observer checks the order the
// switch rests on: the switch file names a database only once that database's files and names
// are on disk, and the old database goes only once the switch file no longer names it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "base/Diag.h"
#include "dbdir/dbswitch.h"
#include "ladderdb/LadderDB.h"
#include "testkit/SimFs.h"

namespace {

constexpr int kSeeds = 20;  // per cut, for each of the random modes
const std::string kDir = "/sim/data";
const char* const kEndings[] = {".udbIndex", ".udbIndex.log", ".udbData", ".udbData.log",
                                ".committed"};

using Model = std::map<std::string, std::string>;

ByteSpan span(const std::string& s) {
  ByteSpan out;
  ByteSpan_init_size_(&out, s.data(), static_cast<uint32_t>(s.size()));
  return out;
}

std::string text(ByteSpan s) {
  return s.size ? std::string(reinterpret_cast<const char*>(s.data), s.size) : std::string();
}

std::string storePath(int number) { return kDir + "/" + std::to_string(number); }

Model readAll(LadderDB* db) {
  Model all;
  for (LadderDBRecord* r = LadderDB_firstRecord(db); r; r = LadderDB_successorOf_(db, r))
    all.emplace(text(LadderDBRecord_keySpan(r)), text(LadderDBRecord_valueSpan(r)));
  return all;
}

LadderDB* openStore(int number) {
  LadderDB* db = LadderDB_new();
  LadderDB_setPath_(db, storePath(number).c_str());
  if (LadderDB_open(db) != 0) {
    LadderDB_free(db);
    return nullptr;
  }
  return db;
}

// Keys as the daemon stores them (with their zero byte), values up to 65,536 bytes.
Model theData() {
  Model m;
  for (int i = 0; i < 12; i++) {
    std::string k = "key" + std::to_string(i * 7919 % 1000) + std::string(1, '\0');
    m[k] = std::string(1 + i * 13 % 90, static_cast<char>('a' + i % 26)) + '\0';
  }
  m[std::string("big", 4)] = std::string(65535, 'B') + '\0';
  m[std::string("mid", 4)] = std::string(4095, 'M') + '\0';
  m[std::string("sector", 7)] = std::string(511, 'S') + '\0';
  return m;
}

// --- order checks ---

// The live number as dbswitch_read_damaged_ would find it after a cut of every pending change.
int durableLive() {
  std::string sw = SimFs_exists_durable_(kDir + "/switch", true)
                       ? SimFs_contents_durable_(kDir + "/switch", true)
                       : std::string();
  if (!sw.empty() && (sw[0] == '0' || sw[0] == '1') &&
      (sw.size() == 1 || sw[1] < '0' || sw[1] > '9'))
    return sw[0] - '0';
  bool one = SimFs_exists_durable_(kDir + "/1.committed", true);
  bool zero = SimFs_exists_durable_(kDir + "/0.committed", true);
  return one && !zero ? 1 : 0;
}

// The database's files and names are on disk and hold its last commit: marker 0 synced, index
// and data files with nothing pending (the journals are emptied by the next open).
bool storeOnDisk(int number) {
  std::string base = storePath(number);
  for (const char* ending : kEndings)
    if (!SimFs_exists_durable_(base + ending, true)) return false;
  std::string marker = SimFs_contents_durable_(base + ".committed", true);
  return marker.size() == 1 && marker[0] == 0 && SimFs_pendingOps(base + ".udbIndex") == 0 &&
         SimFs_pendingOps(base + ".udbData") == 0;
}

struct OrderCheck {
  int live = 0;
  int violations = 0;
  std::string first;

  void fail(const SimFsStep* s, const std::string& what) {
    if (violations++ == 0) first = what + " at step " + std::to_string(s->step);
  }

  static void observe(const SimFsStep* s, void* context) {
    auto* self = static_cast<OrderCheck*>(context);
    std::string path = s->path;
    if (s->call == kSimRemove && !s->failed && path.compare(0, kDir.size() + 1, kDir + "/") == 0) {
      char c = path[kDir.size() + 1];
      if ((c == '0' || c == '1') && path[kDir.size() + 2] == '.' && durableLive() == c - '0')
        self->fail(s, "removed " + path + " while the switch file on disk names it");
    }
    int now = durableLive();
    if (now != self->live && !storeOnDisk(now))
      self->fail(s, "the switch file on disk names database " + std::to_string(now) +
                        " before its files and names are synced");
    self->live = now;
  }
};

void quiet() {
  Diag_setSink_context_([](const char*, void*) {}, nullptr);
}

struct Figures {
  int images = 0, before = 0, after = 0, mixed = 0, lostCommitted = 0, unreadable = 0;
  int damagedSwitch = 0, stuck = 0;
  // Images, after the compaction returned, where the deleted database is back (its removal was
  // never synced): harmless while the switch file reads cleanly, but a damaged switch file
  // then falls back on it (0 when both exist), the stale one.
  int oldBack = 0;
  std::string firstBad;
  void bad(const std::string& what) {
    if (firstBad.empty()) firstBad = what;
  }
};

class DbSwitchPowerLoss : public testing::Test {
 protected:
  void SetUp() override {
    quiet();
    SimFs_install();
    model_ = theData();
    LadderDB* db = openStore(0);
    ASSERT_TRUE(db);
    LadderDB_begin(db);
    for (const auto& kv : model_) {
      LadderDB_at_put_(db, span(kv.first), span(kv.second));
      LadderDB_sync(db);
    }
    ASSERT_EQ(LadderDB_commit(db), 0);
    LadderDB_free(db);
    ASSERT_EQ(dbswitch_write_number_(kDir.c_str(), 0), 0);
    s0_ = SimFs_save();
  }
  void TearDown() override {
    SimFs_freeImage(s0_);
    SimFs_uninstall();
    Diag_setSink_context_(nullptr, nullptr);
  }

  // Opens database 0 and compacts it.
  static dbswitch_status compact() {
    LadderDB* live = openStore(0);
    if (!live) return kSwitchCopyFailed;
    int number = 0;
    dbswitch_status status = dbswitch_compact_number_(&live, kDir.c_str(), &number);
    LadderDB_free(live);
    return status;
  }

  // Restarts on the device as it is (a power-cut image) and judges it; with `switched` the
  // compaction had returned success before the cut.
  // `goOn`: also one more write, another compaction and a restart (the costly part).
  void judge(bool switched, bool goOn, const std::string& where, Figures* f) {
    f->images++;
    int damaged = 0;
    int number = dbswitch_read_damaged_(kDir.c_str(), &damaged);
    if (damaged) {
      f->damagedSwitch++;
      f->bad(where + ": switch file damaged");
    }
    LadderDB* db = openStore(number);
    if (!db) {
      f->unreadable++;
      f->bad(where + ": database " + std::to_string(number) + " does not open");
      return;
    }
    Model got = readAll(db);
    if (got != model_ || (switched && number != 1)) {
      (got == model_ ? f->lostCommitted : f->mixed)++;
      f->bad(where + (got == model_ ? ": the switch was undone" : ": keys or values differ"));
      LadderDB_free(db);
      return;
    }
    (number == 1 ? f->after : f->before)++;
    if (switched && SimFs_exists_durable_(kDir + "/0.committed", false)) f->oldBack++;
    if (!goOn) {
      LadderDB_free(db);
      return;
    }
    // The directory goes on: one more write, another compaction, a restart.
    Model more = model_;
    more[std::string("one more", 9)] = std::string("v", 2);
    LadderDB_begin(db);
    LadderDB_at_put_(db, span(std::string("one more", 9)), span(std::string("v", 2)));
    bool ok = LadderDB_commit(db) == 0 &&
              dbswitch_compact_number_(&db, kDir.c_str(), &number) == kSwitchDone;
    LadderDB_free(db);
    int again = dbswitch_read_damaged_(kDir.c_str(), &damaged);
    db = ok && again == number ? openStore(again) : nullptr;
    if (!db || readAll(db) != more) {
      f->stuck++;
      f->bad(where + ": no further write and compaction");
    }
    LadderDB_free(db);
  }

  void judgeCut(const SimFsImage* cut, bool switched, const std::string& where, Figures* f) {
    for (int mode = kSimP0; mode <= kSimP2; ++mode) {
      int seeds = mode == kSimP0 ? 1 : kSeeds;
      for (int seed = 0; seed < seeds; ++seed) {
        SimFs_restore_powerCut_mode_seed_(cut, static_cast<SimFsMode>(mode),
                                          static_cast<uint32_t>(seed));
        judge(switched, seed < 3, where + " P" + std::to_string(mode) + " seed " + std::to_string(seed), f);
      }
    }
  }

  static void print(const char* family, const Figures& f, int points, int order) {
    printf("powerloss %s points=%d images=%d before=%d after=%d mixed=%d lost_committed=%d "
           "unreadable=%d damaged_switch=%d stuck=%d order_faults=%d old_db_back=%d\n",
           family, points, f.images, f.before, f.after, f.mixed, f.lostCommitted, f.unreadable,
           f.damagedSwitch, f.stuck, order, f.oldBack);
  }

  static void expectClean(const Figures& f) {
    EXPECT_EQ(f.mixed, 0) << f.firstBad;
    EXPECT_EQ(f.lostCommitted, 0) << f.firstBad;
    EXPECT_EQ(f.unreadable, 0) << f.firstBad;
    EXPECT_EQ(f.damagedSwitch, 0) << f.firstBad;
    EXPECT_EQ(f.stuck, 0) << f.firstBad;
  }

  Model model_;
  SimFsImage* s0_ = nullptr;
};

TEST_F(DbSwitchPowerLoss, EveryStepOfACompaction) {
  OrderCheck order;
  SimFs_restore_(s0_);
  order.live = durableLive();
  SimFs_setObserver_context_(&OrderCheck::observe, &order);
  ASSERT_EQ(compact(), kSwitchDone);
  SimFs_setObserver_context_(nullptr, nullptr);
  EXPECT_EQ(order.live, 1);

  // The new database draws its levels from the clock, so the copy takes a different number of
  // steps from run to run. Phase 0 counts from the start of the compaction until the cut comes
  // after the switch file is opened; phase 1 counts from that open, armed by an observer, until
  // the cut comes after the compaction returned.
  struct Tail {
    int64_t opened = 0;  // step that opened the switch file
    int64_t offset = 0;  // phase 1: the cut this many steps after it
  } tail;
  SimFs_setObserver_context_(
      [](const SimFsStep* s, void* c) {
        auto* t = static_cast<Tail*>(c);
        if (s->call != kSimOpen || kDir + "/switch.tmp" != s->path) return;
        t->opened = s->step;
        if (t->offset) SimFs_cutAt_(s->step + t->offset);
      },
      &tail);
  Figures f;
  int64_t points = 0;
  for (int phase = 0; phase < 2; ++phase) {
    for (int64_t k = 1;; ++k) {
      SimFs_restore_(s0_);
      LadderDB* live = openStore(0);
      ASSERT_TRUE(live);
      int64_t at = SimFs_steps() + k;
      tail = Tail();
      if (phase == 0)
        SimFs_cutAt_(at);
      else
        tail.offset = k;
      int number = 0;
      ASSERT_EQ(dbswitch_compact_number_(&live, kDir.c_str(), &number), kSwitchDone);
      SimFsImage* cut = SimFs_takeCut();
      bool during = cut != nullptr;
      if (!during) cut = SimFs_save();
      SimFs_cutAt_(0);
      LadderDB_free(live);
      bool done = phase == 0 ? at > tail.opened : !during;
      judgeCut(cut, !during, "phase " + std::to_string(phase) + " cut " + std::to_string(k), &f);
      points++;
      SimFs_freeImage(cut);
      if (done) break;
      ASSERT_LT(k, 100000);
    }
  }
  SimFs_setObserver_context_(nullptr, nullptr);
  int64_t steps = points;
  int faults = order.violations + static_cast<int>(SimFs_orderFaults());
  print("compaction", f, static_cast<int>(steps), faults);
  expectClean(f);
  // Once the switch returned, the old database stays deleted through any power cut.
  EXPECT_EQ(f.oldBack, 0) << "the deleted database came back";
  EXPECT_GT(f.before, 0);
  EXPECT_GT(f.after, 0);
  EXPECT_EQ(faults, 0) << order.first;
}

// A sync of the compaction fails with EIO (its pending bytes dropped) and the power is cut at
// the end: whatever the compaction reported, the restart finds every key.
TEST_F(DbSwitchPowerLoss, SyncErrorThenPowerCut) {
  SimFs_restore_(s0_);
  LadderDB* live = openStore(0);
  ASSERT_TRUE(live);
  int64_t syncs = 0;
  SimFs_setObserver_context_(
      [](const SimFsStep* s, void* c) {
        if (s->call == kSimSync || s->call == kSimSyncDir) ++*static_cast<int64_t*>(c);
      },
      &syncs);
  int number = 0;
  ASSERT_EQ(dbswitch_compact_number_(&live, kDir.c_str(), &number), kSwitchDone);
  SimFs_setObserver_context_(nullptr, nullptr);
  LadderDB_free(live);
  ASSERT_GT(syncs, 0);

  Figures f;
  int copyFailed = 0, fileFailed = 0, done = 0;
  for (int64_t j = 1; j <= syncs; ++j) {
    SimFs_restore_(s0_);
    live = openStore(0);
    ASSERT_TRUE(live);
    SimFs_failSync_errno_(j, EIO);
    number = 0;
    dbswitch_status status = dbswitch_compact_number_(&live, kDir.c_str(), &number);
    SimFs_failSync_errno_(0, 0);
    LadderDB_free(live);
    copyFailed += status == kSwitchCopyFailed;
    fileFailed += status == kSwitchFileFailed;
    done += status == kSwitchDone;
    SimFsImage* cut = SimFs_save();
    judgeCut(cut, status == kSwitchDone, "sync " + std::to_string(j) + " failed", &f);
    SimFs_freeImage(cut);
  }
  print("compaction-sync-eio", f, static_cast<int>(syncs), 0);
  printf("powerloss compaction-sync-eio copy_failed=%d file_failed=%d done=%d\n", copyFailed,
         fileFailed, done);
  expectClean(f);
}

}  // namespace
