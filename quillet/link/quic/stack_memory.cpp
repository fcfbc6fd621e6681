/*
 * The allocator callbacks given to the QUIC stack put a header before each block, recording its
 * counted size and side. Allocation adds to that side's counter and release subtracts the recorded
 * amount, so the totals stay right even if the current side has changed in between. Pointers the
 * stack sees lie just past the header, and header_of() steps back to it.
 */
#include "quillet/link/quic/stack_memory.hpp"

#include <malloc.h>

#include <cstdlib>
#include <limits>
#include <new>

namespace quillet::link::quic::detail {
namespace {

StackMemory& of(void* self) { return *static_cast<StackMemory*>(self); }

}  // namespace

// The first member is the user data that comes back as `self`, so this object must stay at its
// address.
StackMemory::StackMemory() : mem_{this, allocate, release, allocate_zeroed, resize} {}

StackMemory::Header* StackMemory::header_of(void* ptr) {
  return reinterpret_cast<Header*>(static_cast<unsigned char*>(ptr) - sizeof(Header));
}

// Counted at what the allocator really gave, so that a stack asking for
// many tiny blocks counts their overhead too.
void* StackMemory::take(void* raw, Side side) {
  if (!raw) return nullptr;
  const std::size_t counted = malloc_usable_size(raw);
  ::new (raw) Header{counted, side};
  bytes_[static_cast<int>(side)].fetch_add(counted, std::memory_order_relaxed);
  return static_cast<unsigned char*>(raw) + sizeof(Header);
}

void* StackMemory::allocate(std::size_t size, void* self) {
  // Without this check the sum could wrap and yield a block smaller than asked for.
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  return of(self).take(std::malloc(sizeof(Header) + size), of(self).side_);
}

void StackMemory::release(void* ptr, void* self) {
  if (!ptr) return;
  Header* h = header_of(ptr);
  of(self).bytes_[static_cast<int>(h->side)].fetch_sub(h->counted, std::memory_order_relaxed);
  std::free(h);
}

void* StackMemory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  // Dividing avoids the overflow it tests for: 2^62 items of 16 bytes would wrap to 0 in 64 bits.
  if (size != 0 && count > (std::numeric_limits<std::size_t>::max() - sizeof(Header)) / size) return nullptr;
  return of(self).take(std::calloc(1, sizeof(Header) + count * size), of(self).side_);
}

void* StackMemory::resize(void* ptr, std::size_t size, void* self) {
  if (!ptr) return allocate(size, self);
  if (size == 0) {
    release(ptr, self);
    return nullptr;
  }
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) return nullptr;
  // A block stays with the side that first took it.
  const Header before = *header_of(ptr);
  void* raw = std::realloc(header_of(ptr), sizeof(Header) + size);
  if (!raw) return nullptr;  // the old block stands, still counted
  // The old count comes off only once realloc has succeeded, and from the copy, since the old
  // block may be gone; take() then adds the new size.
  of(self).bytes_[static_cast<int>(before.side)].fetch_sub(before.counted, std::memory_order_relaxed);
  return of(self).take(raw, before.side);
}

}  // namespace quillet::link::quic::detail
