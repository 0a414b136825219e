// UArray: a growable typed buffer that owns its storage and keeps one zero byte after its
// contents, so the storage of a byte array can be handed to string functions as it is.
//
// Every array the system makes holds unsigned bytes (item type kUArrayUint8, item size 1,
// encoding kUArrayAscii). The other item types exist for completeness of the record.
//
// Owned storage keeps spare room: it at least doubles when it must grow, so a run of appends
// costs a few reallocations rather than one each, and it shrinks only when a block above
// kUArrayKeptBytes would be less than a quarter used. Pointers from UArray_rawBytes are valid
// until the next assignment, resize, append or UArray_destroy.
//
// Failure: an attempt to reallocate storage the array does not own (`borrowed` 1) prints a
// message and ends the process with status 255. A request whose byte count cannot be
// represented, or memory that cannot be obtained, ends the process with status 1 rather than
// writing through a missing buffer.
#pragma once

#include <stdint.h>

enum UArrayItemType : uint32_t {
  kUArrayUint8 = 0,
  kUArrayUint16 = 1,
  kUArrayUint32 = 2,
  kUArrayUint64 = 3,
  kUArrayInt8 = 4,
  kUArrayInt16 = 5,
  kUArrayInt32 = 6,
  kUArrayInt64 = 7,
  kUArrayFloat32 = 8,
  kUArrayFloat64 = 9,
  kUArrayIntptr = 10,  // 4 bytes whatever the host's pointer width
};

enum UArrayEncoding : uint8_t {
  kUArrayAscii = 0,
  kUArrayUtf8 = 1,
  kUArrayUtf16 = 2,
  kUArrayUtf32 = 3,
  kUArrayNumber = 4,
};

struct UArray {
  uint8_t* data;      // owned unless `borrowed`; size * itemSize bytes, then one zero byte
  uint32_t size;      // items
  uint32_t itemType;  // UArrayItemType; codes above 10 mean "unknown" with item size 0
  int32_t itemSize;
  uint32_t hash;     // cached hash of the contents, 0 = not computed; never computed here
  uint8_t encoding;  // UArrayEncoding
  int32_t borrowed;  // 1: `data` belongs to someone else and is never reallocated or freed
  uint32_t capacity;  // bytes of the owned block, terminator included; 0: not known
};

constexpr uint32_t kUArrayKeptBytes = 4096;

// Bytes per item of a type code (0 above 10) and its name ("unknown" above 10).
int32_t UArray_itemSizeOfType_(uint32_t itemType);
const char* UArray_nameOfType_(uint32_t itemType);

// A new empty uint8 "ascii" array whose storage is a single zero byte.
UArray* UArray_newEmpty();
// Frees the storage (unless borrowed) and the record; null is fine.
void UArray_destroy(UArray* self);

// Replaces the contents with `count` items of `itemType` read from `bytes` (at least
// count * item size bytes; null only with count 0). With `copy` non-zero the bytes are copied
// (they may lie inside this array's own storage) and a zero byte follows them. With `copy` 0
// the array takes `bytes` as its storage without copying and owns it from then on: it must come
// from malloc, and no terminator is written.
void UArray_assignBytes_type_count_copy_(UArray* self, const void* bytes, uint32_t itemType,
                                         uint32_t count, int copy);

uint8_t* UArray_rawBytes(const UArray* self);
uint32_t UArray_itemCount(const UArray* self);
uint32_t UArray_byteCount(const UArray* self);

// Sets the number of items; new items are zero, the terminator follows the contents, and the
// hash is reset whenever the size changes. Resizing to the current size does nothing.
void UArray_resizeTo_(UArray* self, uint32_t count);
// Changes the item type keeping the bytes, padding with zeros to a whole number of new items.
// Codes above 10 are refused (the array is left as it is).
void UArray_retypeTo_(UArray* self, uint32_t itemType);

// Becomes the uint8 array of the text's bytes (without its terminator).
void UArray_assignCString_(UArray* self, const char* text);
// Appends each byte of the text (not its terminator) as one item; the text may lie inside
// this array's own storage.
void UArray_appendChars_(UArray* self, const char* text);
// Appends one item holding the low 8 bits of `value`.
void UArray_appendByte_(UArray* self, int value);
// Appends n bytes as n items; the bytes may lie inside this array's own storage.
void UArray_appendBytes_count_(UArray* self, const void* bytes, uint32_t n);

void UArray_invalidateHash(UArray* self);
