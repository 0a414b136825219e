/*
 * After creation, reallocSlots resizes the item array and recomputes memSize; pushes grow the
 * array through List_reserve_, pops and removals may shrink it through shrinkIfMostlyEmpty, and
 * List_clear releases it above 1024 bytes.
 */
#include "base/List.h"

#include <stdlib.h>
#include <string.h>

#include "base/Diag.h"

namespace {

// memSize counts this many bytes per slot, on every host.
constexpr uint32_t kSlotBytes = 4;
// Reservations of up to this many bytes (256 slots) are never shrunk.
constexpr uint32_t kShrinkAbove = 1024;

uint32_t slotsOf(const List* self) { return self->memSize / kSlotBytes; }

// Zero slots frees the array and leaves items null; a later push reallocs from null.
void reallocSlots(List* self, uint32_t slots) {
  if (slots == 0) {
    free(self->items);
    self->items = nullptr;
    self->memSize = 0;
    return;
  }
  void* items = realloc(self->items, static_cast<size_t>(slots) * sizeof(void*));
  if (!items) Diag_fatal(1, "List error - out of memory for %u items\n", slots);
  self->items = static_cast<void**>(items);
  self->memSize = slots * kSlotBytes;
}

void shrinkIfMostlyEmpty(List* self) {
  // 16 x count < memSize means count is below a quarter of the memSize / 4 slots: at 4096 bytes,
  // 255 items shrink to 1020 bytes and 256 items do not.
  if (self->memSize > kShrinkAbove && 16 * static_cast<uint64_t>(self->count) < self->memSize) {
    List_shrinkToFit(self);
  }
}

}  // namespace

List* List_create() {
  List* self = static_cast<List*>(calloc(1, sizeof(List)));
  if (!self) Diag_fatal(1, "List error - out of memory\n");
  self->items = static_cast<void**>(calloc(1, sizeof(void*)));
  if (!self->items) Diag_fatal(1, "List error - out of memory\n");
  self->memSize = kSlotBytes;
  return self;
}

void List_destroy(List* self) {
  if (!self) return;
  free(self->items);
  free(self);
}

void List_reserve_(List* self, uint32_t n) {
  uint64_t needed = kSlotBytes * static_cast<uint64_t>(n);
  // A need equal to the current reservation still grows it: reserving 4 items in a 16-byte list
  // gives 32 bytes.
  if (needed < self->memSize) return;
  uint64_t newSize = needed > 2 * static_cast<uint64_t>(self->memSize)
                         ? needed
                         : 2 * static_cast<uint64_t>(self->memSize);
  // memSize is 32-bit: a reservation it cannot count is refused rather than wrapped.
  if (newSize > UINT32_MAX) Diag_fatal(1, "List error - %u items are too many\n", n);
  reallocSlots(self, static_cast<uint32_t>(newSize / kSlotBytes));
  // Zeroes every slot from count up, so reserved slots beyond the items read as null.
  memset(self->items + self->count, 0, (slotsOf(self) - self->count) * sizeof(void*));
}

void List_push_(List* self, void* item) {
  // Grows when the new item would fill the last reserved slot: with memSize 8 and count 1, 8 >= 8
  // and the reservation becomes 16.
  if (kSlotBytes * (static_cast<uint64_t>(self->count) + 1) >= self->memSize) {
    List_reserve_(self, self->count + 1);
  }
  self->items[self->count++] = item;
}

void* List_popLast(List* self) {
  if (self->count == 0) return nullptr;
  self->count--;
  void* item = self->items[self->count];
  shrinkIfMostlyEmpty(self);
  return item;
}

void List_removeItem_(List* self, void* item) {
  for (uint32_t i = 0; i < self->count; i++) {
    if (self->items[i] != item) continue;
    memmove(self->items + i, self->items + i + 1, (self->count - i - 1) * sizeof(void*));
    self->count--;
    shrinkIfMostlyEmpty(self);
    return;
  }
}

void List_clear(List* self) {
  self->count = 0;
  if (self->memSize > kShrinkAbove) List_shrinkToFit(self);
}

void List_shrinkToFit(List* self) { reallocSlots(self, self->count); }

void List_forEach_(List* self, ListItemFunction function) {
  uint32_t count = self->count;
  // Rechecking the live count ends the walk early when the function removes items, and the
  // snapshot keeps pushed items out of the walk.
  for (uint32_t i = 0; i < count && i < self->count; i++) {
    void* item = self->items[i];
    if (item) function(item);
  }
}

void* List_itemAt_(const List* self, uint32_t index) {
  return index < self->count ? self->items[index] : nullptr;
}
