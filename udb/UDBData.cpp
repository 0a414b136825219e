// The data file changes only through its JFile; the record store ties its transactions to the
// index's through the marker. What this file adds to crash safety:
// 1. A record is appended at maxPos, which counts journaled appends, so records of one
//    transaction never overlap each other or anything already applied.
// 2. A record is never moved, shortened or overwritten except for its isEmpty flag, so an index
//    entry that an applied transaction wrote always finds the bytes that went with it.
// 3. The 4-byte header is journaled for a new file at every open until the first commit
//    applies it, so records never start below offset 4.
// 4. Reads use the data file's size as last applied (JFile_dataFileSize, no file call): the
//    file changes only by a replay, which keeps that size.
#include "udb/UDBData.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"
#include "base/LE.h"
#include "base/UArray.h"

namespace {

void writeRecordHeader(JFile* file, const UDBDataRecord* r) {
  uint8_t head[kUDBDataRecordHeaderSize] = {};
  head[0] = r->isEmpty;
  LE_put32_(head + kUDBDataPidAt, r->pid);
  LE_put32_(head + kUDBDataSizeAt, r->size);
  JFile_seek_(file, static_cast<int32_t>(r->pos));
  JFile_fwrite(file, head, sizeof head, 1);
}

void writeFirstEmpty(UDBData* self, uint32_t pos) {
  self->firstEmptyRecord = pos;
  uint8_t word[4];
  LE_put32_(word, pos);
  JFile_seek_(self->file, 0);
  JFile_fwrite(self->file, word, sizeof word, 1);
}

}  // namespace

UDBData* UDBData_new() {
  UDBData* self = static_cast<UDBData*>(calloc(1, sizeof(UDBData)));
  UDBDataRecord* cursor = static_cast<UDBDataRecord*>(calloc(1, sizeof(UDBDataRecord)));
  if (!self || !cursor) Diag_fatal(1, "UDBData: out of memory\n");
  self->file = JFile_new();
  JFile_setPath_suffix_(self->file, "default", kUDBDataSuffix);
  self->cursor = cursor;
  return self;
}

void UDBData_free(UDBData* self) {
  if (!self) return;
  UDBData_endWindow(self);
  JFile_close(self->file);
  JFile_free(self->file);
  UArray_destroy(self->cursor->dataBuffer);
  free(self->cursor);
  free(self);
}

void UDBData_setPath_(UDBData* self, const char* base) {
  JFile_setPath_suffix_(self->file, base, kUDBDataSuffix);
}

JFileStatus UDBData_open(UDBData* self) {
  UDBData_endWindow(self);
  JFileStatus status = JFile_open(self->file);
  if (status == kJFileIoError) return status;
  if (JFile_seekToEnd(self->file) == 0) {
    JFile_begin(self->file);
    writeFirstEmpty(self, 0);
    // As for the index's entry 0: a failure shows at the next commit, which rolls back.
    static_cast<void>(JFile_markCommitted(self->file));
  }
  self->cursor->file = self->file;
  uint8_t word[4];
  JFile_seek_(self->file, 0);
  self->firstEmptyRecord = JFile_fread(self->file, word, sizeof word, 1) == 1 ? LE_get32(word) : 0;
  return status;
}

void UDBData_close(UDBData* self) {
  UDBData_endWindow(self);
  JFile_close(self->file);
}

JFileStatus UDBData_removeFiles(UDBData* self) { return JFile_removeFiles(self->file); }

void UDBData_begin(UDBData* self) {
  UDBData_endWindow(self);
  JFile_begin(self->file);
}

void UDBData_beginDirect(UDBData* self) {
  UDBData_begin(self);
  JFile_beginDirect(self->file);
}

JFileStatus UDBData_syncDirect(UDBData* self) {
  UDBData_endWindow(self);
  return JFile_syncDirect(self->file);
}

JFileStatus UDBData_markCommitted(UDBData* self) { return JFile_markCommitted(self->file); }


JFileStatus UDBData_apply(UDBData* self) {
  UDBData_endWindow(self);
  return JFile_apply(self->file);
}

void UDBData_startWindow_(UDBData* self) {
  if (self->window) return;
  self->window = static_cast<uint8_t*>(malloc(kUDBDataWindow));
  self->windowPos = 0;
  self->windowLen = 0;
}

void UDBData_endWindow(UDBData* self) {
  free(self->window);
  self->window = nullptr;
  self->windowLen = 0;
  self->nearLen = 0;
}

