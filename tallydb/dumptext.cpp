/*
 * Converts record bytes to and from the line-safe escaped text of a dump and splits a record line
 * at its first TAB. Escaping and unescaping are inverses for any bytes, and each side is bounded
 * by its input size.
 */
#include "tallydb/dumptext.h"

#include <string.h>

namespace {

const char kHex[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Each byte takes one to four characters, so 4 * n bounds the output; 0x0a becomes "\x0a" through
// kHex[0] and kHex[10].
size_t dumptext_escape_count_into_(const uint8_t* bytes, size_t n, char* out) {
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t b = bytes[i];
    if (b == '\\') {
      out[k++] = '\\';
      out[k++] = '\\';
    } else if (b >= 0x20 && b <= 0x7e) {
      out[k++] = static_cast<char>(b);
    } else {
      out[k++] = '\\';
      out[k++] = 'x';
      out[k++] = kHex[b >> 4];
      out[k++] = kHex[b & 15];
    }
  }
  return k;
}

// Each input character yields at most one byte, so n bytes of output suffice.
long dumptext_unescape_count_into_(const char* text, size_t n, uint8_t* out) {
  long k = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = static_cast<uint8_t>(text[i]);
    if (c < 0x20 || c > 0x7e) return -1;
    if (c != '\\') {
      out[k++] = c;
      continue;
    }
    if (i + 1 < n && text[i + 1] == '\\') {
      out[k++] = '\\';
      i++;
      continue;
    }
    // A lone backslash needs "x" plus two hex digits inside the field, that is i + 3 < n; "\x4A"
    // gives 4 << 4 | 10 = 0x4a.
    if (i + 3 >= n || text[i + 1] != 'x') return -1;
    int hi = hexValue(text[i + 2]);
    int lo = hexValue(text[i + 3]);
    if (hi < 0 || lo < 0) return -1;
    out[k++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 3;
  }
  return k;
}

int dumptext_split_count_(const char* line, size_t n, size_t* keyLength, size_t* valueAt,
                          size_t* valueLength) {
  // For "a\tbc" with n = 4, keyLength is 1, valueAt is 2 and valueLength is 2.
  const char* tab = static_cast<const char*>(memchr(line, '\t', n));
  if (!tab) return -1;
  *keyLength = static_cast<size_t>(tab - line);
  *valueAt = *keyLength + 1;
  *valueLength = n - *valueAt;
  return 0;
}
