// Ordering the store's atomicity rests on (each "set" is write, flush, fsync):
//
// 0. Before any journal of a commit is marked, the marker holds 0 on disk. An open that finds
//    it 0 empties both journals, so a crash while only one journal is marked loses the
//    transaction as a whole. (A marker left at 1 by an earlier run is set to 0 first; an empty
//    one, of a store that never committed, counts as 0.)
// 1. The marker is set to 1 only after both journals are marked committed and synced: a marker
//    of 1 promises that both journals hold the whole transaction, and an open that finds it
//    replays both.
// 2. Index and data files are written only by those replays, so their bytes change only while
//    the marker is 1, and a replay cut short is redone from the start at the next open.
// 3. The marker goes back to 0 only after both replays have synced their files and emptied
//    their journals.
// 4. When a step fails in process, the store is settled by the same path a crash takes: close
//    and reopen. Before the marker is set that loses the transaction; after it the reopen
//    replays it. A marker of 1 that could not be confirmed is put back to 0 if that can be
//    confirmed, and otherwise the outcome is left to the next open (kUDBIoError).
// 5. Because of 0, a journal is marked with one sync (JFile_markCommittedUnderMarker): a power
//    cut that leaves its 2 on disk without its records leaves the marker 0, and the journal is
//    thrown away. The applies that follow find both journals marked and sync nothing again.
#include "udb/UDB.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/Diag.h"
#include "udb/JFile.h"
#include "udb/UDBData.h"
#include "udb/UDBIndex.h"

namespace {

char* joinText(const char* a, const char* b, const char* c = "") {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char* text = static_cast<char*>(malloc(la + lb + lc + 1));
  if (!text) Diag_fatal(1, "UDB: out of memory\n");
  memcpy(text, a, la);
  memcpy(text + la, b, lb);
  memcpy(text + la + lb, c, lc + 1);
  return text;
}

void requireTransaction(const UDB* self) {
  if (!self->inTransaction)
    Diag_fatal(1, "UDB error - mutation operations must be within a transaction\n");
}

bool writeMarker(UDB* self, uint8_t value) {
  const Fs* fs = Fs_current();
  FsFile* f = self->committedFile;
  // One call where the table has pwrite; the marker file is read only at open.
  bool written = f && (fs->pwrite ? fs->pwrite(f, &value, 1, 0) == 1
                                   : fs->seek(f, 0, SEEK_SET) == 0 &&
                                         fs->write(f, &value, 1, 1) == 1 && fs->flush(f) == 0);
  if (written && fs->sync(f) == 0) return true;
  Diag_printf("UDB: cannot set the marker '%s' to %d: %s\n", self->committedPath, value,
              strerror(errno));
  return false;
}

void closeFiles(UDB* self) {
  UDBIndex_close(self->index);
  UDBData_close(self->data);
  if (self->committedFile) Fs_current()->close(self->committedFile);
  self->committedFile = nullptr;
  self->isOpen = 0;
}

// The marker's first byte as the open reads it, from an open file of `size` bytes.
UDBMarkerState readMarker(FsFile* f, int64_t size, uint8_t* byte) {
  const Fs* fs = Fs_current();
  UDBMarkerState state = kUDBMarkerByte;
  if (size == 0) {
    state = kUDBMarkerEmpty;
  } else if (fs->seek(f, 0, SEEK_SET) != 0 || fs->read(f, byte, 1, 1) != 1) {
    state = kUDBMarkerUnreadable;
  }
  fs->clearError(f);
  return state;
}

// Opens and recovers the five files. `replayed`: the marker was not 0, so committed journal
// records were kept and replayed. `damaged`: a journal could not be replayed whole.
UDBStatus openFiles(UDB* self, bool* damaged) {
  const Fs* fs = Fs_current();
  *damaged = false;
  self->committedFile = JFile_openOrCreatePath_(self->committedPath);
  if (!self->committedFile) return kUDBIoError;
  uint8_t marker = 0;
  UDBMarkerState state = readMarker(self->committedFile, fs->size(self->committedFile), &marker);
  bool replays = UDB_replaysJournalsForMarker_byte_(state, marker);
  self->markerClear = !replays;
  if (!replays && (JFile_emptyLog(self->index->file) != kJFileOk ||
                   JFile_emptyLog(self->data->file) != kJFileOk)) {
    closeFiles(self);
    return kUDBIoError;
  }
  JFileStatus index = UDBIndex_open(self->index);
  JFileStatus data = index == kJFileIoError ? kJFileIoError : UDBData_open(self->data);
  if (index == kJFileIoError || data == kJFileIoError) {
    closeFiles(self);
    return kUDBIoError;
  }
  *damaged = index == kJFileDamaged || data == kJFileDamaged;
  self->isOpen = 1;
  return kUDBOk;
}

// Settles the store after a failed commit step by closing and reopening it, as a crash would.
// `settled` is what the reopen yields when it works.
UDBStatus reopen(UDB* self, UDBStatus settled) {
  uint32_t lastPid = self->index->lastPid;
  closeFiles(self);
  bool damaged = false;
  if (openFiles(self, &damaged) != kUDBOk) return kUDBIoError;
  if (damaged) {
    closeFiles(self);
    return kUDBIoError;
  }
  // Pids handed out before the failure may still be held by the caller: never reissue them.
  if (lastPid > self->index->lastPid) self->index->lastPid = lastPid;
  return settled;
}

// A step before the marker's 1 was confirmed failed.
UDBStatus rollBack(UDB* self, bool markerTouched) {
  Diag_printf("UDB: commit of '%s' failed - transaction discarded\n", self->path);
  if (markerTouched) {
    // Both journals are whole and marked: whichever byte the marker ends up holding, the
    // transaction is whole or absent. Only a confirmed 0 says which.
    if (!writeMarker(self, 0)) {
      closeFiles(self);
      return kUDBIoError;
    }
    self->markerClear = 1;
  }
  return reopen(self, kUDBRolledBack);
}

// A step after the marker's 1 was confirmed failed: the transaction is durable; the reopen
// replays it into the files.
UDBStatus rollForward(UDB* self) {
  Diag_printf("UDB: commit of '%s' interrupted - completing it from the journals\n", self->path);
  return reopen(self, kUDBOk);
}

}  // namespace

