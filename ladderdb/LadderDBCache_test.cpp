// The record cache: trims, what they keep, reloads, and records an open transaction needs.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/List.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "udb/UDB.h"

using namespace ldbtest;

namespace {

std::string keyN(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "k%05d", i);
  return T(buf);
}

std::set<std::string> cachedKeys(LadderDB* db) {
  std::set<std::string> keys;
  for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord) {
    keys.insert(r == db->header ? std::string("<header>") : keyOf(r));
  }
  return keys;
}

// The keys a trim must keep, computed from the age list before the sync: the header, the
// keep-1 youngest others, and every record the sync saves or that waits in the transaction.
std::set<std::string> expectedAfterTrim(LadderDB* db) {
  std::set<std::string> keep = {"<header>"};
  int young = 0;
  for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord) {
    if (r == db->header) continue;
    if (young++ < db->cacheKeepCount - 1 || r->isDirty || r->savedEpoch == db->commitEpoch) {
      keep.insert(keyOf(r));
    }
  }
  return keep;
}

void expectPidMapMatchesCache(LadderDB* db) {
  uint32_t withPid = 0;
  for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord) {
    if (r->pid == 0) continue;
    withPid++;
    EXPECT_EQ(PHash_at_(db->pidMap, r->pid), r);
  }
  EXPECT_EQ(db->pidMap->numKeys, withPid);
}

class CacheTest : public testing::Test {
 protected:
  // n committed records, then a fresh object with nothing cached but the header.
  void SetUp() override {
    LadderDB* db = openDb(path_);
    LadderDB_begin(db);
    for (int i = 0; i < kRecords; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("v0")));
    ASSERT_EQ(LadderDB_commit(db), 0);
    LadderDB_free(db);
    db_ = openDb(path_);
    ASSERT_EQ(db_->cachedCount, 1);
  }
  void TearDown() override { LadderDB_free(db_); }

  static constexpr int kRecords = 10000;
  TempDir dir_;
  std::string path_ = dir_.file("db");
  LadderDB* db_ = nullptr;
};

TEST_F(CacheTest, SyncAboveTheLimitKeepsTheHeaderAndTheYoungest) {
  db_->cacheHighLimit = kRecords + 1;  // the count itself would trim at the limit
  ASSERT_EQ(LadderDB_count(db_), kRecords);
  db_->cacheHighLimit = kRecords;
  ASSERT_EQ(db_->cachedCount, kRecords + 1);  // one more than the limit
  LadderDBCursor* cursor = LadderDB_newCursor(db_);
  LadderDBCursor_goto_(cursor, S(keyN(3)));
  std::set<std::string> want = {"<header>", keyN(3)};
  for (int i = kRecords - 499; i < kRecords; i++) want.insert(keyN(i));

  LadderDB_sync(db_);
  EXPECT_EQ(db_->cachedCount, 501);
  EXPECT_EQ(agedCount(db_), 501);
  EXPECT_EQ(cachedKeys(db_), want);
  EXPECT_EQ(db_->youngest, db_->header) << "the trim moves the header to the young end";
  expectPidMapMatchesCache(db_);

  // The cursor's record stayed and still leads on; released records come back on demand.
  EXPECT_EQ(keyOf(LadderDBCursor_next(cursor)), keyN(4));
  EXPECT_EQ(str(LadderDB_at_(db_, S(keyN(100)))), T("v0"));
  EXPECT_EQ(keyOf(db_->youngest), keyN(100)) << "a reloaded record enters at the young end";
  EXPECT_EQ(LadderDB_count(db_), kRecords);
  LadderDBCursor_release(cursor);
}

TEST_F(CacheTest, AtTheLimitNothingIsReleased) {
  LadderDB_removeAt_(db_, S(keyN(0)));  // outside a transaction: only memory changes
  ASSERT_EQ(LadderDB_count(db_), kRecords - 1);
  ASSERT_EQ(db_->cachedCount, kRecords);
  LadderDB_trimCache(db_);
  EXPECT_EQ(db_->cachedCount, kRecords);
}

