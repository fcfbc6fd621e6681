/*
 * Keeps the recent round trips of two paths and decides from them which one carries media. Echoes
 * fill the windows, each tick applies the rules of the path in use, and ticks and failures alike
 * make their move through switch_to(). One timestamp, since_, times the persistence in both
 * directions, so every switch clears it.
 */
#include "quillet/link/direct/path_window.hpp"

#include <algorithm>
#include <cmath>

namespace quillet::link::direct {

void PathWindow::push(double rtt_ms, base::TimePoint now) {
  if (samples_.size() == kWindowSamples) samples_.pop_front();
  samples_.push_back(rtt_ms);
  last_ = now;
}

std::optional<double> PathWindow::min_rtt() const {
  if (samples_.size() < kSamplesForMin) return std::nullopt;
  return *std::min_element(samples_.begin(), samples_.end());
}

bool PathWindow::is_fresh(base::TimePoint now) const {
  if (!last_) return false;
  base::Duration limit = kFreshnessFloor;
  if (const auto min = min_rtt()) {
    // A minimum of 400 ms gives 1,600,000 µs, so the limit is 1.6 s; 10 ms gives 40 ms and the 1 s
    // floor stays.
    const auto scaled = std::chrono::microseconds(std::llround(kFreshnessMins * *min * 1000.0));
    limit = std::max(limit, std::chrono::duration_cast<base::Duration>(scaled));
  }
  return now - *last_ < limit;
}

void PathSwitcher::on_echo(LaneSource path, double rtt_ms, base::TimePoint now) {
  (path == LaneSource::Direct ? direct_ : relay_).push(rtt_ms, now);
}

std::optional<PathSwitch> PathSwitcher::on_tick(base::TimePoint now) {
  return media_ == LaneSource::Direct ? tick_on_direct(now) : tick_on_relay(now);
}

PathSwitch PathSwitcher::on_direct_failure(base::TimePoint now) {
  direct_.forget_last_sample();
  hold_until_ = now + kDirectHoldOff;
  return switch_to(LaneSource::Relay, true);
}

std::optional<PathSwitch> PathSwitcher::tick_on_direct(base::TimePoint now) {
  if (!direct_.is_fresh(now)) {
    hold_until_ = now + kDirectHoldOff;
    return switch_to(LaneSource::Relay, true);
  }
  const auto direct = direct_.min_rtt();
  const auto relay = relay_.min_rtt();
  // With the relay at 20 ms, direct must exceed 25 ms (the floor); at 80 ms, 88 ms (the share).
  if (direct && relay && relay_.is_fresh(now) &&
      *direct > *relay + std::max(kToRelayShare * *relay, kToRelayFloorMs)) {
    if (!since_) since_ = now;
    if (now - *since_ >= kToRelayPersistence) return switch_to(LaneSource::Relay, false);
    return std::nullopt;
  }
  since_ = std::nullopt;
  return std::nullopt;
}

std::optional<PathSwitch> PathSwitcher::tick_on_relay(base::TimePoint now) {
  const auto direct = direct_.min_rtt();
  const bool held = hold_until_ && now < *hold_until_;
  if (!direct || !direct_.is_fresh(now) || held) {
    // Ticks during the hold-off keep clearing the run, so the 2 s start only after the 5 s: a
    // return takes 7 s.
    since_ = std::nullopt;
    return std::nullopt;
  }
  const auto relay = relay_.min_rtt();
  if (relay && relay_.is_fresh(now) && *direct > *relay + kToDirectMarginMs) {
    since_ = std::nullopt;
    return std::nullopt;
  }
  // Direct is at least as good as the relay, or the relay can't be measured.
  if (!since_) since_ = now;
  if (!been_direct_ || now - *since_ >= kToDirectPersistence) return switch_to(LaneSource::Direct, false);
  return std::nullopt;
}

PathSwitch PathSwitcher::switch_to(LaneSource to, bool lost) {
  media_ = to;
  since_ = std::nullopt;
  if (to == LaneSource::Direct) been_direct_ = true;
  return PathSwitch{to, lost};
}

}  // namespace quillet::link::direct