namespace {

// Makes the cursor's buffer hold at least n bytes (it only grows, so reading allocates nothing
// once it fits the largest record read).
uint8_t* bufferOf(UDBDataRecord* r, uint32_t n) {
  if (!r->dataBuffer) r->dataBuffer = UArray_newEmpty();
  if (UArray_byteCount(r->dataBuffer) < n) UArray_resizeTo_(r->dataBuffer, n);
  return UArray_rawBytes(r->dataBuffer);
}

// Copies n bytes at pos from buffer, which holds len bytes of the file from bufferPos on; false
// when they are not all in it.
bool copyHeld(const uint8_t* buffer, uint32_t bufferPos, uint32_t len, uint8_t* into, uint32_t n,
              uint32_t pos) {
  if (pos < bufferPos || pos + static_cast<uint64_t>(n) > static_cast<uint64_t>(bufferPos) + len)
    return false;
  memcpy(into, buffer + (pos - bufferPos), n);
  return true;
}

// Copies n bytes at pos from what is kept of the file: the window in a walk, else the bytes
// after the last record read. False, without a file call, when they are not all there.
bool copyKept(const UDBData* self, uint8_t* into, uint32_t n, uint32_t pos) {
  if (self->window) return copyHeld(self->window, self->windowPos, self->windowLen, into, n, pos);
  return copyHeld(self->nearBytes, self->nearPos, self->nearLen, into, n, pos);
}

// Reads n bytes at pos of the data file as last applied, through the window in a walk and
// through the bytes kept after the last record read otherwise.
size_t readAt(UDBData* self, uint8_t* into, uint32_t n, uint32_t pos) {
  if (copyKept(self, into, n, pos)) return n;
  if (self->window && n <= kUDBDataWindow) {
    // Only a walk going on in file order moves the window: a record out of place (a record
    // saved late, or any record of a store in another order) is read on its own.
    if (self->windowLen == 0 || pos == self->lastEnd) {
      size_t got = JFile_preadInto_count_at_(self->file, self->window, kUDBDataWindow,
                                             static_cast<int32_t>(pos));
      self->windowPos = pos;
      self->windowLen = static_cast<uint32_t>(got);
      if (copyHeld(self->window, self->windowPos, self->windowLen, into, n, pos)) return n;
    }
  } else if (!self->window && n <= kUDBDataNear) {
    int64_t left = JFile_dataFileSize(self->file) - pos;
    size_t want = left < static_cast<int64_t>(kUDBDataNear)
                      ? static_cast<size_t>(left > 0 ? left : 0)
                      : kUDBDataNear;
    size_t got =
        JFile_preadInto_count_at_(self->file, self->nearBytes, want, static_cast<int32_t>(pos));
    self->nearPos = pos;
    self->nearLen = static_cast<uint32_t>(got);
    if (copyHeld(self->nearBytes, self->nearPos, self->nearLen, into, n, pos)) return n;
  }
  return JFile_preadInto_count_at_(self->file, into, n, static_cast<int32_t>(pos));
}

}  // namespace

UDBDataRecord* UDBData_recordAt_(UDBData* self, uint32_t pos) {
  UDBDataRecord* r = self->cursor;
  r->pos = pos;
  r->pid = 0;
  r->size = 0;
  r->buffered = 0;
  int64_t fileSize = JFile_dataFileSize(self->file);
  if (static_cast<int64_t>(pos) + kUDBDataRecordHeaderSize > fileSize) return nullptr;
  int64_t left = fileSize - pos;
  uint32_t want = kUDBDataRecordHeaderSize + kUDBDataPrefetch;
  if (left < want) want = static_cast<uint32_t>(left);
  uint8_t* head = bufferOf(r, want);
  size_t got = readAt(self, head, want, pos);
  if (got < kUDBDataRecordHeaderSize) return nullptr;
  r->buffered = static_cast<uint32_t>(got);
  uint32_t size = LE_get32(head + kUDBDataSizeAt);
  if (static_cast<int64_t>(size) > fileSize - pos - kUDBDataRecordHeaderSize) return nullptr;
  r->isEmpty = head[0];
  r->pid = LE_get32(head + kUDBDataPidAt);
  r->size = size;
  uint32_t whole = kUDBDataRecordHeaderSize + size;
  self->lastEnd = pos + whole;
  // The rest of a record longer than the header's read, when the read kept it: readData then
  // makes no file call for it.
  if (whole > r->buffered &&
      copyKept(self, bufferOf(r, whole) + r->buffered, whole - r->buffered, pos + r->buffered))
    r->buffered = whole;
  return r;
}

ByteSpan UDBDataRecord_readData(UDBDataRecord* record) {
  uint32_t whole = kUDBDataRecordHeaderSize + record->size;
  uint8_t* bytes = bufferOf(record, whole);
  if (record->buffered < kUDBDataRecordHeaderSize) record->buffered = kUDBDataRecordHeaderSize;
  ByteSpan span;
  if (record->buffered < whole) {
    // The part the header's read did not take. Read short, the buffer's tail still holds bytes
    // of an earlier record: no value rather than a wrong one.
    size_t want = whole - record->buffered;
    if (JFile_preadInto_count_at_(record->file, bytes + record->buffered, want,
                                  static_cast<int32_t>(record->pos + record->buffered)) != want) {
      ByteSpan_clear(&span);
      return span;
    }
    record->buffered = whole;
  }
  ByteSpan_init_size_(&span, bytes + kUDBDataRecordHeaderSize, record->size);
  return span;
}

uint32_t UDBData_appendPid_bytes_(UDBData* self, uint32_t pid, ByteSpan bytes) {
  UDBDataRecord* r = self->cursor;
  if (self->file->direct) self->nearLen = 0;  // else the file changes only at apply
  r->pos = static_cast<uint32_t>(JFile_seekToEnd(self->file));
  r->isEmpty = 0;
  r->pid = pid;
  r->size = bytes.size;
  uint8_t head[kUDBDataRecordHeaderSize] = {};
  LE_put32_(head + kUDBDataPidAt, r->pid);
  LE_put32_(head + kUDBDataSizeAt, r->size);
  JFile_seek_(self->file, static_cast<int32_t>(r->pos));
  JFile_fwriteHead_size_body_size_(self->file, head, sizeof head, bytes.data, bytes.size);
  return r->pos;
}

void UDBData_removeRecord_(UDBData* self, UDBDataRecord* record) {
  if (self->file->direct) self->nearLen = 0;  // else the file changes only at apply
  if (self->firstEmptyRecord == 0 || record->pos < self->firstEmptyRecord)
    writeFirstEmpty(self, record->pos);
  record->isEmpty = 1;
  writeRecordHeader(self->file, record);
}