// A daemon at rest trims below the high limit too: to what a sync's trim keeps, with what an
// open transaction changed still in memory and still reaching the file at its commit.
TEST_F(CacheTest, IdleTrimBelowTheHighLimitKeepsWhatASyncTrimKeeps) {
  db_->cacheHighLimit = 2 * kRecords;
  ASSERT_EQ(LadderDB_count(db_), kRecords);
  LadderDB_begin(db_);
  LadderDB_at_put_(db_, S(keyN(5)), S(T("v1")));
  LadderDB_sync(db_);
  ASSERT_EQ(db_->cachedCount, kRecords + 1) << "below the high limit a sync trims nothing";
  std::set<std::string> want = expectedAfterTrim(db_);
  ASSERT_TRUE(want.count(keyN(5)));

  LadderDB_trimWhenIdle(db_);
  EXPECT_EQ(cachedKeys(db_), want);
  EXPECT_EQ(agedCount(db_), db_->cachedCount);
  expectPidMapMatchesCache(db_);
  LadderDB_trimWhenIdle(db_);  // nothing more to release
  EXPECT_EQ(cachedKeys(db_), want);

  ASSERT_EQ(LadderDB_commit(db_), 0);
  LadderDB_free(db_);
  db_ = openDb(path_);
  EXPECT_EQ(str(LadderDB_at_(db_, S(keyN(5)))), T("v1"));
  EXPECT_EQ(str(LadderDB_at_(db_, S(keyN(7000)))), T("v0"));
  EXPECT_EQ(LadderDB_count(db_), kRecords);
}

// Records saved into the open transaction must outlive every trim until the commit: the store
// would give back their committed bytes (or nothing, for new ones).
TEST_F(CacheTest, TrimInsideATransactionKeepsWhatTheTransactionChanged) {
  LadderDB_begin(db_);
  const int changed[] = {0, 1, 2500, 5000, 9999};
  for (int i : changed) LadderDB_at_put_(db_, S(keyN(i)), S(T("v1")));
  LadderDB_at_put_(db_, S(T("new-1")), S(T("n")));
  LadderDB_removeAt_(db_, S(keyN(7)));
  LadderDB_sync(db_);
  ASSERT_EQ(LadderDB_count(db_), kRecords);  // loads everything: over the limit
  LadderDB_at_put_(db_, S(T("new-2")), S(T("n")));
  std::set<std::string> want = expectedAfterTrim(db_);
  LadderDB_sync(db_);
  EXPECT_EQ(cachedKeys(db_), want);
  EXPECT_LT(db_->cachedCount, 600);
  expectPidMapMatchesCache(db_);

  // A second round of changes in the same transaction goes over records read back after the
  // trim; none of them may resurrect committed bytes.
  for (int i : changed) EXPECT_EQ(str(LadderDB_at_(db_, S(keyN(i)))), T("v1")) << i;
  ASSERT_EQ(LadderDB_count(db_), kRecords + 1);
  LadderDB_at_put_(db_, S(keyN(4000)), S(T("v2")));
  LadderDB_sync(db_);
  Model all = readAll(db_);
  EXPECT_EQ(all.size(), size_t(kRecords + 1));
  EXPECT_EQ(all.count(keyN(7)), 0u);
  EXPECT_EQ(all[T("new-1")], T("n"));
  EXPECT_EQ(all[T("new-2")], T("n"));
  ASSERT_EQ(LadderDB_commit(db_), 0);
  EXPECT_EQ(db_->uncommittedCount, 0) << "the commit lets the transaction's records go";

  LadderDB_free(db_);
  db_ = openDb(path_);
  Model reread = readAll(db_);
  EXPECT_EQ(reread, all);
  for (int i : changed) EXPECT_EQ(reread[keyN(i)], T("v1"));
  EXPECT_EQ(reread[keyN(4000)], T("v2"));
}

