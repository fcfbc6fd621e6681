/*
 * Keeps the console's mode, server state and change count in one watched Status, and the identity
 * apart from it under a mutex. The two setters edit Status through modify_if, whose callback says
 * whether the edit is worth publishing.
 */
#include "quillet/app/console/console_shell.hpp"

namespace quillet::app::console {
// Wakes for a change to any part of Status, so after changed() the caller has to read
// console_mode() again.
class StandaloneShell::Watch final : public ModeWatch {
 public:
  explicit Watch(base::WatchReceiver<Status> status) : status_(std::move(status)) {}
  bool console_mode() override { return status_.borrow_and_mark().console_mode; }
  base::Awaitable<bool> changed() override { return status_.changed(); }

 private:
  base::WatchReceiver<Status> status_;
};

StandaloneShell::StandaloneShell(base::Executor ex, Identity identity, std::vector<std::string> page_sources)
    : StandaloneShell(base::watch<Status>(ex, Status{}), std::move(identity), std::move(page_sources)) {}

StandaloneShell::StandaloneShell(StatusWatch status, Identity identity, std::vector<std::string> page_sources)
    : identity_(std::move(identity)),
      page_sources_(std::move(page_sources)),
      status_(std::move(status.first)),
      status_view_(std::move(status.second)) {}

std::optional<Identity> StandaloneShell::console_identity() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

std::unique_ptr<ModeWatch> StandaloneShell::watch_mode() {
  return std::make_unique<Watch>(base::WatchReceiver<Status>(status_view_));
}

void StandaloneShell::mirror_server_state(const ServerState& state) {
  status_.modify_if([&](Status& s) {
    const bool differs = !link::relay::same_server_state(s.console_server, state);
    // Stored even when the states count as the same; just the counter and the publishing depend on
    // the difference.
    s.console_server = state;
    if (differs) ++s.server_changes;
    return differs;
  });
}

void StandaloneShell::set_console_mode(bool on) {
  // The identity goes first, so a watcher woken by the mode change no longer finds it. Switching
  // back on doesn't restore it.
  if (!on) {
    std::lock_guard lock(mutex_);
    identity_.reset();
  }
  status_.modify_if([&](Status& s) {
    const bool differs = s.console_mode != on;
    s.console_mode = on;
    return differs;
  });
}

ServerState StandaloneShell::console_server() const { return status_view_.borrow().console_server; }
std::uint64_t StandaloneShell::server_changes() const { return status_view_.borrow().server_changes; }

}  // namespace quillet::app::console
