/*
 * Keeps a sorted, size-bounded index from keys to pids, holding only entries whose level is at
 * least the hint's minimum level. Entries sit in an array kept in key order, and their key bytes
 * sit in a separate arena addressed by offset. When one more entry or its key bytes would pass
 * kLadderDBHintMaxEntries or kLadderDBHintMaxKeyBytes, the minimum level rises and the lower
 * entries drop out. Removed keys leave dead arena bytes, which are reclaimed by compaction once
 * they exceed half the arena. A hint at level 0 (fresh from LadderDBHint_new or after clear)
 * ignores additions until LadderDBHint_startAtLevel_ sets a level.
 */
#include "ladderdb/LadderDBHint.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"

namespace {

// realloc that ends the process through Diag_fatal on failure, so callers never get null; with a
// null block it allocates.
void* grown(void* block, size_t bytes) {
  void* fresh = realloc(block, bytes);
  if (!fresh) Diag_fatal(1, "LadderDBHint: out of memory\n");
  return fresh;
}

// Moves the live keys to the front of a fresh arena of the size they need (and room for
// `extra` more), dropping the bytes of removed ones.
void compactKeys(LadderDBHint* self, uint32_t extra) {
  // Example: keysUsed 1000 and keysDead 600 with extra 10 give a capacity of 410; anything under
  // 256 is raised to 256.
  uint32_t live = self->keysUsed - self->keysDead;
  uint32_t capacity = live + extra;
  if (capacity < 256) capacity = 256;
  uint8_t* fresh = static_cast<uint8_t*>(grown(nullptr, capacity));
  uint32_t used = 0;
  // Keys are copied in entry order, so afterwards the arena follows key order and every dead byte
  // is gone.
  for (uint32_t i = 0; i < self->count; i++) {
    LadderDBHintEntry* e = &self->entries[i];
    if (e->keySize) memcpy(fresh + used, self->keys + e->keyOffset, e->keySize);
    e->keyOffset = used;
    used += e->keySize;
  }
  free(self->keys);
  self->keys = fresh;
  self->keysUsed = used;
  self->keysCapacity = capacity;
  self->keysDead = 0;
}

// One level more: the entries below it leave.
void raiseLevel(LadderDBHint* self) {
  // Order is preserved, so the entries stay sorted. Dropped keys only count as dead until a later
  // compaction.
  self->level++;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < self->count; i++) {
    if (self->entries[i].level >= self->level) {
      self->entries[kept++] = self->entries[i];
    } else {
      self->keysDead += self->entries[i].keySize;
    }
  }
  self->count = kept;
}

bool overBound(const LadderDBHint* self, uint32_t keySize) {
  return self->count + 1 > kLadderDBHintMaxEntries ||
         self->keysUsed - self->keysDead + keySize > kLadderDBHintMaxKeyBytes;
}

// The index of the entry under the key, or -1.
int32_t indexOf(const LadderDBHint* self, ByteSpan key) {
  // The entry after the last one before the key is the first one not before it, so it is the key's
  // entry only if it compares equal.
  int32_t i = LadderDBHint_indexBefore_(self, key) + 1;
  if (static_cast<uint32_t>(i) < self->count &&
      ByteSpan_compare_(LadderDBHint_keyAt_(self, static_cast<uint32_t>(i)), key) == 0) {
    return i;
  }
  return -1;
}

}  // namespace

LadderDBHint* LadderDBHint_new() {
  LadderDBHint* self = static_cast<LadderDBHint*>(calloc(1, sizeof(LadderDBHint)));
  if (!self) Diag_fatal(1, "LadderDBHint: out of memory\n");
  return self;
}

void LadderDBHint_free(LadderDBHint* self) {
  if (!self) return;
  LadderDBHint_clear(self);
  free(self);
}

void LadderDBHint_clear(LadderDBHint* self) {
  free(self->entries);
  free(self->keys);
  memset(self, 0, sizeof *self);
}

