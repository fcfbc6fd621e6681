/*
 * Keeps for each kind the time of its last line and the count held back since. Both methods
 * restart the period and zero the count when they report one, so no held-back warning is counted
 * twice.
 */
#include "tools/relay/warn_limit.hpp"

namespace quillet::tools::relay {

std::optional<std::size_t> WarnLimiter::allow(std::string_view kind, base::TimePoint now) {
  auto it = kinds_.find(kind);
  if (it == kinds_.end()) {
    kinds_.emplace(std::string(kind), Kind{now, 0});
    return 0;
  }
  Kind& k = it->second;
  if (now - k.written < period_) {
    ++k.held_back;
    return std::nullopt;
  }
  const std::size_t held = k.held_back;
  k = Kind{now, 0};
  return held;
}

std::vector<std::pair<std::string, std::size_t>> WarnLimiter::take_held_back(base::TimePoint now) {
  std::vector<std::pair<std::string, std::size_t>> out;
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& k = it->second;
    // Only the kept entries step the iterator here; erase() below already returns the next one.
    if (now - k.written < period_) {
      ++it;
    } else if (k.held_back > 0) {
      out.emplace_back(it->first, k.held_back);
      k = Kind{now, 0};
      ++it;
    } else {
      // Quiet for a whole period: its next warning is written at once.
      it = kinds_.erase(it);
    }
  }
  return out;
}

}  // namespace quillet::tools::relay
