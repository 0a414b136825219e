// LadderDB: an ordered key-value database of byte strings held as a skip list (at most 16
// levels, level probability 0.5) whose records (LadderDBRecord.h) live one by one in a record
// store (udb/UDB.h) under record ids (pids). Records are read from the store when a search or a
// walk reaches them, cached, and written back in batches inside store transactions.
//
// Life cycle: LadderDB_new -> LadderDB_setPath_ -> LadderDB_open -> any number of
// transactions (LadderDB_begin, changes, LadderDB_sync any number of times, LadderDB_commit)
// -> LadderDB_close or LadderDB_delete -> LadderDB_free. Reads need no transaction. A sync or
// commit with changes pending outside a transaction ends the process (the store's guard).
//
// Keys order by ByteSpan_compare_: unsigned bytes, then the shorter key first. Keys, values and
// prefixes are copied in; spans and record pointers handed out stay valid until the next
// insertion or replacement of that key, removal, sync, commit, later read or LadderDB_free (a
// read may trim the cache, below): use what one read returns before the next, or hold a cursor.
//
// The cache: every record in memory sits once in the age list (young end `youngest`, in order
// of creation or loading). A sync that finds more than `cacheHighLimit` records cached keeps
// the header, the `cacheKeepCount` youngest records, the records live cursors stand on and the
// records saved into the still open transaction, and releases the rest; reads that leave more
// than `cacheHighLimit` cached trim the same way (LadderDB_trimAfterRead_). Records saved into an
// open transaction stay until it commits: the store answers reads with committed bytes only, so
// a released copy read back would undo the open transaction's changes.
//
// Lookups of a key (LadderDB_at_, and the search for an existing key in LadderDB_at_put_ and
// LadderDB_at_replace_) start below the levels the hint holds, so they read only the records
// of the lower levels from the store; they find what a search from the header finds.
//
// Damage: a link to a pid the store does not hold ends the walk there and prints
// "MISSING SKIP RECORD WITH PID: <pid>"; a link that leads back to the header or to a key that
// does not order after the current one (a cycle) ends the walk there with a report.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"
#include "ladderdb/LadderDBCursor.h"
#include "ladderdb/LadderDBRecord.h"
#include "udb/UDB.h"

struct BStream;
struct LadderDBHint;
struct List;
struct MtRandom;
struct PHash;
struct UDB;

struct LadderDB {
  UDB* store;                 // owned
  int32_t headerPid;          // where the header is looked for; 1 in a new object
  LadderDBRecord* header;     // in the cache; none until LadderDB_open
  LadderDBRecord* youngest;   // young end of the age list
  LadderDBRecord* update[kLadderDBMaxLevel];  // per level, last record before the searched key
  float probability;          // 0.5
  BStream* stream;            // owned scratch stream for encoding and decoding records
  List* cursors;              // owned list of the live cursors (the cursors are their owners')
  List* dirtyList;            // owned list of records to save at the next sync
  List* removalList;          // owned list of pids, as (void*)(uintptr_t), to delete at next sync
  int32_t cachedCount;        // records in memory
  int32_t cacheHighLimit;     // 10000
  int32_t cacheKeepCount;     // 500
  PHash* pidMap;              // owned: pid -> cached record
  MtRandom* random;           // owned: source of record levels
  // Incremented by every successful commit; a record whose savedEpoch equals it waits in the
  // open transaction.
  uint32_t commitEpoch;
  // Cached records saved into the open transaction (kept in memory until it commits): what a
  // caller that bounds its batches looks at.
  int32_t uncommittedCount;
  // Shells of released records still pointed to (LadderDBRecord.h), linked by olderRecord.
  LadderDBRecord* releasedShells;
  // Set by a trim: every record beyond the cacheKeepCount youngest is held for a reason that
  // lasts until a commit or a cursor move, so the next trim need only look at the records
  // that entered the young end since (recordsAddedSinceTrim, at most the cache's size) and
  // were pushed past the youngest.
  uint8_t trimSettled;
  int32_t recordsAddedSinceTrim;
  // Set by a trim: the record at position cacheKeepCount - 1 from the young end, the last of
  // the youngest that a trim keeps whatever they are (isKept marks them all, and no other).
  // Kept in place as records enter and leave the age list, so that an incremental trim starts
  // right behind it instead of counting its way there. None: the next trim is a full one.
  LadderDBRecord* keepBoundary;
  // Records released by trims since freed memory was last handed back to the system.
  int32_t releasedSinceReturn;
  // Owned: the upper levels' keys and pids (LadderDBHint.h), where lookups of a key start.
  // Built by a count or a copy into this database, or by the first lookup without one; kept up
  // to date by insertions, removals and saves; thrown away by a failed commit.
  LadderDBHint* hint;
  // Damage reports since the object was made. Once there is one, lookups no longer take the
  // hint (a damaged list's searches must end where its links end); a walk that must be whole
  // compares the count before and after.
  uint32_t damageCount;
  // The open found a store that holds records but could not read its header under pid 1. The
  // header it made in its place is empty and would be saved under another pid, hiding every
  // record for good: such a database must not be written.
  uint8_t headerLost;
};

