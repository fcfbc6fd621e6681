// What the QUIC stack allocates for one connection, counted as it goes. A
// peer can make the stack hold bytes that no stream hands over yet (those
// it sends past a gap it leaves open, up to the connection's window), and
// only the allocator sees them.
#pragma once

#include <atomic>
#include <cstddef>

#include <ngtcp2/ngtcp2.h>

namespace quillet::link::quic::detail {

class StackMemory {
 public:
  StackMemory();
  StackMemory(const StackMemory&) = delete;
  StackMemory& operator=(const StackMemory&) = delete;

  // The allocator to give the stack; it must not outlive this.
  [[nodiscard]] const ngtcp2_mem* mem() const { return &mem_; }
  // What the stack holds now, on any thread.
  [[nodiscard]] std::size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  static void* allocate(std::size_t size, void* self);
  static void release(void* ptr, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* resize(void* ptr, std::size_t size, void* self);
  void add(std::size_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void take(std::size_t n) { bytes_.fetch_sub(n, std::memory_order_relaxed); }

  ngtcp2_mem mem_;
  std::atomic<std::size_t> bytes_{0};
};

}  // namespace quillet::link::quic::detail
