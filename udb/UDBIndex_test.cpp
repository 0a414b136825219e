#include "udb/UDBIndex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/List.h"
#include "testkit/TestFiles.h"

namespace {

std::string tempBase() { return TestFiles_makeDir("udbindex") + "/db"; }

// Removes the temporary directory holding `base` and the files in it.
void removeDirOf(const std::string& base) { TestFiles_removeTree(base.substr(0, base.rfind('/'))); }

void writeEntries(const std::string& base, const std::vector<uint32_t>& entries) {
  std::string bytes;
  for (uint32_t e : entries)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(e >> (8 * i)));
  ASSERT_TRUE(TestFiles_write(base + ".udbIndex", bytes));
}

std::vector<uint32_t> freePids(const UDBIndex* index) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < index->freePids->count; ++i)
    out.push_back(
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(List_itemAt_(index->freePids, i))));
  return out;
}

struct Index {
  std::string base;
  UDBIndex* index;
  explicit Index(const std::vector<uint32_t>* entries = nullptr)
      : base(tempBase()), index(UDBIndex_new()) {
    if (entries) writeEntries(base, *entries);
    UDBIndex_setPath_(index, base.c_str());
    EXPECT_EQ(UDBIndex_open(index), kJFileOk);
  }
  ~Index() {
    UDBIndex_free(index);
    removeDirOf(base);
  }
  void apply() { ASSERT_EQ(UDBIndex_apply(index), kJFileOk); }
  void reopen() {
    UDBIndex_close(index);
    ASSERT_EQ(UDBIndex_open(index), kJFileOk);
  }
  std::vector<uint32_t> nextPids(int n) {
    std::vector<uint32_t> out;
    for (int i = 0; i < n; ++i) out.push_back(UDBIndex_newPid(index));
    return out;
  }
};

TEST(UDBIndex, PidHandOut) {
  {
    SCOPED_TRACE("new index");
    Index x;
    EXPECT_EQ(freePids(x.index), (std::vector<uint32_t>{0}));
    EXPECT_EQ(x.nextPids(2), (std::vector<uint32_t>{1, 2}));
  }
  {
    SCOPED_TRACE("free pids after open: fresh first, then the free ones from the lowest up");
    std::vector<uint32_t> entries = {0, 40, 0, 0, 96};
    Index x(&entries);
    EXPECT_EQ(freePids(x.index), (std::vector<uint32_t>{3, 2, 0}));
    EXPECT_EQ(x.nextPids(5), (std::vector<uint32_t>{5, 2, 3, 6, 7}));
  }
  {
    SCOPED_TRACE("the most recently freed pid comes first");
    std::vector<uint32_t> entries = {0, 4, 4, 4, 4, 4, 4, 4};
    Index x(&entries);
    EXPECT_EQ(x.nextPids(1), (std::vector<uint32_t>{8}));
    UDBIndex_setPosOf_to_(x.index, 7, 0);
    UDBIndex_setPosOf_to_(x.index, 3, 0);
    EXPECT_EQ(x.nextPids(3), (std::vector<uint32_t>{3, 7, 9}));
  }
  {
    SCOPED_TRACE("fresh pids handed out before any is stored never collide");
    Index x;
    EXPECT_EQ(x.nextPids(3), (std::vector<uint32_t>{1, 2, 3}));
    UDBIndex_setPosOf_to_(x.index, 2, 40);  // entry count 3 now, below the last fresh pid
    EXPECT_EQ(x.nextPids(1), (std::vector<uint32_t>{4}));
  }
}

