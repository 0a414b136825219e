/*
 * Stores pointers under non-zero int32 keys in a two-table cuckoo hash kept in one array, table 1
 * then table 2. A lookup probes at most the key's slot1 and slot2 positions, both derived from
 * mixOf. PHash_at_put_ either replaces a value in place or runs PHash_insert_, which moves
 * residents between their two slots until one lands in an empty slot. When that loop gives up,
 * PHash_insertAnywhere_ parks the displaced pair and PHash_grow rehashes everything into doubled
 * tables; numKeys passing tableSize also triggers growth. Key 0 marks an empty slot, so PHash_at_,
 * PHash_at_put_ and PHash_removeKey_ each reject it before probing.
 */
#include "base/PHash.h"

#include <stdlib.h>

#include "base/Diag.h"

namespace {

// Largest table exponent whose slot array a 32-bit size can still count.
constexpr int32_t kMaxLog2 = 30;

// Key 20 gives 20 ^ 1 = 21, so with tableSize 2 its table-1 slot is 21 & 1 = 1.
uint32_t mixOf(int32_t key) {
  // Arithmetic shift of the signed key, as stored ids have always been hashed.
  return static_cast<uint32_t>(key ^ (key >> 4));
}

PHashRecord* slot1(PHash* self, int32_t key) { return self->records + (mixOf(key) & self->mask); }

PHashRecord* slot2(PHash* self, int32_t key) {
  uint32_t h = mixOf(key);
  // Guards against shifting a 32-bit value by 32 or more, which C++ leaves undefined. For key 20
  // with log2tableSize 1, 21 ^ 10 = 31 and 31 & 1 = 1, which is record 2 + 1 = 3.
  uint32_t shifted = self->log2tableSize >= 32 ? 0 : h >> self->log2tableSize;
  return self->records + self->tableSize + ((h ^ shifted) & self->mask);
}

PHashRecord* lookup(PHash* self, int32_t key) {
  PHashRecord* r = slot1(self, key);
  if (r->key == key) return r;
  r = slot2(self, key);
  if (r->key == key) return r;
  // A miss lands on nullRecord, whose key 0 lets callers tell it apart from a hit.
  return &self->nullRecord;
}

void swap(PHashRecord* a, PHashRecord* b) {
  PHashRecord t = *a;
  *a = *b;
  *b = t;
}

}  // namespace

PHash* PHash_new() {
  PHash* self = static_cast<PHash*>(calloc(1, sizeof(PHash)));
  if (!self) Diag_fatal(1, "PHash error - out of memory\n");
  PHash_setSize_(self, 1);
  return self;
}

void PHash_free(PHash* self) {
  if (!self) return;
  free(self->records);
  free(self);
}

void PHash_setSize_(PHash* self, int32_t log2tableSize) {
  if (log2tableSize > 20) Diag_printf("ouuups");
  if (log2tableSize > kMaxLog2)
    Diag_fatal(1, "PHash error - table of 2^%d records\n", log2tableSize);
  self->log2tableSize = log2tableSize;
  self->tableSize = 1u << log2tableSize;
  self->mask = self->tableSize - 1;
  self->records = static_cast<PHashRecord*>(
      calloc(2 * static_cast<size_t>(self->tableSize), sizeof(PHashRecord)));
  if (!self->records)
    Diag_fatal(1, "PHash error - out of memory for 2^%d records\n", log2tableSize);
}

void* PHash_at_(PHash* self, int32_t key) {
  if (key == 0) return nullptr;
  return lookup(self, key)->value;
}

void PHash_at_put_(PHash* self, int32_t key, void* value) {
  if (key == 0) return;
  PHashRecord* found = lookup(self, key);
  if (found != &self->nullRecord) {
    found->value = value;
    return;
  }
  PHashRecord pair = {key, value};
  // The returned slot is empty, but by then `pair` may hold a displaced record rather than the new
  // key. Either way exactly one more record ends up stored, so numKeys rises by one.
  PHashRecord* slot = PHash_insert_(self, &pair);
  if (!slot) {
    PHash_insertAnywhere_(self, &pair);
    return;
  }
  *slot = pair;
  self->numKeys++;
  // This fires when more than half of the 2 * tableSize slots are in use: with tableSize 2, the
  // third key gives 3 > 2 and the tables double to 4.
  if (self->numKeys > self->tableSize) PHash_grow(self);
}

PHashRecord* PHash_insert_(PHash* self, PHashRecord* pair) {
  if (self->balance == 1) {
    self->balance = 0;
    PHashRecord* r = slot2(self, pair->key);
    if (r->key == 0) return r;
    swap(pair, r);
  }
  self->balance = 1;
  PHashRecord* r = slot1(self, pair->key);
  if (r->key == 0) return r;
  for (uint32_t loops = 0;;) {
    swap(pair, slot1(self, pair->key));
    loops++;
    r = slot2(self, pair->key);
    if (r->key == 0) return r;
    swap(pair, r);
    if (loops >= self->tableSize) return nullptr;
    r = slot1(self, pair->key);
    if (r->key == 0) return r;
  }
}

void PHash_insertAnywhere_(PHash* self, const PHashRecord* pair) {
  // At most half of the slots are in use, so the scan always finds one.
  uint32_t count = 2 * self->tableSize;
  for (uint32_t i = 0; i < count; i++) {
    if (self->records[i].key != 0) continue;
    self->records[i] = *pair;
    self->numKeys++;
    PHash_grow(self);
    return;
  }
  Diag_fatal(255, "PHash error - no free slot for key %d\n", pair->key);
}

void PHash_grow(PHash* self) {
  PHashRecord* old = self->records;
  uint32_t oldCount = 2 * self->tableSize;
  PHash_setSize_(self, self->log2tableSize + 1);
  // The old array is only read, so a key that cannot settle restarts the rehash from scratch
  // in tables twice as large.
  for (uint32_t i = 0; i < oldCount; i++) {
    if (old[i].key == 0) continue;
    PHashRecord pair = old[i];
    PHashRecord* slot = PHash_insert_(self, &pair);
    if (!slot) {
      free(self->records);
      PHash_setSize_(self, self->log2tableSize + 1);
      // The value wraps to 0 at the loop's increment, so the rehash restarts from old[0].
      i = static_cast<uint32_t>(-1);
      continue;
    }
    *slot = pair;
  }
  free(old);
}

void PHash_removeKey_(PHash* self, int32_t key) {
  if (key == 0) return;
  PHashRecord* r = lookup(self, key);
  if (r->key != key) return;
  self->numKeys--;
  r->key = 0;
  r->value = nullptr;
}
