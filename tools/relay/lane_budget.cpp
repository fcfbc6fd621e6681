#include "tools/relay/lane_budget.hpp"

#include <algorithm>

namespace quillet::tools::relay {

std::uint64_t LaneBudget::window_bound(std::uint64_t first, std::uint64_t max, std::uint64_t read) {
  const std::uint64_t grown = read > max / 2 ? max : 2 * read;
  return std::max(first, std::min(max, grown));
}

bool LaneBudget::admit(const LaneKey& key, base::TimePoint now) const {
  if (limits_.lanes == 0) return true;
  auto it = waits_.find(key);
  if (it == waits_.end()) return true;
  std::size_t lanes = 0;
  std::uint64_t bytes = 0;
  for (const auto& [id, w] : it->second) {
    if (!stalled(w, now)) continue;
    ++lanes;
    bytes += w.held;
  }
  return lanes < limits_.lanes && bytes < limits_.stalled_bytes;
}

LaneBudget::WaitId LaneBudget::begin_wait(const LaneKey& key, std::uint64_t held, base::TimePoint now, Cut cut) {
  const WaitId id = next_++;
  waits_[key].emplace(id, Wait{held, now, std::move(cut)});
  return id;
}

void LaneBudget::end_wait(const LaneKey& key, WaitId id) {
  auto it = waits_.find(key);
  if (it == waits_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) waits_.erase(it);
}

std::size_t LaneBudget::sweep(base::TimePoint now) {
  if (limits_.lanes == 0) return 0;
  std::size_t cuts = 0;
  for (auto& [key, waits] : waits_) {
    std::size_t kept = 0;
    std::uint64_t bytes = 0;
    // Ids grow with time: the oldest waits come first and are kept.
    for (auto& [id, w] : waits) {
      if (!stalled(w, now)) continue;
      if (kept == 0 || (kept < limits_.lanes && bytes + w.held <= limits_.stalled_bytes)) {
        ++kept;
        bytes += w.held;
        continue;
      }
      auto cut = std::exchange(w.cut, nullptr);
      cut();
      ++cuts;
    }
  }
  return cuts;
}

}  // namespace quillet::tools::relay
