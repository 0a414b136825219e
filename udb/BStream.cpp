/*
 * Keeps a growable byte stream with a single position shared by reads and writes. Writes append
 * typed items, each a one-byte tag (array flag, type, byte count) followed by little-endian data.
 * Reads walk the same bytes forward from the position. A read past the end yields zeros or an
 * empty span instead of failing, and an unexpected int tag leaves text in errorText. BStream_dump
 * rewinds to print every item through Diag, then restores the position; it also runs whenever an
 * expected tag does not match.
 */
#include "udb/BStream.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"
#include "base/LE.h"
#include "base/UArray.h"

namespace {

// Indexed by the tag's two type bits, so every possible type value has a name.
constexpr const char* kTypeNames[] = {"uint", "int", "float", "pointer"};
constexpr const char* kUnhandledInt = "unhandled int type/size combination";
// Longest piece of dumped text handed to one diagnostic call, well inside its line buffer.
constexpr uint32_t kDumpChunk = 512;

struct Tag {
  int isArray;
  uint8_t type;
  uint8_t byteCount;
};

// Bit 7 is the array flag, bits 5-6 the type, and bits 0-4 the byte count. For example, 0xA1 (1010
// 0001) gives array 1, type 1, count 1.
Tag tagOf(uint8_t byte) {
  return Tag{byte >> 7, static_cast<uint8_t>((byte >> 5) & 3), static_cast<uint8_t>(byte & 31)};
}

uint32_t remaining(const BStream* self) {
  uint32_t size = UArray_byteCount(self->byteArray);
  // Zero rather than a wrapped-around count when the position is at or past the end.
  return self->position < size ? size - self->position : 0;
}

void printTag(Tag tag) {
  Diag_printf("[Tag isArray: %i type: %i byteCount: %i]", tag.isArray, tag.type, tag.byteCount);
}

// Reads byteCount (at most 4) bytes as a little-endian number starting from 0.
int32_t readLittleEndian(BStream* self, uint8_t byteCount) {
  // A missing byte past the end reads as 0. A four-byte value with its top bit set comes back
  // negative.
  uint32_t value = 0;
  for (uint8_t i = 0; i < byteCount; i++) {
    value |= static_cast<uint32_t>(BStream_rawReadByte(self)) << (8 * i);
  }
  return static_cast<int32_t>(value);
}

// Prints the text of a dumped byte array as the system's "%s" would, up to its first zero byte,
// but never past the end of the stream; consumes the array's bytes (all that remain when the
// length runs past the end).
void dumpText(BStream* self, int32_t length) {
  uint32_t n = static_cast<uint32_t>(length);
  // A negative length, or one beyond the stream, is cut to what remains, so memchr and the
  // printing stay inside the buffer.
  if (length < 0 || n > remaining(self)) n = remaining(self);
  const uint8_t* text = UArray_rawBytes(self->byteArray) + self->position;
  const void* zero = memchr(text, 0, n);
  uint32_t shown = zero ? static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - text) : n;
  Diag_printf(" '");
  // Printed in pieces of at most kDumpChunk bytes. For example, 1200 shown bytes go out as 512,
  // 512 and 176.
  for (uint32_t at = 0; at < shown; at += kDumpChunk) {
    int piece = static_cast<int>(shown - at < kDumpChunk ? shown - at : kDumpChunk);
    Diag_printf("%.*s", piece, reinterpret_cast<const char*>(text + at));
  }
  Diag_printf("']\n");
  // Advances by n, not by shown, so bytes after an embedded zero are skipped too and the next item
  // starts after the whole array.
  self->position += n;
}

