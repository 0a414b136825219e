// The small programs' strtol (see Strtol.h). Only where nothing else needs the C library's
// strto* family (the daemon's strftime does), or both would define strtol.
#include <stdlib.h>

#include "runtime/Strtol.h"

extern "C" long strtol(const char* s, char** end, int base) {
  return Strtol_parse(s, end, base);
}
