// When data last arrived on each stream of a video lane, shared by the
// lane's readers and its merger under one mutex.
//
// It serves two measures. A stream's lag: how long other streams of the lane
// kept delivering while this one was silent (a frame that arrives with a lag
// behind frames already held counts as stalled). And the oldest activity:
// while a video stream is still receiving, the merger keeps waiting for a
// missing frame.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "quillet/base/clock.hpp"

namespace quillet::link::merge {

class VideoActivity {
 public:
  // Arrivals older than this no longer count for the lag.
  static constexpr base::Duration kWindow = std::chrono::seconds(2);

  // Records data arriving on stream `number` at `now`; returns the stream's lag.
  base::Duration note_activity(std::uint64_t number, base::TimePoint now);
  // The stream's reader has reported its end.
  void forget(std::uint64_t number);
  // The earliest last arrival among the streams still known; none without any.
  [[nodiscard]] std::optional<base::TimePoint> oldest() const;

 private:
  struct Stream {
    base::TimePoint last;
    base::Duration lag{};
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Stream> streams_;  // guarded by mutex_
  std::deque<base::TimePoint> recent_;                  // guarded by mutex_; in time order
};

}  // namespace quillet::link::merge
