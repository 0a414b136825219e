// Random operation sequences checked step by step against std::map, with syncs, commits,
// closes and reopens (the map then falls back to the last committed state), trims inside open
// transactions, a cursor that walks on across all of it, and a copy into a fresh database.
// After every sync that trims, the cache must hold no more than the young records, the header,
// the cursor's record and the records the open transaction saved.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ladderdb/LadderDB.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB_testutil.h"

using namespace ldbtest;

namespace {

struct ModelRun {
  const char* name;
  uint32_t seed;
  int steps;
  int keySpace;         // distinct keys drawn from
  int32_t highLimit;    // cache limits (the real ones are 10000 and 500)
  int32_t keepCount;
  int fullCheckEvery;   // whole-database comparison every so many steps
  int commitOneIn;      // a commit, on average, once in so many steps
};

class ModelRunner {
 public:
  ModelRunner(const ModelRun& run, const std::string& path)
      : run_(run), path_(path), rng_(run.seed) {
    open();
  }
  ~ModelRunner() {
    LadderDBCursor_release(cursor_);
    LadderDB_free(db_);
  }

  void step(int i) {
    int op = pick(100);
    std::string key = randomKey();
    SCOPED_TRACE("step " + std::to_string(i) + " op " + std::to_string(op) + " key " + key);
    if (op < 35) {
      std::string value = randomValue();
      ensureTransaction();
      ASSERT_EQ(LadderDB_at_put_(db_, S(key), S(value)), model_.count(key) ? 1 : 0);
      if (!model_.count(key)) touched_.insert(key);
      model_[key] = value;
      maybeSync();
    } else if (op < 45) {
      std::string value = randomValue();
      ensureTransaction();
      bool present = model_.count(key) > 0;
      ASSERT_EQ(LadderDB_at_replace_(db_, S(key), S(value)), present ? 1 : 0);
      if (present) model_[key] = value;
      maybeSync();
    } else if (op < 58) {
      ensureTransaction();
      LadderDB_removeAt_(db_, S(key));
      if (model_.erase(key)) touched_.insert(key);
      maybeSync();
    } else if (op < 75) {
      // reads below check the touched key anyway
    } else if (op < 79) {
      checkPrefix(randomPrefix());
    } else if (op < 82) {
      for (int n = 1 + pick(10); n > 0 && !testing::Test::HasFatalFailure(); n--) cursorStep();
    } else if (op < 83) {
      // A count reads every record: rarer in large databases to keep the run short.
      if (pick(1 + static_cast<int>(model_.size()) / 500) == 0) {
        ASSERT_EQ(LadderDB_count(db_), static_cast<int32_t>(model_.size()));
      }
    } else if (op < 93) {
      if (inTransaction_) LadderDB_sync(db_);  // outside one, pending changes end the process
    } else if (pick(run_.commitOneIn) < 10) {
      commit();
    } else if (op == 99 && pick(40) == 0) {
      reopen();
    }
    auto it = model_.find(key);
    ByteSpan got = LadderDB_at_(db_, S(key));
    if (it == model_.end()) {
      ASSERT_EQ(got.data, nullptr);
    } else {
      ASSERT_EQ(str(got), it->second);
    }
    if ((i + 1) % run_.fullCheckEvery == 0) checkAll();
  }

  // Inserts the first n keys of the key space, committing every `commitEvery`.
  void fill(int n, int commitEvery) {
    for (int k = 0; k < n; k++) {
      std::string key = keyNumber(k), value = randomValue();
      ensureTransaction();
      ASSERT_EQ(LadderDB_at_put_(db_, S(key), S(value)), model_.count(key) ? 1 : 0);
      model_[key] = value;
      maybeSync();
      if ((k + 1) % commitEvery == 0) commit();
    }
  }

  void commit() {
    ASSERT_EQ(LadderDB_commit(db_), 0);
    // Whatever the commit's sync had to keep for the transaction may go once it is committed.
    ASSERT_LE(db_->cachedCount, run_.highLimit);
    inTransaction_ = false;
    committed_ = model_;
    commits_++;
  }

  // Close without committing: the next open sees the last commit.
  void reopen() {
    LadderDBCursor_release(cursor_);  // the daemon ends its listings before a switch or exit
    cursor_ = nullptr;
    LadderDB_close(db_);
    LadderDB_free(db_);
    open();
    model_ = committed_;
    reopens_++;
    checkAll();
  }

