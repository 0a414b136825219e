// A small allocator for the router build's supervisors and probes, in place of the C library's
// (about 9 KB of code there). They allocate a few stdio buffers and configuration values, over
// and over in long-running loops, so blocks are recycled by size class: powers of two from 16
// bytes, taken from 64 KiB regions that stay mapped; a request past the largest class gets a
// mapping of its own, returned on free. Single-threaded programs only.
//
// Each block is led by 8 bytes (keeping 8-byte alignment) holding its class, or for a mapping
// of its own, its total length.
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
  if (size > SIZE_MAX / 2 - 4096) {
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

extern "C" {

void* malloc(size_t size) {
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

void free(void* p) {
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

void* calloc(size_t n, size_t size) {
  if (size && n > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}

void* realloc(void* p, size_t size) {
  if (!p) return malloc(size);
  size_t have = capacity(p);
  if (size <= have) return p;
  void* q = malloc(size);
  if (!q) return nullptr;
  memcpy(q, p, have);
  free(p);
  return q;
}

// The C library's own internal uses (popen's spawn actions, for one) call these names: the
// same allocator serves them, so no second one is linked.
void* __libc_malloc(size_t size) { return malloc(size); }
void __libc_free(void* p) { free(p); }
void* __libc_calloc(size_t n, size_t size) { return calloc(n, size); }
void* __libc_realloc(void* p, size_t size) { return realloc(p, size); }

}  // extern "C"