// With most records waiting in a large transaction, syncs trim incrementally (only what entered
// since the last trim is looked at); they must keep exactly what a full trim keeps.
TEST_F(CacheTest, IncrementalTrimsKeepExactlyWhatAFullTrimKeeps) {
  LadderDB_begin(db_);
  for (int i = 0; i < 9800; i++) {
    LadderDB_at_put_(db_, S(keyN(i)), S(T("v1")));
    if (i % 50 == 0) LadderDB_sync(db_);
  }
  LadderDB_sync(db_);
  ASSERT_EQ(LadderDB_commit(db_), 0);  // a first big transaction, then a second one
  LadderDB_begin(db_);
  for (int i = 0; i < 9000; i++) {
    LadderDB_at_put_(db_, S(keyN(i)), S(T("v2")));
    if (i % 50 == 0) LadderDB_sync(db_);
  }
  for (int i = 0; i < 1500; i++) {
    LadderDB_at_put_(db_, S(T(("new" + std::to_string(i)).c_str())), S(T("n")));
    if (i % 50 == 0) LadderDB_sync(db_);
  }
  LadderDB_sync(db_);
  ASSERT_GT(db_->uncommittedCount, db_->cacheHighLimit);
  int incremental = 0;
  int released = 0, shellRounds = 0;
  for (int round = 0; round < 60; round++) {
    for (int j = 0; j < 40; j++) LadderDB_at_(db_, S(keyN(9000 + (round * 397 + j * 131) % 1000)));
    if (round % 3 == 0) LadderDB_at_put_(db_, S(keyN(9000 + round)), S(T("v2")));
    int32_t before = db_->cachedCount;
    std::set<std::string> want = expectedAfterTrim(db_);
    bool willTrim = db_->cachedCount > db_->cacheHighLimit;
    if (willTrim && db_->trimSettled) incremental++;
    LadderDB_sync(db_);
    if (willTrim) {
      ASSERT_EQ(cachedKeys(db_), want) << "round " << round;
      released += before - db_->cachedCount;
      if (db_->releasedShells) shellRounds++;
    }
    expectPidMapMatchesCache(db_);
  }
  EXPECT_GT(incremental, 10);
  EXPECT_GT(released, 500);
  EXPECT_GT(shellRounds, 0) << "kept records pointing at released ones keep their shells";
  Model all = readAll(db_);
  ASSERT_EQ(LadderDB_commit(db_), 0);
  LadderDB_free(db_);
  db_ = openDb(path_);
  EXPECT_EQ(readAll(db_), all);
  EXPECT_EQ(all[keyN(0)], T("v2"));
  EXPECT_EQ(all[keyN(9000)], T("v2"));
  EXPECT_EQ(all[keyN(9001)], T("v1"));
  EXPECT_EQ(all[keyN(9999)], T("v0"));
}

// The trim's boundary: the youngest cacheKeepCount records are marked kept and the boundary is
// the last of them, whatever entered or left the age list since the last trim.
void expectKeepBoundaryInPlace(LadderDB* db, const std::string& where) {
  if (!db->keepBoundary) return;
  int position = 0;
  for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord, position++) {
    ASSERT_EQ(r->isKept != 0, position < db->cacheKeepCount) << where << " position " << position;
    if (position == db->cacheKeepCount - 1) {
      ASSERT_EQ(r, db->keepBoundary) << where;
    }
  }
  ASSERT_GE(position, db->cacheKeepCount) << where;
}

// The record k places behind the youngest, or none.
LadderDBRecord* youngAt(LadderDB* db, uint32_t k) {
  LadderDBRecord* r = db->youngest;
  for (; r && k > 0; k--) r = r->olderRecord;
  return r;
}

