// The picture is read through the store's own file objects (UDBIndex, UDBData and their JFile),
// so it sees exactly the bytes the database would read, but it decodes records with the strict
// decoder (LadderDBRecord_decodeStrict_count_into_why_), because the database's reader accepts
// damaged bytes as best it can and a check must not.
#include "tallydb/storecheck.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/ByteSpan.h"
#include "base/Diag.h"
#include "base/LE.h"
#include "tallydb/dumptext.h"
#include "udb/JFile.h"
#include "udb/UDB.h"
#include "udb/UDBData.h"
#include "udb/UDBIndex.h"

namespace {

// Zero-filled, so every counter, `onLevels` bit set and `slotOfPid` entry starts at 0 and a key
// stays null until set. A request for 0 bytes still gets a real block. On failure the program
// exits, so callers never test for null.
void* allocate(size_t n) {
  void* p = calloc(n ? n : 1, 1);
  if (!p) Diag_fatal(1, "tallydb: out of memory\n");
  return p;
}

void report(storecheck_image* self, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Counts the finding even when there is no sink, so a null sink still yields a total. A line
// longer than the 768-byte buffer is cut by vsnprintf.
void report(storecheck_image* self, const char* format, ...) {
  self->findings++;
  if (!self->sink) return;
  char line[768];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  self->sink(self->context, line);
}

// The single key order shared by the walk's ascending-order check and the duplicate search. Both
// callers pass only records whose bytes decoded.
int compareKeys(const storecheck_record* a, const storecheck_record* b) {
  ByteSpan x, y;
  ByteSpan_init_size_(&x, a->key, a->keyLength);
  ByteSpan_init_size_(&y, b->key, b->keyLength);
  return ByteSpan_compare_(x, y);
}

// Sorting context for the duplicate search (qsort takes no context).
int compareByKey(const void* a, const void* b) {
  // qsort hands over pointers to the array's elements, and each element is itself a record
  // pointer, hence the double dereference.
  const storecheck_record* x = *static_cast<storecheck_record* const*>(a);
  const storecheck_record* y = *static_cast<storecheck_record* const*>(b);
  int d = compareKeys(x, y);
  // Equal keys are ordered by pid, and no two records share a pid, so the result is never 0. A
  // duplicate report therefore names the lower pid first.
  return d != 0 ? d : (x->pid < y->pid ? -1 : 1);
}

// Walks the data file's records from offset 4; returns their positions (owned), in order.
uint32_t* scanData(storecheck_image* self, UDB* store, uint32_t* count) {
  JFile* file = store->data->file;
  // Starts with room for 1024 positions and doubles when full.
  uint32_t cap = 1024;
  uint32_t* positions = static_cast<uint32_t*>(allocate(cap * sizeof *positions));
  *count = 0;
  int64_t at = kUDBDataHeaderSize;
  // A record is read only when its whole header lies inside the file. A shorter remnant ends the
  // loop and is reported as stray bytes.
  while (at + kUDBDataRecordHeaderSize <= self->dataFileSize) {
    uint8_t head[kUDBDataRecordHeaderSize];
    JFile_seek_(file, static_cast<int32_t>(at));
    if (JFile_fread(file, head, sizeof head, 1) != 1) {
      report(self, "data file: cannot read the record at %lld", static_cast<long long>(at));
      return positions;
    }
    if (*count == cap) {
      cap *= 2;
      uint32_t* grown = static_cast<uint32_t*>(realloc(positions, cap * sizeof *positions));
      if (!grown) Diag_fatal(1, "tallydb: out of memory\n");
      positions = grown;
    }
    // The position is stored before the size check. A record whose size runs past the end still
    // counts as a start. Because `at` only grows, the positions stay ascending, as isRecordStart
    // needs.
    positions[(*count)++] = static_cast<uint32_t>(at);
    uint32_t size = LE_get32(head + kUDBDataSizeAt);
    // The test subtracts instead of adding, so a huge claimed size cannot overflow. Example: with
    // a 100-byte file and a record at 80, the size may be at most 20 minus the header size.
    if (size > self->dataFileSize - at - kUDBDataRecordHeaderSize) {
      report(self,
             "data file: the record at %lld (pid %u) claims %u bytes, past the end of the file",
             static_cast<long long>(at), LE_get32(head + kUDBDataPidAt), size);
      return positions;
    }
    at += kUDBDataRecordHeaderSize + size;
  }
  if (at < self->dataFileSize && self->dataFileSize > kUDBDataHeaderSize) {
    report(self, "data file: %lld stray bytes at its end",
           static_cast<long long>(self->dataFileSize - at));
  }
  return positions;
}

// A lower-bound binary search. `lo` ends at the first position not below `pos`, so it is found
// only if that slot equals it exactly.
bool isRecordStart(const uint32_t* positions, uint32_t count, uint32_t pos) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (positions[mid] < pos) lo = mid + 1;
    else hi = mid;
  }
  return lo < count && positions[lo] == pos;
}

}  // namespace

