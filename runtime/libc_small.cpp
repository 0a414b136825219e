// The small programs' malloc family (see SmallAlloc.h) and strtol (see Strtol.h). strtol only
// where nothing else needs the C library's strto* family (the daemon's strftime does), or both
// would define it.
#include <stdlib.h>

#include "runtime/SmallAlloc.h"
#include "runtime/Strtol.h"

extern "C" {

void* malloc(size_t size) { return SmallAlloc_malloc(size); }
void free(void* p) { SmallAlloc_free(p); }
void* calloc(size_t n, size_t size) { return SmallAlloc_calloc(n, size); }
void* realloc(void* p, size_t size) { return SmallAlloc_realloc(p, size); }

// The C library's own internal uses (popen's spawn actions, for one) call these names: the
// same allocator serves them, so no second one is linked.
void* __libc_malloc(size_t size) { return SmallAlloc_malloc(size); }
void __libc_free(void* p) { SmallAlloc_free(p); }
void* __libc_calloc(size_t n, size_t size) { return SmallAlloc_calloc(n, size); }
void* __libc_realloc(void* p, size_t size) { return SmallAlloc_realloc(p, size); }

long strtol(const char* s, char** end, int base) { return Strtol_parse(s, end, base); }

}  // extern "C"