// Lookups that move kept records (the boundary among them) to the young end, lookups that load
// records from behind it, insertions, removals of young records and commits, with a sync after
// each change: every incremental trim keeps exactly what a full trim keeps.
TEST(CacheSmallLimits, TrimsBehindAMovingBoundaryKeepWhatAFullTrimKeeps) {
  TempDir dir;
  LadderDB* db = openDb(dir.file("db"), 5);
  LadderDB_begin(db);
  for (int i = 0; i < 400; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("v0")));
  ASSERT_EQ(LadderDB_commit(db), 0);
  db->cacheHighLimit = 40;
  db->cacheKeepCount = 8;
  Model model = readAll(db);
  LadderDB_begin(db);
  uint32_t seed = 7;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  int incremental = 0, boundaryMoves = 0;
  for (int step = 0; step < 3000; step++) {
    std::string where = "step " + std::to_string(step);
    uint32_t what = next(10);
    if (what < 5) {
      // A lookup; half of them of a record among the youngest, the boundary's now and then.
      LadderDBRecord* young = youngAt(db, next(db->cacheKeepCount + 2));
      std::string key = young && young != db->header && next(2) ? keyOf(young) : keyN(next(400));
      if (young && young == db->keepBoundary) boundaryMoves++;
      ByteSpan got = LadderDB_at_(db, S(key));
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(got.data), got.size),
                model.count(key) ? model[key] : std::string()) << where;
      ASSERT_NO_FATAL_FAILURE(expectKeepBoundaryInPlace(db, where));
      continue;
    }
    if (what < 8) {
      std::string key = keyN(next(500));
      std::string value = T(("s" + std::to_string(step)).c_str());
      LadderDB_at_put_(db, S(key), S(value));
      model[key] = value;
    } else if (what < 9) {
      LadderDBRecord* young = youngAt(db, next(db->cacheKeepCount));
      std::string key = young && young != db->header ? keyOf(young) : keyN(next(500));
      LadderDB_removeAt_(db, S(key));
      model.erase(key);
    } else if (next(4) == 0) {
      ASSERT_EQ(LadderDB_commit(db), 0) << where;
      LadderDB_begin(db);
      ASSERT_NO_FATAL_FAILURE(expectKeepBoundaryInPlace(db, where));
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(expectKeepBoundaryInPlace(db, where));
    std::set<std::string> want = expectedAfterTrim(db);
    bool willTrim = db->cachedCount > db->cacheHighLimit;
    if (willTrim && db->trimSettled && db->keepBoundary) incremental++;
    LadderDB_sync(db);
    if (willTrim) {
      ASSERT_EQ(cachedKeys(db), want) << where;
    }
    ASSERT_NO_FATAL_FAILURE(expectKeepBoundaryInPlace(db, where));
    expectPidMapMatchesCache(db);
  }
  EXPECT_GT(incremental, 100);
  EXPECT_GT(boundaryMoves, 10);
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
  db = openDb(dir.file("db"));
  EXPECT_EQ(readAll(db), model);
  LadderDB_free(db);
}

TEST_F(CacheTest, FreeingTheDatabaseReleasesEveryRecord) {
  ASSERT_EQ(LadderDB_count(db_), kRecords);
  LadderDB_releaseAllRecords(db_);
  EXPECT_EQ(db_->cachedCount, 0);
  EXPECT_EQ(db_->youngest, nullptr);
  EXPECT_EQ(db_->header, nullptr);
  EXPECT_EQ(db_->pidMap->numKeys, 0u);
}

// Small limits make trims happen inside nearly every sync of a transaction.
TEST(CacheSmallLimits, ContinuousTrimsNeverLoseOpenChanges) {
  TempDir dir;
  LadderDB* db = openDb(dir.file("db"), 3);
  db->cacheHighLimit = 40;
  db->cacheKeepCount = 8;
  Model model;
  LadderDB_begin(db);
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 300; i++) {
      int k = (i * 37 + round * 101) % 400;
      std::string v = T(("r" + std::to_string(round) + "-" + std::to_string(i)).c_str());
      if ((i + round) % 5 == 0) {
        LadderDB_removeAt_(db, S(keyN(k)));
        model.erase(keyN(k));
      } else {
        LadderDB_at_put_(db, S(keyN(k)), S(v));
        model[keyN(k)] = v;
      }
      LadderDB_sync(db);
      if (db->cachedCount > db->cacheHighLimit) {
        ASSERT_LE(db->cachedCount, db->cacheKeepCount + db->uncommittedCount);
      }
    }
    ASSERT_EQ(readAll(db), model) << "round " << round;
    if (round % 2 == 1) {
      ASSERT_EQ(LadderDB_commit(db), 0);
      LadderDB_begin(db);
    }
  }
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
  db = openDb(dir.file("db"));
  EXPECT_EQ(readAll(db), model);
  LadderDB_free(db);
}