TEST(UDBIndex, EntriesChangeAtApply) {
  std::vector<uint32_t> entries = {0, 40, 0, 0, 96};
  Index x(&entries);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 4), 96u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 5), 0u);  // beyond the end
  EXPECT_EQ(UDBIndex_posOf_(x.index, kUDBIndexPidLimit + 1), 0u);
  UDBIndex_begin(x.index);
  UDBIndex_setPosOf_to_(x.index, 5, 200);
  EXPECT_EQ(UDBIndex_entryCount(x.index), 6u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 5), 0u);
  UDBIndex_setPosOf_to_(x.index, 9, 300);  // pids 6 to 8 never stored
  x.apply();
  EXPECT_EQ(UDBIndex_posOf_(x.index, 5), 200u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 9), 300u);
  for (uint32_t pid = 6; pid <= 8; ++pid) EXPECT_EQ(UDBIndex_posOf_(x.index, pid), 0u);
  x.reopen();
  EXPECT_EQ(freePids(x.index), (std::vector<uint32_t>{8, 7, 6, 3, 2, 0}));
}

// Held entries answer exactly as the file does (a cut last entry and pids past the end read 0),
// and an apply, which changes the file, lets go of them: a held copy must never answer stale.
TEST(UDBIndex, HeldEntriesReadAsTheFileAndGoAtApply) {
  std::vector<uint32_t> entries = {0, 40, 0, 0, 96, 7};
  Index x(&entries);
  // The file cut inside its last entry.
  ASSERT_TRUE(
      TestFiles_write(x.base + ".udbIndex", TestFiles_read(x.base + ".udbIndex").substr(0, 22)));
  x.reopen();
  std::vector<uint32_t> unheld;
  for (uint32_t pid = 0; pid < 8; ++pid) unheld.push_back(UDBIndex_posOf_(x.index, pid));
  EXPECT_EQ(unheld, (std::vector<uint32_t>{0, 40, 0, 0, 96, 0, 0, 0}));
  ASSERT_EQ(UDBIndex_holdEntries_(x.index, 1u << 20), 1);
  for (uint32_t pid = 0; pid < 8; ++pid) EXPECT_EQ(UDBIndex_posOf_(x.index, pid), unheld[pid]);
  EXPECT_EQ(UDBIndex_posOf_(x.index, kUDBIndexPidLimit + 1), 0u);

  UDBIndex_begin(x.index);
  ASSERT_EQ(UDBIndex_holdEntries_(x.index, 1u << 20), 1);  // held inside a transaction
  UDBIndex_setPosOf_to_(x.index, 1, 500);
  UDBIndex_setPosOf_to_(x.index, 6, 600);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 1), 40u);  // journaled entries read as before, as unheld
  EXPECT_EQ(UDBIndex_posOf_(x.index, 6), 0u);
  x.apply();
  EXPECT_EQ(UDBIndex_posOf_(x.index, 1), 500u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 6), 600u);
  ASSERT_EQ(UDBIndex_holdEntries_(x.index, 1u << 20), 1);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 1), 500u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 6), 600u);

  UDBIndex_releaseEntries(x.index);
  EXPECT_EQ(UDBIndex_holdEntries_(x.index, 8), 0) << "larger than allowed: nothing held";
  EXPECT_EQ(UDBIndex_posOf_(x.index, 6), 600u);
}

