// LadderDBRecord: one node of a LadderDB skip list: a key, a value and one forward link per
// level. A link is stored as the pid of the record it leads to; in memory it also caches a
// pointer to that record once it has been loaded, so a walk reads the record store only the
// first time it follows a link. The header of a database is a record like any other, with an
// empty key.
//
// Stored form (the bytes handed to the record store under the record's pid), tagged items:
//   key      byte-array item   81 24 <n:int32> <n bytes>
//   value    byte-array item   81 24 <n:int32> <n bytes>
//   level    int32 item        24 <level:int32>
//   level times:
//     link   int32 item        24 <pid:int32>   pid of the next record at that level, 0 = end
//     match  uint8 item        01 <byte>        shared key prefix length, modulo 256
// Nothing else is stored: no pid, back link, flags or age-list links. Example: key 61 00,
// value 31 00, one link to pid 7 with match 0 is the 28 bytes
//   81 24 02 00 00 00 61 00  81 24 02 00 00 00 31 00  24 01 00 00 00  24 07 00 00 00  01 00
//
// Ownership: a record owns its key and value bytes and its link array; it owns neither the records its
// links point to nor its database. Records are created, loaded, cached, saved and released by
// their database (LadderDB.h), never by other callers.
//
// Failure: addressing a link at or beyond `level` prints "LadderDBRecord level out of range"
// and ends the process with status 1; a well-formed list never does. A stored level outside
// 0..16 is reported and read as the nearest bound, so damaged bytes never size an allocation.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"

struct BStream;
struct LadderDB;
struct UArray;
struct LadderDBRecord;

constexpr int32_t kLadderDBMaxLevel = 16;

struct LadderDBLink {
  int32_t pid;              // linked record's pid; 0 when empty or the record has none yet
  uint8_t matchLength;      // key bytes shared with the linked record, modulo 256; unused
  LadderDBRecord* record;   // not owned; the linked record once it is in memory
};

struct LadderDBRecord {
  int32_t level;                   // link count: >= 1 for data, 0 for a header never used
  LadderDBLink* entries;           // owned; `level` links, entry 0 is the next in key order
  int32_t previousPid;             // pid of the level-0 predecessor, kept when the pointer goes
  LadderDBRecord* previousRecord;  // not owned; level-0 predecessor; never stored
  // Owned: the key, a zero byte, the value, a zero byte, in one allocation (a cached record is
  // three blocks: this one, its links and its bytes). Null while both are empty.
  uint8_t* bytes;
  uint32_t keySize;                // empty for the header
  uint32_t valueSize;              // empty for the header
  LadderDB* database;              // not owned
  int32_t pid;                     // id in the record store; 0 until it gets one
  uint8_t isDirty;                 // changed since last saved
  LadderDBRecord* newerRecord;     // not owned; age list neighbours (LadderDB cache)
  LadderDBRecord* olderRecord;
  uint8_t isMarked;  // set by the cache trim for the records that stay in memory
  uint8_t isKept;    // among the cacheKeepCount youngest, while the database has a keepBoundary
  // Commit epoch of the database in which the record was last saved; equal to the database's
  // current epoch while its saved bytes wait in the open transaction (it must stay cached).
  uint32_t savedEpoch;
  // Pointers to this record held by other records in memory (links and back links). Lets a
  // removal be sure no cached record keeps a pointer to freed memory, even in a damaged list.
  int32_t inboundCount;
  // Released from the cache while other records still pointed to it: only the shell remains
  // (no key, value or links; pid kept), on the database's list of released shells. Following a
  // pointer to a shell drops the pointer and loads the record by pid; the shell is freed when
  // the last pointer to it goes.
  uint8_t isReleased;
};

// Creation and release go through the database (LadderDB_newRecord, LadderDB_removeAt_, the
// cache trim); LadderDBRecord_free tells the database first (LadderDB_noteWillFreeRecord_).
LadderDBRecord* LadderDBRecord_new(LadderDB* database);
void LadderDBRecord_free(LadderDBRecord* self);

