// What one session may leave waiting inside the relay for a receiver that
// doesn't take it, free of I/O.
//
// A lane that waits for its receiver stops being read, so the bytes its
// sender already sent stay in the relay and keep their share of the sender's
// connection window. A receiver on a slow link keeps its lanes waiting all the
// time, and that is how it paces them: its senders wait on flow control, as
// they would on a direct path. Only a receiver that makes no progress at all
// is stalled: its connection has taken no bytes for `stalled_after`, far
// longer than a slow but live link ever goes without an acknowledgement
// (the caller tells each receiver's progress with `taken`). A session whose
// receiver stalls would in the end hold its sender's whole window, and every
// other session of the same sender would stop with it. So each session (each
// direction apart) has a budget of stalled lanes: at most `lanes` of them,
// holding less than `stalled_bytes` of the sender's window between them (the
// oldest is kept whatever it holds). A sweep cuts the newest stalled lanes
// beyond it, and a session at its budget gets no new lanes.
//
// Receivers that keep taking a trickle are never stalled, yet several of them
// could hold a sender's whole window between them. So the lanes of all
// sessions of one sender that have waited `held_after` or longer, stalled or
// slow, hold at most `sender_held_bytes` together, each at what it holds as
// last told (a slow lane's window stays small, so the most it could hold
// would count a busy host's file copies many times over): beyond it the sweep cuts
// the newest such lane of the session holding the most, until they fit, and a
// session with such lanes gets no new ones while they fill it. That bound
// only serves a sender's other sessions: while one session alone carries
// lanes of its sender, it keeps them whatever they hold, and a slow session
// beside others holds far less (its sender's rate control keeps few bytes
// under way), so it loses none of them; the rest always stays for sessions
// that read.
//
// Progress is what a receiver takes of its lanes: a receiver that answers
// or asks on its control stream but takes no lane byte is stalled all the
// same. What all lanes of the relay hold, waiting or not, is the lane
// ledger's to count (lane_ledger.hpp).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "quillet/base/clock.hpp"

namespace quillet::tools::relay {

struct LaneBudgetLimits {
  std::size_t lanes = 8;  // zero turns the budget off
  std::uint64_t stalled_bytes = 1 << 20;
  base::Duration stalled_after = std::chrono::seconds(5);
  // A host at its most copying files toward slow readers holds 16 MiB. The
  // window the relay gives a connection (relay_transport) is handed back
  // only once half of it is free, so this stays 8 MiB below that half, for
  // the sender's sessions that read.
  std::uint64_t sender_held_bytes = 24 << 20;
  base::Duration held_after = std::chrono::milliseconds(500);
};

// One direction of one session: its lanes from `from` to `to`.
struct LaneKey {
  std::uint64_t session_id = 0;
  std::uint64_t from = 0;  // the sending connection
  std::uint64_t to = 0;    // the receiving connection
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
  // fill the budget, nor while its sender's waiting lanes fill theirs.
  [[nodiscard]] bool admit(const LaneKey& key, base::TimePoint now) const;
  // A lane of `key` that may hold `held` bytes of its sender's window starts
  // / ends waiting for its receiver; `cut` ends it.
  WaitId begin_wait(const LaneKey& key, std::uint64_t held, base::TimePoint now, Cut cut);
  void end_wait(const LaneKey& key, WaitId id);
  // The waiting lane holds `bytes` of its sender's window now: what its
  // sender's bound counts from then on.
  void holds(const LaneKey& key, WaitId id, std::uint64_t bytes);
  // A lane of `key` is carried, waiting or not / no longer.
  void lane_opened(const LaneKey& key);
  void lane_closed(const LaneKey& key);
  // The connections some lane waits for, which the caller asks how much they
  // have taken.
  [[nodiscard]] std::vector<std::uint64_t> receivers() const;
  // Receiver `to` has taken `total` bytes of its lanes so far: more than
  // last time is progress.
  void taken(std::uint64_t to, std::uint64_t total, base::TimePoint now);
  // The relay itself holds bytes for `to` that its windows would take: they
  // wait on the relay's own sending (its thread, its congestion window), not
  // on the receiver, which is then not stalled however long they wait.
  void sending(std::uint64_t to, base::TimePoint now);
  // Cuts the newest stalled lanes of each session beyond its budget and the
  // newest waiting lanes of a sender beyond its bound; each is cut once, and
  // counts no more. How many were cut.
  std::size_t sweep(base::TimePoint now);

 private:
  struct Wait {
    std::uint64_t held;      // the most it may hold
    std::uint64_t holds;     // what it holds as last told, `held` until then
    base::TimePoint since;
    Cut cut;  // empty once used
  };
  using Waits = std::map<WaitId, Wait>;  // oldest first
  struct Receiver {
    std::optional<std::uint64_t> taken;  // none until first told
    base::TimePoint progress;  // when it last took anything, or its first wait began
    std::size_t waits = 0;
  };
  [[nodiscard]] bool stalled(const LaneKey& key, const Wait& w, base::TimePoint now) const;
  [[nodiscard]] bool held(const Wait& w, base::TimePoint now) const {
    return w.cut && now - w.since >= limits_.held_after;
  }
  // What the waiting lanes of `waits` hold between them.
  [[nodiscard]] std::uint64_t held_bytes(const Waits& waits, base::TimePoint now) const;
  // What the waiting lanes of every session of `from` hold between them.
  [[nodiscard]] std::uint64_t sender_held_bytes(std::uint64_t from, base::TimePoint now) const;
  // Whether more than one session of `from` carries lanes: the sender's
  // bound is for the others.
  [[nodiscard]] bool shared(std::uint64_t from) const;
  // Cuts waiting lanes of `from`'s sessions until they fit its bound.
  std::size_t cut_sender(std::uint64_t from, base::TimePoint now);
  void cut(Wait& w);
  LaneBudgetLimits limits_;
  std::map<LaneKey, Waits> waits_;  // only keys with waits
  std::map<std::uint64_t, Receiver> receivers_;  // only those with waits
  std::map<LaneKey, std::size_t> carried_;       // lanes carried, only keys with some
  std::map<std::uint64_t, std::size_t> sessions_carrying_;  // keys of carried_ by sender, only those with some
  WaitId next_ = 1;
};

}  // namespace quillet::tools::relay
