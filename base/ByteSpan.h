// ByteSpan: a size and a pointer viewing bytes owned elsewhere, passed by value. The span is
// valid only as long as the bytes it views; a span over a UArray ends with the array's next
// assignment, resize or destruction. The empty span (size 0, data null) means "no value".
#pragma once

#include <stdint.h>
#include <string.h>

struct UArray;

struct ByteSpan {
  uint32_t size;
  const uint8_t* data;  // not owned; null in the empty span
};

// Inline, as is the comparison below: every step of a key search runs them.
inline void ByteSpan_init_size_(ByteSpan* self, const void* data, uint32_t size) {
  self->size = size;
  self->data = static_cast<const uint8_t*>(data);
}
// Views the text and its terminating zero byte: "" gives a span of size 1.
void ByteSpan_fromCString_(ByteSpan* self, const char* text);
// Views the array's contents, without the zero byte that follows them.
void ByteSpan_fromUArray_(ByteSpan* self, const UArray* array);
// Makes the empty span.
void ByteSpan_clear(ByteSpan* self);

// Orders by unsigned bytes over the shorter length, then the shorter span first. Only the sign
// of the result means anything.
inline int ByteSpan_compare_(ByteSpan self, ByteSpan other) {
  uint32_t n = self.size < other.size ? self.size : other.size;
  // memcmp may not be handed the null pointer of an empty span, even for zero bytes.
  if (n) {
    int d = memcmp(self.data, other.data, n);
    if (d) return d;
  }
  if (self.size == other.size) return 0;
  return self.size < other.size ? -1 : 1;
}
// Number of leading bytes both spans hold.
uint32_t ByteSpan_commonPrefixLength_(ByteSpan self, ByteSpan other);
