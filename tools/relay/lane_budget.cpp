#include "tools/relay/lane_budget.hpp"

#include <algorithm>
#include <set>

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
  if (lanes == 0) return true;  // a session that reads keeps its share
  return lanes < limits_.lanes && bytes < limits_.stalled_bytes &&
         sender_stalled_bytes(key.from, now) < limits_.sender_stalled_bytes;
}

std::uint64_t LaneBudget::stalled_bytes(const Waits& waits, base::TimePoint now) const {
  std::uint64_t bytes = 0;
  for (const auto& [id, w] : waits) {
    if (stalled(w, now)) bytes += w.held;
  }
  return bytes;
}

std::uint64_t LaneBudget::sender_stalled_bytes(std::uint64_t from, base::TimePoint now) const {
  std::uint64_t bytes = 0;
  for (const auto& [key, waits] : waits_) {
    if (key.from == from) bytes += stalled_bytes(waits, now);
  }
  return bytes;
}

std::size_t LaneBudget::cut_sender(std::uint64_t from, base::TimePoint now) {
  std::size_t cuts = 0;
  for (std::uint64_t total = sender_stalled_bytes(from, now); total > limits_.sender_stalled_bytes;) {
    Waits* most = nullptr;
    std::uint64_t most_bytes = 0;
    for (auto& [key, waits] : waits_) {
      if (key.from != from) continue;
      const std::uint64_t bytes = stalled_bytes(waits, now);
      if (bytes > most_bytes) {
        most = &waits;
        most_bytes = bytes;
      }
    }
    if (!most) break;
    // Its newest stalled lane: ids grow with time.
    for (auto it = most->rbegin(); it != most->rend(); ++it) {
      if (!stalled(it->second, now)) continue;
      total -= it->second.held;
      std::exchange(it->second.cut, nullptr)();
      ++cuts;
      break;
    }
  }
  return cuts;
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
  std::set<std::uint64_t> senders;
  for (const auto& [key, waits] : waits_) senders.insert(key.from);
  for (std::uint64_t from : senders) cuts += cut_sender(from, now);
  return cuts;
}

}  // namespace quillet::tools::relay
