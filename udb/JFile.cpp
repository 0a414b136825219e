// Write and sync ordering the journal's crash safety rests on:
//
// 1. The data file is written only by a replay, and a replay only ever copies records that end
//    a committed run (JFile_open cuts the unmarked tail first; JFile_apply marks first).
// 2. A terminator becomes 2 only after every byte before it is flushed and fsynced, and the 2
//    itself is fsynced before JFile_markCommitted reports success. So a journal that reads as
//    committed after a crash holds its whole transaction.
// 3. The journal is truncated only after every record of the replay has been written into the
//    data file, flushed and fsynced. A crash or failure anywhere before leaves the journal
//    whole, and replaying it again gives the same data file: every record is an absolute write.
// 4. After a failed journal write or flush nobody knows which buffered bytes reached the file,
//    so nothing is marked committed until the journal has been emptied (logFailed).
// 5. No record written here starts beyond the end of the data before it (holes are journaled
//    as zeros), so the replay can refuse one that starts far beyond as damage, and holes that
//    add up to more than one allowance in a replay.
// 6. JFile_markCommittedUnderMarker drops the sync before the terminator only because its
//    caller keeps an outer marker at "never replay" on disk until both journals are marked and
//    synced: a journal whose 2 reached the disk before its records did is never replayed.
// 7. A journal marked and synced, with nothing appended since (markedLength == logLength), is
//    marked already: an apply right after the mark syncs nothing again.
// 8. The replay writes records that continue one another in one write (pwrite: the data file
//    is only ever read with pread, so no stream buffer goes stale); the data file is synced
//    before the journal is truncated as before (3). An apply copies the records from the
//    journal's copy in memory (shadow) when it has one: the same bytes that were synced.
// 9. A record's terminator is written when the next record is appended or the journal is
//    marked or closed, so marking writes the 2 at the end instead of seeking back. The records
//    before it are still flushed and synced first (2), except under a marker (6). A journal
//    that ends without its last terminator is cut at open like one that ends in a 1.
#include "udb/JFile.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "base/Diag.h"
#include "base/LE.h"

namespace {

char* copyText(const char* a, const char* b, const char* c) {
  size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
  char* text = static_cast<char*>(malloc(la + lb + lc + 1));
  if (!text) Diag_fatal(1, "JFile: out of memory\n");
  memcpy(text, a, la);
  memcpy(text + la, b, lb);
  memcpy(text + la + lb, c, lc + 1);
  return text;
}

void reportIo(const char* what, const char* path) {
  Diag_printf("JFile: cannot %s '%s': %s\n", what, path, strerror(errno));
}

void reportDamage(const JFile* self) {
  Diag_printf("JFile: FATAL ERROR: invalid log file '%s' - may result in inconsistency\n",
              self->logPath);
}

// Reads exactly n bytes or reports failure.
bool readWhole(FsFile* f, void* buf, size_t n) { return Fs_current()->read(f, buf, 1, n) == n; }

}  // namespace

FsFile* JFile_openOrCreatePath_(const char* path) {
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path, "r+b");
  if (f) return f;
  if (fs->exists(path)) {
    // Never recreate a file that exists: "w+b" would truncate it.
    reportIo("open", path);
    return nullptr;
  }
  f = fs->open(path, "w+b");
  if (!f) {
    reportIo("create", path);
    return nullptr;
  }
  // The name must outlive a power cut as surely as the bytes later synced into the file.
  char* dir = copyText(path, "", "");
  char* slash = strrchr(dir, '/');
  if (!slash) {
    dir[0] = '.';
    dir[1] = 0;
  } else if (slash == dir) {
    dir[1] = 0;
  } else {
    *slash = 0;
  }
  if (Fs_syncNames(dir) != 0) {
    reportIo("sync the directory of", path);
    free(dir);
    fs->close(f);
    fs->remove(path);  // so the next attempt creates it again, and syncs
    return nullptr;
  }
  free(dir);
  return f;
}

JFile* JFile_new() {
  JFile* self = static_cast<JFile*>(calloc(1, sizeof(JFile)));
  if (!self) Diag_fatal(1, "JFile: out of memory\n");
  return self;
}

void JFile_free(JFile* self) {
  if (!self) return;
  JFile_close(self);
  free(self->dataPath);
  free(self->logPath);
  free(self->replayBuf);
  free(self->shadow);
  free(self);
}

