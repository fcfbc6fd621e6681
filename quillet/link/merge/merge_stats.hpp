// What a video lane's merger took in, for the controller's video reports:
// frames counted, and how many of them came stalled.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace quillet::link::merge {

class MergeStats {
 public:
  struct Counts {
    std::uint32_t frames = 0;
    std::uint32_t stalled = 0;
    friend bool operator==(const Counts&, const Counts&) = default;
  };

  void record_frame(bool stalled) {
    std::lock_guard lock(mutex_);
    ++counts_.frames;
    if (stalled) ++counts_.stalled;
  }
  // The counts so far, both set back to 0.
  [[nodiscard]] Counts take() {
    std::lock_guard lock(mutex_);
    return std::exchange(counts_, Counts{});
  }

 private:
  std::mutex mutex_;
  Counts counts_;  // guarded by mutex_
};

}  // namespace quillet::link::merge
