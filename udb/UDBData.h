// UDBData: the record data file of a record store, an append-only journaled file of records.
//
// Data file "<base>.udbData" (journal "<base>.udbData.log"), little-endian:
//   0   uint32  firstEmptyRecord   position of the lowest removed record, 0 = none
//   4   records back to back to the end of the file
// A record at position p:
//   p+0   uint8   isEmpty   1 removed, 0 in use
//   p+1   3       padding   written 0, ignored
//   p+4   uint32  pid
//   p+8   uint32  size      n
//   p+12  n       data
// Records are appended at the JFile's maxPos and never moved or shortened; removing one flags
// it in place. Several records may carry one pid: the one the index points to is current.
//
// Reads come from the data file as of the last applied transaction. One cursor serves every
// read and append: its fields and the span from UDBDataRecord_readData are valid until the
// next call on the same UDBData.
//
// A record whose header or bytes do not lie wholly inside the data file is no record (none is
// returned): a damaged size never turns into a read past the end or a huge allocation.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"
#include "udb/JFile.h"

struct UArray;

constexpr uint32_t kUDBDataHeaderSize = 4;
constexpr uint32_t kUDBDataRecordHeaderSize = 12;
constexpr uint32_t kUDBDataPidAt = 4;   // in a record's header
constexpr uint32_t kUDBDataSizeAt = 8;  // in a record's header
constexpr const char* kUDBDataSuffix = "udbData";  // the file is "<base>.udbData"
constexpr uint32_t kUDBDataPrefetch = 116;  // a read of 128 bytes covers most records
// isEmpty, padding, pid, size as laid out above: readers and writers of the file rely on it.
static_assert(kUDBDataRecordHeaderSize == 1 + 3 + sizeof(uint32_t) + sizeof(uint32_t) &&
                  kUDBDataPidAt == 1 + 3 && kUDBDataSizeAt == kUDBDataPidAt + sizeof(uint32_t),
              "data record header is fixed on disk");

struct UDBDataRecord {
  JFile* file;  // not owned
  uint32_t pos;
  uint8_t isEmpty;
  uint32_t pid;
  uint32_t size;
  UArray* dataBuffer;  // owned; made on first read and reused; header and data as on disk
  uint32_t buffered;   // bytes of the record (header first) that dataBuffer holds
};

constexpr uint32_t kUDBDataWindow = 64 * 1024;
constexpr uint32_t kUDBDataNear = 1024;

struct UDBData {
  JFile* file;            // owned; suffix "udbData"
  UDBDataRecord* cursor;  // owned
  uint32_t firstEmptyRecord;
  uint8_t* window;     // owned; read-ahead of a walk (see startWindow), or null
  uint32_t windowPos;  // file position of window[0]
  uint32_t windowLen;  // bytes held; 0 before the first read
  uint32_t lastEnd;    // where the record read last ends: a walk in file order goes on there
  // Outside a walk: the bytes from the last record read on, for a search that goes on to
  // records of neighbouring keys, which a copy of the store lays out next to each other.
  // Dropped with the window and at every write of a direct transaction, which writes the file.
  uint32_t nearPos;
  uint32_t nearLen;  // 0: none
  uint8_t nearBytes[kUDBDataNear];
};

UDBData* UDBData_new();
void UDBData_free(UDBData* self);
void UDBData_setPath_(UDBData* self, const char* base);
// Opens and recovers the data file; a new, empty one gets its 4-byte header journaled
// (committed, so it reaches the file at the next apply). Statuses as JFile_open; on
// kJFileIoError the file is closed.
[[nodiscard]] JFileStatus UDBData_open(UDBData* self);
void UDBData_close(UDBData* self);
[[nodiscard]] JFileStatus UDBData_removeFiles(UDBData* self);

void UDBData_begin(UDBData* self);
// JFile_beginDirect and JFile_syncDirect (see there), for the record store's direct commit.
void UDBData_beginDirect(UDBData* self);
[[nodiscard]] JFileStatus UDBData_syncDirect(UDBData* self);
[[nodiscard]] JFileStatus UDBData_markCommitted(UDBData* self);
[[nodiscard]] JFileStatus UDBData_apply(UDBData* self);

// Reads the record header at pos into the cursor; null (cursor pid and size 0) when there is no
// whole record there. One read also takes the first kUDBDataPrefetch bytes after the header, so a
// small record costs one file call in all.
UDBDataRecord* UDBData_recordAt_(UDBData* self, uint32_t pos);
// The record's bytes, read into its buffer; valid until the next read through the same UDBData.
ByteSpan UDBDataRecord_readData(UDBDataRecord* record);
// For a walk over every record: reads go through a window of kUDBDataWindow bytes, refilled
// only from a record that begins where the last one read ends. Records laid out in walk order
// (as a compaction or an ordered load writes them, a few displaced ones aside) then cost one file
// call per window instead of one each; records in any other order are read as without it.
// It holds the file as last applied: apply, begin, open and close drop it. Without memory for
// it nothing changes.
void UDBData_startWindow_(UDBData* self);
void UDBData_endWindow(UDBData* self);
// Journals a new record (never empty) at the end, header and bytes as one journal record;
// returns its position.
uint32_t UDBData_appendPid_bytes_(UDBData* self, uint32_t pid, ByteSpan bytes);
// Journals the record's removal flag (and a lower firstEmptyRecord).
void UDBData_removeRecord_(UDBData* self, UDBDataRecord* record);