void JFile_setPath_suffix_(JFile* self, const char* base, const char* suffix) {
  free(self->dataPath);
  free(self->logPath);
  self->dataPath = copyText(base, ".", suffix);
  self->logPath = copyText(self->dataPath, ".log", "");
}

int JFile_isOpen(const JFile* self) { return self->data && self->log; }

void JFile_close(JFile* self) {
  const Fs* fs = Fs_current();
  if (self->log && self->termPending && !self->logFailed) {
    const uint8_t term = kTermMore;
    fs->write(self->log, &term, 1, 1);  // whole records on disk; the open cuts them anyway
  }
  self->termPending = 0;
  if (self->data) fs->close(self->data);
  if (self->log) fs->close(self->log);
  self->data = nullptr;
  self->log = nullptr;
}

JFileStatus JFile_removeFiles(JFile* self) {
  JFile_close(self);
  const Fs* fs = Fs_current();
  JFileStatus status = kJFileOk;
  const char* paths[2] = {self->dataPath, self->logPath};
  for (const char* path : paths) {
    if (!path) continue;
    if (fs->remove(path) != 0 && fs->exists(path)) {
      reportIo("remove", path);
      status = kJFileIoError;
    }
  }
  return status;
}

JFileStatus JFile_open(JFile* self) {
  if (!self->dataPath) Diag_fatal(1, "JFile: open without a path\n");
  const Fs* fs = Fs_current();
  if (!self->data) self->data = JFile_openOrCreatePath_(self->dataPath);
  if (!self->data) return kJFileIoError;
  bool existed = true;  // a journal opened by JFile_emptyLog exists
  if (!self->log) {
    existed = fs->exists(self->logPath);
    self->log = JFile_openOrCreatePath_(self->logPath);
    if (!self->log) {
      JFile_close(self);
      return kJFileIoError;
    }
  }
  self->logLength = 0;
  self->markedLength = -1;
  self->markWrittenLength = -1;
  self->shadowLength = -1;
  self->termPending = 0;
  self->logFailed = 0;
  self->logDamaged = 0;
  self->dataSize = fs->size(self->data);
  if (self->dataSize < 0) {
    reportIo("measure", self->dataPath);
    JFile_close(self);
    return kJFileIoError;
  }
  JFileStatus status = kJFileOk;
  if (existed) {
    if (JFile_dropIncomplete(self) != kJFileOk) {
      JFile_close(self);
      return kJFileIoError;
    }
    status = JFile_replay(self);
    if (status == kJFileIoError) {
      // The committed writes are not all in the data file: a later open must replay them.
      JFile_close(self);
      return kJFileIoError;
    }
  }
  if (self->logLength == 0) self->shadowLength = 0;
  self->pos = 0;
  int64_t size = self->dataSize;
  self->maxPos = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
  return status;
}

void JFile_begin(JFile*) {}

namespace {

const uint8_t kZeros[256] = {};  // holes are rare and small

// Keeps the journal's bytes in memory too while they fit (see shadow).
void shadowAppend(JFile* self, const void* bytes, size_t n) {
  if (self->shadowLength < 0) return;
  int64_t need = self->shadowLength + static_cast<int64_t>(n);
  if (need > kJFileShadowMax) {
    // A large transaction (a compaction's copy) is read back from the file instead; the copy's
    // memory goes now rather than staying at its largest.
    free(self->shadow);
    self->shadow = nullptr;
    self->shadowCap = 0;
    self->shadowLength = -1;
    return;
  }
  if (need > self->shadowCap) {
    int64_t cap = self->shadowCap ? self->shadowCap : 512;
    while (cap < need) cap *= 2;
    uint8_t* grown = static_cast<uint8_t*>(realloc(self->shadow, static_cast<size_t>(cap)));
    if (!grown) {
      self->shadowLength = -1;
      return;
    }
    self->shadow = grown;
    self->shadowCap = cap;
  }
  if (bytes) {
    memcpy(self->shadow + self->shadowLength, bytes, n);
  } else {
    memset(self->shadow + self->shadowLength, 0, n);
  }
  self->shadowLength = need;
}

bool logWrite(JFile* self, const void* bytes, size_t n) {
  if (Fs_current()->write(self->log, bytes ? bytes : kZeros, 1, n) != n) return false;
  shadowAppend(self, bytes, n);
  return true;
}

// Writes the terminator the last record still waits for.
bool writePendingTerm(JFile* self, uint8_t term) {
  if (!self->termPending) return true;
  if (!logWrite(self, &term, 1)) return false;
  self->termPending = 0;
  return true;
}

// Appends one record of `total` bytes: `first` bytes of `bytes`, then the rest from `more`;
// null bytes stands for `total` zero bytes. Its terminator (1 or 2) waits for what comes next.
// False when the journal did not take it whole.
bool appendRecord(JFile* self, int32_t pos, int32_t total, const void* bytes,
                  size_t first = 0, const void* more = nullptr) {
  if (!writePendingTerm(self, kTermMore)) return false;
  uint8_t head[8];
  LE_put32_(head, static_cast<uint32_t>(pos));
  LE_put32_(head + 4, static_cast<uint32_t>(total));
  if (!logWrite(self, head, 8)) return false;
  if (bytes && more) {
    size_t rest = static_cast<size_t>(total) - first;
    if (!logWrite(self, bytes, first)) return false;
    if (rest > 0 && !logWrite(self, more, rest)) return false;
  } else if (bytes) {
    if (!logWrite(self, bytes, static_cast<size_t>(total))) return false;
  } else {
    for (int32_t left = total; left > 0;) {
      size_t n =
          left < static_cast<int32_t>(sizeof kZeros) ? static_cast<size_t>(left) : sizeof kZeros;
      if (!logWrite(self, nullptr, n)) return false;
      left -= static_cast<int32_t>(n);
    }
  }
  self->termPending = 1;
  self->markWrittenLength = -1;  // the 2 written before, if any, is no longer the last
  self->logLength += kJFileRecordOverhead + static_cast<int64_t>(total);
  return true;
}

}  // namespace

