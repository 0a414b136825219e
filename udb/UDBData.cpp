// The data file changes only through its JFile; the record store ties its transactions to the
// index's through the marker. What this file adds to crash safety:
// 1. A record is appended at maxPos, which counts journaled appends, so records of one
//    transaction never overlap each other or anything already applied.
// 2. A record is never moved, shortened or overwritten except for its isEmpty flag, so an index
//    entry that an applied transaction wrote always finds the bytes that went with it.
// 3. The 4-byte header is journaled for a new file at every open until the first commit
//    applies it, so records never start below offset 4.
#include "udb/UDBData.h"

#include <stdlib.h>

#include "base/Diag.h"
#include "base/LE.h"
#include "base/UArray.h"

namespace {

void writeRecordHeader(JFile* file, const UDBDataRecord* r) {
  uint8_t head[kUDBDataRecordHeaderSize] = {};
  head[0] = r->isEmpty;
  LE_put32_(head + 4, r->pid);
  LE_put32_(head + 8, r->size);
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
  JFile_setPath_suffix_(self->file, "default", "udbData");
  self->cursor = cursor;
  return self;
}

void UDBData_free(UDBData* self) {
  if (!self) return;
  JFile_close(self->file);
  JFile_free(self->file);
  UArray_destroy(self->cursor->dataBuffer);
  free(self->cursor);
  free(self);
}

void UDBData_setPath_(UDBData* self, const char* base) {
  JFile_setPath_suffix_(self->file, base, "udbData");
}

JFileStatus UDBData_open(UDBData* self) {
  JFileStatus status = JFile_open(self->file);
  if (status == kJFileIoError) return status;
  if (JFile_seekToEnd(self->file) == 0) {
    JFile_begin(self->file);
    writeFirstEmpty(self, 0);
    // As for the index's entry 0: a failure shows at the next commit, which rolls back.
    JFile_markCommitted(self->file);
  }
  self->cursor->file = self->file;
  uint8_t word[4];
  JFile_seek_(self->file, 0);
  self->firstEmptyRecord = JFile_fread(self->file, word, sizeof word, 1) == 1 ? LE_get32(word) : 0;
  return status;
}

void UDBData_close(UDBData* self) { JFile_close(self->file); }

JFileStatus UDBData_removeFiles(UDBData* self) { return JFile_removeFiles(self->file); }

void UDBData_begin(UDBData* self) { JFile_begin(self->file); }

JFileStatus UDBData_markCommitted(UDBData* self) { return JFile_markCommitted(self->file); }

JFileStatus UDBData_apply(UDBData* self) { return JFile_apply(self->file); }

UDBDataRecord* UDBData_recordAt_(UDBData* self, uint32_t pos) {
  UDBDataRecord* r = self->cursor;
  r->pos = pos;
  r->pid = 0;
  r->size = 0;
  int64_t fileSize = JFile_dataFileSize(self->file);
  if (static_cast<int64_t>(pos) + kUDBDataRecordHeaderSize > fileSize) return nullptr;
  uint8_t head[kUDBDataRecordHeaderSize];
  JFile_seek_(self->file, static_cast<int32_t>(pos));
  if (JFile_fread(self->file, head, sizeof head, 1) != 1) return nullptr;
  uint32_t size = LE_get32(head + 8);
  if (static_cast<int64_t>(size) > fileSize - pos - kUDBDataRecordHeaderSize) return nullptr;
  r->isEmpty = head[0];
  r->pid = LE_get32(head + 4);
  r->size = size;
  return r;
}

ByteSpan UDBDataRecord_readData(UDBDataRecord* record) {
  if (!record->dataBuffer) record->dataBuffer = UArray_newEmpty();
  // The buffer only grows, so reading allocates nothing once it fits the largest record read.
  if (UArray_byteCount(record->dataBuffer) < record->size)
    UArray_resizeTo_(record->dataBuffer, record->size);
  uint8_t* bytes = UArray_rawBytes(record->dataBuffer);
  JFile_seek_(record->file, static_cast<int32_t>(record->pos + kUDBDataRecordHeaderSize));
  JFile_fread(record->file, bytes, 1, record->size);
  ByteSpan span;
  ByteSpan_init_size_(&span, bytes, record->size);
  return span;
}

uint32_t UDBData_appendPid_bytes_(UDBData* self, uint32_t pid, ByteSpan bytes) {
  UDBDataRecord* r = self->cursor;
  r->pos = static_cast<uint32_t>(JFile_seekToEnd(self->file));
  r->isEmpty = 0;
  r->pid = pid;
  r->size = bytes.size;
  writeRecordHeader(self->file, r);
  if (bytes.size > 0) JFile_fwrite(self->file, bytes.data, bytes.size, 1);
  return r->pos;
}

void UDBData_removeRecord_(UDBData* self, UDBDataRecord* record) {
  if (self->firstEmptyRecord == 0 || record->pos < self->firstEmptyRecord)
    writeFirstEmpty(self, record->pos);
  record->isEmpty = 1;
  writeRecordHeader(self->file, record);
}
