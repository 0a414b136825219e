// Spans over test strings and strings back from spans, for the stores' byte-span API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ByteSpan.h"

// A span over the bytes of `s` (not its terminating zero); valid while `s` is unchanged.
inline ByteSpan TestBytes_span(const std::string& s) {
  ByteSpan span;
  ByteSpan_init_size_(&span, s.data(), static_cast<uint32_t>(s.size()));
  return span;
}

inline ByteSpan TestBytes_span(const std::vector<uint8_t>& b) {
  ByteSpan span;
  ByteSpan_init_size_(&span, b.data(), static_cast<uint32_t>(b.size()));
  return span;
}

// The bytes a span covers, as a string.
inline std::string TestBytes_string(ByteSpan span) {
  return span.size ? std::string(reinterpret_cast<const char*>(span.data), span.size)
                   : std::string();
}
