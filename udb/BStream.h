// BStream: the tagged binary encoding in which records are stored. Every value is an item: one
// tag byte saying what follows, then the value's bytes, little-endian.
//
// Tag byte:   bit 7      isArray    1: a length item and that many values follow
//             bits 6-5   type       0 uint, 1 int, 2 float, 3 pointer
//             bits 4-0   byteCount  bytes in one value, 0 to 31
//
// Items this system writes and reads:
//   uint8       01 vv                       200       -> 01 C8
//   int32       24 vv vv vv vv              -2        -> 24 FE FF FF FF
//   byte array  81, int32 item n, n bytes   bytes a b -> 81 24 02 00 00 00 61 62
//
// A stream that is written is cleared first and then appended to, so `position` equals its
// length while it is written. A stream that is read is loaded with BStream_assignBytes_count_.
// Reading never goes past the end: missing bytes read as zeros or as nothing, and the position
// stays where it was. Damage is reported (errorText, or a report on standard output) and reading
// goes on; nothing a stream reads ends the process.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"

struct UArray;

enum BStreamType : uint8_t {
  kBStreamUint = 0,
  kBStreamInt = 1,
  kBStreamFloat = 2,
  kBStreamPointer = 3,
};

// The tag byte of an item (layout above): what the stream writes, and what a reader that
// refuses anything else (a check of stored records) compares with.
constexpr uint8_t BStream_tagType_byteCount_isArray_(uint8_t type, uint8_t byteCount,
                                                     int isArray) {
  return static_cast<uint8_t>((isArray ? 128 : 0) + (type & 3) * 32 + (byteCount & 31));
}
constexpr uint8_t kBStreamTagUint8 = BStream_tagType_byteCount_isArray_(kBStreamUint, 1, 0);
constexpr uint8_t kBStreamTagInt32 = BStream_tagType_byteCount_isArray_(kBStreamInt, 4, 0);
constexpr uint8_t kBStreamTagBytes = BStream_tagType_byteCount_isArray_(kBStreamUint, 1, 1);
static_assert(kBStreamTagUint8 == 0x01 && kBStreamTagInt32 == 0x24 && kBStreamTagBytes == 0x81,
              "the tags records are stored with");

struct BStream {
  UArray* byteArray;  // owned; the stream's bytes
  uint32_t position;  // offset of the next read; writes advance it by the bytes written
  UArray* errorText;  // owned; text of the last int-item read that failed, empty at first
};

BStream* BStream_new();
// Releases the arrays and the stream; null is fine.
void BStream_free(BStream* self);

// Loads a copy of the bytes for reading from the start.
void BStream_assignBytes_count_(BStream* self, const void* bytes, uint32_t count);
void BStream_clear(BStream* self);
// The stream's own bytes (not a copy): valid until the stream is next changed or freed.
UArray* BStream_byteArray(BStream* self);
int BStream_atEnd(const BStream* self);

void BStream_writeUint8Item_(BStream* self, uint8_t value);
void BStream_writeInt32Item_(BStream* self, int32_t value);
void BStream_writeBytesItem_count_(BStream* self, const void* bytes, uint32_t count);
void BStream_writeByteArrayItem_(BStream* self, const UArray* array);

// Reads an int item: tags 01 and 81 give the next byte unsigned, 24 and A4 the next 4 bytes
// signed. Any other tag (0 at the end) sets errorText, consumes only the tag and gives 0.
int32_t BStream_readInt32Item(BStream* self);
// BStream_readInt32Item keeping the low 8 bits.
uint8_t BStream_readUint8Item(BStream* self);
// Reads a byte-array item into `target`, which becomes a uint8 copy of its bytes. A wrong tag is
// reported and reading goes on. A length that runs past the end of the stream (or is negative)
// leaves the target empty and the position after the length item.
void BStream_readByteArrayItem_(BStream* self, UArray* target);
// The same item as a view of its bytes in the stream (valid until the stream changes), without
// a copy; the empty span when its length runs past the end.
ByteSpan BStream_readBytesItem(BStream* self);

// Raw access without tags; the item operations are built on them.
void BStream_rawWriteByte_(BStream* self, uint8_t value);
void BStream_rawWrite_count_(BStream* self, const void* bytes, uint32_t n);
void BStream_rawWriteInt32_(BStream* self, int32_t value);
void BStream_writeTagType_byteCount_isArray_(BStream* self, uint8_t type, uint8_t byteCount,
                                             int isArray);
// The byte at `position`, or 0 at the end (position unchanged).
uint8_t BStream_rawReadByte(BStream* self);
// Copies n bytes into `buffer`; when fewer remain, n zero bytes and the position unchanged.
void BStream_rawRead_count_(BStream* self, void* buffer, uint32_t n);
int32_t BStream_rawReadInt32(BStream* self);
// A view of the next n bytes (valid until the stream changes); when fewer remain, the empty
// span (data null) and the position unchanged. n 0 gives a non-null view of no bytes.
ByteSpan BStream_rawReadBytes_(BStream* self, uint32_t n);
// Reads one tag byte: 0 when it is the expected one, else -1 after printing a mismatch report
// and a dump of the stream. The tag stays consumed either way.
int BStream_expectTagType_byteCount_isArray_(BStream* self, uint8_t type, uint8_t byteCount,
                                             int isArray);
// Prints every item of the stream on standard output, one line each; the position is kept.
// An item it cannot show ends the dump with an "ERROR: ..." line, and the process goes on: the
// dump runs when a record read back from disk is damaged, which must not stop the daemon.
void BStream_dump(BStream* self);
