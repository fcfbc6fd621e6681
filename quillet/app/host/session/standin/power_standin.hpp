// Until the host keeps the computer awake: no request is ever held.
#pragma once

#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host::standin {

class NoKeepAwake final : public KeepAwake {
 public:
  bool hold_power_request(bool) override { return false; }
  void clear_power_request() override {}
};

}  // namespace quillet::host::standin
