/*
 * Unit tests of the skip-list database, each on a store in its own temporary directory. The DbTest
 * fixture opens `db_` on `path_` before each test and frees it afterwards; tests that need several
 * databases open their own with `openDb` and a chosen level seed. The tests drive the public calls
 * (put, replace, remove, begin, sync, commit, prefix cursors, copy). They then look inside at the
 * dirty and removal lists, the pid map, the header's pid and the bytes the store holds. Keys made
 * with `T` carry their zero byte, so comparisons with plain strings strip the last character
 * first.
 */
#include "ladderdb/LadderDB.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/List.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB_testutil.h"
#include "udb/BStream.h"
#include "udb/UDB.h"
#include "udb/UDBData.h"

using namespace ldbtest;

namespace {

class DbTest : public testing::Test {
 protected:
  // `openDb` seeds levels with 7 and already expects the open to succeed.
  void SetUp() override { db_ = openDb(path_); }
  void TearDown() override { LadderDB_free(db_); }
  // Frees the handle without committing, so the next open sees only the last commit, as the reopen
  // test checks.
  void reopen() {
    LadderDB_free(db_);
    db_ = openDb(path_);
  }
  // The put's result is ignored; tests that check it call `LadderDB_at_put_` directly.
  void put(const std::string& k, const std::string& v) { LadderDB_at_put_(db_, S(k), S(v)); }
  // An absent key gives a null span, which comes back as an empty string here.
  std::string at(const std::string& k) { return str(LadderDB_at_(db_, S(k))); }
  // Walks with a fresh cursor and releases it, so no cursor stays on the database between calls.
  std::vector<std::string> prefixWalk(const std::string& prefix) {
    std::vector<std::string> keys;
    LadderDBCursor* c = nullptr;
    for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db_, S(prefix), &c); r;
         r = LadderDB_nextWithPrefix_cursor_(db_, S(prefix), c)) {
      keys.push_back(keyOf(r));
    }
    // A cursor is handed out even when no key matches.
    EXPECT_NE(c, nullptr);
    LadderDBCursor_release(c);
    return keys;
  }

  TempDir dir_;
  // `dir_` is declared first, so it is built before this initialiser asks it for a path.
  std::string path_ = dir_.file("db");
  LadderDB* db_ = nullptr;
};

TEST_F(DbTest, EmptyDatabaseHasNothingButStillHandsOutACursor) {
  // `T("a")` is two bytes, "a" and its zero byte.
  EXPECT_EQ(LadderDB_at_(db_, S(T("a"))).size, 0u);
  EXPECT_EQ(LadderDB_at_(db_, S(T("a"))).data, nullptr);
  EXPECT_EQ(LadderDB_count(db_), 0);
  EXPECT_EQ(LadderDB_firstRecord(db_), nullptr);
  EXPECT_EQ(LadderDB_goto_(db_, S(T("a"))), nullptr);
  EXPECT_TRUE(prefixWalk(T("")).empty());
  EXPECT_EQ(db_->cursors->count, 0u) << "the released cursor leaves the database's list";
}

// Each seed gets its own directory and database, so the first insertion is tested against 20
// different level draws.
TEST_F(DbTest, FirstInsertionHasLevelOneAndRaisesTheHeader) {
  ASSERT_EQ(db_->header->level, 0);
  // Whatever the generator draws, the first record gets level 1.
  for (uint32_t seed = 0; seed < 20; seed++) {
    SCOPED_TRACE(seed);
    TempDir d;
    LadderDB* db = openDb(d.file("db"), seed);
    EXPECT_EQ(LadderDB_at_put_(db, S(T("k")), S(T("v"))), 0);
    EXPECT_EQ(LadderDB_firstRecord(db)->level, 1);
    EXPECT_EQ(db->header->level, 1);
    LadderDB_free(db);
  }
}