bool UDB_replaysJournalsForMarker_byte_(UDBMarkerState state, uint8_t byte) {
  switch (state) {
    case kUDBMarkerMissing:
    case kUDBMarkerEmpty:
      // The store never committed (a commit writes 0 here, synced, before it marks a journal).
      // Its journals can hold nothing but what every open journals for itself, and a power cut
      // may have torn their unsynced tail into something that reads as a committed run:
      // replaying that would apply writes no commit made.
      return false;
    case kUDBMarkerUnreadable:
      // Taken as 1: the marker may promise a commit whose journals are whole, and only the
      // replay keeps it.
      return true;
    case kUDBMarkerByte:
      break;
  }
  return byte != 0;
}

void UDB_scanMarker_into_(const char* path, UDBMarkerScan* out) {
  struct stat st;
  out->byte = 0;
  out->size = 0;
  out->regular = false;
  if (stat(path, &st) != 0) {
    out->state = kUDBMarkerMissing;
    return;
  }
  out->size = static_cast<int64_t>(st.st_size);
  out->regular = S_ISREG(st.st_mode);
  // Measured as the open measures it. Only a regular file is read: a FIFO would block, and the
  // open cannot take a directory for update at all.
  if (out->size == 0) {
    out->state = kUDBMarkerEmpty;
    return;
  }
  out->state = kUDBMarkerUnreadable;
  if (!out->regular) return;
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path, "rb");
  if (!f) return;
  uint8_t byte = 0;
  out->state = readMarker(f, out->size, &byte);
  fs->close(f);
  if (out->state == kUDBMarkerByte) out->byte = byte;
}

