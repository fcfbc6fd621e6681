// The per-user installation's records: where this user's copy is installed
// and its start at login (XdgInstallRecords keeps them).
#pragma once

#include <filesystem>
#include <optional>

#include "quillet/base/error.hpp"

namespace quillet::service {

class InstallRecords {
 public:
  virtual ~InstallRecords() = default;
  // The program file of this user's installed copy; none when there is none.
  [[nodiscard]] virtual base::Result<std::optional<std::filesystem::path>> read_user_install_record() = 0;
  // Starts this copy at login, or no longer.
  [[nodiscard]] virtual base::Result<void> set_user_run_value(bool on) = 0;
  // Makes an entry the user's desktop switched off start again.
  [[nodiscard]] virtual base::Result<void> delete_startup_approved() { return {}; }
  // This copy gives way to an all-users installation.
  virtual void yield_to_all_users_install() = 0;
};

}  // namespace quillet::service
