/*
 * Checks the hint first on its own against a std::map model of key to (pid, level), then inside a
 * real database. The model tests apply random additions, removals and pid changes and compare the
 * whole hint with the model's records at or above the hint's level, including indexBefore_ against
 * map::lower_bound. The bound tests push a level-1 hint past its entry or key-byte limit, or churn
 * keys through it, and check the limits, the level and arena reuse. The database fixture commits
 * and reopens 20000 records, then counts records read with and without the hint and compares
 * hinted lookups with LadderDB_find_quick_.
 */
#include "ladderdb/LadderDBHint.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "base/PHash.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"

using namespace ldbtest;

namespace {

using HintPtr = std::unique_ptr<LadderDBHint, void (*)(LadderDBHint*)>;
// LadderDBHint_free is the deleter, so the hint is freed when a test returns early on a failed
// ASSERT.
HintPtr newHint() { return HintPtr(LadderDBHint_new(), LadderDBHint_free); }

// key -> (pid, level)
using HintModel = std::map<std::string, std::pair<int32_t, int32_t>>;

// The hint holds exactly the model's records of its level or above, in key order, and answers
// indexBefore_ as the model's ordering does.
void expectMatches(const LadderDBHint* h, const HintModel& model, std::mt19937& rng) {
  // Only records at or above the hint's level belong in it: with hint level 2, a model record of
  // level 1 is left out and one of level 3 is kept.
  HintModel want;
  for (const auto& kv : model) {
    if (kv.second.second >= h->level) want.insert(kv);
  }
  ASSERT_EQ(h->count, want.size());
  uint32_t i = 0;
  for (const auto& kv : want) {
    ASSERT_EQ(str(LadderDBHint_keyAt_(h, i)), kv.first);
    ASSERT_EQ(h->entries[i].pid, kv.second.first) << kv.first;
    ASSERT_EQ(h->entries[i].level, kv.second.second) << kv.first;
    i++;
  }
  for (int probe = 0; probe < 20; probe++) {
    std::string k = "k" + std::to_string(rng() % 3000);
    auto it = want.lower_bound(k);
    // The index of the last wanted key strictly before k. With wanted keys k1 and k5 (as strings),
    // probe k3 finds k5 at index 1 and expects 0, and probe k0 expects -1.
    int32_t expect = static_cast<int32_t>(std::distance(want.begin(), it)) - 1;
    ASSERT_EQ(LadderDBHint_indexBefore_(h, S(k)), expect) << k;
  }
}

// Keys come from 3000 names. Half the steps add, a quarter remove and a quarter set a pid, so keys
// are often re-added at other levels.
TEST(LadderDBHint, FollowsAModelOfAddsRemovalsAndPids) {
  std::mt19937 rng(5);
  HintPtr h = newHint();
  // At level 2, the level-1 additions (about a quarter of them) must be ignored, or must evict an
  // existing entry.
  LadderDBHint_startAtLevel_(h.get(), 2);
  HintModel model;
  for (int step = 0; step < 4000; step++) {
    SCOPED_TRACE(step);
    std::string k = "k" + std::to_string(rng() % 3000);
    switch (rng() % 4) {
      case 0:
      case 1: {
        int32_t level = 1 + static_cast<int32_t>(rng() % 4);
        // The pid is 0 half the time, which covers records that have no pid yet. Otherwise it is
        // step + 1, which is never 0.
        int32_t pid = static_cast<int32_t>(rng() % 2) ? 0 : 1 + static_cast<int32_t>(step);
        LadderDBHint_add_pid_level_(h.get(), S(k), pid, level);
        // The model keeps level-1 records as well; expectMatches filters them by the hint's level.
        model[k] = {pid, level};
        break;
      }
      case 2:
        LadderDBHint_remove_(h.get(), S(k));
        model.erase(k);
        break;
      default:
        LadderDBHint_key_pid_(h.get(), S(k), step + 100000);
        // The model's pid changes only for keys it holds, just as the hint ignores keys it does
        // not hold.
        if (model.count(k)) model[k].first = step + 100000;
    }
    if (step % 97 == 0) expectMatches(h.get(), model, rng);
  }
  expectMatches(h.get(), model, rng);
  // With at most 3000 short keys, neither bound is reached.
  EXPECT_EQ(h->level, 2) << "far below the bound, the level stays";
}

// Past either bound the hint covers one level less, losing no entry at or above its level.
TEST(LadderDBHint, StaysWithinItsBoundsByRaisingItsLevel) {
  struct Case {
    const char* name;
    uint32_t keys;
    size_t keySize;
  };
  // Each case passes only one bound. Case one has 49152 keys of 8 bytes, which is about 393 KB,
  // under 512 KB but three times the entry limit. Case two has up to 4000 keys of 1000 bytes:
  // under 16384 entries, but about 4 MB of key bytes.
  const Case kCases[] = {
      {"entries", 3 * kLadderDBHintMaxEntries, 8},
      {"key bytes", 4000, 1000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(9);
    HintPtr h = newHint();
    LadderDBHint_startAtLevel_(h.get(), 1);
    HintModel model;
    for (uint32_t i = 0; i < c.keys; i++) {
      std::string k = "k" + std::to_string(rng() % 1000000);
      // "k" plus at most 6 digits is at most 7 characters, so padding with 'x' never cuts a key.
      k.resize(c.keySize, 'x');
      int32_t level = 1;
      while (level < 16 && rng() % 2) level++;
      LadderDBHint_add_pid_level_(h.get(), S(k), static_cast<int32_t>(i + 1), level);
      model[k] = {static_cast<int32_t>(i + 1), level};
      ASSERT_LE(h->count, kLadderDBHintMaxEntries);
      // Only live key bytes count against the bound; bytes of removed keys wait in the arena until
      // they are reclaimed.
      ASSERT_LE(h->keysUsed - h->keysDead, kLadderDBHintMaxKeyBytes);
    }
    EXPECT_GT(h->level, 1);
    // About keys / 2^(level-1) records reach the final level, so the count should be far above
    // keys >> level. In the entries case, level 2 leaves about 24576 entries, more than 16384,
    // while level 3 leaves about 12288 against a floor of 6144 / 4.
    EXPECT_GE(h->count * 4, c.keys >> h->level) << "raised further than the bounds call for";
    expectMatches(h.get(), model, rng);
  }
}

// Each of the 200000 churn keys is added and removed at once. Without reclaiming, the arena would
// hold roughly 2 MB of dead bytes, far past the 64 KB ceiling checked below.
TEST(LadderDBHint, ChurnReclaimsKeyBytes) {
  HintPtr h = newHint();
  LadderDBHint_startAtLevel_(h.get(), 1);
  for (int i = 0; i < 100; i++) {
    LadderDBHint_add_pid_level_(h.get(), S("stay" + std::to_string(i)), i + 1, 1);
  }
  for (int i = 0; i < 200000; i++) {
    std::string k = "churn" + std::to_string(i);
    LadderDBHint_add_pid_level_(h.get(), S(k), i + 1000, 1);
    LadderDBHint_remove_(h.get(), S(k));
  }
  EXPECT_EQ(h->count, 100u);
  EXPECT_LT(h->keysCapacity, 64u * 1024) << "removed keys' bytes stay in the arena";
  // As strings, "stay99" sorts after every other "stay" key, so it is entry 99. Its pid is 99 + 1,
  // and it survived every reclaim of the arena.
  EXPECT_EQ(str(LadderDBHint_keyAt_(h.get(), 99)), "stay99");
  EXPECT_EQ(h->entries[99].pid, 100);
}

// Every level, walked from the header, holds in key order exactly the records that reach it.
void expectSoundLevels(LadderDB* db) {
  // Counts reaching[i] for each level i below a record's level. A walk of level i from the header
  // must meet exactly that many records, with strictly rising keys.
  std::map<int32_t, int> reaching;  // level -> records whose level exceeds it
  for (LadderDBRecord* r = LadderDB_firstRecord(db); r; r = LadderDB_successorOf_(db, r)) {
    for (int32_t i = 0; i < r->level; i++) reaching[i]++;
  }
  for (int32_t i = 0; i < db->header->level; i++) {
    SCOPED_TRACE(i);
    int n = 0;
    std::string last;
    for (LadderDBRecord* r = LadderDBRecord_pointerRecordAt_(db->header, i); r;
         r = LadderDBRecord_pointerRecordAt_(r, i)) {
      // last starts empty, so the first key (never empty here) passes.
      ASSERT_GT(keyOf(r), last);
      ASSERT_GT(r->level, i);
      last = keyOf(r);
      n++;
    }
    ASSERT_EQ(n, reaching[i]);
  }
}

// A database of many records with small cache limits, committed and reopened.
class HintedDbTest : public testing::Test {
 protected:
  // Only even indices are stored, key(0), key(2) and so on, so probes of odd indices look up
  // absent keys. The %06d padding makes string order follow the numbers.
  static constexpr int kN = 20000;
  void SetUp() override {
    db_ = openDb(dir_.file("db"));
    limit();
    LadderDB_begin(db_);
    for (int i = 0; i < kN; i++) {
      LadderDB_at_put_(db_, S(key(i * 2)), S(T(std::to_string(i).c_str())));
      LadderDB_sync(db_);
    }
    ASSERT_EQ(LadderDB_commit(db_), 0);
    LadderDB_free(db_);
    // Reopening leaves every record in the store, so lookups must load what they reach.
    db_ = openDb(dir_.file("db"));
    limit();
  }
  void TearDown() override { LadderDB_free(db_); }
  void limit() {
    // Small limits make the cache trim often, so searches must read records from the store.
    db_->cacheHighLimit = 2000;
    db_->cacheKeepCount = 50;
  }
  static std::string key(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "key%06d", i);
    return T(buf);
  }
  // Records read from the store by `reads` lookups of stored keys, the cache trimmed first.
  int loadsPerLookups(int reads) {
    std::mt19937 rng(3);
    db_->cacheHighLimit = 0;
    LadderDB_trimCache(db_);
    db_->cacheHighLimit = 1 << 30;
    int before = db_->cachedCount;
    for (int i = 0; i < reads; i++) {
      int k = static_cast<int>(rng() % kN);
      EXPECT_EQ(str(LadderDB_at_(db_, S(key(k * 2)))), T(std::to_string(k).c_str()));
    }
    int loaded = db_->cachedCount - before;
    limit();
    return loaded;
  }

  TempDir dir_;
  LadderDB* db_ = nullptr;
};

TEST_F(HintedDbTest, LookupsReadOnlyTheLowerLevels) {
  ASSERT_EQ(LadderDB_count(db_), kN);
  ASSERT_GT(db_->hint->level, 0);
  int hinted = loadsPerLookups(50);
  db_->damageCount = 1;  // lookups from the header, as without a hint
  LadderDBHint_clear(db_->hint);
  int plain = loadsPerLookups(50);
  // The hint must at least halve the records read.
  EXPECT_LT(hinted * 2, plain) << "hinted " << hinted << ", from the header " << plain;
}

// Whatever the hint holds at each moment (keys inserted and not yet saved, removed keys,
// a commit that failed), a lookup finds what the search from the header finds.
TEST_F(HintedDbTest, LookupsFindWhatTheSearchFromTheHeaderFinds) {
  std::mt19937 rng(11);
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int probe = 0; probe < 300; probe++) {
      // Indices run up to 2*kN + 1, so probes cover stored keys, absent odd keys and keys past the
      // last record.
      std::string k = key(static_cast<int>(rng() % (2 * kN + 2)));
      LadderDBRecord* want = LadderDB_find_quick_(db_, S(k), 1);
      std::string wantValue = want ? str(LadderDBRecord_valueSpan(want)) : "";
      ASSERT_EQ(str(LadderDB_at_(db_, S(k))), wantValue) << k;
    }
  };
  check("built by the first lookup");
  EXPECT_GT(db_->hint->level, 0);
  LadderDB_begin(db_);
  for (int i = 0; i < 3000; i++) {
    int k = static_cast<int>(rng() % (2 * kN));
    if (rng() % 3 == 0) {
      LadderDB_removeAt_(db_, S(key(k)));
    } else {
      LadderDB_at_put_(db_, S(key(k)), S(T("new")));
    }
    // Saving only every 7th change leaves insertions without saved bytes, and possibly hint
    // entries still with pid 0, at the next check.
    if (i % 7 == 0) LadderDB_sync(db_);
  }
  check("inside a transaction, some insertions not saved");
  LadderDB_sync(db_);
  ASSERT_EQ(LadderDB_commit(db_), 0);
  check("after the commit");
  expectSoundLevels(db_);
  for (uint32_t i = 0; i < db_->hint->count; i++) {
    ASSERT_NE(db_->hint->entries[i].pid, 0) << "a saved record's pid did not reach the hint";
  }
  // Entries whose pids hold other keys are not trusted.
  ASSERT_GT(db_->hint->count, 10u);
  // Swaps the pids of entries 0 and 1, 2 and 3, and so on, so each entry names its neighbour's
  // record.
  for (uint32_t i = 0; i + 1 < db_->hint->count; i += 2) {
    std::swap(db_->hint->entries[i].pid, db_->hint->entries[i + 1].pid);
  }
  check("after pids in the hint were swapped");
}

}  // namespace