// A database that never trims (insertions and removals balance) must not count its new records
// without bound: the count sizes the next trim's window and would overflow in a long-lived
// daemon.
TEST(CacheSmallLimits, ChurnBelowTheLimitKeepsTheTrimWindowBounded) {
  TempDir dir(true);
  LadderDB* db = openDb(dir.file("db"), 4);
  db->cacheHighLimit = 40;
  db->cacheKeepCount = 8;
  LadderDB_begin(db);
  for (int i = 0; i < 30; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("v")));
  LadderDB_sync(db);
  for (int i = 0; i < 5000; i++) {
    LadderDB_at_put_(db, S(T("tmp")), S(T("x")));
    LadderDB_removeAt_(db, S(T("tmp")));
    LadderDB_sync(db);
    ASSERT_LE(db->recordsAddedSinceTrim, 32) << "more than were ever cached, after " << i;
  }
  ASSERT_EQ(LadderDB_commit(db), 0);
  EXPECT_EQ(LadderDB_count(db), 30);
  LadderDB_free(db);
}

// kN keys "k00000".. with value "v", written in batches of 2000 under the given cache limits.
void writeKeysUnderSmallLimits(const std::string& path, int n, int high, int keep) {
  LadderDB* db = openDb(path, 3);
  db->cacheHighLimit = high;
  db->cacheKeepCount = keep;
  LadderDB_begin(db);
  for (int i = 0; i < n; i++) {
    LadderDB_at_put_(db, S(keyN(i)), S(T("v")));
    LadderDB_sync(db);
    if (i % 2000 == 1999) {
      ASSERT_EQ(LadderDB_commit(db), 0);
      LadderDB_begin(db);
    }
  }
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
}

// A read's trim keeps the record it hands back (behind the header it moves to the young end),
// also with a keep count below two. Run under the sanitizers, a released record is a fault.
TEST(CacheSmallLimits, ReadsKeepTheirRecordWithTheSmallestKeepCounts) {
  const int kKeepCounts[] = {0, 1, 2};
  for (int keep : kKeepCounts) {
    SCOPED_TRACE(keep);
    TempDir dir(true);
    ASSERT_NO_FATAL_FAILURE(writeKeysUnderSmallLimits(dir.file("db"), 20, 3, keep));
    LadderDB* db = openDb(dir.file("db"));
    db->cacheHighLimit = 3;
    db->cacheKeepCount = keep;
    for (int i = 0; i < 20; i++) {
      ASSERT_EQ(str(LadderDB_at_(db, S(keyN(i)))), T("v")) << i;
      ASSERT_LE(db->cachedCount, 3);
    }
    EXPECT_EQ(LadderDB_count(db), 20);
    LadderDB_free(db);
  }
}

