// Helpers shared by the skip-list database tests: temporary store paths, spans over test
// strings, captured diagnostics, and whole-database reads for comparison with a model.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ByteSpan.h"
#include "base/Diag.h"
#include "base/MtRandom.h"
#include "ladderdb/LadderDB.h"
#include "testkit/TestFiles.h"

namespace ldbtest {

// A text with its terminating zero byte, the way the daemon passes keys.
inline std::string T(const char* text) { return std::string(text, strlen(text) + 1); }

inline ByteSpan S(const std::string& s) {
  ByteSpan span;
  ByteSpan_init_size_(&span, s.data(), static_cast<uint32_t>(s.size()));
  return span;
}

inline std::string str(ByteSpan span) {
  return span.size ? std::string(reinterpret_cast<const char*>(span.data), span.size) : std::string();
}

inline std::string keyOf(const LadderDBRecord* r) { return str(LadderDBRecord_keySpan(r)); }

// A fresh directory per test, removed afterwards. `inMemory` puts it on /dev/shm when there is
// one: for tests that stop processes but never cut power, so fsync need not reach a disk.
class TempDir : public TestDir {
 public:
  explicit TempDir(bool inMemory = false) : TestDir("ladderdb", inMemory) {}
};

// Collects every diagnostic line while it lives.
class DiagCapture {
 public:
  DiagCapture() { Diag_setSink_context_(&DiagCapture::sink, this); }
  ~DiagCapture() { Diag_setSink_context_(nullptr, nullptr); }
  const std::string& text() const { return text_; }
  bool contains(const std::string& s) const { return text_.find(s) != std::string::npos; }
  void clear() { text_.clear(); }

 private:
  static void sink(const char* text, void* context) {
    static_cast<DiagCapture*>(context)->text_ += text;
  }
  std::string text_;
};

// A diagnostics sink for death tests, which look at standard error.
inline void diagToStderr(const char* text, void*) { fputs(text, stderr); }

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
