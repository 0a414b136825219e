// LadderDBHint: a compact copy of the upper levels of a LadderDB's skip list, held in memory
// beside the record cache and never stored: the key, pid and level of every record whose level
// is at least `level`, in key order. A search then starts at the last of them before its key,
// at the level below, and reads only the records of the lower levels from the store.
//
// Bound: at most kLadderDBHintMaxEntries entries and kLadderDBHintMaxKeyBytes key bytes. An
// addition that would pass either raises `level` by one and drops the entries below it, so the
// hint covers fewer levels of a larger database but never grows with it. The key bytes sit in
// one arena; bytes of removed keys are reclaimed once they are half of it.
//
// `level` 0 means no hint (not built, or thrown away): nothing may be looked up then.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"

constexpr uint32_t kLadderDBHintMaxEntries = 16384;
constexpr uint32_t kLadderDBHintMaxKeyBytes = 512 * 1024;

struct LadderDBHintEntry {
  uint32_t keyOffset;  // in the arena
  uint32_t keySize;
  int32_t pid;    // 0 while the record has none yet
  int32_t level;  // the record's level, at least the hint's
};

struct LadderDBHint {
  LadderDBHintEntry* entries;  // owned; `count` used, in key order
  uint32_t count;
  uint32_t capacity;
  uint8_t* keys;  // owned arena of key bytes
  uint32_t keysUsed;
  uint32_t keysCapacity;
  uint32_t keysDead;  // bytes of removed keys still in the arena
  int32_t level;      // entries hold every record of at least this level; 0: no hint
};

LadderDBHint* LadderDBHint_new();
// Null is fine.
void LadderDBHint_free(LadderDBHint* self);
// No hint any more (level 0); its memory is released.
void LadderDBHint_clear(LadderDBHint* self);
// An empty hint of the level (at least 1): a database without records of that level or above.
void LadderDBHint_startAtLevel_(LadderDBHint* self, int32_t level);

// The index of the last entry whose key orders before `key`, -1 when none does.
int32_t LadderDBHint_indexBefore_(const LadderDBHint* self, ByteSpan key);
// The key of entry i (0 <= i < count); valid until the next change of the hint.
inline ByteSpan LadderDBHint_keyAt_(const LadderDBHint* self, uint32_t i) {
  const LadderDBHintEntry* e = &self->entries[i];
  ByteSpan span;
  ByteSpan_init_size_(&span, self->keys + e->keyOffset, e->keySize);
  return span;
}

// Adds a record of the level under the key (ignored below the hint's level, or without a
// hint); an entry already under the key takes the pid and level, or leaves when the level is
// below the hint's.
void LadderDBHint_add_pid_level_(LadderDBHint* self, ByteSpan key, int32_t pid, int32_t level);
// Removes the entry under the key, if any.
void LadderDBHint_remove_(LadderDBHint* self, ByteSpan key);
// The entry under the key, if any, takes the pid.
void LadderDBHint_key_pid_(LadderDBHint* self, ByteSpan key, int32_t pid);
