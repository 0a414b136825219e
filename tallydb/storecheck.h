// A read-only picture of a skip-list database as its record store holds it, built from the
// index and the data file without following links the way the database does, and the checks
// that compare the two: for `tallydb check` and `stat`, and for `salvage`, which needs every
// current record whether or not the list still reaches it.
//
// A current record is one an index entry points at. The picture holds, per current record, its
// pid, place, key and links (values are not kept: they are fetched again when needed).
//
// Findings are handed one line at a time (no line end) to the sink; each line starts with what
// it concerns ("index:", "data file:", "pid N:", "level N:", "key ..."). Keys in findings are
// shown escaped as in dumptext.h, cut after kStorecheckKeyShown bytes with "...".
#pragma once

#include <stdint.h>

#include "ladderdb/LadderDBRecord.h"

struct UDB;

constexpr uint32_t kStorecheckKeyShown = 48;

typedef void (*storecheck_sink)(void* context, const char* line);

struct storecheck_record {
  uint32_t pid;
  uint32_t pos;         // of its record in the data file
  uint32_t size;        // stored bytes
  uint8_t* key;         // owned (malloc); null when the bytes do not decode strictly
                        // (LadderDBRecord_decodeStrict_count_into_why_)
  uint32_t keyLength;
  int32_t level;        // -1 when the bytes do not decode
  int32_t links[kLadderDBMaxLevel];
  uint32_t onLevels;    // bit l: reached by the walk of level l
};

struct storecheck_image {
  storecheck_record* records;  // owned; the current records in pid order
  uint32_t count;
  uint32_t* slotOfPid;  // owned; per index entry: 1 + place in `records`, 0 for none
  uint32_t entryCount;  // index entries in the index file
  uint32_t freePids;    // entries 1 .. entryCount - 1 that are 0
  int64_t dataFileSize;
  int64_t liveBytes;     // data file header plus the current records with their headers
  uint32_t dataRecords;  // records in the data file, earlier and removed copies included
  uint32_t reachable;    // records the level-0 walk reaches
  uint32_t findings;
  storecheck_sink sink;  // may be null: findings are only counted
  void* context;
};

// Reads the index and data file of an open store and reports what does not hold together:
// entries that point outside the data file, between records, at a removed record or at a
// record of another pid; records whose bytes do not decode; a data file whose records do not
// cover it. Never null (exits on lack of memory).
storecheck_image* storecheck_load_sink_context_(UDB* store, storecheck_sink sink, void* context);
// Checks the list: the header under pid 1; each level's walk from the header reaches only
// current records, in strictly ascending key order, each of a level above the walk's and on
// the level below; no key twice; every current record reachable at level 0 and on every level
// below its own. Findings add to `findings`.
void storecheck_verifyList(storecheck_image* self);
void storecheck_free(storecheck_image* self);

// The current record of a pid, or null.
storecheck_record* storecheck_recordOfPid_(storecheck_image* self, int64_t pid);
// Writes the key escaped and shortened for a finding into `out` (at least
// 4 * kStorecheckKeyShown + 4 bytes).
void storecheck_showKey_count_into_(const uint8_t* key, uint32_t n, char* out);
