// The router build's vfprintf (see Format.h).
#include <stdarg.h>
#include <stdio.h>

#include "runtime/Format.h"

namespace {

bool toStream(const char* bytes, size_t size, void* context) {
  FILE* f = (FILE*)context;
  return fwrite(bytes, 1, size, f) == size;
}

}  // namespace

// Every printf-family call of the C library (printf, fprintf, snprintf, dprintf, ...) ends in
// vfprintf, so the library's own, with its floating-point conversions, is not linked in.
extern "C" int vfprintf(FILE* f, const char* format, va_list args) {
  return Format_vout(toStream, f, format, args);
}
