// The displays that privacy mode covers with black: they are left out of the
// display list, so that display N of a session stays capture N and no
// capture shows a black cover. A change of the set makes running captures
// reopen onto the new list. One set per process; header-only, because the
// display server's layer below the capture reads it.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace quillet::capture {

class CoveredDisplays {
 public:
  void set(std::set<std::string> names) {
    std::lock_guard lock(mutex_);
    if (names == names_) return;
    names_ = std::move(names);
    ++generation_;
  }
  void clear() { set({}); }
  [[nodiscard]] std::set<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  [[nodiscard]] bool contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return names_.contains(name);
  }
  // Moves on with every change.
  [[nodiscard]] std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> names_;    // guarded by mutex_
  std::uint64_t generation_ = 0;  // guarded by mutex_
};

// The process's.
[[nodiscard]] inline CoveredDisplays& covered_displays() {
  static CoveredDisplays covered;
  return covered;
}

}  // namespace quillet::capture