// Each shown byte escapes to at most 4 characters. Example: a 50-byte key shows its first 48 bytes
// escaped, then "...", then a NUL.
void storecheck_showKey_count_into_(const uint8_t* key, uint32_t n, char* out) {
  uint32_t shown = n > kStorecheckKeyShown ? kStorecheckKeyShown : n;
  size_t k = dumptext_escape_count_into_(key, shown, out);
  if (shown < n) {
    memcpy(out + k, "...", 3);
    k += 3;
  }
  out[k] = '\0';
}

storecheck_record* storecheck_recordOfPid_(storecheck_image* self, int64_t pid) {
  // Pid 0 and pids beyond the index have no record. Slots are stored one higher, so 0 means none.
  if (pid <= 0 || pid >= self->entryCount) return nullptr;
  uint32_t slot = self->slotOfPid[pid];
  return slot ? &self->records[slot - 1] : nullptr;
}

storecheck_image* storecheck_load_sink_context_(UDB* store, storecheck_sink sink, void* context) {
  storecheck_image* self = static_cast<storecheck_image*>(allocate(sizeof *self));
  self->sink = sink;
  self->context = context;
  self->dataFileSize = JFile_dataFileSize(store->data->file);
  int64_t indexBytes = JFile_dataFileSize(store->index->file);
  // A trailing partial entry is reported here, and the division below then drops it.
  if (indexBytes % kUDBIndexEntrySize != 0) {
    report(self, "index: %lld bytes, not whole entries", static_cast<long long>(indexBytes));
  }
  int64_t entries = indexBytes / kUDBIndexEntrySize;
  // Entries are capped below kUDBIndexPidLimit so every pid examined stays under that limit.
  if (entries >= kUDBIndexPidLimit) entries = kUDBIndexPidLimit - 1;
  self->entryCount = static_cast<uint32_t>(entries);
  self->slotOfPid = static_cast<uint32_t*>(allocate((self->entryCount + 1) * sizeof(uint32_t)));
  // The header counts as live only when the file holds all of it.
  self->liveBytes = self->dataFileSize >= kUDBDataHeaderSize ? kUDBDataHeaderSize : 0;

  uint32_t positionCount = 0;
  uint32_t* positions = scanData(self, store, &positionCount);
  self->dataRecords = positionCount;

  if (self->entryCount > 0 && UDBIndex_posOf_(store->index, 0) != 0) report(self, "index: entry 0 is not 0");
  // The first pass counts nonzero entries so the array can be sized once. Entries rejected below
  // leave `count` smaller than this.
  uint32_t current = 0;
  for (uint32_t pid = 1; pid < self->entryCount; pid++) {
    if (UDBIndex_posOf_(store->index, pid) != 0) current++;
  }
  self->records = static_cast<storecheck_record*>(allocate(current * sizeof(storecheck_record)));
  for (uint32_t pid = 1; pid < self->entryCount; pid++) {
    uint32_t pos = UDBIndex_posOf_(store->index, pid);
    if (pos == 0) {
      self->freePids++;
      continue;
    }
    UDBDataRecord* at = UDBData_recordAt_(store->data, pos);
    // The start test runs only for positions inside the file. A position at or past the end falls
    // through to the null test.
    if (pos < self->dataFileSize && !isRecordStart(positions, positionCount, pos)) {
      report(self, "index: pid %u points at %u, which is not the start of a record", pid, pos);
      continue;
    }
    if (!at) {
      report(self, "index: pid %u points at %u, where the data file holds no whole record", pid, pos);
      continue;
    }
    if (at->pid != pid) {
      report(self, "index: pid %u points at %u, a record of pid %u", pid, pos, at->pid);
      continue;
    }
    if (at->isEmpty) {
      report(self, "index: pid %u points at %u, a removed record", pid, pos);
      continue;
    }
    // Slots fill in ascending pid order, so `records` stays in pid order.
    storecheck_record* r = &self->records[self->count];
    r->pid = pid;
    r->pos = pos;
    r->size = at->size;
    r->level = -1;
    // Live bytes include records whose bytes fail to decode, since the index still holds them.
    self->liveBytes += kUDBDataRecordHeaderSize + at->size;
    ByteSpan bytes = UDBDataRecord_readData(at);
    LadderDBRecordDecoded d;
    const char* why = "";
    if (LadderDBRecord_decodeStrict_count_into_why_(bytes.data, bytes.size, &d, &why) != 0) {
      report(self, "pid %u: its %u stored bytes at %u do not decode as a record (%s)", pid,
             bytes.size, pos, why);
    } else {
      // The key is copied into an owned buffer that storecheck_free releases. An empty key still
      // gets a non-null block.
      r->key = static_cast<uint8_t*>(allocate(d.keyLength));
      if (d.keyLength) memcpy(r->key, d.key, d.keyLength);
      r->keyLength = d.keyLength;
      r->level = d.level;
      memcpy(r->links, d.links, sizeof r->links);
    }
    // A record that fails to decode is kept with level -1. The walk can then say "does not decode"
    // rather than "has no record".
    self->slotOfPid[pid] = ++self->count;
  }
  free(positions);
  return self;
}

