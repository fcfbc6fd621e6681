// How this desktop copy is installed, decided once at start-up from the
// service's and the per-user installation's records.
#pragma once

#include <filesystem>
#include <functional>

#include "quillet/app/service/install_records.hpp"
#include "quillet/app/service/service_manager.hpp"
#include "quillet/base/error.hpp"

namespace quillet::startup {

enum class InstallMode {
  Portable,  // runs from wherever it lies
  AllUsers,  // a tray client of the all-users service that runs this very file
  PerUser,   // this user's registered installation
};

// The running program's file.
using ExePath = std::function<base::Result<std::filesystem::path>()>;

// The installed service runs this program file. Errors are logged and count
// as no; a service whose file is gone doesn't match.
[[nodiscard]] bool is_service_client(service::ServiceManager& services, const ExePath& exe);
// This user's installation record names this program file. Errors are
// logged and count as no.
[[nodiscard]] bool is_per_user_copy(service::InstallRecords& records, const ExePath& exe);

}  // namespace quillet::startup
