// The index changes only through its JFile, so its crash safety is the JFile's; the record
// store ties its transactions to the data file's through the marker. Two things matter here:
// 1. Entry 0 is journaled as 0 at every open, so the file starts with it from the first commit
//    on and pid 0 can never look stored.
// 2. freePids and lastPid live in memory only and are rebuilt from the applied file at every
//    open, so a pid freed or handed out in a transaction that never committed is not lost.
#include "udb/UDBIndex.h"

#include <stdint.h>
#include <stdlib.h>

#include "base/Diag.h"
#include "base/LE.h"
#include "base/List.h"

namespace {

constexpr uint32_t kChunkEntries = 1024;

void pushPid(UDBIndex* self, uint32_t pid) {
  List_push_(self->freePids, reinterpret_cast<void*>(static_cast<uintptr_t>(pid)));
}

}  // namespace

UDBIndex* UDBIndex_new() {
  UDBIndex* self = static_cast<UDBIndex*>(calloc(1, sizeof(UDBIndex)));
  if (!self) Diag_fatal(1, "UDBIndex: out of memory\n");
  self->file = JFile_new();
  JFile_setPath_suffix_(self->file, "default", kUDBIndexSuffix);
  self->freePids = List_create();
  return self;
}

void UDBIndex_free(UDBIndex* self) {
  if (!self) return;
  UDBIndex_releaseEntries(self);
  JFile_close(self->file);
  JFile_free(self->file);
  List_destroy(self->freePids);
  free(self);
}

void UDBIndex_setPath_(UDBIndex* self, const char* base) {
  JFile_setPath_suffix_(self->file, base, kUDBIndexSuffix);
}

JFileStatus UDBIndex_open(UDBIndex* self) {
  UDBIndex_releaseEntries(self);
  JFileStatus status = JFile_open(self->file);
  if (status == kJFileIoError) return status;
  JFile_begin(self->file);
  UDBIndex_setPosOf_to_(self, 0, 0);
  // A failure here leaves the journal refusing to be marked, so the next commit rolls back
  // and reports it; reading the store still works.
  static_cast<void>(JFile_markCommitted(self->file));
  if (!UDBIndex_collectFreePids(self)) return kJFileIoError;
  self->lastPid = 0;
  return status;
}

void UDBIndex_close(UDBIndex* self) {
  UDBIndex_releaseEntries(self);
  JFile_close(self->file);
}

JFileStatus UDBIndex_removeFiles(UDBIndex* self) { return JFile_removeFiles(self->file); }

void UDBIndex_begin(UDBIndex* self) {
  UDBIndex_releaseEntries(self);
  JFile_begin(self->file);
}

void UDBIndex_beginDirect(UDBIndex* self) {
  UDBIndex_begin(self);
  JFile_beginDirect(self->file);
}

JFileStatus UDBIndex_syncDirect(UDBIndex* self) {
  UDBIndex_releaseEntries(self);
  return JFile_syncDirect(self->file);
}

JFileStatus UDBIndex_markCommitted(UDBIndex* self) { return JFile_markCommitted(self->file); }


JFileStatus UDBIndex_apply(UDBIndex* self) {
  UDBIndex_releaseEntries(self);
  return JFile_apply(self->file);
}

uint32_t UDBIndex_posOf_(UDBIndex* self, uint32_t pid) {
  if (pid >= kUDBIndexPidLimit) return 0;
  // A partial last entry or one past the end reads as 0 from the file too.
  if (self->held) return pid < self->heldEntries ? LE_get32(self->held + 4 * pid) : 0;
  // Entries beyond the file as last applied are not committed (a direct transaction may have
  // written them already).
  int64_t size = JFile_dataFileSize(self->file);
  if (static_cast<int64_t>(pid) * 4 + 4 > size) return 0;
  if (pid - self->windowFirst < self->windowEntries)
    return LE_get32(self->window + 4 * (pid - self->windowFirst));
  uint32_t first = pid & ~(kUDBIndexWindowEntries - 1);
  int64_t left = size - static_cast<int64_t>(first) * 4;
  size_t want = left < static_cast<int64_t>(sizeof self->window) ? static_cast<size_t>(left)
                                                                 : sizeof self->window;
  size_t got =
      JFile_preadInto_count_at_(self->file, self->window, want, static_cast<int32_t>(first * 4));
  self->windowFirst = first;
  self->windowEntries = static_cast<uint32_t>(got / 4);
  if (pid - first >= self->windowEntries) return 0;
  return LE_get32(self->window + 4 * (pid - first));
}