namespace {

bool directWrite(JFile* self, int64_t pos, const void* bytes, size_t n);

// Journals `total` bytes at pos (the first `first` from bytes, the rest from more, when more is
// given); true when the journal took them.
bool journalWrite(JFile* self, uint64_t total, const void* bytes, size_t first, const void* more) {
  if (self->pos < 0 || total > static_cast<uint64_t>(INT32_MAX - self->pos))
    Diag_fatal(1, "JFile: write of %llu bytes at %d is outside the file\n",
               static_cast<unsigned long long>(total), self->pos);
  // A failure marks the journal failed: the write is not taken and the commit reports it.
  if (self->logDamaged && !self->direct) static_cast<void>(JFile_emptyLog(self));
  bool took = false;
  if (self->direct) {
    took = self->data && !self->logFailed &&
           (self->pos <= self->maxPos || directWrite(self, self->maxPos, nullptr,
                                                     static_cast<size_t>(self->pos - self->maxPos))) &&
           directWrite(self, self->pos, bytes, more ? first : static_cast<size_t>(total)) &&
           (!more || total == first || directWrite(self, self->pos + static_cast<int64_t>(first), more,
                                                   static_cast<size_t>(total - first)));
    if (!took) {
      if (!self->logFailed) reportIo("write", self->dataPath);
      self->logFailed = 1;
    }
  } else if (self->log && !self->logFailed) {
    // A write past the end journals the hole as zeros first, so no record of ours ever starts
    // beyond the data that comes before it, and the replay can refuse one that does.
    took = (self->pos <= self->maxPos ||
            appendRecord(self, self->maxPos, self->pos - self->maxPos, nullptr)) &&
           appendRecord(self, self->pos, static_cast<int32_t>(total), bytes, first, more);
    if (!took) {
      self->logFailed = 1;
      reportIo("write", self->logPath);
    }
  }
  self->pos += static_cast<int32_t>(total);
  // A direct transaction reports its failure once (above), not at every write after it.
  if (!took && !self->direct) Diag_printf("Error: JFile_fwrite nobjs != nobjsWritten\n");
  if (self->pos > self->maxPos) self->maxPos = self->pos;
  return took;
}

}  // namespace

size_t JFile_fwrite(JFile* self, const void* bytes, size_t size, size_t nobjs) {
  uint64_t total = static_cast<uint64_t>(size) * nobjs;
  if (total == 0) return 0;
  return journalWrite(self, total, bytes, 0, nullptr) ? nobjs : 0;
}

int JFile_fwriteHead_size_body_size_(JFile* self, const void* head, size_t headSize,
                                     const void* body, size_t bodySize) {
  uint64_t total = static_cast<uint64_t>(headSize) + bodySize;
  if (headSize == 0 || total == 0) return 0;
  return journalWrite(self, total, head, headSize, body) ? 1 : 0;
}

