/*
 * Builds, empties and measures byte spans; the common-prefix scan stops at the end of the shorter
 * span.
 */
#include "base/ByteSpan.h"

#include <string.h>

#include "base/UArray.h"

void ByteSpan_fromCString_(ByteSpan* self, const char* text) {
  ByteSpan_init_size_(self, text, static_cast<uint32_t>(strlen(text) + 1));
}

void ByteSpan_fromUArray_(ByteSpan* self, const UArray* array) {
  ByteSpan_init_size_(self, UArray_rawBytes(array), UArray_byteCount(array));
}

void ByteSpan_clear(ByteSpan* self) {
  self->size = 0;
  self->data = nullptr;
}

uint32_t ByteSpan_commonPrefixLength_(ByteSpan self, ByteSpan other) {
  // Bounding by the shorter size also leaves an empty span's null data unread, because n is then
  // 0.
  uint32_t n = self.size < other.size ? self.size : other.size;
  uint32_t i = 0;
  while (i < n && self.data[i] == other.data[i]) i++;
  return i;
}
