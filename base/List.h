// List: a growable array of pointers (or small integers stored as (void*)(uintptr_t)n) that
// does not own its items. Items may be null.
//
// `memSize` counts 4 bytes per reserved slot whatever the host's pointer width, so growth and
// shrink points are the same on the 32-bit router and on a 64-bit test host; the item array
// really holds memSize / 4 pointers.
//
// Growth at least doubles the reservation; a list above 1024 reserved bytes that is less than a
// quarter full after a removal is shrunk to exactly its contents, and List_clear releases the
// storage of such a list entirely (the next push reserves again).
#pragma once

#include <stdint.h>

struct List {
  void** items;      // owned array; the items themselves are not owned
  uint32_t count;    // items in use, at indexes 0 .. count - 1
  uint32_t memSize;  // 4 per reserved slot
};

// A new list with one zeroed reserved slot (memSize 4).
List* List_create();
// Frees the item array and the list, never the items; null is fine.
void List_destroy(List* self);

// Makes room for n items.
void List_reserve_(List* self, uint32_t n);
void List_push_(List* self, void* item);
// Removes and returns the last item; null when the list is empty.
void* List_popLast(List* self);
// Removes the first entry equal to `item` (pointer identity), keeping the order of the rest.
// Nothing happens when it is absent.
void List_removeItem_(List* self, void* item);
void List_clear(List* self);
// Reallocates the item array to exactly `count` slots (none when the list is empty).
void List_shrinkToFit(List* self);

typedef void (*ListItemFunction)(void* item);
// Calls `function` with each non-null item in index order, over the indexes in use when the walk
// starts (items the function pushes are not visited). The function may remove items: the walk
// never reads at or beyond the current count, so it passes no stale entry, though a removal
// shifts later items down and the one moved into the visited index is skipped.
void List_forEach_(List* self, ListItemFunction function);
// The item at `index`; null for an index at or beyond `count`.
void* List_itemAt_(const List* self, uint32_t index);
