/*
 * Tests the list's reservation arithmetic against fixed traces and against MemModel, which
 * restates the growth and shrink rules on its own; it also covers item order, popping, forEach
 * under mutation and out-of-range indexing, and ends with random operation sequences compared to a
 * vector.
 */
#include "base/List.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

namespace {

using ListPtr = std::unique_ptr<List, void (*)(List*)>;

ListPtr newList() { return ListPtr(List_create(), List_destroy); }

// Items are small integers cast to pointers, so they are never dereferenced, and itemOf(0) is the
// null pointer.
void* itemOf(uintptr_t n) { return reinterpret_cast<void*>(n); }

ListPtr listOf(uint32_t n) {
  ListPtr list = newList();
  for (uint32_t i = 1; i <= n; i++) List_push_(list.get(), itemOf(i));
  return list;
}

std::vector<void*> contents(const List* list) {
  std::vector<void*> items;
  for (uint32_t i = 0; i < list->count; i++) items.push_back(List_itemAt_(list, i));
  return items;
}

// The reservation rules, written out independently of the list: 4 bytes per slot, growth to the
// larger of the need and twice the reservation, shrink to the contents above 1024 bytes.
struct MemModel {
  uint32_t memSize = 4;
  // Mirrors List_push_: given the count before the push, it grows to the larger of the need and
  // twice the reservation once the need reaches memSize.
  void push(uint32_t countBefore) {
    uint32_t needed = 4 * (countBefore + 1);
    if (needed >= memSize) memSize = std::max(needed, 2 * memSize);
  }
  void removed(uint32_t countAfter) {
    if (memSize > 1024 && 16 * countAfter < memSize) memSize = 4 * countAfter;
  }
  void cleared() {
    if (memSize > 1024) memSize = 0;
  }
};

// ListItemFunction passes only the item, so the callbacks reach the visited record and the walked
// list through these globals.
std::vector<void*> gVisited;
List* gWalked = nullptr;
void record(void* item) { gVisited.push_back(item); }
void recordAndDropThird(void* item) {
  gVisited.push_back(item);
  if (item == itemOf(1)) List_removeItem_(gWalked, itemOf(3));
}
void recordAndPushMore(void* item) {
  gVisited.push_back(item);
  List_push_(gWalked, itemOf(99));
}

}  // namespace

TEST(List, PushesDoubleTheReservationFromFourBytes) {
  ListPtr list = newList();
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->memSize, 4u);
  // Pushes 1, 2, 4 and 8 each fill the last slot and double the reservation: 4 to 8 to 16 to 32 to
  // 64 bytes.
  const uint32_t kWant[] = {8, 16, 16, 32, 32, 32, 32, 64, 64};
  for (uint32_t i = 0; i < sizeof kWant / sizeof kWant[0]; i++) {
    List_push_(list.get(), itemOf(i + 1));
    EXPECT_EQ(list->memSize, kWant[i]) << "after push " << i + 1;
    EXPECT_LT(list->count, list->memSize / 4) << "a never-shrunk list keeps a free slot";
  }
}

TEST(List, PopLastReturnsItemsBackwardsAndNullWhenEmpty) {
  ListPtr list = newList();
  EXPECT_EQ(List_popLast(list.get()), nullptr);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->memSize, 4u);

  ListPtr three = listOf(3);
  EXPECT_EQ(List_popLast(three.get()), itemOf(3));
  EXPECT_EQ(List_popLast(three.get()), itemOf(2));
  EXPECT_EQ(List_popLast(three.get()), itemOf(1));
  EXPECT_EQ(List_popLast(three.get()), nullptr);
}

TEST(List, ShrinksOnlyAboveOneKilobyteWhenLessThanAQuarterFull) {
  ListPtr list = listOf(300);
  // 300 pushes end at 512 slots; reserving 1024 items then takes exactly double, 4096 bytes.
  ASSERT_EQ(list->memSize, 2048u);
  List_reserve_(list.get(), 1024);  // 4096 bytes
  ASSERT_EQ(list->memSize, 4096u);
  List_removeItem_(list.get(), itemOf(150));
  EXPECT_EQ(list->memSize, 4096u) << "16 x 299 >= 4096";
  while (list->count > 256) List_popLast(list.get());
  EXPECT_EQ(list->memSize, 4096u);
  // 255 items leave 16 x 255 = 4080 below 4096, so the array shrinks to 255 slots.
  List_popLast(list.get());
  EXPECT_EQ(list->count, 255u);
  EXPECT_EQ(list->memSize, 1020u);
  // With item 150 removed, each index from 149 on holds item index + 2.
  EXPECT_EQ(List_itemAt_(list.get(), 254), itemOf(256)) << "item 150 was removed before";

  // 1020 bytes never shrink, however empty.
  while (list->count > 1) List_popLast(list.get());
  EXPECT_EQ(list->memSize, 1020u);
}

