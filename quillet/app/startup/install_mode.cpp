/*
 * Tells how the running file was installed by comparing its path with the one that the service or
 * the user's record names. Any failure on the way becomes a warning and a no, so callers have no
 * error to handle. The program's own path is looked up last, once there is something to compare it
 * with.
 */
#include "quillet/app/startup/install_mode.hpp"

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::startup {
namespace {

const base::log::Target kServiceCheckLog{"quillet_lib::winsvc"};
const base::log::Target kUserRecordLog{"quillet_lib::winsvc::user"};

base::Result<bool> service_runs(service::ServiceManager& services, const ExePath& exe) {
  auto opened = services.open_service();
  if (!opened) return std::unexpected(std::move(opened).error());
  // No installed service is a plain no rather than an error, so it causes no warning.
  if (!*opened) return false;
  auto binary = services.query_service_binary(**opened);
  if (!binary) return std::unexpected(std::move(binary).error());
  auto self = exe();
  if (!self) return std::unexpected(std::move(self).error());
  return platform::same_path(*binary, *self);
}

}  // namespace

bool is_service_client(service::ServiceManager& services, const ExePath& exe) {
  auto yes = service_runs(services, exe);
  if (!yes) {
    QLOG_WARN(kServiceCheckLog, "can't check the Quillet service: {:#}", yes.error());
    return false;
  }
  return *yes;
}

bool is_per_user_copy(service::InstallRecords& records, const ExePath& exe) {
  auto record = records.read_user_install_record();
  if (!record) {
    QLOG_WARN(kUserRecordLog, "can't read the per-user installation: {:#}", record.error());
    return false;
  }
  if (!*record) return false;
  auto self = exe();
  if (!self) {
    QLOG_WARN(kUserRecordLog, "can't find this program's path: {}", self.error().chain_text());
    return false;
  }
  return platform::same_path(**record, *self);
}

}  // namespace quillet::startup
