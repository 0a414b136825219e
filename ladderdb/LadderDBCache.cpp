// The record cache of a LadderDB: the pid map, the age list, loading, saving and the trim.
//
// Invariants the trim rests on:
// 1. Every record in memory is in the age list exactly once; cachedCount counts them.
// 2. A sync saves every listed dirty record before it trims, so a released record carries no
//    unsaved change and reading it again gives back what it held.
// 3. The store answers reads with committed bytes only. A record saved into the open
//    transaction (savedEpoch == commitEpoch) therefore stays in memory until that transaction
//    commits; uncommittedCount counts such records.
// 4. A record released by the trim leaves no pointer to freed memory behind: its own pointers
//    are dropped, and while kept records still point to it its shell stays (without contents)
//    until they follow or drop those pointers. A full trim turns the kept records' pointers
//    into pids at once; an incremental one leaves shells.
// 5. After a trim every record beyond the cacheKeepCount youngest is held (uncommitted, dirty,
//    without pid, the header, or a cursor's) until a commit or a cursor move (trimSettled).
//    Records only enter at the young end, so the next trim finds every record that may go
//    among the first cacheKeepCount + recordsAddedSinceTrim: a long transaction does not walk
//    all its uncommitted records at every sync.
//    keepBoundary, the last of those youngest, moves with every entry and exit at the young end,
//    so the incremental trim begins behind it: a write burst above the high limit costs each
//    sync a look at the few records it pushed past the youngest, not a walk over all of them.
// 6. Reads trim too (LadderDB_trimAfterRead_), between two steps of the read, with the record
//    they hand back moved to the young end; cursors' records stay, so walks go on.

#include <sys/types.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <stdint.h>
#include <stdlib.h>

#include "base/Diag.h"
#include "base/List.h"
#include "base/PHash.h"
#include "base/UArray.h"
#include "ladderdb/LadderDB.h"
#include "ladderdb/LadderDBHint.h"
#include "udb/BStream.h"
#include "udb/UDB.h"

