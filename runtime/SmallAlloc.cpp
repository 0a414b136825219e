// Each block is led by 8 bytes (keeping 8-byte alignment) holding its class, or for a mapping
// of its own, its total length with the top bit set.
#include "runtime/SmallAlloc.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>

namespace {

constexpr size_t kHeader = 8;
constexpr int kMinShift = 4;     // 16-byte blocks
constexpr int kClasses = 12;     // up to 32 KiB blocks
constexpr size_t kRegion = 64 * 1024;
constexpr size_t kOwnMapping = (size_t)1 << 31;  // header flag: the block is a mapping of its own

struct FreeBlock {
  FreeBlock* next;
};

FreeBlock* freeLists[kClasses];
char* regionNext;
size_t regionLeft;

size_t& headerOf(void* p) { return *(size_t*)((char*)p - kHeader); }

void* mapOwn(size_t size) {
  if (size > kOwnMapping - kHeader - 4096) {  // the length must leave the flag bit clear
    errno = ENOMEM;
    return nullptr;
  }
  size_t total = (size + kHeader + 4095) & ~(size_t)4095;
  void* m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    errno = ENOMEM;
    return nullptr;
  }
  char* p = (char*)m + kHeader;
  headerOf(p) = total | kOwnMapping;
  return p;
}

// Usable bytes of a block.
size_t capacity(void* p) {
  size_t h = headerOf(p);
  if (h & kOwnMapping) return (h & ~kOwnMapping) - kHeader;
  return ((size_t)1 << (h + kMinShift)) - kHeader;
}

}  // namespace

void* SmallAlloc_malloc(size_t size) {
  int c = 0;
  while (c < kClasses && ((size_t)1 << (c + kMinShift)) - kHeader < size) c++;
  if (c == kClasses) return mapOwn(size);
  if (FreeBlock* b = freeLists[c]) {
    freeLists[c] = b->next;
    return b;
  }
  size_t block = (size_t)1 << (c + kMinShift);
  if (regionLeft < block) {
    // The rest of the old region is given up: at most one block of each class below this one.
    void* m = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
      errno = ENOMEM;
      return nullptr;
    }
    regionNext = (char*)m;
    regionLeft = kRegion;
  }
  char* p = regionNext + kHeader;
  regionNext += block;
  regionLeft -= block;
  headerOf(p) = (size_t)c;
  return p;
}

void SmallAlloc_free(void* p) {
  if (!p) return;
  size_t h = headerOf(p);
  if (h & kOwnMapping) {
    munmap((char*)p - kHeader, h & ~kOwnMapping);
    return;
  }
  FreeBlock* b = (FreeBlock*)p;
  b->next = freeLists[h];
  freeLists[h] = b;
}

void* SmallAlloc_calloc(size_t n, size_t size) {
  if (size && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = SmallAlloc_malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}

void* SmallAlloc_realloc(void* p, size_t size) {
  if (!p) return SmallAlloc_malloc(size);
  size_t have = capacity(p);
  if (size <= have) return p;
  void* q = SmallAlloc_malloc(size);
  if (!q) return nullptr;
  memcpy(q, p, have);
  SmallAlloc_free(p);
  return q;
}

size_t SmallAlloc_usable(void* p) { return capacity(p); }