TEST_F(DbTest, PutReplaceAndRemoveResultsAndEffects) {
  LadderDB_begin(db_);
  EXPECT_EQ(LadderDB_at_put_(db_, S(T("a")), S(T("1"))), 0);
  EXPECT_EQ(LadderDB_at_put_(db_, S(T("b")), S(T("2"))), 0);
  ASSERT_EQ(LadderDB_commit(db_), 0);
  LadderDB_begin(db_);
  // `a` stays valid across the next calls because the record stays cached inside the open
  // transaction.
  LadderDBRecord* a = LadderDB_firstRecord(db_);
  LadderDBLink linkBefore = a->entries[0];

  EXPECT_EQ(LadderDB_at_put_(db_, S(T("a")), S(T("one"))), 1);
  EXPECT_EQ(at(T("a")), T("one"));
  EXPECT_EQ(a->entries[0].pid, linkBefore.pid) << "a replacement changes no link";
  EXPECT_EQ(a->entries[0].record, linkBefore.record);
  ASSERT_EQ(db_->dirtyList->count, 1u);
  EXPECT_EQ(List_itemAt_(db_->dirtyList, 0), a);

  // This sync empties the dirty list, so the count of zero below shows the absent-key replace
  // marked nothing.
  LadderDB_sync(db_);
  EXPECT_EQ(LadderDB_at_replace_(db_, S(T("zz")), S(T("x"))), 0);
  EXPECT_EQ(db_->dirtyList->count, 0u) << "replacing an absent key must not dirty anything";
  EXPECT_EQ(at(T("zz")), "");
  EXPECT_EQ(LadderDB_at_replace_(db_, S(T("b")), S(T("two"))), 1);
  EXPECT_EQ(at(T("b")), T("two"));

  LadderDB_removeAt_(db_, S(T("nope")));
  EXPECT_EQ(db_->removalList->count, 0u);
  EXPECT_EQ(LadderDB_count(db_), 2);
  // The pid is read before the removal, which takes `b` out of reach of a lookup.
  int32_t pidB = LadderDB_lookup_(db_, S(T("b")))->pid;
  ASSERT_NE(pidB, 0);
  LadderDB_removeAt_(db_, S(T("b")));
  EXPECT_EQ(LadderDB_at_(db_, S(T("b"))).size, 0u);
  EXPECT_EQ(LadderDB_count(db_), 1);
  ASSERT_EQ(LadderDB_commit(db_), 0);
  EXPECT_EQ(UDB_fetch_(db_->store, static_cast<uint32_t>(pidB)).size, 0u)
      << "after the commit the store holds nothing under the removed pid";
}

// Runs all 24 orders of four keys, each with a different level seed, so both the link layout and
// the levels vary.
TEST_F(DbTest, PrefixWalksOverTheSameKeysInEveryInsertionOrder) {
  std::vector<std::string> keys = {"a", "ab", "abc", "b"};
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"a", {"a", "ab", "abc"}}, {"ab", {"ab", "abc"}}, {"abc", {"abc"}},
      {"c", {}},                 {"", {"a", "ab", "abc", "b"}}, {"b", {"b"}},
      {"aa", {}},                {"0", {}},
  };
  int orders = 0;
  do {
    TempDir d;
    LadderDB* db = openDb(d.file("db"), orders);
    for (const std::string& k : keys) LadderDB_at_put_(db, S(T(k.c_str())), S(T("v")));
    // Swaps the new database into `db_` so `prefixWalk` runs on it, and swaps back before freeing
    // so TearDown frees the fixture's own.
    std::swap(db, db_);
    std::vector<std::string> walk;
    // Drops each key's trailing zero byte.
    for (const std::string& k : walkKeys(db_)) walk.push_back(k.substr(0, k.size() - 1));
    EXPECT_EQ(walk, (std::vector<std::string>{"a", "ab", "abc", "b"}));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("prefix '") + c.prefix + "' order " + std::to_string(orders));
      std::vector<std::string> got;
      for (const std::string& k : prefixWalk(T(c.prefix))) got.push_back(k.substr(0, k.size() - 1));
      EXPECT_EQ(got, c.want);
    }
    std::swap(db, db_);
    LadderDB_free(db);
    orders++;
  } while (std::next_permutation(keys.begin(), keys.end()));
  // 4! = 24 permutations.
  EXPECT_EQ(orders, 24);
}

