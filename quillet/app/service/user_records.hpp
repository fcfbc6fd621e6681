// A per-user copy's records: the file that names its program file, its
// autostart entry, and how it gives way when an all-users installation of
// the program turns up.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app/config/ui_language.hpp"
#include "quillet/app/service/install_records.hpp"
#include "quillet/base/error.hpp"

namespace quillet::service {

// <user config>/quillet/user-install: the program file's path.
[[nodiscard]] std::filesystem::path user_install_record_path(const std::filesystem::path& user_config);

[[nodiscard]] base::Result<std::optional<std::filesystem::path>> read_user_install_record(
    const std::filesystem::path& user_config);
[[nodiscard]] base::Result<void> write_user_install_record(const std::filesystem::path& user_config,
                                                           const std::filesystem::path& program);
// Deletes the record, then its folder when nothing else is in it.
[[nodiscard]] base::Result<void> remove_user_install_record(const std::filesystem::path& user_config);

// The question a per-user copy asks as it steps aside.
[[nodiscard]] std::string yield_question(config::UiLanguage language);

// What stepping aside needs of the desktop, which tests replace.
struct YieldParts {
  // Shows the question; true for Yes.
  std::function<bool(const std::string& text)> ask;
  std::function<base::Result<std::filesystem::path>()> program;
  // Starts a program on its own.
  std::function<base::Result<void>(const std::filesystem::path&, const std::vector<std::string>&)> start;
  std::function<config::UiLanguage()> language;
  // This user's config folder; empty: the environment's.
  std::filesystem::path user_config;
};

// The process's: a GTK message box, the running program, a detached start.
[[nodiscard]] YieldParts process_yield_parts();

// Turns this copy's autostart off, then asks whether to uninstall it; on
// Yes starts this program file with --uninstall, which removes the copy's
// records (its files stay, and so does the service).
void yield_to_all_users_install(const YieldParts& parts);

// The records in this user's config folder.
class XdgInstallRecords final : public InstallRecords {
 public:
  explicit XdgInstallRecords(YieldParts parts) : parts_(std::move(parts)) {}
  base::Result<std::optional<std::filesystem::path>> read_user_install_record() override;
  base::Result<void> set_user_run_value(bool on) override;
  base::Result<void> delete_startup_approved() override;
  void yield_to_all_users_install() override;

 private:
  [[nodiscard]] base::Result<std::filesystem::path> user_config() const;
  YieldParts parts_;
};

}  // namespace quillet::service