size_t JFile_fread(JFile* self, void* buffer, size_t size, size_t nobjs) {
  const Fs* fs = Fs_current();
  if (!self->data || self->pos < 0) return 0;
  if (fs->pread) {
    // Replays write the data file with pwrite: a stream buffer would not see them.
    if (size == 0) return 0;
    size_t got = JFile_preadInto_count_at_(self, buffer, size * nobjs, self->pos);
    self->pos += static_cast<int32_t>(got);
    return got / size;
  }
  if (fs->seek(self->data, self->pos, SEEK_SET) != 0) return 0;
  size_t n = fs->read(self->data, buffer, size, nobjs);
  int64_t at = fs->tell(self->data);
  if (at >= 0 && at <= INT32_MAX) self->pos = static_cast<int32_t>(at);
  fs->clearError(self->data);
  return n;
}

size_t JFile_preadInto_count_at_(JFile* self, void* buffer, size_t n, int32_t pos) {
  const Fs* fs = Fs_current();
  if (!self->data || pos < 0 || n == 0) return 0;
  if (fs->pread) {
    int64_t got = fs->pread(self->data, buffer, n, pos);
    return got > 0 ? static_cast<size_t>(got) : 0;
  }
  if (fs->seek(self->data, pos, SEEK_SET) != 0) return 0;
  size_t got = fs->read(self->data, buffer, 1, n);
  fs->clearError(self->data);
  return got;
}

void JFile_seek_(JFile* self, int32_t pos) { self->pos = pos; }

int32_t JFile_seekToEnd(JFile* self) {
  self->pos = self->maxPos;
  return self->maxPos;
}

int64_t JFile_dataFileSize(JFile* self) { return self->data ? self->dataSize : 0; }

namespace {

// Whether the journal holds records not yet marked and synced.
bool markDue(const JFile* self) {
  return self->logLength != 0 && self->logLength != self->markedLength;
}

// Turns the last terminator into 2 and hands it to the kernel, unsynced.
bool writeMark(JFile* self) {
  const Fs* fs = Fs_current();
  const uint8_t term = kTermCommitted;
  // Normally the last terminator is still to be written; a journal found at open holds all of
  // its terminators, and its last one is overwritten in place.
  bool written = self->termPending ? writePendingTerm(self, term)
                                   : fs->seek(self->log, self->logLength - 1, SEEK_SET) == 0 &&
                                         fs->write(self->log, &term, 1, 1) == 1;
  if (written && fs->flush(self->log) == 0) {
    self->markWrittenLength = self->logLength;
    return true;
  }
  return false;
}

// Checks shared by every way of marking; false with *status set when marking is over.
bool markStarts(JFile* self, JFileStatus* status) {
  *status = kJFileIoError;
  if (!self->log) return false;
  // Damaged records left by the open's replay are not part of any transaction of ours.
  if (self->logDamaged && JFile_emptyLog(self) != kJFileOk) return false;
  if (self->logFailed) return false;
  *status = kJFileOk;
  return markDue(self);
}

JFileStatus markFailed(JFile* self, const char* what) {
  reportIo(what, self->logPath);
  self->logFailed = 1;
  return kJFileIoError;
}

JFileStatus mark(JFile* self, bool syncRecordsFirst) {
  JFileStatus status;
  if (!markStarts(self, &status)) return status;
  const Fs* fs = Fs_current();
  // Under a marker the records and their 2 go out in one write.
  if (syncRecordsFirst && (fs->flush(self->log) != 0 || fs->sync(self->log) != 0)) {
    return markFailed(self, "sync");
  }
  if (!writeMark(self)) return markFailed(self, "mark");
  return JFile_syncMark(self);
}

JFileStatus writeMarkUnderMarker(JFile* self) {
  JFileStatus status;
  if (!markStarts(self, &status)) return status;
  return writeMark(self) ? kJFileOk : markFailed(self, "mark");
}

}  // namespace

JFileStatus JFile_markCommitted(JFile* self) { return mark(self, true); }

JFileStatus JFile_markCommittedUnderMarker(JFile* self) { return mark(self, false); }

JFileStatus JFile_syncMark(JFile* self) {
  if (!self->log || self->logFailed) return kJFileIoError;
  if (!markDue(self)) return kJFileOk;
  // Only a 2 written for every record there is may be synced as the mark.
  if (self->markWrittenLength != self->logLength) return markFailed(self, "mark");
  if (Fs_current()->sync(self->log) != 0) return markFailed(self, "mark");
  self->markedLength = self->logLength;
  return kJFileOk;
}

