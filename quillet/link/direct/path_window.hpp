// Which path the host's video and sound take while a direct path is up: the
// round trips measured on each path, and the choice made from them on every
// probe tick. No I/O and no waiting: the direct-path task feeds echoes,
// ticks and failures in, and carries out the switches that come back.
//
// The rules, with both windows' minimum round trips (defined from 3 samples):
//   on Relay:  move to Direct when the direct path has 3 samples, is fresh,
//              is out of its hold-off, and is at most 2 ms slower than a
//              fresh, measured relay (or the relay can't be measured); at
//              once the first time, later only after this held for 2 s.
//   on Direct: back to Relay (lost) at once when the direct path is no
//              longer fresh, with a 5 s hold-off; back to Relay (not lost)
//              when, for 3 s, direct is slower than the fresh relay by more
//              than max(10 % of relay, 5 ms).
//   a media failure on the direct path: back to Relay (lost) whatever the
//              path, with the direct window made stale and a 5 s hold-off.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "quillet/base/clock.hpp"
#include "quillet/proto/codes.hpp"

namespace quillet::link::direct {

using proto::LaneSource;

// Round-trip samples kept per path, and needed for a minimum.
inline constexpr std::size_t kWindowSamples = 40;
inline constexpr std::size_t kSamplesForMin = 3;
// A path is fresh while its last sample is younger than max(4 × min, 1 s).
inline constexpr base::Duration kFreshnessFloor = std::chrono::seconds(1);
inline constexpr double kFreshnessMins = 4.0;
// Direct may be this much slower than the relay and still be taken.
inline constexpr double kToDirectMarginMs = 2.0;
inline constexpr base::Duration kToDirectPersistence = std::chrono::seconds(2);
// Direct must be slower than the relay by more than max(10 %, 5 ms) ...
inline constexpr double kToRelayShare = 0.1;
inline constexpr double kToRelayFloorMs = 5.0;
// ... for this long before media goes back.
inline constexpr base::Duration kToRelayPersistence = std::chrono::seconds(3);
// After the direct path was lost, media stays on the relay this long.
inline constexpr base::Duration kDirectHoldOff = std::chrono::seconds(5);

// The last round trips of one path, in milliseconds, oldest first.
class PathWindow {
 public:
  // A full window drops its oldest sample first.
  void push(double rtt_ms, base::TimePoint now);
  // Whether the last sample is recent enough to trust the path.
  [[nodiscard]] bool is_fresh(base::TimePoint now) const;
  // The smallest sample, from 3 samples on.
  [[nodiscard]] std::optional<double> min_rtt() const;
  [[nodiscard]] std::size_t size() const { return samples_.size(); }
  // The path no longer counts as fresh until its next sample.
  void forget_last_sample() { last_ = std::nullopt; }

 private:
  std::deque<double> samples_;
  std::optional<base::TimePoint> last_;
};

// A move of the media path that the caller logs and carries out.
struct PathSwitch {
  LaneSource to = LaneSource::Relay;
  bool lost = false;
  friend bool operator==(const PathSwitch&, const PathSwitch&) = default;
};

// The media path of one established direct path and what it is chosen from.
// A new direct path starts with a new one: on the relay, never direct yet.
class PathSwitcher {
 public:
  // An echo of a probe that went out on `path`, `rtt_ms` after it.
  void on_echo(LaneSource path, double rtt_ms, base::TimePoint now);
  // A probe tick: the switch to make now, if any.
  [[nodiscard]] std::optional<PathSwitch> on_tick(base::TimePoint now);
  // The media writer failed on the direct path: always back to the relay.
  [[nodiscard]] PathSwitch on_direct_failure(base::TimePoint now);

  [[nodiscard]] LaneSource media_path() const { return media_; }
  [[nodiscard]] const PathWindow& relay() const { return relay_; }
  [[nodiscard]] const PathWindow& direct() const { return direct_; }

 private:
  std::optional<PathSwitch> tick_on_relay(base::TimePoint now);
  std::optional<PathSwitch> tick_on_direct(base::TimePoint now);
  PathSwitch switch_to(LaneSource to, bool lost);

  PathWindow relay_;
  PathWindow direct_;
  LaneSource media_ = LaneSource::Relay;
  // Start of the current run of ticks in which a switch condition holds.
  std::optional<base::TimePoint> since_;
  // Media doesn't move to the direct path before this.
  std::optional<base::TimePoint> hold_until_;
  bool been_direct_ = false;
};

}  // namespace quillet::link::direct