int UDBIndex_setPosOf_to_(UDBIndex* self, uint32_t pid, uint32_t pos) {
  if (pid >= kUDBIndexPidLimit) Diag_fatal(1, "UDBIndex: pid %u out of range\n", pid);
  // A direct transaction writes the file itself; a journaled one changes it only at apply.
  if (self->file->direct) self->windowEntries = 0;
  uint8_t entry[4];
  LE_put32_(entry, pos);
  JFile_seek_(self->file, static_cast<int32_t>(pid * 4));
  int took = JFile_fwrite(self->file, entry, 4, 1) == 1;
  if (pos == 0) pushPid(self, pid);
  return took;
}

uint32_t UDBIndex_entryCount(UDBIndex* self) {
  int32_t end = JFile_seekToEnd(self->file);
  return end > 0 ? static_cast<uint32_t>(end) / 4 : 0;
}

uint32_t UDBIndex_newPid(UDBIndex* self) {
  if (self->freePids->count > 0) {
    uint32_t pid = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(List_popLast(self->freePids)));
    if (pid != 0) return pid;
  }
  uint32_t n = UDBIndex_entryCount(self);
  self->lastPid = n > self->lastPid ? n : self->lastPid + 1;
  if (self->lastPid >= kUDBIndexPidLimit) Diag_fatal(1, "UDBIndex: out of pids\n");
  return self->lastPid;
}

int UDBIndex_holdEntries_(UDBIndex* self, uint32_t maxBytes) {
  if (self->held) return 1;
  int64_t size = JFile_dataFileSize(self->file);
  if (size <= 0 || size > maxBytes) return 0;
  uint32_t entries = static_cast<uint32_t>(size / 4);
  if (entries == 0) return 0;
  uint8_t* bytes = static_cast<uint8_t*>(malloc(static_cast<size_t>(entries) * 4));
  if (!bytes) return 0;
  uint32_t want = entries * 4;
  for (uint32_t at = 0; at < want;) {
    size_t got =
        JFile_preadInto_count_at_(self->file, bytes + at, want - at, static_cast<int32_t>(at));
    if (got == 0) {
      free(bytes);
      return 0;
    }
    at += static_cast<uint32_t>(got);
  }
  self->held = bytes;
  self->heldEntries = entries;
  return 1;
}

void UDBIndex_releaseEntries(UDBIndex* self) {
  free(self->held);
  self->held = nullptr;
  self->heldEntries = 0;
  self->windowEntries = 0;
}

bool UDBIndex_collectFreePids(UDBIndex* self) {
  List_clear(self->freePids);
  uint32_t count = UDBIndex_entryCount(self);
  int64_t fileEntries = JFile_dataFileSize(self->file) / 4;
  uint32_t inFile = fileEntries < count ? static_cast<uint32_t>(fileEntries) : count;
  // Entries that exist only in the journal read as 0.
  for (uint32_t pid = count; pid > inFile;) pushPid(self, --pid);
  // The rest from the file, a chunk at a time from its end, so an open costs a few reads rather
  // than one seek and read per entry.
  uint8_t chunk[kChunkEntries * 4];
  for (uint32_t hi = inFile; hi > 0;) {
    uint32_t lo = hi > kChunkEntries ? hi - kChunkEntries : 0;
    JFile_seek_(self->file, static_cast<int32_t>(lo * 4));
    // Entries that could not be read are not known to be free: handing out such a pid would
    // overwrite a committed record (pid 1 is a database's header).
    if (JFile_fread(self->file, chunk, 4, hi - lo) != hi - lo) {
      List_clear(self->freePids);
      return false;
    }
    for (uint32_t pid = hi; pid > lo;) {
      --pid;
      if (LE_get32(chunk + 4 * (pid - lo)) == 0) pushPid(self, pid);
    }
    hi = lo;
  }
  return true;
}
