// The bytes of one send stream from the first unacknowledged offset on.
//
// The QUIC stack does not copy stream data: what it was handed must stay put
// until the peer acknowledges it, because lost packets are rebuilt from it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "quillet/link/quic/types.hpp"

namespace quillet::link::quic {

class SendBuffer {
 public:
  void append(Bytes data);
  // Unsent bytes as up to `out.size()` contiguous pieces; returns the count.
  [[nodiscard]] std::size_t peek_unsent(std::span<std::span<const std::uint8_t>> out) const;
  // `n` unsent bytes were handed to the stack.
  void mark_sent(std::size_t n);
  // Everything below `offset` is acknowledged (acknowledgements arrive in
  // order): its memory is released.
  void ack_to(std::uint64_t offset);
  // Drops all data (the stream was reset).
  void clear();

  [[nodiscard]] std::uint64_t write_offset() const { return acked_ + held_; }
  [[nodiscard]] std::uint64_t sent_offset() const { return sent_; }
  [[nodiscard]] std::uint64_t acked_offset() const { return acked_; }
  // On any thread: a relay counts what its streams hold.
  [[nodiscard]] std::size_t held() const { return held_; }
  // On any thread too.
  [[nodiscard]] std::size_t unsent() const { return unsent_; }

 private:
  std::deque<Bytes> chunks_;     // chunks_.front() starts at acked_ - front_skip_
  std::size_t front_skip_ = 0;   // acknowledged bytes still inside the front chunk
  std::uint64_t acked_ = 0;
  std::uint64_t sent_ = 0;
  std::atomic<std::size_t> held_{0};  // bytes from acked_ to the end
  std::atomic<std::size_t> unsent_{0};  // bytes from sent_ to the end
  std::size_t cursor_chunk_ = 0; // chunk holding sent_
  std::size_t cursor_pos_ = 0;   // position of sent_ inside it
};

}  // namespace quillet::link::quic