// One item of the dump; false when the item cannot be shown, after its "ERROR:" line.
bool dumpItem(BStream* self) {
  Tag tag = tagOf(BStream_rawReadByte(self));
  // The header is printed before any check, so an ERROR message follows the item's type name and
  // bit width.
  Diag_printf("  %s%i %s", kTypeNames[tag.type], tag.byteCount * 8, tag.isArray ? "array " : "");
  if (!tag.isArray) {
    if (tag.byteCount < 1 || tag.byteCount > 4) {
      Diag_printf("ERROR: byteCount out of range\n");
      return false;
    }
    Diag_printf("%i\n", readLittleEndian(self, tag.byteCount));
    return true;
  }
  Diag_printf("[");
  // Only arrays of one-byte elements can be shown.
  if (tag.byteCount != 1) {
    Diag_printf("ERROR: array element byteCount not 1\n");
    return false;
  }
  Tag lengthTag = tagOf(BStream_rawReadByte(self));
  Diag_printf("%s%i ", kTypeNames[lengthTag.type], lengthTag.byteCount * 8);
  // A zero-byte length tag passes this check and reads as length 0.
  if (lengthTag.byteCount > 4) {
    Diag_printf("ERROR: byteCount out of range\n");
    return false;
  }
  int32_t length = readLittleEndian(self, lengthTag.byteCount);
  Diag_printf("%i", length);
  if (length == 0) {
    Diag_printf(" '']\n");
  } else {
    dumpText(self, length);
  }
  return true;
}

}  // namespace

BStream* BStream_new() {
  BStream* self = static_cast<BStream*>(calloc(1, sizeof(BStream)));
  // calloc leaves position at zero, and running out of memory ends the program instead of
  // returning null.
  if (!self) Diag_fatal(1, "BStream error - out of memory\n");
  self->byteArray = UArray_newEmpty();
  self->errorText = UArray_newEmpty();
  return self;
}

void BStream_free(BStream* self) {
  if (!self) return;
  UArray_destroy(self->byteArray);
  UArray_destroy(self->errorText);
  free(self);
}

void BStream_assignBytes_count_(BStream* self, const void* bytes, uint32_t count) {
  // Copies the bytes and rewinds, so reading starts at the first item.
  UArray_assignBytes_type_count_copy_(self->byteArray, bytes, kUArrayUint8, count, 1);
  self->position = 0;
}

void BStream_clear(BStream* self) {
  self->position = 0;
  UArray_resizeTo_(self->byteArray, 0);
}

UArray* BStream_byteArray(BStream* self) { return self->byteArray; }

int BStream_atEnd(const BStream* self) {
  return self->position >= UArray_byteCount(self->byteArray);
}

void BStream_rawWriteByte_(BStream* self, uint8_t value) {
  // Bytes always go to the end of the array, while the position only moves forward by the count
  // written.
  UArray_appendByte_(self->byteArray, value);
  self->position += 1;
}

void BStream_rawWrite_count_(BStream* self, const void* bytes, uint32_t n) {
  UArray_appendBytes_count_(self->byteArray, bytes, n);
  self->position += n;
}

void BStream_rawWriteInt32_(BStream* self, int32_t value) {
  uint8_t bytes[4];
  LE_put32_(bytes, static_cast<uint32_t>(value));
  BStream_rawWrite_count_(self, bytes, 4);
}

void BStream_writeTagType_byteCount_isArray_(BStream* self, uint8_t type, uint8_t byteCount,
                                             int isArray) {
  BStream_rawWriteByte_(self, BStream_tagType_byteCount_isArray_(type, byteCount, isArray));
}

void BStream_writeUint8Item_(BStream* self, uint8_t value) {
  BStream_rawWriteByte_(self, kBStreamTagUint8);
  BStream_rawWriteByte_(self, value);
}

void BStream_writeInt32Item_(BStream* self, int32_t value) {
  BStream_rawWriteByte_(self, kBStreamTagInt32);
  BStream_rawWriteInt32_(self, value);
}

void BStream_writeBytesItem_count_(BStream* self, const void* bytes, uint32_t count) {
  // The length travels as an int32: a longer array could not be read back.
  if (count > INT32_MAX)
    Diag_fatal(255, "BStream error - %u bytes are too many for an item\n", count);
  BStream_rawWriteByte_(self, kBStreamTagBytes);
  // The length is its own int32 item, so a bytes item is laid out as its tag, the int32 tag, four
  // length bytes, then the data.
  BStream_writeInt32Item_(self, static_cast<int32_t>(count));
  BStream_rawWrite_count_(self, bytes, count);
}

