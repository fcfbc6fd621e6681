// What one session may leave waiting inside the relay for a receiver that
// doesn't take it, free of I/O.
//
// A lane that waits for its receiver stops being read, so the bytes its
// sender already sent stay in the relay and keep their share of the sender's
// connection window: a session whose receiver stalls would in the end hold
// that whole window, and every other session of the same sender would stop
// with it. So each session (each direction apart) has a budget of stalled
// lanes, those that have waited for their receiver `stalled_after` or
// longer: at most `lanes` of them, holding less than `stalled_bytes` of the
// sender's window between them (the oldest is kept whatever it holds). A
// sweep cuts the newest stalled lanes beyond it, and a session at its budget
// gets no new lanes. A lane paced by a receiver that keeps reading waits
// often but never for long, and is never stalled.
//
// Several sessions of one sender, each within its budget, could still hold
// its whole window between them. So all stalled lanes of one sender together
// hold at most `sender_stalled_bytes`: beyond it the sweep cuts the newest
// stalled lane of the session holding the most, until they fit, and a
// session with stalled lanes gets no new ones while they fill it. A session
// whose receiver reads has no stalled lanes and always keeps the rest.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>

#include "quillet/base/clock.hpp"

namespace quillet::tools::relay {

struct LaneBudgetLimits {
  std::size_t lanes = 8;  // zero turns the budget off
  std::uint64_t stalled_bytes = 1 << 20;
  base::Duration stalled_after = std::chrono::milliseconds(500);
  // Half the window the relay gives a connection (relay_transport), so that
  // the other half stays for sessions that read.
  std::uint64_t sender_stalled_bytes = 4 << 20;
};

// One direction of one session: its lanes from `from`.
struct LaneKey {
  std::uint64_t session_id = 0;
  std::uint64_t from = 0;  // the sending connection
  auto operator<=>(const LaneKey&) const = default;
};

class LaneBudget {
 public:
  using WaitId = std::uint64_t;
  // Ends a lane at once: called by the sweep, with whatever lock guards the
  // budget held, so it must only ask for the lane's end.
  using Cut = std::function<void()>;

  explicit LaneBudget(LaneBudgetLimits limits = {}) : limits_(limits) {}

  // The most of its sender's window a lane can hold: the window starts at
  // `first` and grows, up to `max`, only as the relay reads, at most
  // doubling each time a window's worth was read.
  [[nodiscard]] static std::uint64_t window_bound(std::uint64_t first, std::uint64_t max, std::uint64_t read);

  // Whether a new lane of `key` may be carried: not while its stalled lanes
  // fill the budget.
  [[nodiscard]] bool admit(const LaneKey& key, base::TimePoint now) const;
  // A lane of `key` that may hold `held` bytes of its sender's window
  // starts / ends waiting for its receiver; `cut` ends it.
  WaitId begin_wait(const LaneKey& key, std::uint64_t held, base::TimePoint now, Cut cut);
  void end_wait(const LaneKey& key, WaitId id);
  // Cuts the newest stalled lanes of each session beyond its budget; each
  // is cut once, and counts no more. How many were cut.
  std::size_t sweep(base::TimePoint now);

 private:
  struct Wait {
    std::uint64_t held;
    base::TimePoint since;
    Cut cut;  // empty once used
  };
  using Waits = std::map<WaitId, Wait>;  // oldest first
  [[nodiscard]] bool stalled(const Wait& w, base::TimePoint now) const {
    return w.cut && now - w.since >= limits_.stalled_after;
  }
  // What the stalled lanes of `waits` hold between them.
  [[nodiscard]] std::uint64_t stalled_bytes(const Waits& waits, base::TimePoint now) const;
  // What the stalled lanes of every session of `from` hold between them.
  [[nodiscard]] std::uint64_t sender_stalled_bytes(std::uint64_t from, base::TimePoint now) const;
  // Cuts stalled lanes of `from`'s sessions until they fit its bound.
  std::size_t cut_sender(std::uint64_t from, base::TimePoint now);
  LaneBudgetLimits limits_;
  std::map<LaneKey, Waits> waits_;  // only keys with waits
  WaitId next_ = 1;
};

}  // namespace quillet::tools::relay
