// Cost of LadderDB_at_put_ (with the sync the daemon runs after every write) and LadderDB_at_
// for 10^3 to 10^6 keys, with every record cached ("warm") and with the cache kept to its real
// limits so that searches read records back from the store ("trimmed").
//
//   ladderdb_bench [--benchmark_filter=...]      stores are built under $LADDERDB_BENCH_DIR
//                                                (default /tmp) and removed at exit
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/ByteSpan.h"
#include "base/MtRandom.h"
#include "ladderdb/LadderDB.h"

namespace {

std::string gRoot;

std::string keyOf(uint32_t i) {
  char buf[16];
  snprintf(buf, sizeof buf, "key%09u", i * 2);  // odd numbers are free for insertions
  return std::string(buf, strlen(buf) + 1);
}

ByteSpan span(const std::string& s) {
  ByteSpan b;
  ByteSpan_init_size_(&b, s.data(), static_cast<uint32_t>(s.size()));
  return b;
}

LadderDB* openAt(const std::string& path) {
  LadderDB* db = LadderDB_new();
  MtRandom_seed_(db->random, 1);
  LadderDB_setPath_(db, path.c_str());
  if (LadderDB_open(db) != 0) abort();
  return db;
}

// A committed store of n keys (inserted in random order, as the daemon's batches would), built
// once per n.
std::string storeOf(int64_t n) {
  static std::map<int64_t, std::string> built;
  auto it = built.find(n);
  if (it != built.end()) return it->second;
  if (gRoot.empty()) {
    const char* base = getenv("LADDERDB_BENCH_DIR");
    std::string pattern = std::string(base ? base : "/tmp") + "/ladderdb_bench_XXXXXX";
    if (!mkdtemp(&pattern[0])) abort();
    gRoot = pattern;
  }
  std::string path = gRoot + "/db" + std::to_string(n);
  LadderDB* db = openAt(path);
  std::mt19937 rng(42);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; i++) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  std::string value(24, 'v');
  LadderDB_begin(db);
  for (int64_t i = 0; i < n; i++) {
    LadderDB_at_put_(db, span(keyOf(order[i])), span(value));
    LadderDB_sync(db);
    if ((i + 1) % 10000 == 0) {
      if (LadderDB_commit(db) != 0) abort();
      LadderDB_begin(db);
    }
  }
  if (LadderDB_commit(db) != 0) abort();
  LadderDB_free(db);
  built[n] = path;
  return path;
}

// A scratch copy of a store's five files, for benchmarks that change it.
std::string copyOf(const std::string& path) {
  std::string copy = path + "_copy";
  for (const char* suffix : {".udbIndex", ".udbIndex.log", ".udbData", ".udbData.log", ".committed"}) {
    std::string cmd = "cp '" + path + suffix + "' '" + copy + suffix + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  return copy;
}

// Warm: every record cached by a count, and the trim limit lifted so that neither the count nor
// the syncs after writes trim: the cost of the skip list itself. Trimmed: the real limits; the
// count, the lookups and the syncs after writes trim whenever more than the high limit is
// cached, so searches read records back from the store.
void prepareCache(LadderDB* db, bool warm) {
  if (warm) db->cacheHighLimit = INT32_MAX;
  LadderDB_count(db);
  if (!warm) LadderDB_sync(db);
}

void BM_at(benchmark::State& state, bool warm) {
  int64_t n = state.range(0);
  LadderDB* db = openAt(storeOf(n));
  prepareCache(db, warm);
  std::mt19937 rng(7);
  int64_t ops = 0;
  for (auto _ : state) {
    ByteSpan v = LadderDB_at_(db, span(keyOf(static_cast<uint32_t>(rng() % n))));
    benchmark::DoNotOptimize(v);
    if (!warm && ++ops % 1000 == 0) LadderDB_sync(db);
  }
  state.counters["cached"] = db->cachedCount;
  LadderDB_free(db);
}

void BM_at_put(benchmark::State& state, bool warm) {
  int64_t n = state.range(0);
  std::string path = copyOf(storeOf(n));
  LadderDB* db = openAt(path);
  prepareCache(db, warm);
  std::mt19937 rng(9);
  std::string value(24, 'w');
  int64_t ops = 0;
  LadderDB_begin(db);
  for (auto _ : state) {
    // A new key between two stored ones, then the sync every daemon write ends with.
    std::string key = keyOf(static_cast<uint32_t>(rng() % n));
    key[key.size() - 2] |= 1;
    LadderDB_at_put_(db, span(key), span(value));
    LadderDB_sync(db);
    if (++ops % 1000 == 0) {
      state.PauseTiming();  // the commit's fsyncs are not the operation measured
      if (LadderDB_commit(db) != 0) abort();
      LadderDB_begin(db);
      state.ResumeTiming();
    }
  }
  state.counters["cached"] = db->cachedCount;
  LadderDB_free(db);
}

void keyCounts(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 1000000}) b->Arg(n);
}

BENCHMARK_CAPTURE(BM_at, warm, true)->Apply(keyCounts);
BENCHMARK_CAPTURE(BM_at, trimmed, false)->Apply(keyCounts);
BENCHMARK_CAPTURE(BM_at_put, warm, true)->Apply(keyCounts);
BENCHMARK_CAPTURE(BM_at_put, trimmed, false)->Apply(keyCounts);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!gRoot.empty()) {
    std::string cmd = "rm -rf '" + gRoot + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return 0;
}
