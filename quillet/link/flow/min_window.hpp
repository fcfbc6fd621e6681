// The smallest sample of the last 10 s, kept as a monotonic queue: each entry
// is smaller than every entry behind it, so the front is the minimum and a
// push costs amortised constant time.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

#include "quillet/base/clock.hpp"

namespace quillet::link::flow {

class MinWindow {
 public:
  static constexpr base::Duration kSpan = std::chrono::seconds(10);

  // Entries behind that are not smaller can never be the minimum again; the
  // new entry itself always stays, however old the clock makes the others.
  void push(double value, base::TimePoint now) {
    while (!entries_.empty() && entries_.back().value >= value) entries_.pop_back();
    entries_.push_back({value, now});
    while (entries_.size() > 1 && now - entries_.front().at > kSpan) entries_.pop_front();
  }
  // Forgets everything and keeps `value` as the only sample.
  void restart(double value, base::TimePoint now) {
    entries_.clear();
    entries_.push_back({value, now});
  }
  void clear() { entries_.clear(); }
  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::optional<double> min() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().value;
  }

 private:
  struct Entry {
    double value;
    base::TimePoint at;
  };
  std::deque<Entry> entries_;
};

}  // namespace quillet::link::flow
