/*
 * Answers questions about the systemd unit, and starts and stops it, through one shared `unit_`
 * client that is used under `mutex_`. The methods that talk to the client take the lock
 * themselves. The ones built on top of them (service_is_this_program, service_is_installed,
 * stop_service_and_wait) must call them with the lock free, since std::mutex can't be taken twice
 * by one thread. A missing unit is an empty optional or false in the queries, but an error where a
 * program path or a start is asked for.
 */
#include "quillet/app/service/systemd_service_manager.hpp"

#include <sys/stat.h>

#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/same_path.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;

const base::log::Target kWinsvcLog{"quillet_lib::winsvc"};
// Longer than the TimeoutStopSec=15 that unit_file_text writes, so systemd's own limit runs out
// before this wait does. Raise both together.
constexpr base::Duration kStopLimit = 20s;
constexpr base::Duration kStopPoll = 200ms;

bool file_exists(const std::filesystem::path& p) {
  // stat follows links, so a dangling link counts as gone, and so does any path that stat fails
  // on.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

SystemdServiceManager::SystemdServiceManager(std::string bus_address, base::Clock& clock)
    : clock_(clock), unit_(std::move(bus_address)) {}

base::Result<std::optional<ServiceHandle>> SystemdServiceManager::open_service() {
  std::lock_guard lock(mutex_);
  auto unit = QUILLET_TRY(unit_.unit());
  if (!unit) return std::nullopt;
  return std::optional<ServiceHandle>(ServiceHandle{platform::systemd::kUnitName});
}

base::Result<std::filesystem::path> SystemdServiceManager::query_service_binary(const ServiceHandle&) {
  std::lock_guard lock(mutex_);
  auto unit = QUILLET_TRY(unit_.unit());
  if (!unit) return base::fail("the Quillet service isn't installed");
  if (unit->program.empty()) return base::fail("the Quillet service names no program");
  return unit->program;
}

base::Result<bool> SystemdServiceManager::service_is_this_program() {
  auto service = QUILLET_TRY(open_service());
  if (!service) return false;
  // `unit_` is asked a second time here: if the unit has gone since open_service, the caller gets
  // an error, not false.
  auto program = QUILLET_TRY(query_service_binary(*service));
  // A unit whose program has gone is this program's to clean up.
  if (!file_exists(program)) return true;
  auto self = QUILLET_TRY(platform::current_exe());
  return platform::same_path(program, self);
}

base::Result<bool> SystemdServiceManager::service_is_installed() {
  // The lambda gives QUILLET_TRY something to return from, so that errors of both steps end up in
  // the one warning below and read as not installed.
  auto check = [&]() -> base::Result<bool> {
    auto service = QUILLET_TRY(open_service());
    if (!service) return false;
    auto program = QUILLET_TRY(query_service_binary(*service));
    return file_exists(program);
  };
  auto installed = check();
  if (!installed) {
    QLOG_WARN(kWinsvcLog, "can't check the Quillet service: {:#}", installed.error());
    return false;
  }
  return *installed;
}

base::Result<void> SystemdServiceManager::stop_service_and_wait(const ServiceHandle& service) {
  QUILLET_TRY(stop_service(service));
  const base::TimePoint deadline = clock_.now() + kStopLimit;
  for (;;) {
    std::string state;
    {
      // Locked for the one query only. Holding it through the sleep would keep other threads'
      // probes waiting for up to 20 s.
      std::lock_guard lock(mutex_);
      state = QUILLET_TRY(unit_.active_state(), "can't ask the service's state");
    }
    if (state == "inactive" || state == "failed") return {};
    // Checked after the state, so a unit that stops during the last sleep still counts as stopped.
    if (clock_.now() >= deadline) return base::fail("the service didn't stop in time");
    clock_.sleep_thread_for(kStopPoll);
  }
}

base::Result<void> SystemdServiceManager::stop_service(const ServiceHandle&) {
  std::lock_guard lock(mutex_);
  return with_context(unit_.stop_unit(), "can't stop the service");
}

base::Result<void> SystemdServiceManager::start_installed_service() {
  std::lock_guard lock(mutex_);
  auto unit = QUILLET_TRY(unit_.unit());
  if (!unit) return base::fail("the Quillet service isn't installed");
  return with_context(unit_.start_unit(), "can't start the service");
}

ServiceState SystemdServiceManager::probe_service_state() {
  std::lock_guard lock(mutex_);
  auto unit = unit_.unit();
  // A failed query and an absent unit look the same to the caller, and the error isn't logged.
  if (!unit || !*unit) return ServiceState::Missing;
  const std::string& s = (*unit)->active_state;
  if (s == "inactive" || s == "failed") return ServiceState::Stopped;
  if (s == "activating") return ServiceState::Starting;
  if (s == "deactivating") return ServiceState::Stopping;
  if (s == "active") return ServiceState::Running;
  // Any other state, such as systemd's "reloading", also reads as Missing.
  return ServiceState::Missing;
}

}  // namespace quillet::service