JFileStatus JFile_markCommittedUnderMarkerWith_(JFile* self, JFile* other) {
  JFileStatus status = writeMarkUnderMarker(self);
  if (status == kJFileOk) status = writeMarkUnderMarker(other);
  if (status == kJFileOk) status = JFile_syncMark(self);
  if (status == kJFileOk) status = JFile_syncMark(other);
  return status;
}

JFileStatus JFile_syncData(JFile* self) {
  const Fs* fs = Fs_current();
  if (fs->flush(self->data) == 0 && fs->sync(self->data) == 0) return kJFileOk;
  reportIo("sync", self->dataPath);
  return kJFileIoError;
}

namespace {

enum RecordsResult { kRecordsDone, kRecordsDamaged, kRecordsIoError };

JFileStatus replayLength(JFile* self, int64_t size);

// Where the replay reads the journal from: the file, or its copy in memory.
struct Source {
  FsFile* file;        // used when mem is null
  const uint8_t* mem;  // not owned
  int64_t length;
  int64_t at;
};

bool take(Source* src, void* buf, size_t n) {
  if (!src->mem) return readWhole(src->file, buf, n);
  if (src->at + static_cast<int64_t>(n) > src->length) return false;
  memcpy(buf, src->mem + src->at, n);
  src->at += static_cast<int64_t>(n);
  return true;
}

bool grow(JFile* self, int64_t need) {
  if (need <= static_cast<int64_t>(self->replayCap)) return true;
  uint8_t* grown = static_cast<uint8_t*>(realloc(self->replayBuf, static_cast<size_t>(need)));
  if (!grown) return false;
  self->replayBuf = grown;
  self->replayCap = static_cast<uint32_t>(need);
  return true;
}

// Writes bytes at pos into the data file: pwrite where the table has it (the data file is read
// only with pread), else seek and write.
bool writeData(JFile* self, const uint8_t* bytes, int64_t n, int64_t pos) {
  const Fs* fs = Fs_current();
  if (n == 0) return true;
  if (fs->pwrite) return fs->pwrite(self->data, bytes, static_cast<size_t>(n), pos) == n;
  return fs->seek(self->data, pos, SEEK_SET) == 0 &&
         fs->write(self->data, bytes, 1, static_cast<size_t>(n)) == static_cast<size_t>(n);
}

constexpr int64_t kRunMax = 65536;  // bytes gathered for one write at most

bool directFlush(JFile* self) {
  int64_t n = self->directLength;
  self->directLength = 0;
  return writeData(self, self->replayBuf, n, self->directStart);
}

// Gathers n bytes for pos (null bytes: zeros) behind those that they continue; a write that
// continues nothing, or would overfill the buffer, sends what is gathered first.
bool directWrite(JFile* self, int64_t pos, const void* bytes, size_t n) {
  const uint8_t* from = static_cast<const uint8_t*>(bytes);
  while (n > 0) {
    if (self->directLength > 0 &&
        (pos != self->directStart + self->directLength || self->directLength == kRunMax) &&
        !directFlush(self))
      return false;
    if (!grow(self, kRunMax)) return false;
    if (self->directLength == 0) self->directStart = pos;
    int64_t room = kRunMax - self->directLength;
    size_t part = static_cast<int64_t>(n) < room ? n : static_cast<size_t>(room);
    uint8_t* to = self->replayBuf + self->directLength;
    if (from) {
      memcpy(to, from, part);
      from += part;
    } else {
      memset(to, 0, part);
    }
    self->directLength += static_cast<int64_t>(part);
    pos += static_cast<int64_t>(part);
    n -= part;
  }
  return true;
}

// Copies the journal's records into the data file, from the journal's start to its end. Records
// that continue one another are gathered in the replay buffer and written at once.
RecordsResult copyRecords(JFile* self, Source* src, int64_t size, int* records) {
  int64_t off = 0;
  // End of the data as the records so far leave it; a record may not start far beyond it, and
  // the holes of one replay together stay within the same allowance, or a chain of records
  // each just within it would grow the file by that much per record.
  int64_t end = self->dataSize;
  int64_t holes = 0;
  int64_t runPos = 0, runLength = 0;  // bytes gathered in replayBuf, to go at runPos
  RecordsResult result = kRecordsDone;
  while (off < size) {
    uint8_t word[4];
    if (!take(src, word, 4)) {
      Diag_printf("JFile: error reading pos\n");
      result = kRecordsDamaged;
      break;
    }
    int32_t pos = static_cast<int32_t>(LE_get32(word));
    if (!take(src, word, 4)) {
      Diag_printf("JFile: error reading total\n");
      result = kRecordsDamaged;
      break;
    }
    int32_t total = static_cast<int32_t>(LE_get32(word));
    off += 8;
    // Never trust `total` for an allocation: it must fit in what the journal still holds.
    if (total <= 0 || total > size - off) {
      Diag_printf("JFile: error reading buf %d\n", total);
      result = kRecordsDamaged;
      break;
    }
    bool continues = runLength > 0 && runPos + runLength == pos && runLength + total <= kRunMax;
    if (!continues && runLength > 0) {
      if (!writeData(self, self->replayBuf, runLength, runPos)) {
        reportIo("write", self->dataPath);
        return kRecordsIoError;
      }
      runLength = 0;
    }
    if (!grow(self, runLength + total)) {
      // Not damage: the journal is sound and must be kept for an open that has the memory.
      // (Taken as damage, the next write would empty it and lose a committed transaction.)
      Diag_printf("JFile: no memory to replay a record of %d bytes from '%s'\n", total,
                  self->logPath);
      return kRecordsIoError;
    }
    if (!take(src, self->replayBuf + runLength, static_cast<size_t>(total))) {
      Diag_printf("JFile: error reading buf %d\n", total);
      result = kRecordsDamaged;
      break;
    }
    uint8_t term = 0;
    if (!take(src, &term, 1) || (term != kTermMore && term != kTermCommitted)) {
      Diag_printf("JFile: invalid log terminator\n");
      result = kRecordsDamaged;
      break;
    }
    off += static_cast<int64_t>(total) + 1;
    if (!JFile_takePosition_total_end_holes_(pos, total, &end, &holes)) {
      Diag_printf("JFile: invalid log position %d\n", pos);
      result = kRecordsDamaged;
      break;
    }
    if (runLength == 0) runPos = pos;
    runLength += total;
    ++*records;
  }
  // What was read whole before any damage is copied, as a record-by-record replay would.
  if (runLength > 0 && !writeData(self, self->replayBuf, runLength, runPos)) {
    reportIo("write", self->dataPath);
    return kRecordsIoError;
  }
  if (end > self->dataSize) self->dataSize = end;
  return result;
}

}  // namespace