  void checkAll() {
    std::vector<std::string> keys = walkKeys(db_);
    std::vector<std::string> want;
    for (const auto& kv : model_) want.push_back(kv.first);
    ASSERT_EQ(keys, want);
    ASSERT_EQ(readAll(db_), model_);
    ASSERT_EQ(LadderDB_count(db_), static_cast<int32_t>(model_.size()));
  }

  void checkPrefix(const std::string& prefix) {
    std::vector<std::string> want;
    std::string text = prefix.substr(0, prefix.size() - 1);
    for (auto it = model_.lower_bound(text); it != model_.end(); ++it) {
      if (it->first.compare(0, text.size(), text) != 0) break;
      if (it->first.size() >= prefix.size()) want.push_back(it->first);
    }
    std::vector<std::string> got;
    LadderDBCursor* c = nullptr;
    for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db_, S(prefix), &c); r;
         r = LadderDB_nextWithPrefix_cursor_(db_, S(prefix), c)) {
      got.push_back(keyOf(r));
    }
    LadderDBCursor_release(c);
    ASSERT_EQ(got, want) << "prefix " << prefix;
  }

  // One step of a cursor that lives across changes, syncs, trims and commits. It never yields
  // a removed key, never goes back, and skips only keys inserted or removed since its last step
  // (a removal of the record it stands on sends it to that record's former successor).
  void cursorStep() {
    LadderDBRecord* r;
    if (!cursor_) {
      r = LadderDB_firstWithPrefix_cursor_(db_, S(""), &cursor_);
      cursorLast_.clear();  // before every key, the empty one included
      touched_.clear();
    } else {
      r = LadderDB_nextWithPrefix_cursor_(db_, S(""), cursor_);
    }
    std::string got = r ? keyOf(r) : std::string();
    SCOPED_TRACE("cursor after '" + cursorLast_ + "' yields '" + (r ? got : "<end>") + "'");
    if (r) {
      ASSERT_TRUE(model_.count(got)) << "the cursor yields a removed key";
      ASSERT_TRUE(cursorSteps_ == 0 || got > cursorLast_) << "the cursor went back";
    }
    auto from = cursorSteps_ == 0 ? model_.begin() : model_.upper_bound(cursorLast_);
    auto to = r ? model_.find(got) : model_.end();
    for (auto it = from; it != to; ++it) {
      ASSERT_TRUE(touched_.count(it->first)) << "the cursor skipped " << it->first;
    }
    touched_.clear();
    if (!r) {
      LadderDBCursor_release(cursor_);
      cursor_ = nullptr;
      cursorSteps_ = 0;
      cursorWalks_++;
      return;
    }
    cursorLast_ = got;
    cursorSteps_++;
  }

  // The trim left only what it may keep: the keepCount youngest (the header first), the
  // cursor's record, and records saved into the open transaction.
  void checkTrimmed() {
    ASSERT_EQ(db_->youngest, db_->header);
    int32_t seen = 0, withPid = 0;
    for (LadderDBRecord* r = db_->youngest; r; r = r->olderRecord, seen++) {
      if (r->pid != 0) withPid++;
      if (seen < db_->cacheKeepCount) continue;
      bool mayStay = r->savedEpoch == db_->commitEpoch || (cursor_ && cursor_->record == r);
      ASSERT_TRUE(mayStay) << "record " << keyOf(r) << " at age " << seen << " outlived a trim";
    }
    ASSERT_EQ(seen, db_->cachedCount);
    ASSERT_EQ(static_cast<int32_t>(db_->pidMap->numKeys), withPid);
  }

  void copyAndCheck(const std::string& targetPath) {
    LadderDB* target = openDb(targetPath, run_.seed + 1);
    LadderDB_begin(target);
    LadderDB_copyTo_(db_, target);
    ASSERT_EQ(LadderDB_commit(target), 0);
    ASSERT_EQ(readAll(target), model_);
    LadderDB_free(target);
    target = openDb(targetPath, run_.seed + 2);
    ASSERT_EQ(readAll(target), model_);
    ASSERT_EQ(LadderDB_count(target), static_cast<int32_t>(model_.size()));
    LadderDB_free(target);
  }

  int maxRecords() const { return maxRecords_; }
  int commits() const { return commits_; }
  int reopens() const { return reopens_; }
  size_t size() const { return model_.size(); }
  int trimsInTransaction() const { return trimsInTransaction_; }
  int cursorWalks() const { return cursorWalks_; }

 private:
  void open() {
    db_ = openDb(path_, rng_());
    db_->cacheHighLimit = run_.highLimit;
    db_->cacheKeepCount = run_.keepCount;
    inTransaction_ = false;
  }
  void ensureTransaction() {
    if (!inTransaction_) LadderDB_begin(db_);
    inTransaction_ = true;
  }
  void maybeSync() {
    if (pick(4) == 0) return;  // sometimes several writes go into one sync
    int32_t before = db_->cachedCount;
    LadderDB_sync(db_);
    if (before > run_.highLimit) {
      checkTrimmed();
      if (db_->uncommittedCount > 0) trimsInTransaction_++;
    }
    maxRecords_ = std::max<int>(maxRecords_, static_cast<int>(model_.size()));
  }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string randomKey() { return keyNumber(pick(run_.keySpace)); }
  // Short keys over a small alphabet so that prefixes of each other are common.
  static std::string keyNumber(int k) {
    std::string key;
    for (int n = k; ; n /= 3) {
      key += static_cast<char>('a' + n % 3);
      if (n < 3) break;
    }
    return T(key.c_str());
  }
  std::string randomPrefix() {
    int len = pick(4);
    std::string p;
    for (int i = 0; i < len; i++) p += static_cast<char>('a' + pick(3));
    return T(p.c_str());
  }
  std::string randomValue() {
    std::string v(1 + pick(24), '\0');
    for (char& c : v) c = static_cast<char>(pick(256));
    return v;
  }

  ModelRun run_;
  std::string path_;
  std::mt19937 rng_;
  LadderDB* db_ = nullptr;
  Model model_;
  Model committed_;
  bool inTransaction_ = false;
  int maxRecords_ = 0;
  int commits_ = 0;
  int reopens_ = 0;
  int trimsInTransaction_ = 0;
  LadderDBCursor* cursor_ = nullptr;
  std::string cursorLast_;
  int cursorSteps_ = 0;
  int cursorWalks_ = 0;
  std::set<std::string> touched_;  // keys inserted or removed since the cursor's last step
};

