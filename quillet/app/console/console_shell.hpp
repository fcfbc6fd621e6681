// What the console bridge needs of the application shell, as interfaces: the
// console identity while the program runs as a console, a watch that ends
// when it stops doing so, the mirror of the relay state into the shell's
// status, and the exact page sources of the shell's own pages. The shell
// implements them; StandaloneShell is an in-memory one for tests and for the
// headless console host.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/asio.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/controller/record.hpp"
#include "quillet/link/relay/server_state.hpp"

namespace quillet::app::console {

using link::controller::Identity;
using link::relay::ServerState;

// The shell's mode, watched: a connection ends when the program leaves
// console mode (checked at once and after every change of the shell's
// status) or when the status is gone.
class ModeWatch {
 public:
  virtual ~ModeWatch() = default;
  // The current mode, marked seen.
  [[nodiscard]] virtual bool console_mode() = 0;
  // Waits for a change after the one last seen; false once the status is gone.
  [[nodiscard]] virtual base::Awaitable<bool> changed() = 0;
};

class ConsoleShell {
 public:
  virtual ~ConsoleShell() = default;
  // A copy, taken under the shell's lock; none unless running as a console.
  [[nodiscard]] virtual std::optional<Identity> console_identity() const = 0;
  // A watch taken now.
  [[nodiscard]] virtual std::unique_ptr<ModeWatch> watch_mode() = 0;
  // Stored as the console's server state; published only when it differs.
  virtual void mirror_server_state(const ServerState& state) = 0;
  // The exact Origin texts of the shell's own pages: one to three, never
  // "null", empty or a pattern.
  [[nodiscard]] virtual std::vector<std::string> page_sources() const = 0;
};

// In memory, in console mode from the start.
class StandaloneShell final : public ConsoleShell {
 public:
  StandaloneShell(base::Executor ex, Identity identity, std::vector<std::string> page_sources);

  std::optional<Identity> console_identity() const override;
  std::unique_ptr<ModeWatch> watch_mode() override;
  void mirror_server_state(const ServerState& state) override;
  std::vector<std::string> page_sources() const override { return page_sources_; }

  // Host mode drops the identity and ends every watch.
  void set_console_mode(bool on);
  [[nodiscard]] ServerState console_server() const;
  // How many times the mirrored state changed.
  [[nodiscard]] std::uint64_t server_changes() const;

 private:
  struct Status {
    bool console_mode = true;
    ServerState console_server{ServerState::Kind::connecting, std::nullopt};
    std::uint64_t server_changes = 0;
  };
  using StatusWatch = std::pair<base::WatchSender<Status>, base::WatchReceiver<Status>>;
  class Watch;
  StandaloneShell(StatusWatch status, Identity identity, std::vector<std::string> page_sources);

  mutable std::mutex mutex_;
  std::optional<Identity> identity_;  // guarded by mutex_
  const std::vector<std::string> page_sources_;
  base::WatchSender<Status> status_;
  base::WatchReceiver<Status> status_view_;
};

}  // namespace quillet::app::console