JFileStatus JFile_replay(JFile* self) {
  if (!JFile_isOpen(self)) return kJFileIoError;
  return replayLength(self, Fs_current()->size(self->log));
}

namespace {

// The first half of a replay: the journal's first `size` bytes copied into the data file,
// handed to the kernel but not synced; *records counts them.
JFileStatus replayCopy(JFile* self, int64_t size, int* records) {
  const Fs* fs = Fs_current();
  Source src = {self->log, nullptr, size, 0};
  if (size >= 0 && self->shadowLength == size) {
    src.mem = self->shadow;  // the bytes this JFile wrote and synced: no need to read them back
  } else if (size < 0 || fs->seek(self->log, 0, SEEK_SET) != 0) {
    reportIo("read", self->logPath);
    return kJFileIoError;
  }
  *records = 0;
  switch (copyRecords(self, &src, size, records)) {
    case kRecordsDone:
      return kJFileOk;
    case kRecordsDamaged:
      // What was copied stays copied (a later replay redoes it anyway), visible but unsynced.
      fs->flush(self->data);
      reportDamage(self);
      fs->clearError(self->log);
      self->logDamaged = 1;
      return kJFileDamaged;
    case kRecordsIoError:
      break;
  }
  self->logFailed = 1;
  int64_t measured = fs->size(self->data);  // a failed write may have grown it anyway
  if (measured > self->dataSize) self->dataSize = measured;
  return kJFileIoError;
}

// The second half: the data file synced (replaySync), and only then the journal emptied
// (replayEnd); nothing to do when no record was copied.
JFileStatus replaySync(JFile* self, int records) {
  if (records == 0 || JFile_syncData(self) == kJFileOk) return kJFileOk;
  self->logFailed = 1;
  return kJFileIoError;
}

JFileStatus replayEnd(JFile* self, int records) {
  if (records == 0) return kJFileOk;
  const Fs* fs = Fs_current();
  if (fs->seek(self->log, 0, SEEK_SET) != 0 || fs->truncate(self->log, 0) != 0) {
    reportIo("truncate", self->logPath);
    self->logFailed = 1;
    return kJFileIoError;
  }
  self->logLength = 0;
  self->markedLength = 0;
  self->shadowLength = 0;
  self->logFailed = 0;
  return kJFileOk;
}

JFileStatus replayLength(JFile* self, int64_t size) {
  int records = 0;
  JFileStatus status = replayCopy(self, size, &records);
  if (status == kJFileOk) status = replaySync(self, records);
  return status == kJFileOk ? replayEnd(self, records) : status;
}

// JFile_apply's marking and copy, unsynced; *records counts what was copied.
JFileStatus applyCopy(JFile* self, int* records) {
  *records = 0;
  JFileStatus status = JFile_markCommitted(self);
  if (status != kJFileOk) return status;
  // Every byte of the journal went through this JFile: its length needs no file call.
  status = replayCopy(self, self->logLength, records);
  // A damaged journal of our own making cannot be applied; to the caller it is a failed apply.
  if (status == kJFileDamaged) self->logFailed = 1;
  return status;
}

}  // namespace