LadderDB* LadderDB_new();
// Releases every cached record and every cursor still registered (their owners must not release
// them afterwards), closes the store without a commit, frees the object. Null is fine.
void LadderDB_free(LadderDB* self);
void LadderDB_setPath_(LadderDB* self, const char* path);
// Opens the store (recovering it) and reads the header under pid 1, or makes a new one (and
// sets headerLost, with a report, when the store holds records: see there).
// Returns kUDBOk, or the store's failure code (kUDBIoError) when it could not be opened.
[[nodiscard]] UDBStatus LadderDB_open(LadderDB* self);
// Closes the store; nothing is saved and cached records stay in memory.
void LadderDB_close(LadderDB* self);
// Closes the store and deletes its files. Returns kUDBOk, or kUDBIoError when a file stayed.
[[nodiscard]] UDBStatus LadderDB_delete(LadderDB* self);

void LadderDB_begin(LadderDB* self);
// UDB_beginDirect: a transaction written straight into the files, for a store nothing opens
// until the caller names it after the commit (a compaction's copy); see there.
void LadderDB_beginDirect(LadderDB* self);
// Saves dirty records and pending removals into the open transaction, then trims the cache.
void LadderDB_sync(LadderDB* self);
// LadderDB_sync, then the store's commit. Returns kUDBOk when the transaction is durable,
// otherwise the record store's failure code: the transaction is void and the store
// holds what it held after the previous commit. The database then drops every cached record
// (cursors end, spans and records handed out are invalid) and reads the header again if the
// store is still open, so that memory matches the store; the failed changes are gone.
[[nodiscard]] UDBStatus LadderDB_commit(LadderDB* self);
// End of the store's data file.
int32_t LadderDB_maxPos(LadderDB* self);

// The value stored under the key (a view into the record), or the empty span when absent.
ByteSpan LadderDB_at_(LadderDB* self, ByteSpan key);
// 1 when the key was present and its value replaced, 0 when a record was inserted.
int LadderDB_at_put_(LadderDB* self, ByteSpan key, ByteSpan value);
// 1 when the key was present and its value replaced; 0 and no change at all when absent.
int LadderDB_at_replace_(LadderDB* self, ByteSpan key, ByteSpan value);
// Removes the key's record if present. Cursors standing on it move to its former successor
// (their next step yields that record) or end.
void LadderDB_removeAt_(LadderDB* self, ByteSpan key);
// Number of records; reads every record not cached.
int32_t LadderDB_count(LadderDB* self);
// The record with the smallest key, or none.
LadderDBRecord* LadderDB_firstRecord(LadderDB* self);
// The record with the key, else the last record before it (possibly the header), or none in a
// database that never held a record.
LadderDBRecord* LadderDB_goto_(LadderDB* self, ByteSpan key);
// The next record after r in a level-0 walk, or none at the end. A link back to the header or
// to a key not after r's (damage) ends the walk with a report.
LadderDBRecord* LadderDB_successorOf_(LadderDB* self, LadderDBRecord* r);
// Inserts every record into `target` in key order. The target must be open and inside a
// transaction. Into an empty target each record is saved once, when its links are final, and
// leaves memory at once: such a target must not be read before its commit. Into a target that
// holds records, each is inserted and the target synced after it. Returns the number of records
// copied; a walk that damage ends copies fewer than the store holds (damageCount tells).
int32_t LadderDB_copyTo_(LadderDB* self, LadderDB* target);

