// Little-endian encoding of fixed-width integers, byte by byte, so that stored and sent bytes
// are the same on every host whatever its byte order or alignment rules.
#pragma once

#include <stdint.h>

inline void LE_put16_(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void LE_put32_(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void LE_put64_(uint8_t* p, uint64_t v) {
  LE_put32_(p, static_cast<uint32_t>(v));
  LE_put32_(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t LE_get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (static_cast<uint16_t>(p[1]) << 8));
}
inline uint32_t LE_get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LE_get64(const uint8_t* p) {
  return static_cast<uint64_t>(LE_get32(p)) | (static_cast<uint64_t>(LE_get32(p + 4)) << 32);
}
