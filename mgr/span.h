// Spans over the daemon's texts: keys and values are stored with their terminating NUL.
#pragma once

#include <stdint.h>

#include "base/ByteSpan.h"

inline ByteSpan span_of(const void* data, uint32_t size) {
  ByteSpan span;
  ByteSpan_init_size_(&span, data, size);
  return span;
}

// The text and its NUL.
inline ByteSpan span_of_text(const char* text) {
  ByteSpan span;
  ByteSpan_fromCString_(&span, text);
  return span;
}
