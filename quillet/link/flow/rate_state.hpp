// The rate and recovery state of one video stream, without locks or clocks:
// every operation takes the time it happens at, so the rules are tested as
// tables of events. `RateControl` (rate_control.hpp) puts it behind the
// stream's lock and wakes the encoder thread after changes.
//
// Units: bitrates in kbit/s, delays in ms, the controller's arrival times in
// µs on its own clock, sizes in bytes. Frame sequence numbers wrap and are
// compared with `seq_newer`.
//
// What it does with the controller's feedback:
// - Acknowledgements give a round trip and a one-way delay per frame. The
//   smallest queueing delay m of the last three decides: above 30 ms (or
//   above 10 ms while frames wait for the send window) the target falls, to
//   85 % of the rate measured while the path was saturated when there is one;
//   below 10 ms it grows while the path delivers at least half the target;
//   in between it stays. A decrease holds further decreases off for one
//   round trip plus m (0.1 .. 1 s).
// - Reports of stalled frames give a packet-loss estimate; above 10 % the
//   target is cut, at most once a second.
// - Loss notices start a recovery: at once when a long-term reference the
//   controller decoded is held, otherwise once the same loss is reported a
//   second time 50 ms .. 5 s after the first.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "quillet/base/clock.hpp"
#include "quillet/link/flow/min_window.hpp"
#include "quillet/link/flow/reference.hpp"

namespace quillet::link::flow {

using Seq = std::uint32_t;

// a is newer than b when the 32-bit difference a - b, read as signed, is above 0.
[[nodiscard]] constexpr bool seq_newer(Seq a, Seq b) { return static_cast<std::int32_t>(a - b) > 0; }

inline constexpr std::uint32_t kInitialBitrate = 4000;  // kbit/s
inline constexpr std::size_t kMaxFramesInFlight = 32;
inline constexpr std::uint64_t kMinSendWindow = 16384;
inline constexpr std::uint64_t kMaxSendWindow = 4194304;
inline constexpr std::uint64_t kPacketBytes = 1200;

// A frame registered and not yet acknowledged.
struct SentFrame {
  base::TimePoint at;
  std::uint64_t size = 0;
  std::uint64_t registered_before = 0;  // `bytes_registered` before this frame
  Seq seq = 0;
};

// One acknowledgement of the last second.
struct DelayRecord {
  std::uint64_t arrival_us = 0;  // the controller's clock
  std::uint64_t bytes = 0;       // the frame's `registered_before`
  double queue_ms = 0;           // one-way delay above the smallest seen
};

enum class SlotState : std::uint8_t {
  Invalid = 0,  // holds a frame that may no longer serve a recovery
  Marked = 1,   // holds frame `seq`
  Empty = 2,
};

// One long-term reference slot of the encoder.
struct LtrSlot {
  Seq seq = 0;
  SlotState state = SlotState::Empty;
  friend constexpr bool operator==(const LtrSlot&, const LtrSlot&) = default;
};

enum class RecoveryKind : std::uint8_t { Keyframe, LongTermReference };

struct LossReport {
  base::TimePoint at;
  std::uint32_t frames = 0;
  std::uint32_t stalled = 0;
};

struct FirstLoss {
  Seq seq = 0;
  base::TimePoint at;
};

struct RateState {
  explicit RateState(base::TimePoint created) : base(created) {}

  // --- feedback from the controller
  void on_ack(Seq seq, std::uint64_t arrived_us, base::TimePoint now);
  void on_report(std::uint32_t frames, std::uint32_t stalled, base::TimePoint now);
  // True: a recovery starts from `decoded`; the frames after it in flight
  // are forgotten.
  [[nodiscard]] bool on_lost(Seq decoded, base::TimePoint now);
  // Forgets the delay measurements (the path changed); with
  // `forget_in_flight`, the frames in flight too.
  void reset_history(bool forget_in_flight);

  // --- for the encoder
  void configure(std::uint32_t bitrate, bool adaptive);
  [[nodiscard]] std::uint32_t current() const { return adaptive ? published : configured; }
  [[nodiscard]] bool is_recovering() const { return recovering.has_value(); }
  [[nodiscard]] ReferencePlan plan_references(std::uint8_t slot_count, base::TimePoint now);
  // Numbers a frame of `size` bytes and records it in flight; the sequence
  // part of registering a sent frame (the references are the tracker's).
  [[nodiscard]] Seq append_sent(std::uint64_t size, base::TimePoint now);
  // A registered frame that will not be sent after all.
  void forget_frame(Seq seq);
  // max(300, configured / 6), but never above `configured`.
  [[nodiscard]] std::uint32_t floor_rate() const;
  // Bytes that may be in flight.
  [[nodiscard]] std::uint64_t send_window() const;
  // Whether a frame of `bytes` may go now; a frame that may not sets `window_full`.
  [[nodiscard]] bool fits(std::uint64_t bytes);
  // Hands `target` to the encoder, holding back increases below 5 %.
  void publish();

  // --- delay-based rate
  bool decreasing = false;
  std::uint32_t decreases = 0;
  double last_decrease_delay = 0;
  bool capacity_known = false;
  double measured_capacity = 0;
  std::optional<base::TimePoint> last_increase;
  std::optional<base::TimePoint> hold_until;
  std::optional<base::TimePoint> last_loss_cut;
  double loss = 0;
  std::optional<base::TimePoint> loss_time;
  double target = kInitialBitrate;
  std::uint32_t configured = kInitialBitrate;
  std::uint32_t published = kInitialBitrate;
  bool adaptive = true;

  // --- frames in flight and measurements
  std::deque<SentFrame> history;  // oldest first
  MinWindow rtt_window;
  MinWindow delay_window;
  std::deque<DelayRecord> delay_history;  // oldest first, at most 1 s of arrivals

  // --- long-term references and recovery
  std::vector<LtrSlot> slots;
  std::optional<Seq> last_registered;
  std::optional<Seq> highest_acked;
  std::optional<Seq> recovering;  // the last frame the controller decoded
  std::optional<RecoveryKind> last_recovery;
  Seq recovery_ref = 0;
  std::optional<base::TimePoint> recovery_sent;
  Seq recovery_seq = 0;
  std::optional<base::TimePoint> last_mark;
  std::optional<FirstLoss> first_loss;
  bool ltr_disabled = false;

  std::optional<Seq> ignore_acks_until;
  base::TimePoint base;  // host send times count from here
  std::optional<LossReport> last_report;
  std::uint64_t bytes_in_flight = 0;  // the sizes in `history`
  std::uint64_t bytes_registered = 0;
  double rtt_avg = 0;  // 0: no sample yet
  double packets_per_frame = 1.0;
  Seq last_sent = 0;
  Seq last_acked = 0;
  bool window_full = false;

 private:
  // Takes the rate decision from the delay history (at least 3 records).
  void decide(double owd, base::TimePoint now);
  [[nodiscard]] bool recent_loss(base::TimePoint now) const;
};

}  // namespace quillet::link::flow