const ModelRun kRuns[] = {
    {"tight cache", 1, 3000, 250, 30, 6, 1, 200},
    {"tight cache", 2, 3000, 250, 30, 6, 1, 200},
    {"tight cache, long transactions", 3, 3000, 500, 60, 10, 7, 3000},
    {"real limits, small", 4, 3000, 300, 10000, 500, 1, 200},
};

TEST(LadderDBModel, RandomSequencesMatchAMap) {
  for (const ModelRun& run : kRuns) {
    SCOPED_TRACE(std::string(run.name) + " seed " + std::to_string(run.seed));
    TempDir dir(true);
    ModelRunner runner(run, dir.file("db"));
    for (int i = 0; i < run.steps; i++) {
      runner.step(i);
      if (testing::Test::HasFatalFailure()) return;
    }
    runner.checkAll();
    runner.copyAndCheck(dir.file("copy"));
    EXPECT_GT(runner.commits(), 0);
    if (run.highLimit < 100) {
      EXPECT_GT(runner.trimsInTransaction(), 0);
      EXPECT_GT(runner.cursorWalks(), 0);
    }
  }
}

// More than 10000 records with the real cache limits, so that trims run inside transactions
// that are still open; ends with a copy into a fresh database.
TEST(LadderDBModel, LargeDatabaseWithRealLimits) {
  TempDir dir(true);
  // The key space keeps the database above 10000 records while removals and insertions balance.
  ModelRun run = {"large", 11, 0, 16000, 10000, 500, 6000, 4000};
  ModelRunner runner(run, dir.file("db"));
  runner.fill(12000, 5000);
  ASSERT_FALSE(testing::Test::HasFatalFailure());
  runner.checkAll();
  for (int i = 0; i < 12000; i++) {
    runner.step(i);
    if (testing::Test::HasFatalFailure()) return;
  }
  runner.checkAll();
  printf("model: records=%zu max=%d commits=%d reopens=%d trims_in_open_transactions=%d\n",
         runner.size(), runner.maxRecords(), runner.commits(), runner.reopens(),
         runner.trimsInTransaction());
  EXPECT_GT(runner.maxRecords(), 10000);
  EXPECT_GT(runner.trimsInTransaction(), 10);
  runner.copyAndCheck(dir.file("copy"));
}

}  // namespace