namespace {

// The open's cut of a journal of `size` bytes: records are followed by their lengths, the bytes
// unread, until a length is negative or runs past the end; whatever their positions and
// terminators say, the journal is kept up to the last kTermCommitted. Leaves the position
// anywhere.
int64_t keptLength(FsFile* log, int64_t size) {
  const Fs* fs = Fs_current();
  int64_t off = 0;
  int64_t kept = 0;
  if (size <= 0 || fs->seek(log, 0, SEEK_SET) != 0) return 0;
  while (size - off >= kJFileRecordHead) {
    uint8_t head[kJFileRecordHead];
    if (!readWhole(log, head, sizeof head)) break;
    int32_t total = static_cast<int32_t>(LE_get32(head + 4));
    if (total < 0 || total > size - off - kJFileRecordHead) break;
    uint8_t term = 0;
    if (fs->seek(log, off + kJFileRecordHead + total, SEEK_SET) != 0 || !readWhole(log, &term, 1))
      break;
    off += kJFileRecordOverhead + static_cast<int64_t>(total);
    if (term == kTermCommitted) kept = off;
  }
  return kept;
}

}  // namespace

int64_t JFile_committedLength(JFile* self) {
  const Fs* fs = Fs_current();
  int64_t committed = keptLength(self->log, fs->size(self->log));
  fs->clearError(self->log);
  fs->seek(self->log, 0, SEEK_END);
  return committed;
}

const char* JFile_journalStateName_(JFileJournalState state) {
  switch (state) {
    case kJournalMissing: return "missing";
    case kJournalEmpty: return "empty";
    case kJournalCommitted: return "committed";
    case kJournalTail: return "uncommitted tail";
    case kJournalCut: return "cut";
    case kJournalDamaged: return "damaged";
    case kJournalUnreadable: return "unreadable";
  }
  return "?";
}

void JFile_scanJournal_appliedSize_into_(const char* path, int64_t appliedSize,
                                         JFileJournalScan* out) {
  struct stat st;
  bool exists = stat(path, &st) == 0;
  out->size = exists ? static_cast<int64_t>(st.st_size) : 0;
  out->records = 0;
  out->committedLength = 0;
  out->keptLength = 0;
  out->problemAt = -1;
  if (!exists) {
    out->state = kJournalMissing;
    return;
  }
  if (out->size == 0) {
    out->state = kJournalEmpty;
    return;
  }
  const Fs* fs = Fs_current();
  FsFile* f = fs->open(path, "rb");
  if (!f) {
    out->state = kJournalUnreadable;
    return;
  }
  out->keptLength = keptLength(f, out->size);
  if (fs->seek(f, 0, SEEK_SET) != 0) {
    out->state = kJournalUnreadable;
    fs->close(f);
    return;
  }
  int64_t at = 0;
  int64_t end = appliedSize, holes = 0;  // as the replay tracks them
  uint8_t lastTerm = 0;
  out->state = kJournalCommitted;
  while (at < out->size) {
    uint8_t head[kJFileRecordHead];
    if (out->size - at < kJFileRecordOverhead || !readWhole(f, head, sizeof head)) {
      out->state = kJournalCut;
      break;
    }
    int32_t pos = static_cast<int32_t>(LE_get32(head));
    int32_t total = static_cast<int32_t>(LE_get32(head + 4));
    if (total < 1) {
      out->state = kJournalDamaged;
      break;
    }
    if (total > out->size - at - kJFileRecordOverhead) {
      out->state = kJournalCut;
      break;
    }
    uint8_t term = 0;
    if (fs->seek(f, total, SEEK_CUR) != 0 || !readWhole(f, &term, 1)) {
      out->state = kJournalUnreadable;
      break;
    }
    if (term != kTermMore && term != kTermCommitted) {
      out->state = kJournalDamaged;
      break;
    }
    if (!JFile_takePosition_total_end_holes_(pos, total, &end, &holes)) {
      out->state = kJournalDamaged;
      break;
    }
    at += kJFileRecordOverhead + static_cast<int64_t>(total);
    out->records++;
    lastTerm = term;
    if (term == kTermCommitted) out->committedLength = at;
  }
  if (out->state != kJournalCommitted) {
    out->problemAt = at;
    // The open cuts before such a record: it is part of a tail that was never marked.
    if (out->state == kJournalDamaged && at >= out->keptLength) out->state = kJournalTail;
  } else if (lastTerm != kTermCommitted) {
    out->state = kJournalTail;
  }
  fs->close(f);
}