void LadderDBHint_startAtLevel_(LadderDBHint* self, int32_t level) {
  LadderDBHint_clear(self);
  self->level = level < 1 ? 1 : level;
}

int32_t LadderDBHint_indexBefore_(const LadderDBHint* self, ByteSpan key) {
  // The first entry not before the key, by halving; the one before it is the answer.
  uint32_t lo = 0, hi = self->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (ByteSpan_compare_(LadderDBHint_keyAt_(self, mid), key) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // -1 when no entry sorts before the key, including when the hint is empty.
  return static_cast<int32_t>(lo) - 1;
}

void LadderDBHint_add_pid_level_(LadderDBHint* self, ByteSpan key, int32_t pid, int32_t level) {
  if (self->level == 0) return;
  // Keys arrive mostly in order (a walk, a copy): a key after the last one is new.
  bool last = self->count == 0 ||
              ByteSpan_compare_(LadderDBHint_keyAt_(self, self->count - 1), key) < 0;
  int32_t at = last ? -1 : indexOf(self, key);
  // A known key whose new level falls below the minimum leaves the hint.
  if (at >= 0 && level < self->level) {
    LadderDBHint_remove_(self, key);
    return;
  }
  if (at >= 0) {
    self->entries[at].pid = pid;
    self->entries[at].level = level;
    return;
  }
  if (level < self->level) return;
  while (overBound(self, key.size) && level >= self->level) raiseLevel(self);
  if (level < self->level || overBound(self, key.size)) return;
  // Compacting first can make the growth below unnecessary.
  if (self->keysDead * 2 > self->keysUsed) compactKeys(self, key.size);
  if (self->keysUsed + key.size > self->keysCapacity) {
    uint32_t capacity = self->keysCapacity ? self->keysCapacity * 2 : 256;
    while (capacity < self->keysUsed + key.size) capacity *= 2;
    self->keys = static_cast<uint8_t*>(grown(self->keys, capacity));
    self->keysCapacity = capacity;
  }
  if (self->count == self->capacity) {
    uint32_t capacity = self->capacity ? self->capacity * 2 : 64;
    // overBound has already kept count + 1 within the maximum, so the cap still leaves room.
    if (capacity > kLadderDBHintMaxEntries) capacity = kLadderDBHintMaxEntries;
    self->entries = static_cast<LadderDBHintEntry*>(
        grown(self->entries, sizeof(LadderDBHintEntry) * capacity));
    self->capacity = capacity;
  }
  uint32_t i = self->count;
  if (!last) {
    // Insert at the first entry not before the key and shift the tail up by one.
    i = static_cast<uint32_t>(LadderDBHint_indexBefore_(self, key) + 1);
    memmove(&self->entries[i + 1], &self->entries[i],
            sizeof(LadderDBHintEntry) * (self->count - i));
  }
  LadderDBHintEntry* e = &self->entries[i];
  e->keyOffset = self->keysUsed;
  e->keySize = key.size;
  e->pid = pid;
  e->level = level;
  // Key bytes always go to the arena's end, whatever the entry's position.
  if (key.size) memcpy(self->keys + self->keysUsed, key.data, key.size);
  self->keysUsed += key.size;
  self->count++;
}

void LadderDBHint_remove_(LadderDBHint* self, ByteSpan key) {
  int32_t at = indexOf(self, key);
  if (at < 0) return;
  self->keysDead += self->entries[at].keySize;
  memmove(&self->entries[at], &self->entries[at + 1],
          sizeof(LadderDBHintEntry) * (self->count - static_cast<uint32_t>(at) - 1));
  self->count--;
}

// Only updates a present key; an absent key is not added.
void LadderDBHint_key_pid_(LadderDBHint* self, ByteSpan key, int32_t pid) {
  int32_t at = indexOf(self, key);
  if (at >= 0) self->entries[at].pid = pid;
}
