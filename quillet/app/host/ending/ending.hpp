// The end of remote control as a controller's session sees it.
#pragma once

#include <cstdint>

namespace quillet::host {

class Ending {
 public:
  virtual ~Ending() = default;
  virtual void controller_joined(std::uint64_t key) = 0;
  virtual void controller_left(std::uint64_t key, bool graceful) = 0;
};

}  // namespace quillet::host