JFileStatus JFile_dropIncomplete(JFile* self) {
  const Fs* fs = Fs_current();
  int64_t committed = JFile_committedLength(self);
  int64_t size = fs->size(self->log);
  if (size < 0) {
    reportIo("measure", self->logPath);
    return kJFileIoError;
  }
  if (committed != size) {
    Diag_printf("JFile: incomplete transaction found in '%s' - discarding\n", self->logPath);
    if (fs->truncate(self->log, committed) != 0 || fs->seek(self->log, committed, SEEK_SET) != 0) {
      reportIo("truncate", self->logPath);
      return kJFileIoError;
    }
  }
  self->logLength = committed;
  return kJFileOk;
}

JFileStatus JFile_emptyLog(JFile* self) {
  const Fs* fs = Fs_current();
  if (!self->log) {
    if (!self->logPath) return kJFileOk;
    self->log = fs->open(self->logPath, "r+b");
    if (!self->log) {
      if (!fs->exists(self->logPath)) return kJFileOk;
      reportIo("open", self->logPath);
      return kJFileIoError;
    }
  }
  // Bytes a failed flush left in the stream's buffer are pushed out (or dropped) by the seek
  // before the truncation, never after it.
  fs->flush(self->log);
  if (fs->seek(self->log, 0, SEEK_SET) != 0 || fs->truncate(self->log, 0) != 0) {
    reportIo("truncate", self->logPath);
    self->logFailed = 1;
    return kJFileIoError;
  }
  fs->clearError(self->log);
  self->logLength = 0;
  self->markedLength = 0;
  self->shadowLength = 0;
  self->termPending = 0;
  self->logFailed = 0;
  self->logDamaged = 0;
  return kJFileOk;
}

JFileStatus JFile_apply(JFile* self) {
  int records = 0;
  JFileStatus status = applyCopy(self, &records);
  if (status == kJFileOk) status = replaySync(self, records);
  return status == kJFileOk ? replayEnd(self, records) : status;
}

JFileStatus JFile_applyWith_(JFile* self, JFile* other) {
  int mine = 0, theirs = 0;
  JFileStatus status = applyCopy(self, &mine);
  if (status == kJFileOk) status = applyCopy(other, &theirs);
  if (status == kJFileOk) status = replaySync(self, mine);
  if (status == kJFileOk) status = replaySync(other, theirs);
  if (status == kJFileOk) status = replayEnd(self, mine);
  if (status == kJFileOk) status = replayEnd(other, theirs);
  return status;
}

void JFile_beginDirect(JFile* self) {
  // What the open journaled for a new file (the first words of the index and the data file) is
  // applied first, through the replay every journal takes; the direct writes follow it.
  if (self->logLength > 0 && JFile_apply(self) != kJFileOk) self->logFailed = 1;
  self->direct = 1;
  self->directLength = 0;
}

JFileStatus JFile_syncDirect(JFile* self) {
  self->direct = 0;
  bool sent = !self->logFailed && directFlush(self);
  self->directLength = 0;
  if (!sent) {
    // Stays failed: nothing is marked or applied over a file of unknown contents.
    if (!self->logFailed) reportIo("write", self->dataPath);
    self->logFailed = 1;
    return kJFileIoError;
  }
  if (JFile_syncData(self) != kJFileOk) return kJFileIoError;
  if (self->maxPos > self->dataSize) self->dataSize = self->maxPos;
  return kJFileOk;
}