TEST(List, ClearReleasesOnlyLargeReservations) {
  ListPtr small = listOf(200);
  // 1024 bytes is at the threshold, not above it, so clearing keeps the array.
  ASSERT_EQ(small->memSize, 1024u);
  List_clear(small.get());
  EXPECT_EQ(small->count, 0u);
  EXPECT_EQ(small->memSize, 1024u);

  ListPtr large = listOf(300);
  ASSERT_EQ(large->memSize, 2048u);
  List_clear(large.get());
  EXPECT_EQ(large->count, 0u);
  EXPECT_EQ(large->memSize, 0u);
  // From a released array the first push reserves exactly one slot, because twice zero is zero;
  // doubling resumes after that.
  const uint32_t kWant[] = {4, 8, 16, 32, 32};
  for (uint32_t i = 0; i < 5; i++) {
    List_push_(large.get(), itemOf(i + 7));
    EXPECT_EQ(large->memSize, kWant[i]) << "after push " << i + 1;
  }
  EXPECT_EQ(contents(large.get()),
            (std::vector<void*>{itemOf(7), itemOf(8), itemOf(9), itemOf(10), itemOf(11)}));
}

TEST(List, ReservedSlotsBeyondTheItemsAreZero) {
  ListPtr list = listOf(5);
  // 5 items reserve 32 bytes; 40 items need 160, more than twice that, so the need is taken as it
  // stands.
  List_reserve_(list.get(), 40);
  ASSERT_EQ(list->memSize, 160u);
  for (uint32_t i = 5; i < 40; i++) EXPECT_EQ(list->items[i], nullptr) << i;
}

TEST(List, ForEachSkipsNullItemsAndPassesNoRemovedOne) {
  ListPtr list = newList();
  List_push_(list.get(), itemOf(1));
  List_push_(list.get(), nullptr);
  List_push_(list.get(), itemOf(2));
  gVisited.clear();
  List_forEach_(list.get(), record);
  EXPECT_EQ(gVisited, (std::vector<void*>{itemOf(1), itemOf(2)}));

  // Item 3 is taken out while the walk stands on item 1: it must not be handed out afterwards.
  ListPtr three = listOf(3);
  gWalked = three.get();
  gVisited.clear();
  // The walk visits item 1, which removes item 3; the live count then drops to 2 and the walk ends
  // after item 2.
  List_forEach_(three.get(), recordAndDropThird);
  EXPECT_EQ(gVisited, (std::vector<void*>{itemOf(1), itemOf(2)}));

  // Items pushed during the walk are not visited.
  gVisited.clear();
  List_forEach_(three.get(), recordAndPushMore);
  EXPECT_EQ(gVisited, (std::vector<void*>{itemOf(1), itemOf(2)}));
  // Each of the two visits pushed item 99.
  EXPECT_EQ(three->count, 4u);
}

TEST(List, ItemAtBeyondCountIsNull) {
  ListPtr list = listOf(2);
  EXPECT_EQ(List_itemAt_(list.get(), 1), itemOf(2));
  EXPECT_EQ(List_itemAt_(list.get(), 2), nullptr);
  EXPECT_EQ(List_itemAt_(list.get(), UINT32_MAX), nullptr);
}

// Long random operation sequences against a vector, with the reservation checked at every step
// so that every growth and shrink point is crossed many times.
TEST(List, RandomOperationsMatchVectorModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    ListPtr list = newList();
    std::vector<void*> model;
    MemModel mem;
    int shrinks = 0, releases = 0;
    uintptr_t next = 0;  // item 0 is the null pointer, which lists may hold
    for (int step = 0; step < 20000; step++) {
      uint32_t op = rng() % 100;
      uint32_t memBefore = list->memSize;
      // Phases favour growth, then removal, so lists reach a few thousand items and drain.
      bool growing = (step / 2500) % 2 == 0;
      // Pushes take 70 of 100 in growing phases and 25 otherwise; pops take values up to 85,
      // removals the rest, except that 1 step in 5000 clears.
      if (op < (growing ? 70u : 25u)) {
        mem.push(static_cast<uint32_t>(model.size()));
        List_push_(list.get(), itemOf(next));
        model.push_back(itemOf(next));
        next++;
      } else if (op < 85) {
        void* got = List_popLast(list.get());
        if (model.empty()) {
          EXPECT_EQ(got, nullptr);
        } else {
          EXPECT_EQ(got, model.back());
          model.pop_back();
          mem.removed(static_cast<uint32_t>(model.size()));
        }
      } else if (op < 99 || rng() % 50 != 0) {
        // This branch runs when op is below 99, or when op is 99 and the extra rng() draw, made
        // only then, is not a multiple of 50; an empty model skips the step and its checks.
        if (model.empty()) continue;
        void* victim = model[rng() % model.size()];
        List_removeItem_(list.get(), victim);
        // Erasing the first equal element matches List_removeItem_, which also removes the first
        // match.
        model.erase(std::find(model.begin(), model.end(), victim));
        mem.removed(static_cast<uint32_t>(model.size()));
      } else {
        List_clear(list.get());
        model.clear();
        mem.cleared();
      }
      ASSERT_EQ(list->count, model.size()) << "step " << step;
      ASSERT_EQ(list->memSize, mem.memSize) << "step " << step;
      // A reduction that leaves no items counts as a release, not as a shrink.
      if (list->memSize < memBefore && list->count) shrinks++;
      if (list->memSize == 0) releases++;
      if (!model.empty()) {
        uint32_t probe = rng() % model.size();
        ASSERT_EQ(List_itemAt_(list.get(), probe), model[probe]) << "step " << step;
      }
    }
    EXPECT_EQ(contents(list.get()), model);
    EXPECT_GT(shrinks, 0) << "the sequence must cross the shrink threshold";
    EXPECT_GT(releases, 0) << "the sequence must clear a large list";
  }
}
