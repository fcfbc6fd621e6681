// The program's systemd unit over org.freedesktop.systemd1 on the system
// bus: whether it is there, its states and program file, and starting and
// stopping it. A machine without the bus or without systemd on it has no
// unit, and says so without an error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillet/base/error.hpp"

namespace quillet::platform::logind {
class Bus;
}

namespace quillet::platform::systemd {

inline constexpr const char* kUnitName = "quillet.service";

struct UnitState {
  std::string load_state;    // "loaded", "not-found", …
  std::string active_state;  // "active", "activating", "deactivating", "inactive", "failed"
  std::filesystem::path program;  // the first ExecStart's program file
};

class UnitClient {
 public:
  // `address` empty: the system bus. Never fails: without a bus every answer
  // is "not installed".
  explicit UnitClient(std::string address = {});
  ~UnitClient();
  UnitClient(const UnitClient&) = delete;
  UnitClient& operator=(const UnitClient&) = delete;

  // None when the unit isn't installed (no bus, no systemd, or not found).
  [[nodiscard]] base::Result<std::optional<UnitState>> unit();
  [[nodiscard]] base::Result<std::string> active_state();
  [[nodiscard]] base::Result<void> start_unit();
  [[nodiscard]] base::Result<void> stop_unit();
  // Has systemd read its unit files again; false when no systemd answers on
  // the bus (one that isn't running, as in a container), which has nothing
  // to reload.
  [[nodiscard]] base::Result<bool> reload();

 private:
  // The bus, connected on first use; none when there is none.
  logind::Bus* bus();
  // The unit's object path, none when it isn't installed.
  [[nodiscard]] base::Result<std::optional<std::string>> unit_path();

  std::string address_;
  std::unique_ptr<logind::Bus> bus_;
  bool tried_ = false;
};

}  // namespace quillet::platform::systemd