// Reads bound memory as writes do: a count, lookups, a walk and a copy of a database many times
// larger than the cache's high limit leave at most that many records cached after every step,
// and neither the pid map nor the released shells keep a trail of what passed through.
TEST(CacheSmallLimits, ReadsStayWithinTheHighLimit) {
  constexpr int kN = 20000, kHigh = 1000, kKeep = 50;
  TempDir dir(true);
  auto limit = [&](LadderDB* db) {
    db->cacheHighLimit = kHigh;
    db->cacheKeepCount = kKeep;
  };
  ASSERT_NO_FATAL_FAILURE(writeKeysUnderSmallLimits(dir.file("db"), kN, kHigh, kKeep));
  LadderDB* db = nullptr;
  auto shells = [](LadderDB* d) {
    int n = 0;
    for (LadderDBRecord* s = d->releasedShells; s; s = s->olderRecord) n++;
    return n;
  };
  auto bounded = [&](LadderDB* d, const char* where, int step) {
    ASSERT_LE(d->cachedCount, kHigh) << where << " " << step;
    // A trail would reach 32768 records per table. The map's fixed hashing spreads a few
    // hundred close pids (the lower levels around the keys looked up) badly in tables of 1024,
    // so one doubling beyond what the load calls for is allowed.
    ASSERT_LE(d->pidMap->tableSize, 4096u) << where << " " << step;
    ASSERT_LE(shells(d), kHigh) << where << " " << step;
  };

  db = openDb(dir.file("db"));
  limit(db);
  EXPECT_EQ(LadderDB_count(db), kN);
  bounded(db, "count", 0);
  expectPidMapMatchesCache(db);
  for (int i = 0; i < kN; i += 7) {
    ASSERT_EQ(str(LadderDB_at_(db, S(keyN(i)))), T("v")) << i;
    bounded(db, "lookup", i);
  }
  LadderDBCursor* c = nullptr;
  int walked = 0;
  for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db, S(T("k")), &c); r;
       r = LadderDB_nextWithPrefix_cursor_(db, S(T("k")), c)) {
    ASSERT_EQ(keyOf(r), keyN(walked)) << "the walk skipped or repeated a record";
    bounded(db, "walk", walked++);
  }
  LadderDBCursor_release(c);
  EXPECT_EQ(walked, kN);

  // A pid map grown by a count without limits is refitted by the next trim.
  db->cacheHighLimit = kN + 1;
  EXPECT_EQ(LadderDB_count(db), kN);
  EXPECT_GT(db->pidMap->tableSize, static_cast<uint32_t>(kN));
  limit(db);
  EXPECT_EQ(str(LadderDB_at_(db, S(keyN(5)))), T("v"));
  bounded(db, "lookup after an unlimited count", 0);
  expectPidMapMatchesCache(db);

  // A copy reads every record of its source.
  LadderDB* target = openDb(dir.file("copy"));
  LadderDB_begin(target);
  LadderDB_copyTo_(db, target);
  bounded(db, "copy source", 0);
  ASSERT_EQ(LadderDB_commit(target), 0);
  EXPECT_EQ(LadderDB_count(target), kN);
  LadderDB_free(target);
  LadderDB_free(db);
}

// A busy cache refills to the high limit between trims. Refitting the pid map at each of those
// trims made it grow back through every size, with long failed insertions on the way: the map is
// kept while the cache is busy, and the trim at rest fits it to what stays cached.
TEST(CacheSmallLimits, BusyTrimsKeepThePidMapAndTheTrimAtRestFitsIt) {
  constexpr int kN = 10000, kHigh = 1000, kKeep = 50;
  TempDir dir(true);
  ASSERT_NO_FATAL_FAILURE(writeKeysUnderSmallLimits(dir.file("db"), kN, kHigh, kKeep));
  LadderDB* db = openDb(dir.file("db"));
  db->cacheHighLimit = kHigh;
  db->cacheKeepCount = kKeep;
  int trims = 0, refits = 0, grows = 0;
  PHash* map = db->pidMap;
  PHashRecord* slots = map->records;
  for (int i = 0; i < 3 * kN; i++) {
    int before = db->cachedCount;
    int k = static_cast<int>((static_cast<uint32_t>(i) * 2654435761u) % kN);
    ASSERT_EQ(str(LadderDB_at_(db, S(keyN(k)))), T("v")) << k;
    if (db->cachedCount < before) trims++;
    if (db->pidMap != map) {
      refits++;
    } else if (db->pidMap->records != slots && i >= kN) {
      grows++;
    }
    map = db->pidMap;
    slots = map->records;
  }
  EXPECT_GE(trims, 20);
  EXPECT_EQ(refits, 0);
  EXPECT_LE(grows, 1) << "the map settled in the first third and should not grow again";
  expectPidMapMatchesCache(db);

  LadderDB_trimWhenIdle(db);
  EXPECT_LE(db->cachedCount, kKeep + 1);
  EXPECT_LE(db->pidMap->tableSize, 1024u);
  expectPidMapMatchesCache(db);
  EXPECT_EQ(str(LadderDB_at_(db, S(keyN(kN - 1)))), T("v"));
  LadderDB_free(db);
}

// The sanitizers' allocator keeps freed blocks in quarantine on purpose.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
long residentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  long kib = -1;
  char line[128];
  while (f && fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  }
  if (f) fclose(f);
  return kib;
}