// "ab" < "abc" < "abc\0": a shorter key that is a prefix of a longer one orders first.
TEST_F(DbTest, KeyWithoutItsZeroByteOrdersFirst) {
  put(T("abc"), T("with"));
  put("abc", T("without"));
  put("ab", T("short"));
  EXPECT_EQ(walkKeys(db_), (std::vector<std::string>{"ab", "abc", T("abc")}));
  EXPECT_EQ(at("abc"), T("without"));
  EXPECT_EQ(at(T("abc")), T("with"));
  // The text prefix "abc" only matches keys at least as long as the prefix with its zero byte.
  std::vector<std::string> got = prefixWalk(T("abc"));
  EXPECT_EQ(got, (std::vector<std::string>{T("abc")}));
}

// 50 keys are committed; the second transaction changes, adds and removes, then syncs without
// committing.
TEST_F(DbTest, CommittedStateSurvivesReopenAndUncommittedSyncsDoNot) {
  LadderDB_begin(db_);
  for (int i = 0; i < 50; i++) put(T(("k" + std::to_string(i)).c_str()), T("old"));
  ASSERT_EQ(LadderDB_commit(db_), 0);
  LadderDB_begin(db_);
  put(T("k7"), T("new"));
  put(T("extra"), T("x"));
  LadderDB_removeAt_(db_, S(T("k9")));
  LadderDB_sync(db_);
  reopen();
  EXPECT_EQ(db_->header->pid, 1);
  EXPECT_EQ(db_->headerPid, 1);
  EXPECT_EQ(LadderDB_count(db_), 50);
  EXPECT_EQ(at(T("k7")), T("old"));
  EXPECT_EQ(at(T("k9")), T("old"));
  EXPECT_EQ(at(T("extra")), "");
}

// No sync has run yet, so nothing has a pid.
TEST_F(DbTest, FirstSyncStoresTheHeaderUnderPidOneBeforeAnyOtherRecord) {
  LadderDB_begin(db_);
  put(T("b"), T("2"));
  put(T("a"), T("1"));
  put(T("c"), T("3"));
  EXPECT_EQ(db_->headerPid, 0);
  LadderDB_sync(db_);
  EXPECT_EQ(db_->headerPid, 1);
  EXPECT_EQ(db_->header->pid, 1);
  // Saved in the order they were marked (header, b, a, c); saving a record first hands pids to
  // the records it links to: the header's link gives a pid 2, b's link gives c pid 3, and b,
  // which had none, is inserted as 4.
  std::vector<int32_t> pids;
  // Visits a, b, c in key order, whatever the insertion order was.
  for (LadderDBRecord* r = LadderDB_firstRecord(db_); r; r = LadderDB_successorOf_(db_, r)) {
    pids.push_back(r->pid);
  }
  EXPECT_EQ(pids, (std::vector<int32_t>{2, 4, 3})) << "pids of a, b, c";
}

// Every record a sync writes has changed its stored bytes: the level-0 successor whose only
// change is its back link (which is not stored) is not written again. Checked over random
// insertions and removals, each committed, so the store holds what was last saved.
TEST_F(DbTest, SyncWritesOnlyRecordsWhoseStoredBytesChanged) {
  // Each dirty record is serialised as a sync would write it and compared with the bytes still in
  // the store from the last commit.
  BStream* stream = BStream_new();
  std::vector<std::string> keys;
  uint32_t x = 12345;
  int saved = 0;
  for (int i = 0; i < 400; i++) {
    // A linear congruential step gives the same sequence on every run.
    x = x * 1103515245u + 12345u;
    LadderDB_begin(db_);
    // The first 20 steps always insert; after that about two steps in three insert, since `(x >>
    // 16) % 3` is non-zero for two of its three values.
    if (keys.size() < 20 || (x >> 16) % 3 != 0) {
      std::string k = T(std::to_string((x >> 8) % 100000).c_str());
      LadderDB_at_put_(db_, S(k), S(T("v")));
      keys.push_back(k);
    } else {
      LadderDB_removeAt_(db_, S(keys[(x >> 4) % keys.size()]));
    }
    for (uint32_t j = 0; j < db_->dirtyList->count; j++) {
      LadderDBRecord* r = static_cast<LadderDBRecord*>(List_itemAt_(db_->dirtyList, j));
      // A record without a pid has never been stored, so there is nothing to compare.
      if (r->pid == 0) continue;
      BStream_clear(stream);
      LadderDBRecord_writeTo_(r, stream);
      ByteSpan now;
      ByteSpan_fromUArray_(&now, BStream_byteArray(stream));
      EXPECT_NE(str(now), str(UDB_fetch_(db_->store, static_cast<uint32_t>(r->pid))))
          << "pid " << r->pid << " written again unchanged, step " << i;
      saved++;
    }
    ASSERT_EQ(LadderDB_commit(db_), 0);
  }
  // More than 400 comparisons in 400 steps shows the loop really checked stored records.
  EXPECT_GT(saved, 400);
  BStream_free(stream);
}

