// The per-user installation's records: where this user's copy is installed
// and its start at login. None exist yet: NoInstallRecords has no record and
// changes nothing.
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
  // This copy gives way to an all-users installation.
  virtual void yield_to_all_users_install() = 0;
};

class NoInstallRecords final : public InstallRecords {
 public:
  base::Result<std::optional<std::filesystem::path>> read_user_install_record() override { return std::nullopt; }
  base::Result<void> set_user_run_value(bool) override { return {}; }
  void yield_to_all_users_install() override {}
};

}  // namespace quillet::service
