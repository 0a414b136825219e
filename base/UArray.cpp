#include "base/UArray.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"

namespace {

struct TypeInfo {
  const char* name;
  int32_t size;
};

constexpr TypeInfo kTypes[] = {
    {"uint8", 1}, {"uint16", 2}, {"uint32", 4},  {"uint64", 8},  {"int8", 1},   {"int16", 2},
    {"int32", 4}, {"int64", 8},  {"float32", 4}, {"float64", 8}, {"intptr", 4},
};
constexpr uint32_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

// Byte length of `count` items of `itemSize`, ending the process when it cannot be held with
// its terminator in a 32-bit byte count: a wrapped length would allocate a small block and then
// write far beyond it.
uint32_t byteLengthOf(uint32_t count, int32_t itemSize) {
  uint64_t bytes = static_cast<uint64_t>(count) * static_cast<uint32_t>(itemSize);
  if (bytes >= UINT32_MAX) Diag_fatal(1, "UArray error - %u items are too many\n", count);
  return static_cast<uint32_t>(bytes);
}

void guardOwnership(const UArray* self) {
  if (self->borrowed == 1) {
    Diag_fatal(255,
               "UArray debug error: attempt to io_realloc UArray data that this UArray does "
               "not own");
  }
}

// Makes the storage hold `bytes` contents plus the terminator, which it writes. The owned block
// is kept while it has room and is not mostly empty; a new one has room for growth.
void reallocStorage(UArray* self, uint32_t bytes) {
  uint64_t need = static_cast<uint64_t>(bytes) + 1;
  uint32_t has = self->capacity;
  bool fits = self->borrowed != 1 && self->data && need <= has;
  if (fits && (has <= kUArrayKeptBytes || need * 4 >= has)) {
    self->data[bytes] = 0;
    return;
  }
  guardOwnership(self);
  uint64_t block = need;
  if (!fits) {
    // Growth: at least double, so appends one at a time cost a few reallocations in all.
    uint64_t doubled = static_cast<uint64_t>(has) * 2;
    if (doubled > block) block = doubled;
    if (block < 16) block = 16;
    if (block > UINT32_MAX) block = need;
  }
  void* data = realloc(self->data, static_cast<size_t>(block));
  if (!data) Diag_fatal(1, "UArray error - out of memory for %u bytes\n", bytes + 1);
  self->data = static_cast<uint8_t*>(data);
  self->capacity = static_cast<uint32_t>(block);
  self->data[bytes] = 0;
}

// Offset of `p` inside the array's storage (contents and terminator), or -1 when it lies
// outside. Sources inside the storage must be re-found after a reallocation moves it.
int64_t offsetInStorage(const UArray* self, const void* p) {
  if (!p || !self->data) return -1;
  uintptr_t begin = reinterpret_cast<uintptr_t>(self->data);
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  uintptr_t end = begin + UArray_byteCount(self) + 1;
  if (at < begin || at >= end) return -1;
  return static_cast<int64_t>(at - begin);
}

}  // namespace

int32_t UArray_itemSizeOfType_(uint32_t itemType) {
  return itemType < kTypeCount ? kTypes[itemType].size : 0;
}

const char* UArray_nameOfType_(uint32_t itemType) {
  return itemType < kTypeCount ? kTypes[itemType].name : "unknown";
}

UArray* UArray_newEmpty() {
  UArray* self = static_cast<UArray*>(calloc(1, sizeof(UArray)));
  if (!self) Diag_fatal(1, "UArray error - out of memory\n");
  UArray_assignBytes_type_count_copy_(self, "", kUArrayUint8, 0, 1);
  self->encoding = kUArrayAscii;
  return self;
}

void UArray_destroy(UArray* self) {
  if (!self) return;
  if (self->borrowed != 1) free(self->data);
  free(self);
}

void UArray_assignBytes_type_count_copy_(UArray* self, const void* bytes, uint32_t itemType,
                                         uint32_t count, int copy) {
  int32_t itemSize = UArray_itemSizeOfType_(itemType);
  uint32_t newBytes = byteLengthOf(count, itemSize);
  if (!copy) {
    if (self->data != bytes && self->borrowed != 1) free(self->data);
    self->data = static_cast<uint8_t*>(const_cast<void*>(bytes));
    self->borrowed = 0;
    self->capacity = 0;  // the block's size is the caller's: the next change reallocates it
  } else {
    // A source inside the own storage is moved to the front first: the reallocation may move
    // or cut the block it lies in.
    int64_t offset = offsetInStorage(self, bytes);
    if (offset >= 0) {
      guardOwnership(self);
      if (newBytes) memmove(self->data, self->data + offset, newBytes);
      reallocStorage(self, newBytes);
    } else {
      reallocStorage(self, newBytes);
      if (newBytes) memmove(self->data, bytes, newBytes);
    }
  }
  self->itemType = itemType;
  self->itemSize = itemSize;
  self->size = count;
  self->hash = 0;  // new contents: a cached hash would describe the old ones
}

