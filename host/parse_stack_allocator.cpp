/*
 * Serves small blocks from two fixed slots per thread and everything else from the heap. No header
 * marks a block: Realloc and Free recognise a slot by its address among the calling thread's own
 * slots. A slot block must therefore be resized and freed on the thread that obtained it.
 */
#include "host/parse_stack_allocator.h"

#include <cstdlib>
#include <cstring>

namespace {

// A document and its reader each hold one stack during a parse.
constexpr int kSlots = 2;

struct Slots {
  alignas(16) char bytes[kSlots][ParseStackAllocator::kSlotBytes];
  bool used[kSlots] = {};
};

thread_local Slots t_slots;

int slotOf(const void* p) {
  for (int i = 0; i < kSlots; ++i) {
    if (p == t_slots.bytes[i]) return i;
  }
  return -1;
}

void* takeSlot() {
  for (int i = 0; i < kSlots; ++i) {
    if (!t_slots.used[i]) {
      t_slots.used[i] = true;
      return t_slots.bytes[i];
    }
  }
  return nullptr;
}

}  // namespace

void* ParseStackAllocator::Malloc(size_t size) {
  if (size == 0) return nullptr;
  if (size <= kSlotBytes) {
    if (void* slot = takeSlot()) return slot;
  }
  return std::malloc(size);
}

void* ParseStackAllocator::Realloc(void* original, size_t originalSize, size_t newSize) {
  if (!original) return Malloc(newSize);
  if (newSize == 0) {
    Free(original);
    return nullptr;
  }
  const int slot = slotOf(original);
  if (slot < 0) return std::realloc(original, newSize);
  // Each slot has its full 2048 bytes from the start, so growing from 256 to 1024 moves nothing.
  if (newSize <= kSlotBytes) return original;
  void* grown = std::malloc(newSize);
  if (!grown) return nullptr;  // the slot stays the caller's, as realloc leaves its block
  // The cap keeps the copy inside the slot even when originalSize is larger.
  std::memcpy(grown, original, originalSize < kSlotBytes ? originalSize : kSlotBytes);
  t_slots.used[slot] = false;
  return grown;
}

void ParseStackAllocator::Free(void* p) {
  if (!p) return;
  const int slot = slotOf(p);
  if (slot >= 0) {
    t_slots.used[slot] = false;
    return;
  }
  std::free(p);
}
