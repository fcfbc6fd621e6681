// Which send stream writes next. The QUIC stack has no stream priorities of
// its own: the highest priority with data ready goes first, and streams of
// equal priority take turns packet by packet.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace quillet::link::quic {

class StreamScheduler {
 public:
  // Marks a stream as having something to send (no-op when already marked).
  void mark_ready(std::int64_t id, int priority);
  // Takes a stream out (nothing left, blocked or gone).
  void remove(std::int64_t id);
  // Moves a stream to the back of its priority's turn order.
  void rotate(std::int64_t id);
  // The stream whose turn it is, skipping none.
  [[nodiscard]] std::optional<std::int64_t> front() const;
  // The first stream in turn order that `skip` does not exclude.
  [[nodiscard]] std::optional<std::int64_t> first_not(
      const std::function<bool(std::int64_t)>& skip) const;
  [[nodiscard]] bool contains(std::int64_t id) const { return priority_of_.contains(id); }
  [[nodiscard]] bool empty() const { return priority_of_.empty(); }

 private:
  std::map<int, std::deque<std::int64_t>, std::greater<>> queues_;
  std::unordered_map<std::int64_t, int> priority_of_;
};

}  // namespace quillet::link::quic