TEST_F(DbTest, SyncWithNothingToDoWritesNothing) {
  LadderDB_begin(db_);
  put(T("a"), T("1"));
  ASSERT_EQ(LadderDB_commit(db_), 0);
  // `LadderDB_maxPos` is the end of the store; any write would move it.
  int32_t end = LadderDB_maxPos(db_);
  LadderDB_begin(db_);
  LadderDB_sync(db_);
  LadderDB_at_replace_(db_, S(T("absent")), S(T("x")));
  LadderDB_sync(db_);
  EXPECT_EQ(LadderDB_maxPos(db_), end);
  ASSERT_EQ(LadderDB_commit(db_), 0);
  EXPECT_EQ(LadderDB_maxPos(db_), end);
}

TEST_F(DbTest, MisuseAndOpenFailures) {
  put(T("a"), T("1"));  // outside a transaction: only memory changes
  // The death test runs in a child process; the child sends diagnostics to stderr so the expected
  // message can be matched there.
  EXPECT_EXIT(
      {
        Diag_setSink_context_(DiagCapture_toStderr, nullptr);
        LadderDB_sync(db_);
      },
      testing::ExitedWithCode(1), "UDB error - mutation operations must be within a transaction");

  LadderDB* db = LadderDB_new();
  // The parent directory does not exist, so the open fails; reads on the unopened handle still
  // return empty results.
  LadderDB_setPath_(db, dir_.file("no/such/dir/db").c_str());
  EXPECT_NE(LadderDB_open(db), 0);
  EXPECT_EQ(LadderDB_at_(db, S(T("a"))).data, nullptr);
  EXPECT_EQ(LadderDB_count(db), 0);
  LadderDB_free(db);
}

TEST_F(DbTest, MissingPidIsReportedExceptPidOne) {
  // Captures diagnostic text so its exact wording can be checked.
  DiagCapture diag;
  EXPECT_EQ(LadderDB_recordAtPid_(db_, 77), nullptr);
  EXPECT_EQ(diag.text(), "MISSING SKIP RECORD WITH PID: 77\n");
  diag.clear();
  TempDir d;
  LadderDB* fresh = openDb(d.file("db"));  // looks for its header under pid 1
  EXPECT_EQ(LadderDB_recordAtPid_(fresh, 1), nullptr);
  EXPECT_EQ(LadderDB_recordAtPid_(fresh, 0), nullptr);
  EXPECT_EQ(diag.text(), "");
  LadderDB_free(fresh);
}

// The freed pid is handed out again within the same open transaction, after a sync.
TEST_F(DbTest, RemovedPidIsReusedWithoutConfusingTheCache) {
  LadderDB_begin(db_);
  put(T("a"), T("1"));
  put(T("b"), T("2"));
  ASSERT_EQ(LadderDB_commit(db_), 0);
  int32_t pidB = LadderDB_lookup_(db_, S(T("b")))->pid;
  LadderDB_begin(db_);
  LadderDB_removeAt_(db_, S(T("b")));
  LadderDB_sync(db_);
  put(T("c"), T("3"));
  LadderDB_sync(db_);
  LadderDBRecord* c = LadderDB_lookup_(db_, S(T("c")));
  EXPECT_EQ(c->pid, pidB) << "the store hands the freed pid out again";
  EXPECT_EQ(PHash_at_(db_->pidMap, pidB), c);
  EXPECT_EQ(at(T("c")), T("3"));
  EXPECT_EQ(at(T("b")), "");
  ASSERT_EQ(LadderDB_commit(db_), 0);
  reopen();
  EXPECT_EQ(readAll(db_), (Model{{T("a"), T("1")}, {T("c"), T("3")}}));
}

