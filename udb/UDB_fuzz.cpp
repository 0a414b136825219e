// Fuzz target for a record store found on disk: the input is cut into the marker, both
// journals, the index file and the data file of a store on the in-memory file table, which is
// then opened (recovering the journals), read pid by pid, given one more commit and reopened.
// Besides the sanitizers' watch (crashes, overflows, allocations beyond -malloc_limit_mb):
// the open's replay grows no file by more than its journal holds plus one allowed hole, and
// whatever the files held, a commit that reports success is found by the next open.
//
// Input: byte 0 the marker byte (0xFF: an empty marker file), then three sections of a 16-bit
// little-endian length and that many bytes (index journal, data journal, index file; a length
// past the end takes what is left), and the rest the data file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Diag.h"
#include "testkit/SimFs.h"
#include "udb/UDB.h"
#include "udb/UDBIndex.h"

namespace {

const char kBase[] = "/fuzz/db";
const char kValue[] = "one more commit";
constexpr uint32_t kMaxPidsRead = 4096;  // reading is linear in pids; keep an input quick

void discard(const char*, void*) {}

std::string take(const uint8_t** at, const uint8_t* end) {
  size_t left = static_cast<size_t>(end - *at);
  size_t n = left;
  if (left >= 2) {
    n = static_cast<size_t>((*at)[0] | (*at)[1] << 8);
    *at += 2;
    left -= 2;
    if (n > left) n = left;
  }
  std::string out(reinterpret_cast<const char*>(*at), n);
  *at += n;
  return out;
}

UDB* openStore() {
  UDB* db = UDB_new();
  UDB_setPath_(db, kBase);
  if (UDB_open(db) != kUDBOk) {
    UDB_free(db);
    return nullptr;
  }
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Diag_setSink_context_(discard, nullptr);
  if (size < 1) return 0;
  SimFs_install();
  const std::string base(kBase);
  const uint8_t* at = data + 1;
  const uint8_t* end = data + size;
  SimFs_putFile_bytes_(base + ".committed",
                       data[0] == 0xFF ? std::string() : std::string(1, static_cast<char>(data[0])));
  std::string indexLog = take(&at, end), dataLog = take(&at, end), index = take(&at, end);
  std::string dataFile(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at));
  SimFs_putFile_bytes_(base + ".udbIndex.log", indexLog);
  SimFs_putFile_bytes_(base + ".udbData.log", dataLog);
  SimFs_putFile_bytes_(base + ".udbIndex", index);
  SimFs_putFile_bytes_(base + ".udbData", dataFile);
  UDB* db = openStore();
  if (db) {
    // The open journals a few bytes of its own (entry 0, the data header): 16 covers them.
    if (SimFs_contents_durable_(base + ".udbIndex", false).size() >
            index.size() + indexLog.size() + kJFileMaxHole + 16 ||
        SimFs_contents_durable_(base + ".udbData", false).size() >
            dataFile.size() + dataLog.size() + kJFileMaxHole + 16)
      abort();
    uint32_t pids = UDBIndex_entryCount(db->index) + 2;
    if (pids > kMaxPidsRead) pids = kMaxPidsRead;
    for (uint32_t pid = 0; pid < pids; ++pid) {
      ByteSpan s = UDB_fetch_(db, pid);
      // A record's bytes lie inside the data file.
      if (s.data && s.size > SimFs_contents_durable_(base + ".udbData", false).size()) abort();
    }
    UDB_begin(db);
    ByteSpan v;
    ByteSpan_init_size_(&v, kValue, sizeof kValue);
    uint32_t pid = UDB_insert_(db, v);
    UDBStatus status = UDB_commit(db);
    UDB_free(db);
    if (status == kUDBOk) {
      db = openStore();
      if (!db) abort();
      ByteSpan got = UDB_fetch_(db, pid);
      if (got.size != sizeof kValue || memcmp(got.data, kValue, sizeof kValue) != 0) abort();
      UDB_free(db);
    }
  }
  SimFs_uninstall();
  return 0;
}