// What a trim releases leaves the process: the allocator's free lists would otherwise keep
// the cache's high-water mark resident for good.
TEST(CacheSmallLimits, TrimHandsReleasedMemoryBack) {
  constexpr int kN = 30000;
  TempDir dir(true);
  LadderDB* db = openDb(dir.file("db"));
  db->cacheHighLimit = kN + 10;  // nothing is trimmed while the records are made
  LadderDB_begin(db);
  std::string value(200, 'v');
  for (int i = 0; i < kN; i++) LadderDB_at_put_(db, S(keyN(i)), S(value));
  ASSERT_EQ(LadderDB_commit(db), 0);
  long full = residentKiB();
  db->cacheHighLimit = 1000;
  db->cacheKeepCount = 50;
  LadderDB_trimCache(db);
  ASSERT_LE(db->cachedCount, 1000);
  long trimmed = residentKiB();
  // The records held some 30000 * (200 + 100) bytes, about 8.8 MiB.
  EXPECT_LT(trimmed, full - 4096) << "resident KiB " << full << " -> " << trimmed;
  LadderDB_free(db);
}
#endif

class CursorTest : public testing::Test {
 protected:
  void SetUp() override {
    db_ = openDb(dir_.file("db"));
    LadderDB_begin(db_);
    for (const char* k : {"a", "b", "c", "d", "e"}) LadderDB_at_put_(db_, S(T(k)), S(T("v")));
    ASSERT_EQ(LadderDB_commit(db_), 0);
    LadderDB_begin(db_);
  }
  void TearDown() override { LadderDB_free(db_); }
  void remove(const char* k) {
    LadderDB_removeAt_(db_, S(T(k)));
    LadderDB_sync(db_);
  }
  std::string next(LadderDBCursor* c) {
    LadderDBRecord* r = LadderDB_nextWithPrefix_cursor_(db_, S(T("")), c);
    return r ? keyOf(r).substr(0, keyOf(r).size() - 1) : "<end>";
  }
  // A cursor standing on b.
  LadderDBCursor* onB() {
    LadderDBCursor* c = nullptr;
    LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db_, S(T("")), &c);
    EXPECT_EQ(keyOf(r), T("a"));
    EXPECT_EQ(next(c), "b");
    return c;
  }

  TempDir dir_;
  LadderDB* db_ = nullptr;
};