void storecheck_verifyList(storecheck_image* self) {
  char shownA[4 * kStorecheckKeyShown + 4];
  char shownB[4 * kStorecheckKeyShown + 4];
  storecheck_record* header = storecheck_recordOfPid_(self, 1);
  // A missing or undecodable header is only worth a finding when other records exist to be
  // stranded. With the header null, headerLevel is 0, so no walk runs and every decodable record
  // is reported unreachable at the end.
  if (!header || header->level < 0) {
    if (self->count > (header ? 1u : 0u)) {
      report(self, "pid 1: the header record is %s, so no record is reachable",
             header ? "undecodable" : "missing");
    }
    header = nullptr;
  } else if (header->keyLength != 0) {
    report(self, "pid 1: the header record has a key");
  }

  int32_t headerLevel = header ? header->level : 0;
  // Per level: its walk reached the end without a finding. Only against a whole list is a
  // record's absence a finding of its own; a broken one has been reported where it broke.
  bool whole[kLadderDBMaxLevel] = {};
  for (int32_t l = 0; l < headerLevel; l++) {
    storecheck_record* prev = header;
    int64_t pid = header->links[l];
    // Marks the finding count so the walk can tell whether this level added any.
    uint32_t before = self->findings;
    while (pid != 0) {
      storecheck_record* r = storecheck_recordOfPid_(self, pid);
      if (!r) {
        report(self, "level %d: pid %u links to pid %lld, which has no record", l, prev->pid,
               static_cast<long long>(pid));
        break;
      }
      if (r->level < 0) {
        report(self, "level %d: pid %u links to pid %u, whose record does not decode", l,
               prev->pid, r->pid);
        break;
      }
      // The `onLevels` bit for `l` is set only during this walk, so meeting it again, or meeting
      // the header, means the links loop.
      if (r == header || (r->onLevels & (1u << l))) {
        report(self, "level %d: pid %u links back to pid %u (a cycle)", l, prev->pid, r->pid);
        break;
      }
      // The first record after the header is not compared, because the header has no key.
      if (prev != header && compareKeys(r, prev) <= 0) {
        storecheck_showKey_count_into_(r->key, r->keyLength, shownA);
        storecheck_showKey_count_into_(prev->key, prev->keyLength, shownB);
        report(self, "level %d: pid %u (key %s) does not order after pid %u (key %s)", l, r->pid,
               shownA, prev->pid, shownB);
        break;
      }
      if (r->level <= l) {
        report(self, "level %d: pid %u is on this level's list but has level %d", l, r->pid,
               r->level);
        break;
      }
      // Checked only when the lower level's walk was whole. Otherwise the record's absence may
      // just follow from the break already reported.
      if (l > 0 && whole[l - 1] && !(r->onLevels & (1u << (l - 1)))) {
        report(self, "level %d: pid %u is not on the list of level %d", l, r->pid, l - 1);
      }
      r->onLevels |= 1u << l;
      // Only the level-0 walk counts reachable records, so each record is counted once.
      if (l == 0) self->reachable++;
      prev = r;
      pid = r->links[l];
    }
    whole[l] = self->findings == before;
  }

  // Levels a reachable record leaves out, one line per level.
  for (int32_t l = 1; l < headerLevel; l++) {
    // Level 0 is skipped: a reachable record is on that list by definition. Its absence is checked
    // in the loop at the end.
    if (!whole[l]) continue;
    uint32_t missing = 0, first = 0;
    for (uint32_t i = 0; i < self->count; i++) {
      storecheck_record* r = &self->records[i];
      // Only records the level-0 walk reached are counted here, so unreachable ones are reported
      // once, at the end.
      if (r == header || !(r->onLevels & 1u) || r->level <= l || (r->onLevels & (1u << l))) continue;
      if (missing++ == 0) first = r->pid;
    }
    if (missing) {
      report(self, "level %d: %u reachable records of a higher level are not on its list (first: pid %u)",
             l, missing, first);
    }
  }
  for (uint32_t i = 0; i < self->count; i++) {
    storecheck_record* r = &self->records[i];
    // A record above the header's level can never be reached on its highest levels, because no
    // walk goes there.
    if (header && r != header && r->level > headerLevel) {
      report(self, "pid %u: level %d is above the header's level %d", r->pid, r->level, headerLevel);
    }
  }

  // The same key under two pids.
  storecheck_record** sorted =
      static_cast<storecheck_record**>(allocate(self->count * sizeof(storecheck_record*)));
  // Undecodable records have no key and the header has none by rule, so both are left out. Each
  // adjacent equal pair gives one line, so a key under three pids gives two lines.
  uint32_t n = 0;
  for (uint32_t i = 0; i < self->count; i++) {
    storecheck_record* r = &self->records[i];
    if (r->level >= 0 && r != header) sorted[n++] = r;
  }
  qsort(sorted, n, sizeof *sorted, compareByKey);
  for (uint32_t i = 1; i < n; i++) {
    if (compareKeys(sorted[i - 1], sorted[i]) != 0) continue;
    storecheck_showKey_count_into_(sorted[i]->key, sorted[i]->keyLength, shownA);
    report(self, "key %s: stored twice, under pids %u and %u", shownA, sorted[i - 1]->pid,
           sorted[i]->pid);
  }
  free(sorted);

  for (uint32_t i = 0; i < self->count; i++) {
    storecheck_record* r = &self->records[i];
    // Only decodable records the level-0 walk never reached are reported. Undecodable ones were
    // already reported by the load.
    if (r == header || r->level < 0 || (r->onLevels & 1u)) continue;
    storecheck_showKey_count_into_(r->key, r->keyLength, shownA);
    report(self, "pid %u: key %s is not reachable from the header", r->pid, shownA);
  }
}

void storecheck_free(storecheck_image* self) {
  // Keys of undecodable records are still null from the zero fill, and free accepts null.
  if (!self) return;
  for (uint32_t i = 0; i < self->count; i++) free(self->records[i].key);
  free(self->records);
  free(self->slotOfPid);
  free(self);
}
