// SmallAlloc: a small allocator for the router build's supervisors and probes, in place of the
// C library's (about 9 KB of code there; libc_small.cpp makes it malloc and friends). They
// allocate a few stdio buffers and configuration values, over and over in long-running loops,
// so blocks are recycled by size class: powers of two from 16 bytes, carved from 64 KiB regions
// that stay mapped; a request past the largest class (32 KiB) gets a mapping of its own,
// returned on free. Blocks are 8-byte aligned. Single-threaded programs only.
#pragma once

#include <stddef.h>

// As malloc, free, calloc and realloc; failures return null with errno ENOMEM.
void* SmallAlloc_malloc(size_t size);
void SmallAlloc_free(void* p);
void* SmallAlloc_calloc(size_t n, size_t size);
void* SmallAlloc_realloc(void* p, size_t size);
// Bytes usable at p (at least what was asked for).
size_t SmallAlloc_usable(void* p);
