// UDBIndex: the record index of a record store. Maps pids to the positions of their records in
// the data file, in its own journaled file, and hands out pids.
//
// Index file "<base>.udbIndex" (journal "<base>.udbIndex.log"): an array of uint32
// little-endian entries, no header.
//   offset 4 * pid   position of pid's record in the data file; 0 = no record
// Entry 0 is always 0: pid 0 is never handed out. The entry count is the file's maxPos / 4.
//
// Entry reads come from the index file as of the last applied transaction; entries journaled
// in the running transaction read as their old value (or 0 past the file's end).
//
// Pid hand-out: freePids holds the pids whose entry is 0, highest first down to pid 0 last; the
// next pid handed out is taken off its end. When that yields pid 0 or nothing, a fresh pid past
// both the index's end and every fresh pid handed out since open is issued. Pids handed out but
// never stored are remembered nowhere and are free again after the next open.
//
// Positions are int32 on disk and in the JFile: a pid whose entry would lie beyond that range
// (pid >= 2^29) has no record, and storing one is misuse.
#pragma once

#include <stdint.h>

#include "udb/JFile.h"

struct List;

// A search follows records of neighbouring keys, which a copy of the store numbers in key
// order, so one read of a few entries serves most of its lookups.
constexpr uint32_t kUDBIndexWindowEntries = 64;

struct UDBIndex {
  JFile* file;     // owned; suffix "udbIndex"
  List* freePids;  // owned; pids as (void*)(uintptr_t)pid
  uint32_t lastPid;
  uint8_t* held;         // owned; the index file's entries while held (see holdEntries), or null
  uint32_t heldEntries;  // whole entries in `held`
  // The file's entries around the last one read (see posOf_): windowEntries of them from
  // windowFirst on; 0 when there are none.
  uint32_t windowFirst;
  uint32_t windowEntries;
  uint8_t window[kUDBIndexWindowEntries * 4];
};

constexpr uint32_t kUDBIndexPidLimit = 1u << 29;  // first pid whose entry offset overflows
constexpr uint32_t kUDBIndexEntrySize = 4;         // bytes of one entry
constexpr const char* kUDBIndexSuffix = "udbIndex";  // the file is "<base>.udbIndex"

UDBIndex* UDBIndex_new();
void UDBIndex_free(UDBIndex* self);
void UDBIndex_setPath_(UDBIndex* self, const char* base);
// Opens and recovers the index file, journals the zero entry 0 (committed, so it reaches the
// file at the next apply) and collects the free pids. Statuses as JFile_open; on
// kJFileIoError the index is closed.
[[nodiscard]] JFileStatus UDBIndex_open(UDBIndex* self);
void UDBIndex_close(UDBIndex* self);
[[nodiscard]] JFileStatus UDBIndex_removeFiles(UDBIndex* self);

void UDBIndex_begin(UDBIndex* self);
// JFile_beginDirect and JFile_syncDirect (see there), for the record store's direct commit.
void UDBIndex_beginDirect(UDBIndex* self);
[[nodiscard]] JFileStatus UDBIndex_syncDirect(UDBIndex* self);
[[nodiscard]] JFileStatus UDBIndex_markCommitted(UDBIndex* self);
[[nodiscard]] JFileStatus UDBIndex_apply(UDBIndex* self);

// The stored position of pid, 0 when it has none or its entry cannot be read. Reads the
// aligned run of kUDBIndexWindowEntries entries around it and answers the next lookups in that
// run from memory, exactly as the file would, until the file may change: apply, a write in a
// direct transaction, begin, open and close let go of it.
uint32_t UDBIndex_posOf_(UDBIndex* self, uint32_t pid);
// Journals pid's entry; a position of 0 also frees the pid at once (handed out next).
// Returns 1 when the journal took the entry.
int UDBIndex_setPosOf_to_(UDBIndex* self, uint32_t pid, uint32_t pos);
uint32_t UDBIndex_entryCount(UDBIndex* self);
// A walk over every record asks for every entry in no useful order: holding the file's entries
// in memory turns one read per entry into a few reads in all. posOf_ then answers from memory
// exactly as the file would. The file changes only at apply, which lets go of them, as do
// begin, open and close. Nothing is held when the file is larger than maxBytes or memory is
// short. Returns 1 when the entries are held.
int UDBIndex_holdEntries_(UDBIndex* self, uint32_t maxBytes);
void UDBIndex_releaseEntries(UDBIndex* self);
uint32_t UDBIndex_newPid(UDBIndex* self);
// False when the file could not be read whole: nothing is then known to be free.
bool UDBIndex_collectFreePids(UDBIndex* self);
