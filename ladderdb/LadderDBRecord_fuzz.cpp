// Fuzz target for the skip-list record decoder: any bytes, read as a stored record the way a
// walk reads one back from the record store. Besides the sanitizers' watch (a damaged level
// must never size an allocation or index past the links): the record decoded is written again
// and decodes to the same key, value, level and links.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/Diag.h"
#include "base/UArray.h"
#include "ladderdb/LadderDB.h"
#include "testkit/SimFs.h"
#include "udb/BStream.h"

namespace {

void discard(const char*, void*) {}

void check(bool ok) {
  if (!ok) abort();
}

bool sameBytes(ByteSpan a, ByteSpan b) {
  return a.size == b.size && (a.size == 0 || memcmp(a.data, b.data, a.size) == 0);
}

// One database for the whole run, on the in-memory file table: records need one to live in.
LadderDB* database() {
  static LadderDB* db = nullptr;
  if (!db) {
    SimFs_install();
    db = LadderDB_new();
    LadderDB_setPath_(db, "/fuzz/ladder");
    if (LadderDB_open(db) != 0) abort();
  }
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Diag_setSink_context_(discard, nullptr);
  LadderDB* db = database();
  BStream* stream = BStream_new();
  BStream_assignBytes_count_(stream, data, static_cast<uint32_t>(size));
  LadderDBRecord* r = LadderDB_newRecord(db);
  LadderDBRecord_readFrom_(r, stream);
  check(r->level >= 0 && r->level <= kLadderDBMaxLevel);

  BStream* again = BStream_new();
  LadderDBRecord_writeTo_(r, again);
  UArray* bytes = BStream_byteArray(again);
  BStream_assignBytes_count_(stream, UArray_rawBytes(bytes), UArray_byteCount(bytes));
  LadderDBRecord* back = LadderDB_newRecord(db);
  LadderDBRecord_readFrom_(back, stream);
  check(BStream_atEnd(stream));
  check(sameBytes(LadderDBRecord_keySpan(r), LadderDBRecord_keySpan(back)) &&
        sameBytes(LadderDBRecord_valueSpan(r), LadderDBRecord_valueSpan(back)));
  check(r->level == back->level);
  for (int32_t i = 0; i < r->level; ++i) {
    check(r->entries[i].pid == back->entries[i].pid);
    check(r->entries[i].matchLength == back->entries[i].matchLength);
  }
  LadderDBRecord_free(back);
  LadderDBRecord_free(r);
  BStream_free(again);
  BStream_free(stream);
  return 0;
}
