// The process's keep-awake request as the desktop sessions hold it, and the
// process's end of remote control: one of each per process, on logind.
#pragma once

#include <memory>

#include "quillet/app/host/ending/ending_module.hpp"
#include "quillet/app/host/power/power_hold.hpp"
#include "quillet/app/host/session/neighbours.hpp"

namespace quillet::host {

// Holding may wait on the system bus, so it runs on the blocking workers;
// clearing only closes descriptors.
class SystemKeepAwake final : public KeepAwake {
 public:
  SystemKeepAwake(std::shared_ptr<power::PowerHold> hold, base::Executor blocking)
      : hold_(std::move(hold)), blocking_(std::move(blocking)) {}
  [[nodiscard]] base::Awaitable<bool> hold_power_request(bool privacy_at_start) override;
  void clear_power_request() override;

 private:
  std::shared_ptr<power::PowerHold> hold_;
  base::Executor blocking_;
};

// The process's power request, on logind.
[[nodiscard]] std::shared_ptr<power::PowerHold> process_power_hold();
// The process's end of remote control: the screen locked through logind
// when lock_on_end is set, privacy mode let go through the process's
// virtual display manager.
[[nodiscard]] std::shared_ptr<ending::EndingModule> process_ending();

}  // namespace quillet::host
