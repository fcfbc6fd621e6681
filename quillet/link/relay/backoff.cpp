/*
 * Computes reconnect waits from a doubling, capped base plus random extra of up to a quarter.
 */
#include "quillet/link/relay/backoff.hpp"

#include <algorithm>

namespace quillet::link::relay {

base::Duration ServerLinkBackoff::next(base::Duration cycle, bool incompatible, base::Random& random) {
  using std::chrono::milliseconds;
  if (incompatible) return kIncompatible;
  // A cycle of exactly kLongCycle still continues the doubling; just a longer one restarts it.
  const base::Duration base = cycle <= kLongCycle ? current_ : kFirst;
  current_ = std::min<base::Duration>(base * 2, kMax);
  const auto quarter = std::chrono::duration_cast<milliseconds>(base).count() / 4;
  return base + milliseconds(static_cast<long>(random.below(static_cast<std::uint64_t>(quarter) + 1)));
}

}  // namespace quillet::link::relay