// Lookups answer exactly as the file does in any order, across the runs of entries read
// together and at a last entry cut short; entries journaled inside a run already read show only
// after the apply, and then at once.
TEST(UDBIndex, LookupsReadAsTheFileAndChangeAtApply) {
  std::vector<uint32_t> entries;
  for (uint32_t pid = 0; pid < 3 * kUDBIndexWindowEntries + 10; ++pid)
    entries.push_back(pid % 5 == 0 ? 0 : 1000 + pid);
  Index x(&entries);
  // The file cut inside its last entry: it reads as 0.
  std::string bytes = TestFiles_read(x.base + ".udbIndex");
  ASSERT_TRUE(TestFiles_write(x.base + ".udbIndex", bytes.substr(0, bytes.size() - 1)));
  x.reopen();
  uint32_t last = static_cast<uint32_t>(entries.size()) - 1;
  auto want = [&](uint32_t pid) { return pid < last ? entries[pid] : 0u; };
  std::vector<uint32_t> forward, backward, strided;
  for (uint32_t pid = 0; pid <= last + 2; ++pid) forward.push_back(pid);
  backward.assign(forward.rbegin(), forward.rend());
  for (uint32_t i = 0; i < forward.size(); ++i) strided.push_back((i * 37) % forward.size());
  for (const auto* order : {&forward, &backward, &strided})
    for (uint32_t pid : *order) ASSERT_EQ(UDBIndex_posOf_(x.index, pid), want(pid)) << pid;

  UDBIndex_begin(x.index);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 66), 1066u);
  UDBIndex_setPosOf_to_(x.index, 67, 5000);
  UDBIndex_setPosOf_to_(x.index, 70, 7000);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 66), 1066u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 67), 1067u);  // only journaled yet
  EXPECT_EQ(UDBIndex_posOf_(x.index, 70), 0u);
  x.apply();
  EXPECT_EQ(UDBIndex_posOf_(x.index, 67), 5000u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 70), 7000u);
  EXPECT_EQ(UDBIndex_posOf_(x.index, 68), 1068u);

  // A direct transaction writes the file itself, in runs: each lookup answers what the file
  // holds at that moment, never a copy read before a write.
  auto inFile = [&](uint32_t pid) {
    std::string b = TestFiles_read(x.base + ".udbIndex");
    if (pid * 4 + 4 > b.size()) return 0u;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[pid * 4 + i])) << (8 * i);
    return v;
  };
  UDBIndex_beginDirect(x.index);
  const uint32_t kWrites[][2] = {{3, 30}, {4, 40}, {90, 900}, {5, 50}, {91, 910}, {6, 60}};
  uint32_t previous = 0;
  for (const auto& w : kWrites) {
    // The run holding the entry written before is read; this write may send that one out.
    UDBIndex_posOf_(x.index, previous);
    UDBIndex_setPosOf_to_(x.index, w[0], w[1]);
    ASSERT_EQ(UDBIndex_posOf_(x.index, previous), inFile(previous)) << "after " << w[0];
    for (uint32_t pid : {3u, 4u, 5u, 6u, 90u, 91u})
      ASSERT_EQ(UDBIndex_posOf_(x.index, pid), inFile(pid)) << pid << " after " << w[0];
    previous = w[0];
  }
  ASSERT_EQ(UDBIndex_syncDirect(x.index), kJFileOk);
  for (const auto& w : kWrites) EXPECT_EQ(UDBIndex_posOf_(x.index, w[0]), w[1]);
}

// Pids 5 to 8 handed out but never stored, then pid 9 stored: the entries between are zero in
// the file and free after the next open.
TEST(UDBIndex, EntryPastTheEndLeavesZeroEntriesBefore) {
  std::vector<uint32_t> entries = {0, 40, 0, 0, 96};
  Index x(&entries);
  UDBIndex_begin(x.index);
  UDBIndex_setPosOf_to_(x.index, 9, 300);
  EXPECT_EQ(UDBIndex_entryCount(x.index), 10u);
  x.apply();
  std::string want;
  for (uint32_t e : {0u, 40u, 0u, 0u, 96u, 0u, 0u, 0u, 0u, 300u})
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<char>(e >> (8 * i)));
  EXPECT_EQ(TestFiles_read(x.base + ".udbIndex"), want);
  x.reopen();
  EXPECT_EQ(freePids(x.index), (std::vector<uint32_t>{8, 7, 6, 5, 3, 2, 0}));
  EXPECT_EQ(x.nextPids(3), (std::vector<uint32_t>{10, 2, 3}));
}

// The free pids of a large index are read in chunks from its end; every chunk boundary must
// give the same list as reading entry by entry.
TEST(UDBIndex, CollectsFreePidsAcrossChunks) {
  std::vector<uint32_t> entries(3001);
  for (uint32_t pid = 1; pid < entries.size(); ++pid)
    entries[pid] = (pid % 3 == 0 || pid % 1024 < 2) ? 0 : pid * 4;
  Index x(&entries);
  std::vector<uint32_t> want;
  for (uint32_t pid = entries.size(); pid-- > 0;)
    if (entries[pid] == 0) want.push_back(pid);
  EXPECT_EQ(freePids(x.index), want);
}

}  // namespace
