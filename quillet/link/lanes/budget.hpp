// Lane frame budgets: the largest sealed frame (the value of its length
// prefix) that each class of lane carries, and the read-ahead it allows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quillet::link::lanes {

enum class LaneClass : std::uint8_t { Control = 0, Bulk = 1, Video = 2 };

inline constexpr std::uint64_t kControlBudget = 65'536;
inline constexpr std::uint64_t kBulkBudget = 2'097'152;
inline constexpr std::uint64_t kVideoBudget = 33'554'432 + 24;

// What sealing adds to a frame's prefix value: the 16-byte tag and the
// 8-byte counter, less the 4-byte prefix, which is not sealed.
inline constexpr std::size_t kSealedGrowth = 20;

[[nodiscard]] constexpr std::uint64_t lane_budget(LaneClass c) {
  switch (c) {
    case LaneClass::Control: return kControlBudget;
    case LaneClass::Bulk: return kBulkBudget;
    case LaneClass::Video: return kVideoBudget;
  }
  return kControlBudget;
}

// Complete frames a merger's readers may hold ready for the session: about
// 4 MiB of them, never fewer than 2 nor more than 16.
[[nodiscard]] constexpr std::size_t merger_inbox_size(LaneClass c) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(4'194'304 / lane_budget(c), 2, 16));
}

// What a session's readers may hold of frames not yet authenticated: two of
// the largest video frames with their prefixes.
inline constexpr std::uint64_t kSessionReadBudget = 2 * (kVideoBudget + 4);

}  // namespace quillet::link::lanes
