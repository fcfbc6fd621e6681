// What the QUIC stack allocates for one connection, counted as it goes, and
// of it what it took while reading the peer's packets. A peer can make the
// stack hold bytes that no stream hands over yet (those it sends past a gap
// it leaves open, up to the connection's window), and only the allocator
// sees them. What the stack keeps for its own sending (its packets in
// flight, in pools it keeps until the connection ends) is others' doing on
// a relay, whose lanes toward the peer it carries: counted apart.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <ngtcp2/ngtcp2.h>

namespace quillet::link::quic::detail {

class StackMemory {
 public:
  StackMemory();
  StackMemory(const StackMemory&) = delete;
  StackMemory& operator=(const StackMemory&) = delete;

  // The allocator to give the stack; it must not outlive this, and every
  // block it gave must go back to it.
  [[nodiscard]] const ngtcp2_mem* mem() const { return &mem_; }
  // What the stack holds now, and of it what it took while reading the
  // peer's packets; on any thread.
  [[nodiscard]] std::size_t bytes() const { return load(Side::writing) + load(Side::reading); }
  [[nodiscard]] std::size_t reading_bytes() const { return load(Side::reading); }

  // While one lives, what the stack allocates counts as taken reading the
  // peer's packets. On the connection's strand only.
  class Reading {
   public:
    explicit Reading(StackMemory& m) : m_(m) { m_.side_ = Side::reading; }
    ~Reading() { m_.side_ = Side::writing; }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    StackMemory& m_;
  };

 private:
  enum class Side : std::uint8_t { writing, reading };
  // Before each block: what it counts, and for which side, so that it goes
  // back where it came from whenever it is freed.
  struct alignas(alignof(std::max_align_t)) Header {
    std::size_t counted;
    Side side;
  };
  static void* allocate(std::size_t size, void* self);
  static void release(void* ptr, void* self);
  static void* allocate_zeroed(std::size_t count, std::size_t size, void* self);
  static void* resize(void* ptr, std::size_t size, void* self);
  void* take(void* raw, Side side);
  static Header* header_of(void* ptr);
  [[nodiscard]] std::size_t load(Side s) const {
    return bytes_[static_cast<int>(s)].load(std::memory_order_relaxed);
  }

  ngtcp2_mem mem_;
  Side side_ = Side::writing;
  std::atomic<std::size_t> bytes_[2] = {0, 0};
};

}  // namespace quillet::link::quic::detail
