// ladderdb_trail: where a LadderDB's heap goes and what a commit costs in file calls, with the
// daemon's usage: 16-byte keys and values (15 characters and their zero byte), random keys.
//
//   ladderdb_trail load  DIR N      N random sets, committed every 1000 (as a busy daemon's
//                                   batches), then a reopen and the start-up count
//   ladderdb_trail read  DIR M      open, count, then M random gets (commit before each, as the
//                                   daemon does; nothing is open so the commit writes nothing)
//   ladderdb_trail walk  DIR        open, then a full prefix walk with a cursor
//   ladderdb_trail commit DIR K     K times: begin, one set, commit (for strace -c: divide by K)
//   ladderdb_trail write DIR K      K random sets, committed each (flash bytes per set)
//   ladderdb_trail copy  DIR        open, copy every record into a fresh store DIR/1 (as a
//                                   compaction does) and commit it; heap before the commit
//                                   and the peak resident size (VmHWM)
//
// Each phase prints one line: cached records, pid map slots, released shells, heap in use
// (mallinfo2) and, for writes, the bytes the store's files grew by and the bytes written.
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/ByteSpan.h"
#include "base/MtRandom.h"
#include "base/PHash.h"
#include "ladderdb/LadderDB.h"

namespace {

std::string keyOf(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "k%014llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);  // 15 characters and the zero byte
}

std::string valueOf(uint64_t i) {
  char buf[32];
  snprintf(buf, sizeof buf, "v%014llu", static_cast<unsigned long long>(i));
  return std::string(buf, 16);
}

ByteSpan span(const std::string& s) {
  ByteSpan b;
  ByteSpan_init_size_(&b, s.data(), static_cast<uint32_t>(s.size()));
  return b;
}

LadderDB* openAt(const std::string& dir) {
  LadderDB* db = LadderDB_new();
  MtRandom_seed_(db->random, 1);
  LadderDB_setPath_(db, (dir + "/0").c_str());
  if (LadderDB_open(db) != kUDBOk) {
    fprintf(stderr, "cannot open %s\n", dir.c_str());
    exit(1);
  }
  return db;
}

int shells(LadderDB* db) {
  int n = 0;
  for (LadderDBRecord* s = db->releasedShells; s; s = s->olderRecord) n++;
  return n;
}

long long writtenBytes() {
  FILE* f = fopen("/proc/self/io", "r");
  long long v = -1;
  char line[128];
  while (f && fgets(line, sizeof line, f)) {
    if (sscanf(line, "write_bytes: %lld", &v) == 1) break;
  }
  if (f) fclose(f);
  return v;
}

long long filesSize(const std::string& dir) {
  long long total = 0;
  for (const char* s : {".udbIndex", ".udbData", ".udbIndex.log", ".udbData.log", ".committed"}) {
    struct stat st;
    if (stat((dir + "/0" + s).c_str(), &st) == 0) total += st.st_size;
  }
  return total;
}

void report(const char* phase, LadderDB* db, double seconds) {
  struct mallinfo2 mi = mallinfo2();
  printf("%-10s cached=%d pidmap_slots=%u pidmap_keys=%u shells=%d heap=%zu seconds=%.3f\n",
         phase, db->cachedCount, 2 * db->pidMap->tableSize, db->pidMap->numKeys, shells(db),
         mi.uordblks, seconds);
}

long long peakKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  long long v = -1;
  char line[128];
  while (f && fgets(line, sizeof line, f)) {
    if (sscanf(line, "VmHWM: %lld", &v) == 1) break;
  }
  if (f) fclose(f);
  return v;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: ladderdb_trail load|read|walk|commit|write|copy DIR [N]\n");
    return 2;
  }
  std::string mode = argv[1], dir = argv[2];
  uint64_t n = argc > 3 ? strtoull(argv[3], nullptr, 10) : 0;
  std::mt19937_64 rng(42);
  auto t = std::chrono::steady_clock::now();
  if (mode == "load") {
    LadderDB* db = openAt(dir);
    LadderDB_begin(db);
    for (uint64_t i = 0; i < n; i++) {
      uint64_t k = rng();
      LadderDB_at_put_(db, span(keyOf(k)), span(valueOf(k)));
      LadderDB_sync(db);
      if ((i + 1) % 1000 == 0) {
        if (LadderDB_commit(db) != kUDBOk) return 1;
        LadderDB_begin(db);
      }
    }
    if (LadderDB_commit(db) != kUDBOk) return 1;
    report("load", db, since(t));
    LadderDB_free(db);
    t = std::chrono::steady_clock::now();
    db = openAt(dir);
    int32_t count = LadderDB_count(db);
    report("count", db, since(t));
    printf("records=%d data=%d\n", count, LadderDB_maxPos(db));
    LadderDB_free(db);
  } else if (mode == "read") {
    LadderDB* db = openAt(dir);
    LadderDB_count(db);
    report("count", db, since(t));
    t = std::chrono::steady_clock::now();
    std::mt19937_64 same(42);  // the keys the load stored, in its order
    for (uint64_t i = 0; i < n; i++) {
      uint64_t k = same();
      ByteSpan v = LadderDB_at_(db, span(keyOf(k)));
      if (v.size != 16) {
        fprintf(stderr, "key %llu missing\n", static_cast<unsigned long long>(i));
        return 1;
      }
    }
    report("reads", db, since(t));
    LadderDB_free(db);
  } else if (mode == "walk") {
    LadderDB* db = openAt(dir);
    LadderDBCursor* c = nullptr;
    ByteSpan all;
    ByteSpan_clear(&all);
    int32_t seen = 0;
    for (LadderDBRecord* r = LadderDB_firstWithPrefix_cursor_(db, all, &c); r;
         r = LadderDB_nextWithPrefix_cursor_(db, all, c))
      seen++;
    report("walk", db, since(t));
    LadderDBCursor_release(c);
    printf("walked=%d\n", seen);
    LadderDB_free(db);
  } else if (mode == "copy") {
    LadderDB* db = openAt(dir);
    LadderDB* target = LadderDB_new();
    MtRandom_seed_(target->random, 2);
    LadderDB_setPath_(target, (dir + "/1").c_str());
    if (LadderDB_delete(target) != kUDBOk || LadderDB_open(target) != kUDBOk) return 1;
    LadderDB_begin(target);
    LadderDB_copyTo_(db, target);
    report("copied", target, since(t));
    if (LadderDB_commit(target) != kUDBOk) return 1;
    report("committed", target, since(t));
    printf("source_cached=%d records=%d data=%d vmhwm_kib=%lld\n", db->cachedCount,
           LadderDB_count(target), LadderDB_maxPos(target), peakKiB());
    LadderDB_free(target);
    LadderDB_free(db);
  } else if (mode == "commit" || mode == "write") {
    LadderDB* db = openAt(dir);
    long long size0 = filesSize(dir), written0 = writtenBytes();
    for (uint64_t i = 0; i < n; i++) {
      uint64_t k = mode == "commit" ? i : rng();
      LadderDB_begin(db);
      LadderDB_at_put_(db, span(keyOf(k)), span(valueOf(k + 1)));
      LadderDB_sync(db);
      if (LadderDB_commit(db) != kUDBOk) return 1;
    }
    report(mode.c_str(), db, since(t));
    long long grown = filesSize(dir) - size0, written = writtenBytes() - written0;
    printf("per_set file_growth=%.1f write_bytes=%.1f\n", double(grown) / n, double(written) / n);
    LadderDB_free(db);
  } else {
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  return 0;
}