// Key and value become copies of the span's bytes.
void LadderDBRecord_key_(LadderDBRecord* self, ByteSpan key);
void LadderDBRecord_value_(LadderDBRecord* self, ByteSpan value);
// Views of the key and value bytes (each followed by a zero byte), valid until the key or the
// value is reassigned or the record released.
// (Inline: the key is compared at every step of a search.)
inline ByteSpan LadderDBRecord_keySpan(const LadderDBRecord* self) {
  static const uint8_t kNone[1] = {0};  // what the key of a record without bytes views
  ByteSpan span;
  ByteSpan_init_size_(&span, self->bytes ? self->bytes : kNone, self->keySize);
  return span;
}
ByteSpan LadderDBRecord_valueSpan(const LadderDBRecord* self);

// Resizes the link array: added links are empty, links beyond n are dropped. 0 <= n <= 16.
void LadderDBRecord_level_(LadderDBRecord* self, int32_t n);
// The record linked at level i, loaded from the store on first use; none for an empty link or
// a pid the store does not hold (the link keeps its pid and is tried again next time).
LadderDBRecord* LadderDBRecord_pointerRecordAt_(LadderDBRecord* self, int32_t i);
// The record linked at level 0; none at the end, and none for a (damaged) record of level 0.
LadderDBRecord* LadderDBRecord_nextRecord(LadderDBRecord* self);
// Link i leads to r (or is emptied when r is none): pid, pointer and shared prefix length.
void LadderDBRecord_atLevel_setRecord_(LadderDBRecord* self, int32_t i, LadderDBRecord* r);
// Link i leads to the pid, without a pointer; matchLength keeps its value.
void LadderDBRecord_atLevel_setPid_(LadderDBRecord* self, int32_t i, int32_t pid);
// Link i takes over r's link i.
void LadderDBRecord_copyLevel_from_(LadderDBRecord* self, int32_t i, LadderDBRecord* r);
// Every link of this record that leads to r takes r's own link at that level; marks dirty.
void LadderDBRecord_removeRecord_(LadderDBRecord* self, LadderDBRecord* r);

// The level-0 predecessor, loaded by previousPid when only the pid is known; none if unknown.
LadderDBRecord* LadderDBRecord_previousRecord(LadderDBRecord* self);
// Sets the back link (none clears it). The back link is not part of the stored form, so the
// record is not marked dirty: writing it again would store the same bytes.
void LadderDBRecord_previousRecord_(LadderDBRecord* self, LadderDBRecord* r);

// Sets isDirty; the first time, the database lists the record for the next sync.
void LadderDBRecord_markAsDirty(LadderDBRecord* self);
// Sets the pid and registers the record under it in the database's pid map.
void LadderDBRecord_pid_(LadderDBRecord* self, int32_t pid);
// The pid, taking a new one from the record store first when it is 0.
int32_t LadderDBRecord_ensurePid(LadderDBRecord* self);

// Appends the stored form; links to records without a pid give them one.
void LadderDBRecord_writeTo_(LadderDBRecord* self, BStream* stream);
// Reads the stored form into a fresh record (empty key and value, level 0). Damaged bytes give
// whatever the stream yields, with the level held to 0..16.
void LadderDBRecord_readFrom_(LadderDBRecord* self, BStream* stream);

// A record's stored form decoded strictly, for readers that must not take damaged bytes as
// best they can (a check of a store, a salvage): exactly the items LadderDBRecord_writeTo_
// writes, in order, and nothing after them. Spans point into the bytes decoded.
struct LadderDBRecordDecoded {
  const uint8_t* key;
  uint32_t keyLength;
  const uint8_t* value;
  uint32_t valueLength;
  int32_t level;
  int32_t links[kLadderDBMaxLevel];
};
// 0, or -1 with *why set to a short static text.
int LadderDBRecord_decodeStrict_count_into_why_(const uint8_t* bytes, uint32_t n,
                                                LadderDBRecordDecoded* out, const char** why);

// Takes the record out of the cache (age list, pid map, count) and frees it, or leaves its
// shell while other records still point to it (the cache trim).
void LadderDBRecord_release(LadderDBRecord* self);

// Lets go of every pointer this record holds to other records (links keep their pids). Used
// before a record is released while the records it points to live on.
void LadderDBRecord_dropPointers(LadderDBRecord* self);
// Replaces every pointer this record holds to an unmarked record by that record's pid (trim).
void LadderDBRecord_dropUnmarkedPointers(LadderDBRecord* self);
// Replaces every pointer this record holds to r by r's pid.
void LadderDBRecord_forgetRecord_(LadderDBRecord* self, LadderDBRecord* r);
