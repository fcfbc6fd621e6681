// Until the host ends remote control itself: joins and leaves change nothing.
#pragma once

#include "quillet/app/host/session/ending.hpp"

namespace quillet::host::standin {

class NoEnding final : public Ending {
 public:
  void controller_joined(std::uint64_t) override {}
  void controller_left(std::uint64_t, bool) override {}
};

}  // namespace quillet::host::standin