// Search: `update` gets, per level, the last record before the key. With quick set the search
// stops at the first level where it meets the key. Returns the record with the key, or none.
LadderDBRecord* LadderDB_find_quick_(LadderDB* self, ByteSpan key, int quick);
LadderDBRecord* LadderDB_lookup_(LadderDB* self, ByteSpan key);
// The level for a new record: 1 + one per draw below `probability`, at most 16 and at most one
// above the header's level.
int32_t LadderDB_randomLevel(LadderDB* self);

// Cursors (LadderDBCursor.h for the cursor's own operations).
LadderDBCursor* LadderDB_newCursor(LadderDB* self);
// Creates a cursor, stores it in *place (also when nothing matches; the caller releases it)
// and returns the first record whose key begins with the prefix, or none.
LadderDBRecord* LadderDB_firstWithPrefix_cursor_(LadderDB* self, ByteSpan prefix,
                                                 LadderDBCursor** place);
// Moves the cursor on; its record if that still begins with the prefix, else none.
LadderDBRecord* LadderDB_nextWithPrefix_cursor_(LadderDB* self, ByteSpan prefix,
                                                LadderDBCursor* cursor);
// 1 when the record's key begins with the prefix as a zero-terminated text (the header never).
int LadderDB_record_matchesPrefix_(LadderDB* self, LadderDBRecord* r, ByteSpan prefix);

// Record cache (LadderDBCache.cpp).
// A new record at the young end of the age list.
LadderDBRecord* LadderDB_newRecord(LadderDB* self);
// Moves the record to the young end of the age list.
void LadderDB_noteAccessedRecord_(LadderDB* self, LadderDBRecord* r);
// Takes a record that is about to be released out of the age list and the pid map.
void LadderDB_noteWillFreeRecord_(LadderDB* self, LadderDBRecord* r);
// Lists a record that just became dirty for the next sync (only while the store is open).
void LadderDB_noteDirtyRecord_(LadderDB* self, LadderDBRecord* r);
// The record of the pid from the cache or the store; none for pid 0 or a pid the store does
// not hold (reported, except for pid 1).
LadderDBRecord* LadderDB_recordAtPid_(LadderDB* self, int32_t pid);
// Writes one dirty record into the open transaction.
void LadderDB_saveRecord_(LadderDB* self, LadderDBRecord* r);
void LadderDB_trimCache(LadderDB* self);
// For a caller that has gone idle: trims to the cacheKeepCount youngest (and the records that
// must stay) whatever the count, fits the pid map to what stays, and hands freed memory back to
// the system. A busy cache holds up to cacheHighLimit records, and keeps a pid map sized for
// them across its trims; a resting one need not.
void LadderDB_trimWhenIdle(LadderDB* self);
// The trim of a sync, run after a read (count, lookup, walk step, copy step) once more than
// cacheHighLimit records are cached besides those waiting in the open transaction, so reads
// bound memory as writes do. `keep` (none allowed) stays cached: the record the read returns.
void LadderDB_trimAfterRead_(LadderDB* self, LadderDBRecord* keep);
// Releases every cached record, youngest first; header becomes none.
void LadderDB_releaseAllRecords(LadderDB* self);
// A record just got its pid from the store (LadderDBRecord_ensurePid, a save).
void LadderDB_notePidGiven_(LadderDB* self, LadderDBRecord* r);
// A damaged list was met: the hint is thrown away for good.
void LadderDB_noteDamage(LadderDB* self);
// Keeps track of released shells (LadderDBRecord_release).
void LadderDB_noteShellKept_(LadderDB* self, LadderDBRecord* shell);
void LadderDB_noteShellFreed_(LadderDB* self, LadderDBRecord* shell);
