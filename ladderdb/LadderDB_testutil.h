// Helpers shared by the skip-list database tests: temporary store paths, keys as the daemon
// passes them, and whole-database reads for comparison with a model. Spans over strings and
// captured diagnostics come from testkit/.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/MtRandom.h"
#include "ladderdb/LadderDB.h"
#include "testkit/DiagCapture.h"
#include "testkit/TestBytes.h"
#include "testkit/TestFiles.h"

namespace ldbtest {

// A text with its terminating zero byte, the way the daemon passes keys.
inline std::string T(const char* text) { return std::string(text, strlen(text) + 1); }

inline ByteSpan S(const std::string& s) { return TestBytes_span(s); }
inline std::string str(ByteSpan span) { return TestBytes_string(span); }

inline std::string keyOf(const LadderDBRecord* r) { return str(LadderDBRecord_keySpan(r)); }

// A fresh directory per test, removed afterwards. `inMemory` puts it on /dev/shm when there is
// one: for tests that stop processes but never cut power, so fsync need not reach a disk.
class TempDir : public TestDir {
 public:
  explicit TempDir(bool inMemory = false) : TestDir("ladderdb", inMemory) {}
};

// A database opened on `path` with a fixed level seed.
inline LadderDB* openDb(const std::string& path, uint32_t seed = 7) {
  LadderDB* db = LadderDB_new();
  MtRandom_seed_(db->random, seed);
  LadderDB_setPath_(db, path.c_str());
  EXPECT_EQ(LadderDB_open(db), 0);
  return db;
}

using Model = std::map<std::string, std::string>;

// Every key and value in level-0 order.
inline Model readAll(LadderDB* db) {
  Model all;
  for (LadderDBRecord* r = LadderDB_firstRecord(db); r; r = LadderDB_successorOf_(db, r)) {
    all.emplace(keyOf(r), str(LadderDBRecord_valueSpan(r)));
  }
  return all;
}

// The keys in level-0 order, to see order and duplicates a map would hide.
inline std::vector<std::string> walkKeys(LadderDB* db) {
  std::vector<std::string> keys;
  for (LadderDBRecord* r = LadderDB_firstRecord(db); r; r = LadderDB_successorOf_(db, r)) {
    keys.push_back(keyOf(r));
  }
  return keys;
}

inline int32_t agedCount(LadderDB* db) {
  int32_t n = 0;
  for (LadderDBRecord* r = db->youngest; r; r = r->olderRecord) n++;
  return n;
}

}  // namespace ldbtest
