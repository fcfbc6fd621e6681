#include "quillet/link/quic/stack_memory.hpp"

#include <malloc.h>

#include <cstdlib>

namespace quillet::link::quic::detail {
namespace {

// Counted at what the allocator really gave, so that a stack asking for many
// tiny blocks counts their overhead too.
std::size_t size_of(void* ptr) { return ptr ? malloc_usable_size(ptr) : 0; }

StackMemory& of(void* self) { return *static_cast<StackMemory*>(self); }

}  // namespace

StackMemory::StackMemory() : mem_{this, allocate, release, allocate_zeroed, resize} {}

void* StackMemory::allocate(std::size_t size, void* self) {
  void* p = std::malloc(size);
  of(self).add(size_of(p));
  return p;
}

void StackMemory::release(void* ptr, void* self) {
  of(self).take(size_of(ptr));
  std::free(ptr);
}

void* StackMemory::allocate_zeroed(std::size_t count, std::size_t size, void* self) {
  void* p = std::calloc(count, size);
  of(self).add(size_of(p));
  return p;
}

void* StackMemory::resize(void* ptr, std::size_t size, void* self) {
  const std::size_t before = size_of(ptr);
  void* p = std::realloc(ptr, size);
  if (p) {
    of(self).take(before);
    of(self).add(size_of(p));
  } else if (size == 0) {
    of(self).take(before);  // freed
  }
  return p;
}

}  // namespace quillet::link::quic::detail
