// The few pieces of the C++ runtime the programs need, for the router build, which links no
// libstdc++: allocation over malloc and free, and the handler a pure virtual call lands in.
// The programs are built without exceptions, so a failed allocation ends the program the way an
// uncaught bad_alloc would.
#include <stddef.h>
#include <stdlib.h>

void* operator new(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) abort();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

extern "C" void __cxa_pure_virtual() { abort(); }
