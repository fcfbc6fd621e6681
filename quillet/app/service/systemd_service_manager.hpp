// The all-users host service as systemd's unit quillet.service.
#pragma once

#include <memory>
#include <mutex>

#include "quillet/app/service/service_manager.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/platform/linux/systemd/unit_client.hpp"

namespace quillet::service {

class SystemdServiceManager final : public ServiceManager {
 public:
  // `bus_address` empty: the system bus. The stop's waits are on `clock`.
  explicit SystemdServiceManager(std::string bus_address = {}, base::Clock& clock = base::system_clock());

  base::Result<std::optional<ServiceHandle>> open_service() override;
  base::Result<std::filesystem::path> query_service_binary(const ServiceHandle& service) override;
  base::Result<bool> service_is_this_program() override;
  base::Result<bool> service_is_installed() override;
  // Stops the unit and polls its state every 200 ms, for up to 20 s.
  base::Result<void> stop_service_and_wait(const ServiceHandle& service) override;
  base::Result<void> stop_service(const ServiceHandle& service) override;
  base::Result<void> start_installed_service() override;
  ServiceState probe_service_state() override;

 private:
  base::Clock& clock_;
  std::mutex mutex_;  // one call on the bus at a time
  platform::systemd::UnitClient unit_;  // guarded by mutex_
};

}  // namespace quillet::service
