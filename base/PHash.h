// PHash: maps a non-zero 32-bit integer key to a pointer; the skip-list database's map from
// record id to the record in memory. A two-table cuckoo hash: every key sits in its table-1
// slot or its table-2 slot, so a lookup costs at most two probes and never allocates. It doubles
// when more than half of the slots would be used or when an insertion cannot settle, and it
// never shrinks.
//
// Record layout: records[0 .. tableSize - 1] are table 1, records[tableSize .. 2 tableSize - 1]
// table 2. A record is a key (0 = empty) and a value; on the 32-bit router that is two 32-bit
// words, on a 64-bit host the value is pointer-wide. The map never owns its values.
#pragma once

#include <stdint.h>

struct PHashRecord {
  int32_t key;  // 0: empty slot
  void* value;  // not owned; null: none
};

struct PHash {
  PHashRecord* records;  // owned; 2 * tableSize records, table 1 then table 2
  int32_t log2tableSize;
  uint32_t tableSize;  // records per table, a power of two; also maxLoops and maxKeys
  uint32_t numKeys;
  uint32_t mask;           // tableSize - 1
  PHashRecord nullRecord;  // {0, null}: where a failed lookup lands
  int32_t balance;         // 1: the next new key tries its table-2 slot first
};

// A new map with two tables of two records each.
PHash* PHash_new();
// Releases the slot array and the map, never the values; null is fine.
void PHash_free(PHash* self);

// The value stored under `key`, or null when it is absent.
void* PHash_at_(PHash* self, int32_t key);
// Replaces the value of a present key or inserts the key. Key 0 marks empty slots and cannot be
// stored: a store under it does nothing.
void PHash_at_put_(PHash* self, int32_t key, void* value);
// Removes the key if present.
void PHash_removeKey_(PHash* self, int32_t key);

// Internal steps, exposed for tests.
// Allocates a zero-filled array of 2 * 2^n records without releasing the previous one; above
// n = 20 it prints "ouuups" and goes on. Beyond 2^30 records per table it ends the process.
void PHash_setSize_(PHash* self, int32_t log2tableSize);
// Cuckoo insertion of an absent pair, updating `pair` in place: the free slot in which `pair`
// (then possibly a displaced pair) belongs, or null after maxLoops with `pair` homeless.
PHashRecord* PHash_insert_(PHash* self, PHashRecord* pair);
// Parks a homeless pair in the first empty slot and grows at once, which rehashes it.
void PHash_insertAnywhere_(PHash* self, const PHashRecord* pair);
// Doubles the tables (more than once when a key cannot settle) and rehashes every key.
void PHash_grow(PHash* self);
