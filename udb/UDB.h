// UDB: the record store. Byte strings under 32-bit pids, changed in transactions that are
// atomic across a crash. It joins the record index and the record data file, each with its
// journal, by a one-byte marker file.
//
// Files of a store with base path P:
//   P.udbIndex        index, see UDBIndex.h       P.udbIndex.log   its journal, see JFile.h
//   P.udbData         records, see UDBData.h      P.udbData.log    its journal
//   P.committed       marker: one byte at offset 0; 1 while a commit copies the two journals
//                     into their files, 0 otherwise. Any byte other than 0 counts as 1; empty
//                     (a store that never committed) counts as 0: its journals are emptied.
//
// Transactions: UDB_begin, then UDB_insert_ / UDB_update_with_ / UDB_remove_ (journaled only),
// then UDB_commit. Reads (UDB_fetch_) see the store as of the last commit. Mutations outside a
// transaction print "UDB error - mutation operations must be within a transaction" and end the
// process with status 1.
//
// Failure, where the record store leaves a choice:
// - UDB_open returns kUDBIoError when one of the five files can be neither opened nor created,
//   when the journals cannot be emptied or recovered, or when a committed transaction cannot
//   be copied into the files; the store is then closed and nothing on disk is lost: a later
//   open (once the disk is fixed or has room) recovers it. Damaged journals are reported on
//   stdout and the open goes on, as does the rest of the store.
// - UDB_commit returns a UDBStatus (below). Whatever it returns, the files on disk hold the
//   store as after the last good commit or as after this one, whole, never a mix.
// - A store whose marker is not known to be 0 on disk (a new store, or one reopened after a
//   crash during a commit) has it set to 0 by its next commit before any journal is marked,
//   so a crash between marking the two journals can never leave one replayed and not the other.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"
#include "base/Fs.h"
#include "udb/JFile.h"

struct UDBIndex;
struct UDBData;

enum UDBStatus : int {
  // Committed: durable and applied to the files; the store is open.
  kUDBOk = 0,
  // Not committed (a journal or the marker could not be written, flushed or synced): the store
  // is as after the last good commit, open and usable; pids handed out and records stored since
  // then are void, so the caller reloads what it caches. Reported on stdout.
  kUDBRolledBack = 1,
  // The store could not be settled in place (the reopen that rolls back or completes the
  // commit failed, or the outcome could not be made certain): it is closed. The next UDB_open
  // that succeeds finds it as before or as after the transaction, whole.
  kUDBIoError = 2,
};

// The marker file as an open finds it. The open creates a missing one (empty) before it looks.
enum UDBMarkerState : int {
  kUDBMarkerMissing = 0,
  kUDBMarkerEmpty,       // zero bytes
  kUDBMarkerUnreadable,  // not empty, but its first byte cannot be read
  kUDBMarkerByte,        // its first byte could be read
};

// The open's one rule for the journals: true when it keeps their committed records and replays
// them, false when it empties both. `byte` is the marker's first byte (kUDBMarkerByte only).
// For readers that must judge a store as its next open will treat it.
bool UDB_replaysJournalsForMarker_byte_(UDBMarkerState state, uint8_t byte);

// The marker file is "<base>.committed" (the index's and data file's names: UDBIndex.h, UDBData.h).
constexpr const char* kUDBMarkerSuffix = "committed";

// The marker file at a path as an open would read it, read without changing anything (a
// missing one is not created): for a check that describes a store as it was found.
struct UDBMarkerScan {
  UDBMarkerState state;
  uint8_t byte;  // kUDBMarkerByte only
  int64_t size;  // bytes in the file; 0 when missing
  bool regular;  // a regular file (false when missing)
};
void UDB_scanMarker_into_(const char* path, UDBMarkerScan* out);

// The parts of a store that its open would change, as they stand before it.
struct UDBFileScan {
  UDBMarkerScan marker;
  bool replays;            // the next open replays the journals rather than empty them
  JFileJournalScan index;  // each judged against the file it applies to, as the replay does
  JFileJournalScan data;
};

struct UDB {
  char* path;           // owned; "default" until set
  char* committedPath;  // owned; path + ".committed"
  UDBIndex* index;      // owned
  UDBData* data;        // owned
  uint8_t inTransaction;
  uint8_t isOpen;
  uint8_t markerClear;    // the marker is known to hold 0 on disk
  uint8_t direct;         // the running transaction is direct (UDB_beginDirect)
  FsFile* committedFile;  // owned; the marker; null while closed
};

UDB* UDB_new();
// Closes without committing and releases everything; null is fine.
void UDB_free(UDB* self);
void UDB_setPath_(UDB* self, const char* path);
// kUDBOk or kUDBIoError (see above). Opening an open store does nothing.
[[nodiscard]] UDBStatus UDB_open(UDB* self);
int UDB_isOpen(const UDB* self);
// The marker and journals of the store at `path` (as UDB_setPath_ takes it), read only: for a
// store no one has open.
void UDB_scanFilesAt_into_(const char* path, UDBFileScan* out);
// Closes the files; what was journaled since the last commit is thrown away at the next open.
void UDB_close(UDB* self);
// Closes and deletes the five files; kUDBIoError when one existed and stayed.
[[nodiscard]] UDBStatus UDB_delete(UDB* self);

void UDB_begin(UDB* self);
// A transaction whose writes go straight into the index and data files (no journal, no marker)
// and whose commit only syncs them: for a store that nothing opens after a crash until the
// caller has named it somewhere durable once the commit succeeded, such as a compaction's fresh
// copy. When its commit fails the files hold an unknown part of it, and the caller deletes
// the store instead of the guarantee above.
void UDB_beginDirect(UDB* self);
[[nodiscard]] UDBStatus UDB_commit(UDB* self);

uint32_t UDB_newPid(UDB* self);
// Stores a copy of the bytes under a new pid and returns it.
uint32_t UDB_insert_(UDB* self, ByteSpan bytes);
// Stores a copy of the bytes under pid (1 to 2^29 - 1; anything else ends the process).
void UDB_update_with_(UDB* self, uint32_t pid, ByteSpan bytes);
// The bytes last committed for pid, or the empty span. Valid until the next UDB_fetch_.
ByteSpan UDB_fetch_(UDB* self, uint32_t pid);
// Removes pid's committed record and frees the pid; nothing when it has none.
void UDB_remove_(UDB* self, uint32_t pid);
// Removes pid's record as the open transaction sees it: the committed one as UDB_remove_ does,
// and also one stored under pid only in this transaction (which UDB_remove_ leaves stored):
// pid's entry becomes 0 at the commit whatever it held, and the pid is free at once. For an
// owner that removes what it has just stored; a pid it never held must not be passed.
void UDB_discard_(UDB* self, uint32_t pid);
int32_t UDB_maxPos(UDB* self);
// Whether the data file holds anything past its own header: a store that ever committed a
// record does, whatever its index now says.
int UDB_holdsRecords(UDB* self);
// Pids whose committed index entry names a record (entries that cannot be read count as none).
// Reads the whole index (a walk of its own: not inside UDB_startWalk_): for a check before
// something that must not lose records.
uint32_t UDB_storedCount(UDB* self);
// For a walk over every record, until UDB_endWalk or the next begin, commit or close: the
// index's entries held in memory when its file is no larger than 8 MiB
// (UDBIndex_holdEntries_), and the data file read through a window (UDBData_startWindow_).
// Reads answer exactly as without.
void UDB_startWalk_(UDB* self);
void UDB_endWalk(UDB* self);