TEST_F(CursorTest, RemovingTheCursorsRecordLeadsToItsFormerSuccessor) {
  struct Case {
    const char* name;
    std::vector<const char*> removeThenInsert;  // "-x" removes x, "+x" inserts x
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {"its record", {"-b"}, {"c", "d", "e", "<end>"}},
      {"its record and the successor", {"-b", "-c"}, {"d", "e", "<end>"}},
      {"everything after it", {"-b", "-c", "-d", "-e"}, {"<end>"}},
      {"then an insert before the successor", {"-b", "+bb"}, {"c", "d", "e", "<end>"}},
      {"the record before it", {"-a"}, {"c", "d", "e", "<end>"}},
      {"an insert after it", {"+bb"}, {"bb", "c", "d", "e", "<end>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LadderDB_free(db_);  // uncommitted changes of the previous case go
    SetUp();
    LadderDBCursor* cursor = onB();
    for (const char* op : c.removeThenInsert) {
      if (op[0] == '-') {
        remove(op + 1);
      } else {
        LadderDB_at_put_(db_, S(T(op + 1)), S(T("v")));
        LadderDB_sync(db_);
      }
    }
    std::vector<std::string> rest;
    for (size_t i = 0; i < c.rest.size(); i++) rest.push_back(next(cursor));
    EXPECT_EQ(rest, c.rest);
    LadderDBCursor_release(cursor);
  }
}

TEST_F(CursorTest, CursorOutlivesTrimsAndIsReleasedWithTheDatabase) {
  db_->cacheHighLimit = 3;
  db_->cacheKeepCount = 1;
  LadderDBCursor* cursor = onB();
  LadderDB_at_put_(db_, S(T("x")), S(T("v")));
  LadderDB_sync(db_);
  ASSERT_EQ(LadderDB_commit(db_), 0);  // trims down to the header and the cursor's record
  EXPECT_LE(db_->cachedCount, 3);
  remove("zz");
  EXPECT_EQ(next(cursor), "c");
  EXPECT_EQ(next(cursor), "d");
  LadderDB_newCursor(db_);  // left for LadderDB_free to release (a leak shows under ASan)
  LadderDBCursor_release(cursor);
  EXPECT_EQ(db_->cursors->count, 1u);
}

// A back link is not stored: one left naming a record that a trim released and a removal then
// took from the store is stale, not damage. Followed, it read a pid the store no longer held
// (or held for another key), reported damage and gave up the lookup hint for good.
TEST(LadderDBCacheRemoval, ABackLinkToARecordTrimmedAwayAndRemovedIsNoDamage) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "its pid reused" : "its pid free");
    TempDir dir(true);
    DiagCapture diag;
    LadderDB* db = openDb(dir.file("db"));
    db->cacheHighLimit = 100;
    db->cacheKeepCount = 50;
    LadderDB_begin(db);
    for (int i = 0; i < 300; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("v")));
    LadderDB_at_put_(db, S(T("m3")), S(T("v")));  // a successor, whose back link m2's removal sets
    ASSERT_EQ(LadderDB_commit(db), 0);
    for (const char* k : {"m1", "m2"}) {  // m2's back link is m1
      LadderDB_begin(db);
      LadderDB_at_put_(db, S(T(k)), S(T("v")));
      ASSERT_EQ(LadderDB_commit(db), 0);
    }
    // A listing stands on m2 while reads push m1 out of the cache.
    LadderDBCursor* cursor = nullptr;
    ASSERT_NE(LadderDB_firstWithPrefix_cursor_(db, S(T("m2")), &cursor), nullptr);
    auto cached = [db](const std::string& key) {
      for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord) {
        if (r != db->header && keyOf(r) == key) return true;
      }
      return false;
    };
    for (int i = 0; i < 300 && cached(T("m1")); i++) LadderDB_at_(db, S(keyN(i)));
    ASSERT_FALSE(cached(T("m1")));
    ASSERT_TRUE(cached(T("m2")));
    LadderDB_begin(db);
    LadderDB_removeAt_(db, S(T("m1")));
    ASSERT_EQ(LadderDB_commit(db), 0);
    if (reuse) {
      LadderDB_begin(db);
      LadderDB_at_put_(db, S(T("z")), S(T("v")));
      ASSERT_EQ(LadderDB_commit(db), 0);
    }
    LadderDBCursor_release(cursor);
    LadderDB_begin(db);
    LadderDB_removeAt_(db, S(T("m2")));
    if (reuse) LadderDB_removeAt_(db, S(T("z")));
    ASSERT_EQ(LadderDB_commit(db), 0);
    EXPECT_EQ(db->damageCount, 0u) << diag.text();
    EXPECT_EQ(diag.text(), "");
    EXPECT_EQ(readAll(db).size(), 301u);
    LadderDB_free(db);
  }
}

// A record saved into the open transaction and then removed in it leaves nothing stored: no
// unreachable record survives the commit under its pid.
TEST(LadderDBCacheRemoval, RecordStoredAndRemovedInOneTransactionLeavesNothing) {
  TempDir dir(true);
  LadderDB* db = openDb(dir.file("db"));
  LadderDB_begin(db);
  LadderDB_at_put_(db, S(T("a")), S(T("1")));
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_begin(db);
  LadderDB_at_put_(db, S(T("b")), S(T("2")));
  LadderDB_sync(db);  // as the daemon syncs after every write
  int32_t pid = LadderDB_lookup_(db, S(T("b")))->pid;
  ASSERT_NE(pid, 0);
  LadderDB_removeAt_(db, S(T("b")));
  LadderDB_sync(db);
  ASSERT_EQ(LadderDB_commit(db), 0);
  LadderDB_free(db);
  db = openDb(dir.file("db"));
  EXPECT_EQ(UDB_fetch_(db->store, static_cast<uint32_t>(pid)).size, 0u);
  EXPECT_EQ(readAll(db), (Model{{T("a"), T("1")}}));
  LadderDB_free(db);
}

}  // namespace
