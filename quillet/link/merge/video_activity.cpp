/*
 * Keeps each stream's last arrival and largest lag, measured against one time-ordered list of
 * recent arrivals on all streams.
 */
#include "quillet/link/merge/video_activity.hpp"

#include <algorithm>

namespace quillet::link::merge {

base::Duration VideoActivity::note_activity(std::uint64_t number, base::TimePoint now) {
  std::lock_guard lock(mutex_);
  auto [it, first] = streams_.try_emplace(number, Stream{now, {}});
  Stream& s = it->second;
  if (!first) {
    // The first arrival anywhere on the lane after this stream's last one.
    auto later = std::upper_bound(recent_.begin(), recent_.end(), s.last);
    // With this stream last heard at 0 ms, others at 100 and 200 and now at 500, the lag is 500 -
    // 100 = 400 ms. The maximum is kept, so a lag never shrinks until the stream is forgotten.
    if (later != recent_.end()) s.lag = std::max(s.lag, now - *later);
  }
  while (!recent_.empty() && recent_.front() < now - kWindow) recent_.pop_front();
  // The binary search above needs sorted times, so callers must not pass a `now` earlier than a
  // previous one.
  recent_.push_back(now);
  s.last = now;
  return s.lag;
}

void VideoActivity::forget(std::uint64_t number) {
  std::lock_guard lock(mutex_);
  streams_.erase(number);
}

std::optional<base::TimePoint> VideoActivity::oldest() const {
  std::lock_guard lock(mutex_);
  std::optional<base::TimePoint> out;
  for (const auto& [number, s] : streams_) {
    if (!out || s.last < *out) out = s.last;
  }
  return out;
}

}  // namespace quillet::link::merge
