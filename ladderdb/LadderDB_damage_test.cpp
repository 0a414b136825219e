// Damaged stored records: missing pids, levels out of range, links that lead back (cycles),
// a missing header. Every operation finishes, reports the damage, and never touches freed
// memory (run under ASan) or loops (alarm).
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/UArray.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDB_testutil.h"
#include "udb/BStream.h"
#include "udb/UDB.h"

using namespace ldbtest;

namespace {

struct Stored {
  int32_t pid;
  std::vector<int32_t> links;
};

std::string keyN(int i) {
  char buf[16];
  snprintf(buf, sizeof buf, "k%02d", i);
  return T(buf);
}

std::vector<uint8_t> encode(const std::string& key, const std::string& value,
                            const std::vector<int32_t>& links, int32_t level) {
  BStream* s = BStream_new();
  BStream_writeBytesItem_count_(s, key.data(), static_cast<uint32_t>(key.size()));
  BStream_writeBytesItem_count_(s, value.data(), static_cast<uint32_t>(value.size()));
  BStream_writeInt32Item_(s, level);
  for (int32_t pid : links) {
    BStream_writeInt32Item_(s, pid);
    BStream_writeUint8Item_(s, 0);
  }
  UArray* a = BStream_byteArray(s);
  std::vector<uint8_t> b(UArray_rawBytes(a), UArray_rawBytes(a) + UArray_byteCount(a));
  BStream_free(s);
  return b;
}

class DamageTest : public testing::Test {
 protected:
  static constexpr int kKeys = 20;

  void SetUp() override { makeStore(); }
  void TearDown() override { alarm(0); }

  // A fresh committed store of kKeys records, and what each record holds there.
  void makeStore() {
    alarm(60);  // per case: a loop would otherwise hang the suite
    dir_.reset(new TempDir(true));
    path_ = dir_->file("db");
    stored_.clear();
    LadderDB* db = openDb(path_, 5);
    LadderDB_begin(db);
    for (int i = 0; i < kKeys; i++) LadderDB_at_put_(db, S(keyN(i)), S(T("v")));
    ASSERT_EQ(LadderDB_commit(db), 0);
    LadderDB_free(db);
    // What the store holds, as read back by a fresh object.
    db = openDb(path_);
    for (int i = 0; i < kKeys; i++) {
      LadderDBRecord* r = LadderDB_lookup_(db, S(keyN(i)));
      ASSERT_NE(r, nullptr);
      Stored s{r->pid, {}};
      for (int32_t l = 0; l < r->level; l++) s.links.push_back(r->entries[l].pid);
      stored_.push_back(s);
    }
    LadderDB_free(db);
  }

  // Replaces the stored bytes of key i (-1: the header) in a committed transaction.
  void rewrite(int i, const std::vector<int32_t>& links, int32_t level) {
    UDB* store = UDB_new();
    UDB_setPath_(store, path_.c_str());
    ASSERT_EQ(UDB_open(store), kUDBOk);
    UDB_begin(store);
    std::vector<uint8_t> b = encode(i < 0 ? "" : keyN(i), i < 0 ? "" : T("v"), links, level);
    UDB_update_with_(store, static_cast<uint32_t>(i < 0 ? 1 : stored_[i].pid), TestBytes_span(b));
    ASSERT_EQ(UDB_commit(store), kUDBOk);
    UDB_free(store);
  }
  void removeStored(int32_t pid) {
    UDB* store = UDB_new();
    UDB_setPath_(store, path_.c_str());
    ASSERT_EQ(UDB_open(store), kUDBOk);
    UDB_begin(store);
    UDB_remove_(store, static_cast<uint32_t>(pid));
    ASSERT_EQ(UDB_commit(store), kUDBOk);
    UDB_free(store);
  }

  // Every operation on the damaged database, twice over (cached, then after a reopen).
  // Returns the number of records the first walk reached.
  int32_t exercise() {
    LadderDB* db = openDb(path_, 9);
    int32_t reached = LadderDB_count(db);
    for (int round = 0; round < 2; round++) {
      for (int i = 0; i < kKeys; i++) LadderDB_at_(db, S(keyN(i)));
      walkKeys(db);
      LadderDBCursor* c = nullptr;
      for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db, S(T("k")), &c); r;
           r = LadderDB_nextWithPrefix_cursor_(db, S(T("k")), c)) {
      }
      LadderDB_begin(db);
      LadderDB_at_put_(db, S(T("k05x")), S(T("new")));
      LadderDB_at_put_(db, S(keyN(3)), S(T("changed")));
      LadderDB_removeAt_(db, S(keyN(6 + round)));
      LadderDB_removeAt_(db, S(keyN(12 + round)));
      LadderDB_sync(db);
      readAll(db);
      LadderDB_count(db);
      EXPECT_EQ(LadderDB_commit(db), 0);
      LadderDB_free(db);
      db = openDb(path_, 10 + round);
      readAll(db);
    }
    LadderDB_free(db);
    return reached;
  }

  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::vector<Stored> stored_;
};

