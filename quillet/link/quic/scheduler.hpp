// Which send stream writes next. The QUIC stack has no stream priorities of
// its own: the highest priority with data ready goes first, and streams of
// equal priority take turns of kTurnBytes each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <unordered_map>

namespace quillet::link::quic {

// A turn: about one send batch. Turns of one packet would spread every
// stream over all the others' packets, so that a receiver waiting for a whole
// frame woke for a packet at a time while each frame ended only with the last
// of them; in turns of this size each wake-up finds a piece of this size, and
// streams of equal priority still share the link.
inline constexpr std::size_t kTurnBytes = 16'384;

class StreamScheduler {
 public:
  // Marks a stream as having something to send (no-op when already marked).
  void mark_ready(std::int64_t id, int priority);
  // Takes a stream out (nothing left, blocked or gone).
  void remove(std::int64_t id);
  // Moves a stream to the back of its priority's turn order.
  void rotate(std::int64_t id);
  // A stream sent `bytes`: once its turn holds kTurnBytes, it moves to the
  // back of its priority's turn order.
  void sent(std::int64_t id, std::size_t bytes);
  // The stream whose turn it is, skipping none.
  [[nodiscard]] std::optional<std::int64_t> front() const;
  // The first stream in turn order that `skip` does not exclude.
  [[nodiscard]] std::optional<std::int64_t> first_not(
      const std::function<bool(std::int64_t)>& skip) const;
  [[nodiscard]] bool contains(std::int64_t id) const { return priority_of_.contains(id); }
  [[nodiscard]] bool empty() const { return priority_of_.empty(); }

 private:
  struct Place {
    int priority;
    std::size_t turn = 0;  // bytes sent in its current turn
  };
  std::map<int, std::deque<std::int64_t>, std::greater<>> queues_;
  std::unordered_map<std::int64_t, Place> priority_of_;
};

}  // namespace quillet::link::quic
