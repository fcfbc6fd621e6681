// The system's record of the all-users host service, as start-up, the tray
// and the one-shot modes ask about it. SystemdServiceManager is the
// machine's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::service {

// An open service: the name it was opened by.
struct ServiceHandle {
  std::string name;
};

// What a probe finds the service doing; the names are also the log's.
enum class ServiceState { Missing, Stopped, Starting, Running, Stopping };
[[nodiscard]] const char* service_state_name(ServiceState s);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // None when the service isn't installed.
  [[nodiscard]] virtual base::Result<std::optional<ServiceHandle>> open_service() = 0;
  // The program file of the service's command line.
  [[nodiscard]] virtual base::Result<std::filesystem::path> query_service_binary(const ServiceHandle& service) = 0;
  // The service runs this program file (or one that no longer exists).
  [[nodiscard]] virtual base::Result<bool> service_is_this_program() = 0;
  // Installed, and its program file exists.
  [[nodiscard]] virtual base::Result<bool> service_is_installed() = 0;
  [[nodiscard]] virtual base::Result<void> stop_service_and_wait(const ServiceHandle& service) = 0;
  // Sends the stop without waiting; a service already stopped counts as
  // stopped.
  [[nodiscard]] virtual base::Result<void> stop_service(const ServiceHandle& service) = 0;
  [[nodiscard]] virtual base::Result<void> start_installed_service() = 0;
  // Never fails: what can't be asked reads as Missing.
  [[nodiscard]] virtual ServiceState probe_service_state() { return ServiceState::Missing; }
};

inline const char* service_state_name(ServiceState s) {
  switch (s) {
    case ServiceState::Missing: return "Missing";
    case ServiceState::Stopped: return "Stopped";
    case ServiceState::Starting: return "Starting";
    case ServiceState::Running: return "Running";
    case ServiceState::Stopping: return "Stopping";
  }
  return "Missing";
}

}  // namespace quillet::service