void UDB_scanFilesAt_into_(const char* path, UDBFileScan* out) {
  UDB* self = UDB_new();  // for the files' names; never opened
  UDB_setPath_(self, path);
  UDB_scanMarker_into_(self->committedPath, &out->marker);
  out->replays = UDB_replaysJournalsForMarker_byte_(out->marker.state, out->marker.byte);
  const JFile* kFiles[] = {self->index->file, self->data->file};
  JFileJournalScan* kScans[] = {&out->index, &out->data};
  for (int i = 0; i < 2; i++) {
    // A journal's positions are judged against the file it applies to, as the replay does.
    struct stat st;
    int64_t size = stat(kFiles[i]->dataPath, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
    JFile_scanJournal_appliedSize_into_(kFiles[i]->logPath, size, kScans[i]);
  }
  UDB_free(self);
}

UDB* UDB_new() {
  UDB* self = static_cast<UDB*>(calloc(1, sizeof(UDB)));
  if (!self) Diag_fatal(1, "UDB: out of memory\n");
  self->index = UDBIndex_new();
  self->data = UDBData_new();
  UDB_setPath_(self, "default");
  return self;
}

void UDB_free(UDB* self) {
  if (!self) return;
  UDB_close(self);
  free(self->path);
  free(self->committedPath);
  UDBIndex_free(self->index);
  UDBData_free(self->data);
  free(self);
}

void UDB_setPath_(UDB* self, const char* path) {
  char* copy = joinText(path, "");
  free(self->path);
  free(self->committedPath);
  self->path = copy;
  self->committedPath = joinText(copy, ".", kUDBMarkerSuffix);
  UDBIndex_setPath_(self->index, copy);
  UDBData_setPath_(self->data, copy);
}

UDBStatus UDB_open(UDB* self) {
  if (self->isOpen) return kUDBOk;
  bool damaged = false;
  UDBStatus status = openFiles(self, &damaged);
  if (status != kUDBOk) Diag_printf("UDB: cannot open the store '%s'\n", self->path);
  return status;
}

int UDB_isOpen(const UDB* self) { return self->isOpen; }

void UDB_close(UDB* self) {
  if (self->isOpen) closeFiles(self);
}

UDBStatus UDB_delete(UDB* self) {
  UDB_close(self);
  UDBStatus status = kUDBOk;
  if (UDBIndex_removeFiles(self->index) != kJFileOk) status = kUDBIoError;
  if (UDBData_removeFiles(self->data) != kJFileOk) status = kUDBIoError;
  const Fs* fs = Fs_current();
  if (fs->remove(self->committedPath) != 0 && fs->exists(self->committedPath)) {
    Diag_printf("UDB: cannot remove '%s': %s\n", self->committedPath, strerror(errno));
    status = kUDBIoError;
  }
  return status;
}

void UDB_begin(UDB* self) {
  UDBIndex_begin(self->index);
  UDBData_begin(self->data);
  self->inTransaction = 1;
}

void UDB_beginDirect(UDB* self) {
  UDBIndex_beginDirect(self->index);
  UDBData_beginDirect(self->data);
  self->inTransaction = 1;
  self->direct = 1;
}

UDBStatus UDB_commit(UDB* self) {
  self->inTransaction = 0;
  if (self->direct) {
    self->direct = 0;
    // Nothing reads these files after a crash until the caller names the store: neither journal
    // nor marker is needed, only both files on disk before it does.
    if (!self->isOpen) return kUDBIoError;
    bool indexSynced = UDBIndex_syncDirect(self->index) == kJFileOk;
    bool dataSynced = UDBData_syncDirect(self->data) == kJFileOk;
    if (!indexSynced || !dataSynced) return kUDBIoError;
    // The store then reads like any committed one: marker 0 on disk (a new one is still empty).
    if (!writeMarker(self, 0)) return kUDBIoError;
    self->markerClear = 1;
    return kUDBOk;
  }
  if (!self->isOpen) return kUDBIoError;
  if (!self->markerClear) {
    if (!writeMarker(self, 0)) return rollBack(self, false);
    self->markerClear = 1;
  }
  // The marker is 0 on disk, so neither journal can be replayed before it is set: one sync each,
  // and both journals written before either sync, so that one flush of the file system can
  // carry both (the same for the two replays below).
  if (JFile_markCommittedUnderMarkerWith_(self->index->file, self->data->file) != kJFileOk)
    return rollBack(self, false);
  self->markerClear = 0;
  if (!writeMarker(self, 1)) return rollBack(self, true);
  UDBIndex_releaseEntries(self->index);
  UDBData_endWindow(self->data);
  if (JFile_applyWith_(self->index->file, self->data->file) != kJFileOk) return rollForward(self);
  // Both files are complete and synced; a marker left at 1 only costs the next commit a reset.
  if (writeMarker(self, 0)) self->markerClear = 1;
  return kUDBOk;
}

uint32_t UDB_newPid(UDB* self) { return UDBIndex_newPid(self->index); }

uint32_t UDB_insert_(UDB* self, ByteSpan bytes) {
  requireTransaction(self);
  uint32_t pid = UDBIndex_newPid(self->index);
  uint32_t pos = UDBData_appendPid_bytes_(self->data, pid, bytes);
  UDBIndex_setPosOf_to_(self->index, pid, pos);
  return pid;
}

void UDB_update_with_(UDB* self, uint32_t pid, ByteSpan bytes) {
  requireTransaction(self);
  if (pid == 0 || pid >= kUDBIndexPidLimit) Diag_fatal(1, "UDB error - invalid pid %u\n", pid);
  uint32_t pos = UDBData_appendPid_bytes_(self->data, pid, bytes);
  UDBIndex_setPosOf_to_(self->index, pid, pos);
}

namespace {

// The committed record of pid, or null. A record that names another pid is damage, not data.
UDBDataRecord* committedRecord(UDB* self, uint32_t pid) {
  if (!self->isOpen) return nullptr;
  uint32_t pos = UDBIndex_posOf_(self->index, pid);
  if (pos == 0) return nullptr;
  UDBDataRecord* r = UDBData_recordAt_(self->data, pos);
  return r && r->pid == pid ? r : nullptr;
}

}  // namespace

ByteSpan UDB_fetch_(UDB* self, uint32_t pid) {
  ByteSpan span;
  ByteSpan_clear(&span);
  UDBDataRecord* r = committedRecord(self, pid);
  return r ? UDBDataRecord_readData(r) : span;
}

void UDB_remove_(UDB* self, uint32_t pid) {
  requireTransaction(self);
  UDBDataRecord* r = committedRecord(self, pid);
  if (!r) return;
  UDBData_removeRecord_(self->data, r);
  UDBIndex_setPosOf_to_(self->index, pid, 0);
}

void UDB_discard_(UDB* self, uint32_t pid) {
  requireTransaction(self);
  if (pid == 0 || pid >= kUDBIndexPidLimit) Diag_fatal(1, "UDB error - invalid pid %u\n", pid);
  UDBDataRecord* r = committedRecord(self, pid);
  if (r) UDBData_removeRecord_(self->data, r);
  // The entry journaled last wins at the replay, so a 0 here undoes an insert or update made
  // earlier in the transaction as well as the committed record.
  UDBIndex_setPosOf_to_(self->index, pid, 0);
}

int32_t UDB_maxPos(UDB* self) { return self->data->file->maxPos; }

int UDB_holdsRecords(UDB* self) {
  return self->data->file->maxPos > static_cast<int32_t>(kUDBDataHeaderSize);
}

uint32_t UDB_storedCount(UDB* self) {
  if (!self->isOpen) return 0;
  uint32_t n = 0;
  uint32_t entries = UDBIndex_entryCount(self->index);
  UDB_startWalk_(self);
  for (uint32_t pid = 1; pid < entries; pid++) {
    if (UDBIndex_posOf_(self->index, pid) != 0) n++;
  }
  UDB_endWalk(self);
  return n;
}

void UDB_startWalk_(UDB* self) {
  if (!self->isOpen) return;
  // 8 MiB is two million records: a temporary allocation a router can afford for a walk.
  UDBIndex_holdEntries_(self->index, 8u << 20);
  UDBData_startWindow_(self->data);
}

void UDB_endWalk(UDB* self) {
  UDBIndex_releaseEntries(self->index);
  UDBData_endWindow(self->data);
}