uint8_t* UArray_rawBytes(const UArray* self) { return self->data; }

uint32_t UArray_itemCount(const UArray* self) { return self->size; }

uint32_t UArray_byteCount(const UArray* self) {
  return self->size * static_cast<uint32_t>(self->itemSize);
}

void UArray_resizeTo_(UArray* self, uint32_t count) {
  if (count == self->size) return;
  uint32_t oldBytes = UArray_byteCount(self);
  uint32_t newBytes = byteLengthOf(count, self->itemSize);
  reallocStorage(self, newBytes);
  if (newBytes > oldBytes) memset(self->data + oldBytes, 0, newBytes - oldBytes);
  self->size = count;
  self->hash = 0;
}

void UArray_retypeTo_(UArray* self, uint32_t itemType) {
  // An unknown code has item size 0, which no byte count can be divided by.
  if (itemType >= kTypeCount) return;
  int32_t newItemSize = kTypes[itemType].size;
  uint32_t bytes = UArray_byteCount(self);
  uint32_t quotient = bytes / static_cast<uint32_t>(newItemSize);
  if (bytes % static_cast<uint32_t>(newItemSize)) {
    quotient += 1;
    uint32_t padded = byteLengthOf(quotient, newItemSize);
    // Grown at byte level: the padded length is a whole number of old items whenever the old
    // item size divides the new one, and bytes are what is kept either way.
    reallocStorage(self, padded);
    memset(self->data + bytes, 0, padded - bytes);
    self->hash = 0;
  }
  self->itemType = itemType;
  self->itemSize = newItemSize;
  self->size = quotient;
  if (itemType == kUArrayFloat32 || itemType == kUArrayFloat64) {
    self->encoding = kUArrayNumber;
  } else if (self->encoding == kUArrayAscii) {
    switch (newItemSize) {
      case 2:
        self->encoding = kUArrayUtf16;
        break;
      case 4:
        self->encoding = kUArrayUtf32;
        break;
      case 8:
        self->encoding = kUArrayNumber;
        break;
      default:
        break;
    }
  }
}

void UArray_assignCString_(UArray* self, const char* text) {
  UArray_resizeTo_(self, 0);
  UArray_retypeTo_(self, kUArrayUint8);
  UArray_appendChars_(self, text);
}

void UArray_appendChars_(UArray* self, const char* text) {
  // One resize for the whole text rather than one per byte: same contents, fewer copies.
  size_t length = strlen(text);
  if (length == 0) return;
  if (self->size + static_cast<uint64_t>(length) > UINT32_MAX) {
    Diag_fatal(1, "UArray error - too many items\n");
  }
  int64_t offset = offsetInStorage(self, text);
  uint32_t start = self->size;
  UArray_resizeTo_(self, start + static_cast<uint32_t>(length));
  uint32_t itemSize = static_cast<uint32_t>(self->itemSize);
  if (itemSize == 0) return;  // items of an unknown type hold no bytes
  const uint8_t* source =
      offset >= 0 ? self->data + offset : reinterpret_cast<const uint8_t*>(text);
  if (itemSize == 1) {
    memmove(self->data + start, source, length);
  } else {
    for (uint32_t i = 0; i < length; i++) self->data[(start + i) * itemSize] = source[i];
  }
}

void UArray_appendByte_(UArray* self, int value) {
  uint8_t byte = static_cast<uint8_t>(value);
  UArray_appendBytes_count_(self, &byte, 1);
}

void UArray_appendBytes_count_(UArray* self, const void* bytes, uint32_t n) {
  if (n == 0) return;
  if (static_cast<uint64_t>(self->size) + n > UINT32_MAX) {
    Diag_fatal(1, "UArray error - too many items\n");
  }
  int64_t offset = offsetInStorage(self, bytes);
  uint32_t oldBytes = UArray_byteCount(self);
  uint32_t newBytes = byteLengthOf(self->size + n, self->itemSize);
  // No resize: the appended bytes are written once, without a zero fill before them, and
  // reallocStorage keeps the block when they fit its spare room.
  reallocStorage(self, newBytes);
  self->size += n;
  self->hash = 0;
  if (self->itemSize == 0) return;  // items of an unknown type hold no bytes
  const uint8_t* source = offset >= 0 ? self->data + offset : static_cast<const uint8_t*>(bytes);
  memmove(self->data + oldBytes, source, n);
  // Items wider than a byte hold zeros after the bytes written.
  if (newBytes - oldBytes > n) memset(self->data + oldBytes + n, 0, newBytes - oldBytes - n);
}

void UArray_invalidateHash(UArray* self) { self->hash = 0; }