TEST_F(DamageTest, UndamagedControl) {
  DiagCapture diag;
  EXPECT_EQ(exercise(), kKeys);
  EXPECT_EQ(diag.text(), "");
}

TEST_F(DamageTest, EachKindOfDamageIsReportedAndLivedWith) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* report;
    int32_t reached;  // records the first walk reaches; -1: any
  };
  auto withLink0 = [this](int i, int32_t pid) {
    std::vector<int32_t> links = stored_[i].links;
    links[0] = pid;
    return links;
  };
  const Case cases[] = {
      {"link to a missing pid", [&] { rewrite(4, withLink0(4, 9999), stored_[4].links.size()); },
       "MISSING SKIP RECORD WITH PID: 9999", 5},
      {"stored level 17",
       [&] {
         std::vector<int32_t> links = stored_[4].links;
         links.resize(17, 0);
         rewrite(4, links, 17);
       },
       "LadderDBRecord: stored level 17 out of range", kKeys},
      {"stored level 0", [&] { rewrite(4, {}, 0); }, "", 5},
      {"negative level", [&] { rewrite(4, {}, -3); }, "stored level -3 out of range", 5},
      {"link back to an earlier record",
       [&] { rewrite(9, withLink0(9, stored_[2].pid), stored_[9].links.size()); },
       "goes back in key order", 10},
      {"link to itself",
       [&] { rewrite(9, withLink0(9, stored_[9].pid), stored_[9].links.size()); },
       "goes back in key order", 10},
      {"link to the header", [&] { rewrite(9, withLink0(9, 1), stored_[9].links.size()); },
       "goes back in key order", 10},
      {"negative pid", [&] { rewrite(9, withLink0(9, -5), stored_[9].links.size()); },
       "MISSING SKIP RECORD WITH PID: -5", 10},
      {"record removed from under its link", [&] { removeStored(stored_[9].pid); },
       "MISSING SKIP RECORD WITH PID", 9},
      {"header skips ahead",
       [&] { rewrite(-1, {stored_[5].pid}, 1); },
       "", kKeys - 5},
      {"header missing", [&] { removeStored(1); }, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeStore();
    c.damage();
    DiagCapture diag;
    int32_t reached = exercise();
    if (c.reached >= 0) {
      EXPECT_EQ(reached, c.reached);
    }
    EXPECT_TRUE(diag.contains(c.report)) << diag.text();
  }
}

// Two cached records pointing at the same record: removing it must leave no pointer behind.
TEST_F(DamageTest, RemovalOfARecordLinkedTwiceLeavesNoDanglingPointer) {
  // The header's level-0 link skips k00..k04; k04 still links to k05 as well.
  std::vector<int32_t> header = {stored_[5].pid};
  rewrite(-1, header, 1);
  // k00..k04 are now reachable only through k04's... nothing: make k00 link to k05 as well.
  rewrite(0, {stored_[5].pid}, 1);
  LadderDB* db = openDb(path_);
  LadderDBRecord* r0 = LadderDB_recordAtPid_(db, stored_[0].pid);
  LadderDBRecord* r5 = LadderDBRecord_nextRecord(r0);  // k00 now holds a pointer to k05
  ASSERT_NE(r5, nullptr);
  ASSERT_EQ(keyOf(r5), keyN(5));
  DiagCapture diag;
  LadderDB_begin(db);
  LadderDB_removeAt_(db, S(keyN(5)));  // found through the header
  EXPECT_TRUE(diag.contains("was still linked")) << diag.text();
  EXPECT_EQ(r0->entries[0].record, nullptr);
  EXPECT_EQ(r0->entries[0].pid, stored_[5].pid);
  LadderDB_sync(db);
  EXPECT_EQ(keyOf(LadderDB_firstRecord(db)), keyN(6));
  LadderDB_free(db);
}

}  // namespace