namespace {

void unlinkFromAgeList(LadderDB* self, LadderDBRecord* r) {
  if (self->youngest == r) self->youngest = r->olderRecord;
  if (r->newerRecord) r->newerRecord->olderRecord = r->olderRecord;
  if (r->olderRecord) r->olderRecord->newerRecord = r->newerRecord;
  r->newerRecord = nullptr;
  r->olderRecord = nullptr;
}

bool isUncommitted(const LadderDB* self, const LadderDBRecord* r) {
  return r->savedEpoch == self->commitEpoch;
}

bool isCursorRecord(const LadderDB* self, const LadderDBRecord* r) {
  for (uint32_t i = 0; i < self->cursors->count; i++) {
    const LadderDBCursor* c = static_cast<const LadderDBCursor*>(List_itemAt_(self->cursors, i));
    if (c && c->record == r) return true;
  }
  return false;
}

// Records the trim must keep whatever their age.
bool mustStay(const LadderDB* self, const LadderDBRecord* r) {
  return isUncommitted(self, r) || r->isDirty || r->pid == 0 || r == self->header ||
         isCursorRecord(self, r);
}

// Without a boundary nothing is maintained; the next trim must be a full one.
void dropKeepBoundary(LadderDB* self) {
  self->keepBoundary = nullptr;
  self->trimSettled = 0;
}

// A read's trim puts the header in front of the record the read hands back: with fewer than two
// kept, that record would be released under the caller.
constexpr int32_t kLeastKept = 2;

// Every record is looked at: marks, then kept records let go of pointers into released ones.
void trimFully(LadderDB* self) {
  int32_t seen = 0;
  int32_t keepCount = self->cacheKeepCount < kLeastKept ? kLeastKept : self->cacheKeepCount;
  self->keepBoundary = nullptr;
  for (LadderDBRecord* r = self->youngest; r; r = r->olderRecord, seen++) {
    r->isKept = seen < keepCount;
    if (seen == keepCount - 1) self->keepBoundary = r;
    r->isMarked = r->isKept || mustStay(self, r);
  }
  for (LadderDBRecord* r = self->youngest; r; r = r->olderRecord) {
    if (r->isMarked) LadderDBRecord_dropUnmarkedPointers(r);
  }
  LadderDBRecord* r = self->youngest;
  while (r) {
    LadderDBRecord* older = r->olderRecord;
    if (!r->isMarked) LadderDBRecord_release(r);
    r = older;
  }
}

// Only the records pushed past the youngest since the last trim are looked at (invariant 5):
// they follow the boundary.
void trimIncrementally(LadderDB* self) {
  LadderDBRecord* r = self->keepBoundary->olderRecord;
  for (int32_t seen = 0; r && seen < self->recordsAddedSinceTrim; seen++) {
    LadderDBRecord* older = r->olderRecord;
    if (!mustStay(self, r)) LadderDBRecord_release(r);
    r = older;
  }
}

bool storeIsOpen(const LadderDB* self) { return self->store && UDB_isOpen(self->store); }

// The pid map never shrinks by itself: after a count or a walk of a large database it would keep
// a slot for every record ever cached. A trim that leaves it mostly empty moves the cached
// records into a map sized for them.
constexpr uint32_t kPidMapSparse = 8;  // slots per table per key that call for a smaller map
constexpr uint32_t kPidMapSmall = 1024;

// A busy cache fills back to the high limit between trims, and a map fitted to the kept records
// would grow back through every size on the way. Its fixed hashing settles the pids that a busy
// cache holds (runs of neighbours around the keys looked up) only in tables several times larger
// than the high limit: at 10^5 keys ten thousand records grew it to 2^16 records per table at
// every refill, with long failed insertions on the way, a tenth of the daemon's time with gets
// in flight. So busy trims leave alone a map within four times the high limit's table; the trim
// at rest fits it. Not more: in larger tables the same hashing settles these pids worse, and a
// map kept at 2^17 doubled twice more in a stream of sets at 10^6 keys (24 MiB at the peak).
constexpr uint32_t kBusyPidMapSpread = 4;

uint32_t busyPidMapFloor(const LadderDB* self) {
  uint32_t slots = kPidMapSmall;
  uint32_t wanted = self->cacheHighLimit > 0 ? static_cast<uint32_t>(self->cacheHighLimit) : 0;
  while (slots < wanted && slots < (1u << 26)) slots <<= 1;
  return slots * kBusyPidMapSpread;
}

void fitPidMap(LadderDB* self, uint32_t floor) {
  PHash* old = self->pidMap;
  if (old->tableSize <= floor || old->numKeys * kPidMapSparse > old->tableSize) return;
  PHash* fitted = PHash_new();
  for (LadderDBRecord* r = self->youngest; r; r = r->olderRecord) {
    if (r->pid != 0 && PHash_at_(old, r->pid) == r) PHash_at_put_(fitted, r->pid, r);
  }
  PHash_free(old);
  self->pidMap = fitted;
}

// glibc keeps freed blocks in its free lists, resident, up to the highest the cache ever
// reached; handing the free pages back keeps the resident size near what is cached. (musl's
// allocator returns them itself.) Handing back walks the whole heap, so it waits until trims
// have released enough records for whole pages to have come free: a write burst above the high
// limit trims at every sync and releases a record or none each time.
constexpr int32_t kReleasedBeforeReturn = 1024;

void handBackFreedMemory(LadderDB* self) {
  self->releasedSinceReturn = 0;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void returnFreedMemory(LadderDB* self, int32_t released) {
  self->releasedSinceReturn += released;
  if (self->releasedSinceReturn >= kReleasedBeforeReturn) handBackFreedMemory(self);
}

// The trim proper, whatever the count; returns how many records it released.
int32_t trimToKeep(LadderDB* self) {
  if (self->header) LadderDB_noteAccessedRecord_(self, self->header);
  int32_t before = self->cachedCount;
  if (self->trimSettled && self->keepBoundary) {
    trimIncrementally(self);
  } else {
    trimFully(self);
  }
  self->trimSettled = 1;
  self->recordsAddedSinceTrim = 0;
  return before - self->cachedCount;
}

}  // namespace

LadderDBRecord* LadderDB_newRecord(LadderDB* self) {
  LadderDBRecord* r = LadderDBRecord_new(self);
  self->cachedCount++;
  LadderDB_noteAccessedRecord_(self, r);
  return r;
}

void LadderDB_noteAccessedRecord_(LadderDB* self, LadderDBRecord* r) {
  if (self->youngest == r) return;
  // Once the count covers every cached record the next trim looks at all of them anyway; the
  // cap keeps a database that never trims (inserts and removals that balance, for months) from
  // overflowing it.
  if (self->recordsAddedSinceTrim < self->cachedCount) self->recordsAddedSinceTrim++;
  if (LadderDBRecord* b = self->keepBoundary) {
    if (!r->isKept) {
      // A record from behind the boundary (or a new one) joins the youngest: the boundary
      // falls behind them and its newer neighbour takes its place.
      b->isKept = 0;
      self->keepBoundary = b->newerRecord ? b->newerRecord : r;
      r->isKept = 1;
    } else if (r == b) {
      self->keepBoundary = b->newerRecord;  // r is not the youngest, so there is one
    }
  }
  unlinkFromAgeList(self, r);
  r->olderRecord = self->youngest;
  if (self->youngest) self->youngest->newerRecord = r;
  self->youngest = r;
}

void LadderDB_noteWillFreeRecord_(LadderDB* self, LadderDBRecord* r) {
  self->cachedCount--;
  if (self->keepBoundary && r->isKept) {
    // One of the youngest leaves: the first record behind the boundary moves up to it.
    LadderDBRecord* next = self->keepBoundary->olderRecord;
    if (next) {
      next->isKept = 1;
      self->keepBoundary = next;
    } else {
      dropKeepBoundary(self);
    }
  }
  r->isKept = 0;
  unlinkFromAgeList(self, r);
  if (r->pid != 0 && PHash_at_(self->pidMap, r->pid) == r) PHash_removeKey_(self->pidMap, r->pid);
  if (isUncommitted(self, r)) self->uncommittedCount--;
  for (int i = 0; i < kLadderDBMaxLevel; i++) {
    if (self->update[i] == r) self->update[i] = nullptr;
  }
  if (self->header == r) self->header = nullptr;
}

void LadderDB_noteDirtyRecord_(LadderDB* self, LadderDBRecord* r) {
  if (storeIsOpen(self)) List_push_(self->dirtyList, r);
}

LadderDBRecord* LadderDB_recordAtPid_(LadderDB* self, int32_t pid) {
  if (pid == 0) return nullptr;
  LadderDBRecord* r = static_cast<LadderDBRecord*>(PHash_at_(self->pidMap, pid));
  if (r) return r;
  ByteSpan bytes;
  ByteSpan_clear(&bytes);
  if (pid > 0 && storeIsOpen(self)) bytes = UDB_fetch_(self->store, pid);
  if (bytes.size > 0) {
    r = LadderDB_newRecord(self);
    BStream_assignBytes_count_(self->stream, bytes.data, bytes.size);
    LadderDBRecord_readFrom_(r, self->stream);
    LadderDBRecord_pid_(r, pid);
    return r;
  }
  // Pid 1 is where an open looks for the header; a new store has nothing there.
  if (pid != 1) {
    Diag_printf("MISSING SKIP RECORD WITH PID: %zi\n", static_cast<ssize_t>(pid));
    LadderDB_noteDamage(self);
  }
  return nullptr;
}

void LadderDB_saveRecord_(LadderDB* self, LadderDBRecord* r) {
  if (!r->isDirty) return;
  BStream_clear(self->stream);
  LadderDBRecord_writeTo_(r, self->stream);
  ByteSpan bytes;
  ByteSpan_fromUArray_(&bytes, BStream_byteArray(self->stream));
  if (r->pid != 0) {
    UDB_update_with_(self->store, r->pid, bytes);
  } else {
    LadderDBRecord_pid_(r, static_cast<int32_t>(UDB_insert_(self->store, bytes)));
    LadderDB_notePidGiven_(self, r);
  }
  r->isDirty = 0;
  if (!isUncommitted(self, r)) {
    r->savedEpoch = self->commitEpoch;
    self->uncommittedCount++;
  }
}

void LadderDB_sync(LadderDB* self) {
  if (storeIsOpen(self)) {
    if (self->headerPid == 0 && self->header) {
      self->headerPid = LadderDBRecord_ensurePid(self->header);
    }
    // Saving only hands out pids; it never adds to or removes from the list being walked.
    for (uint32_t i = 0; i < self->dirtyList->count; i++) {
      LadderDB_saveRecord_(self, static_cast<LadderDBRecord*>(List_itemAt_(self->dirtyList, i)));
    }
    for (uint32_t i = 0; i < self->removalList->count; i++) {
      uintptr_t pid = reinterpret_cast<uintptr_t>(List_itemAt_(self->removalList, i));
      // Also a record first stored in this transaction: UDB_remove_ would leave it stored,
      // unreachable, for good.
      UDB_discard_(self->store, static_cast<uint32_t>(pid));
    }
  }
  List_clear(self->dirtyList);
  List_clear(self->removalList);
  LadderDB_trimCache(self);
}

void LadderDB_trimCache(LadderDB* self) {
  if (self->cachedCount <= self->cacheHighLimit) return;
  int32_t released = trimToKeep(self);
  fitPidMap(self, busyPidMapFloor(self));
  returnFreedMemory(self, released);
}

void LadderDB_trimWhenIdle(LadderDB* self) {
  if (self->cachedCount > self->cacheKeepCount) trimToKeep(self);
  fitPidMap(self, kPidMapSmall);  // also when busy trims left the cache below the keep count
  handBackFreedMemory(self);
}

void LadderDB_trimAfterRead_(LadderDB* self, LadderDBRecord* keep) {
  // Records waiting in the open transaction cannot go: counting them would trim at every read
  // of a long transaction and free nothing.
  if (self->cachedCount - self->uncommittedCount <= self->cacheHighLimit) return;
  if (keep) LadderDB_noteAccessedRecord_(self, keep);
  LadderDB_trimCache(self);
}

void LadderDB_releaseAllRecords(LadderDB* self) {
  while (self->youngest) LadderDBRecord_free(self->youngest);
  self->header = nullptr;
  // The records that pointed to the shells are gone without counting down.
  while (LadderDBRecord* shell = self->releasedShells) {
    self->releasedShells = shell->olderRecord;
    free(shell);
  }
  dropKeepBoundary(self);
}

void LadderDB_notePidGiven_(LadderDB* self, LadderDBRecord* r) {
  if (r != self->header && self->hint->level > 0 && r->level >= self->hint->level) {
    LadderDBHint_key_pid_(self->hint, LadderDBRecord_keySpan(r), r->pid);
  }
}

void LadderDB_noteDamage(LadderDB* self) {
  self->damageCount++;
  LadderDBHint_clear(self->hint);
}

void LadderDB_noteShellKept_(LadderDB* self, LadderDBRecord* shell) {
  shell->newerRecord = nullptr;
  shell->olderRecord = self->releasedShells;
  if (self->releasedShells) self->releasedShells->newerRecord = shell;
  self->releasedShells = shell;
}

void LadderDB_noteShellFreed_(LadderDB* self, LadderDBRecord* shell) {
  if (self->releasedShells == shell) self->releasedShells = shell->olderRecord;
  if (shell->newerRecord) shell->newerRecord->olderRecord = shell->olderRecord;
  if (shell->olderRecord) shell->olderRecord->newerRecord = shell->newerRecord;
}
