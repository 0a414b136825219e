/*
 * Exercises SmallAlloc through its public calls alone. A seeded random mix of malloc, calloc,
 * realloc and free checks that every live block keeps its painted bytes. One test checks that a
 * freed block comes straight back for the same request. Another checks that requests too large to
 * serve fail with ENOMEM and leave the caller's block usable.
 */
#include "runtime/SmallAlloc.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

namespace {

// A live allocation and the pattern it holds: byte i is fill + i, wrapping at 256, so a block that
// a neighbour wrote over, or that moved without its contents, no longer matches.
struct Block {
  uint8_t* p;
  size_t size;
  uint8_t fill;
};

bool intact(const Block& b) {
  for (size_t i = 0; i < b.size; i++) {
    if (b.p[i] != (uint8_t)(b.fill + i)) return false;
  }
  return true;
}

void paint(Block* b) {
  for (size_t i = 0; i < b->size; i++) b->p[i] = (uint8_t)(b->fill + i);
}

// Seeded random allocations, growths, shrinks and frees of every class and of blocks with
// mappings of their own: no block ever overlaps another or loses its bytes.
TEST(SmallAlloc, BlocksKeepTheirBytesThroughRandomUse) {
  std::mt19937 random(20261212);
  // Sizes sit on both sides of class edges: 8 is the last to fit a 16-byte block (16 minus the
  // 8-byte header) and 9 the first of the next class; 32760 fits the largest class and 32761 takes
  // a mapping of its own.
  const size_t kSizes[] = {0, 1, 7, 8, 9, 24, 100, 1000, 4088, 4089, 32760, 32761, 100000};
  std::vector<Block> live;
  for (int step = 0; step < 20000; step++) {
    unsigned op = random() % 4;
    if (op <= 1 || live.empty()) {
      Block b;
      b.size = kSizes[random() % 13] + (random() % 2 ? random() % 64 : 0);
      b.fill = (uint8_t)random();
      b.p = (uint8_t*)(op == 0 ? SmallAlloc_malloc(b.size) : SmallAlloc_calloc(1, b.size));
      ASSERT_NE(b.p, nullptr);
      ASSERT_EQ((uintptr_t)b.p % 8, 0u);
      ASSERT_GE(SmallAlloc_usable(b.p), b.size);
      if (op == 1) {
        for (size_t i = 0; i < b.size; i++) ASSERT_EQ(b.p[i], 0) << "calloc of " << b.size;
      }
      paint(&b);
      live.push_back(b);
    } else {
      size_t at = random() % live.size();
      Block& b = live[at];
      ASSERT_TRUE(intact(b)) << "block of " << b.size << " bytes changed";
      if (op == 2) {
        size_t keep = b.size;
        size_t size = kSizes[random() % 13] + random() % 100;
        b.p = (uint8_t*)SmallAlloc_realloc(b.p, size);
        ASSERT_NE(b.p, nullptr);
        // Only the bytes that both the old and the new size share must have survived; the whole
        // new size is then repainted.
        b.size = size < keep ? size : keep;
        ASSERT_TRUE(intact(b)) << "realloc from " << keep << " to " << size;
        b.size = size;
        paint(&b);
      } else {
        SmallAlloc_free(b.p);
        live[at] = live.back();
        live.pop_back();
      }
    }
  }
  for (const Block& b : live) {
    EXPECT_TRUE(intact(b));
    SmallAlloc_free(b.p);
  }
}

TEST(SmallAlloc, FreedBlocksAreReusedNotLeaked) {
  // The same request after a free gets the same block back, however often it is repeated.
  void* first = SmallAlloc_malloc(1000);
  SmallAlloc_free(first);
  for (int i = 0; i < 100000; i++) {
    void* p = SmallAlloc_malloc(1000);
    // 1000 bytes falls in the 1024-byte class; free pushes onto that class's list and malloc pops
    // its head, so the same address returns every time.
    ASSERT_EQ(p, first);
    SmallAlloc_free(p);
  }
}

TEST(SmallAlloc, ImpossibleRequestsFailCleanly) {
  errno = 0;
  EXPECT_EQ(SmallAlloc_malloc(SIZE_MAX - 4), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(SmallAlloc_calloc(SIZE_MAX / 2, 3), nullptr) << "n * size wraps";
  EXPECT_EQ(errno, ENOMEM);
  void* p = SmallAlloc_malloc(10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SmallAlloc_realloc(p, SIZE_MAX - 4), nullptr);
  SmallAlloc_free(p);  // still the caller's after a failed realloc
  SmallAlloc_free(nullptr);
}

}  // namespace
