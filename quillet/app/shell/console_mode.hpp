// Console mode: the program's own console window with the console's
// identity in memory, and the console socket's view of the shell.
#pragma once

#include <memory>
#include <optional>

#include "quillet/app/config/store.hpp"
#include "quillet/app/console/console_app.hpp"
#include "quillet/app/console/console_shell.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/commands.hpp"
#include "quillet/base/random.hpp"

namespace quillet::shell {

using console::Identity;

// The first [controller] key of config.toml that this account opens, with
// its public key; none when the file has none it can open.
[[nodiscard]] std::optional<Identity> load_console_identity(config::Store& store, secrets::DataProtection& dp);
// A new key pair.
[[nodiscard]] base::Result<Identity> new_console_identity(base::Random& random = base::secure_random());

// Puts this account's console identity into the state (made and saved when
// it has none), enters console mode and opens the console window on the
// runtime. A failure is logged and leaves the application in host mode.
void enter_console_mode(ShellApp& app);

// What the console socket sees of the application: the identity under the
// link mutex, the mode and the relay state through the shared status, and
// the pages' origin.
class AppConsoleShell final : public console::ConsoleShell {
 public:
  AppConsoleShell(AppState& state, base::Executor ex) : state_(state), ex_(std::move(ex)) {}

  std::optional<Identity> console_identity() const override;
  std::unique_ptr<console::ModeWatch> watch_mode() override;
  void mirror_server_state(const console::ServerState& state) override;
  std::vector<std::string> page_sources() const override;

 private:
  AppState& state_;
  base::Executor ex_;
};

// The console connections' shared parts: the relay of the settings, this
// computer's name, the language of the moment.
[[nodiscard]] console::ConsoleApp make_console_app(AppState& state, base::Executor runtime, base::Executor blocking,
                                                   config::Store& store);

}  // namespace quillet::shell