TEST_F(DbTest, CopyYieldsTheSameRecordsInTheSameOrder) {
  LadderDB_begin(db_);
  Model want;
  for (int i = 0; i < 300; i++) {
    // 7919 shares no factor with 1000, so all 300 keys are distinct.
    std::string k = T(("key" + std::to_string(i * 7919 % 1000)).c_str());
    want[k] = T(std::to_string(i).c_str());
    put(k, want[k]);
  }
  ASSERT_EQ(LadderDB_commit(db_), 0);
  TempDir d;
  LadderDB* target = openDb(d.file("copy"));
  LadderDB_begin(target);
  LadderDB_copyTo_(db_, target);
  ASSERT_EQ(LadderDB_commit(target), 0);
  LadderDB_free(target);
  target = openDb(d.file("copy"));
  EXPECT_EQ(LadderDB_count(target), 300);
  EXPECT_EQ(readAll(target), want);
  LadderDB_free(target);
}

// A copy into an empty store stores what inserting the keys one by one in ascending order
// would, under the same pids, but each record once and without holding the copy in memory.
TEST_F(DbTest, CopyIntoAnEmptyStoreWritesEachRecordOnceAsInsertionWould) {
  db_->cacheHighLimit = 200;  // the source is read back from its store during the copy
  db_->cacheKeepCount = 20;
  LadderDB_begin(db_);
  Model want;
  // 7919 shares no factor with 4000, so all 3000 keys are distinct; each put is followed by a
  // sync, so trims run while the transaction is still open.
  for (int i = 0; i < 3000; i++) {
    std::string k = T(("k" + std::to_string(i * 7919 % 4000)).c_str());
    want[k] = T(std::to_string(i).c_str());
    put(k, want[k]);
    LadderDB_sync(db_);
  }
  // Tries k0, k37 … k3996, 109 names; names never inserted are simply absent.
  for (int i = 0; i < 4000; i += 37) {
    std::string k = T(("k" + std::to_string(i)).c_str());
    LadderDB_removeAt_(db_, S(k));
    want.erase(k);
  }
  ASSERT_EQ(LadderDB_commit(db_), 0);
  // Reopens so the copy has to read the source back from its store.
  reopen();

  TempDir d;
  // Copy and reference share level seed 11, so equal keys get equal levels and the stored bytes
  // can match.
  LadderDB* copy = openDb(d.file("copy"), 11);
  LadderDB_begin(copy);
  LadderDB_copyTo_(db_, copy);
  EXPECT_LE(copy->cachedCount, kLadderDBMaxLevel + 1) << "the copy stayed in memory";
  ASSERT_EQ(LadderDB_commit(copy), 0);

  LadderDB* ref = openDb(d.file("ref"), 11);
  LadderDB_begin(ref);
  for (const auto& kv : want) {
    LadderDB_at_put_(ref, S(kv.first), S(kv.second));
    LadderDB_sync(ref);
  }
  ASSERT_EQ(LadderDB_commit(ref), 0);

  // The expected store size is the data header plus, for each stored record, its record header and
  // bytes.
  int64_t stored = kUDBDataHeaderSize;
  // Pid 1 is the header, and the records follow it, so there are `want.size() + 1` pids.
  for (uint32_t pid = 1; pid <= want.size() + 1; pid++) {
    SCOPED_TRACE(pid);
    std::string mine = str(UDB_fetch_(copy->store, pid));
    std::string theirs = str(UDB_fetch_(ref->store, pid));
    ASSERT_FALSE(mine.empty());
    ASSERT_EQ(mine, theirs);
    stored += kUDBDataRecordHeaderSize + mine.size();
  }
  EXPECT_TRUE(str(UDB_fetch_(copy->store, static_cast<uint32_t>(want.size() + 2))).empty());
  EXPECT_EQ(LadderDB_maxPos(copy), stored) << "a record was stored more than once";
  LadderDB_free(ref);
  LadderDB_free(copy);

  // Reopened with the default seed; every candidate name, removed or never inserted, is looked up.
  copy = openDb(d.file("copy"));
  EXPECT_EQ(readAll(copy), want);
  for (int i = 0; i < 4000; i++) {
    std::string k = T(("k" + std::to_string(i)).c_str());
    auto it = want.find(k);
    ASSERT_EQ(str(LadderDB_at_(copy, S(k))), it == want.end() ? "" : it->second) << k;
  }
  LadderDB_free(copy);
}

}  // namespace