void BStream_writeByteArrayItem_(BStream* self, const UArray* array) {
  BStream_writeBytesItem_count_(self, UArray_rawBytes(array), UArray_itemCount(array));
}

uint8_t BStream_rawReadByte(BStream* self) {
  // At the end it returns 0 without moving, so a truncated stream reads as trailing zero bytes.
  if (remaining(self) == 0) return 0;
  return UArray_rawBytes(self->byteArray)[self->position++];
}

void BStream_rawRead_count_(BStream* self, void* buffer, uint32_t n) {
  if (n > remaining(self)) {
    // A short read copies nothing and leaves the position unchanged. The caller sees n zero bytes.
    memset(buffer, 0, n);
    return;
  }
  memcpy(buffer, UArray_rawBytes(self->byteArray) + self->position, n);
  self->position += n;
}

int32_t BStream_rawReadInt32(BStream* self) {
  uint8_t bytes[4];
  BStream_rawRead_count_(self, bytes, 4);
  return static_cast<int32_t>(LE_get32(bytes));
}

ByteSpan BStream_rawReadBytes_(BStream* self, uint32_t n) {
  ByteSpan view;
  if (n > remaining(self)) {
    // A cleared span stands for too few bytes. The position stays where it was.
    ByteSpan_clear(&view);
    return view;
  }
  ByteSpan_init_size_(&view, UArray_rawBytes(self->byteArray) + self->position, n);
  self->position += n;
  return view;
}

int32_t BStream_readInt32Item(BStream* self) {
  Tag tag = tagOf(BStream_rawReadByte(self));
  // Only two encodings are accepted: a one-byte unsigned value or a four-byte signed one. Any
  // other tag consumes just its tag byte, records kUnhandledInt in errorText and yields 0.
  if (tag.type == kBStreamUint && tag.byteCount == 1) return BStream_rawReadByte(self);
  if (tag.type == kBStreamInt && tag.byteCount == 4) return BStream_rawReadInt32(self);
  UArray_assignCString_(self->errorText, kUnhandledInt);
  return 0;
}

uint8_t BStream_readUint8Item(BStream* self) {
  return static_cast<uint8_t>(BStream_readInt32Item(self));
}

ByteSpan BStream_readBytesItem(BStream* self) {
  // A mismatched tag is reported and dumped, but the length is still read after it.
  BStream_expectTagType_byteCount_isArray_(self, kBStreamUint, 1, 1);
  int32_t length = BStream_readInt32Item(self);
  // A negative length reads as one far beyond any stream, so it finds no bytes either. Nothing
  // is allocated for a length the stream cannot hold.
  return BStream_rawReadBytes_(self, static_cast<uint32_t>(length));
}

void BStream_readByteArrayItem_(BStream* self, UArray* target) {
  ByteSpan bytes = BStream_readBytesItem(self);
  if (!bytes.data) {
    // A missing array still resets target to zero bytes, so no earlier contents remain.
    UArray_assignBytes_type_count_copy_(target, nullptr, kUArrayUint8, 0, 1);
    return;
  }
  UArray_assignBytes_type_count_copy_(target, bytes.data, kUArrayUint8, bytes.size, 1);
}

int BStream_expectTagType_byteCount_isArray_(BStream* self, uint8_t type, uint8_t byteCount,
                                             int isArray) {
  uint8_t read = BStream_rawReadByte(self);
  uint8_t expected = BStream_tagType_byteCount_isArray_(type, byteCount, isArray);
  // 0 on a match, -1 otherwise, and the mismatched byte stays consumed.
  if (read == expected) return 0;
  Diag_printf("BStream error: read:\n ");
  printTag(tagOf(read));
  Diag_printf(" but expected:\n ");
  printTag(tagOf(expected));
  Diag_printf("\n");
  BStream_dump(self);
  Diag_printf("\n");
  return -1;
}

void BStream_dump(BStream* self) {
  // The position is saved and restored, so dumping in the middle of a read does not disturb it.
  uint32_t saved = self->position;
  self->position = 0;
  while (!BStream_atEnd(self)) {
    // Stops at the first item that cannot be shown, since the bytes after it can no longer be
    // split into items.
    if (!dumpItem(self)) break;
  }
  self->position = saved;
}
