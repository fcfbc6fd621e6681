// The controller's waits between relay connection cycles.
#pragma once

#include <chrono>

#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"

namespace quillet::link::relay {

// Doubles from 0.5 s to 10 s while cycles stay short, starts again after a
// cycle that lasted over 20 s, and adds up to a quarter at random so that
// many controllers don't return to a restarted server in step.
class ServerLinkBackoff {
 public:
  static constexpr base::Duration kFirst = std::chrono::milliseconds(500);
  static constexpr base::Duration kMax = std::chrono::seconds(10);
  static constexpr base::Duration kLongCycle = std::chrono::seconds(20);
  static constexpr base::Duration kIncompatible = std::chrono::seconds(60);

  // The wait after a cycle that lasted `cycle` (negative when the clock went
  // backwards); an incompatible server always waits 60 s and leaves the
  // state as it was.
  [[nodiscard]] base::Duration next(base::Duration cycle, bool incompatible, base::Random& random);
  [[nodiscard]] base::Duration current() const { return current_; }

 private:
  base::Duration current_ = kFirst;
};

}  // namespace quillet::link::relay
