// Repeated warnings, one line per kind per period: a peer dropped thousands
// of times a minute writes one line with a count, not thousands. Free of I/O:
// the server writes what this allows.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/base/clock.hpp"

namespace quillet::tools::relay {

class WarnLimiter {
 public:
  explicit WarnLimiter(base::Duration period = std::chrono::minutes(1)) : period_(period) {}

  // Whether a warning of `kind` is written now: the first of its kind is,
  // then one a period. When it is, the answer is how many of its kind were
  // held back since the last line.
  [[nodiscard]] std::optional<std::size_t> allow(std::string_view kind, base::TimePoint now);
  // The kinds whose period has passed with warnings held back, and how many:
  // written by a periodic sweep so that the last of a burst is not lost.
  [[nodiscard]] std::vector<std::pair<std::string, std::size_t>> take_held_back(base::TimePoint now);

 private:
  struct Kind {
    base::TimePoint written;
    std::size_t held_back = 0;
  };
  base::Duration period_;
  std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace quillet::tools::relay
