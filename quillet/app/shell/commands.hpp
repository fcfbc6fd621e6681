// The pages' named commands: one dispatcher for the 21 names, arguments
// checked before a body runs, window work on the loop and tasks on the
// runtime. Every page may call every command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/app/clipboard/clipboard_facility.hpp"
#include "quillet/app/config/store.hpp"
#include "quillet/app/console/console_listener.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/app/service/install_records.hpp"
#include "quillet/app/service/pipe_messages.hpp"
#include "quillet/app/shell/app_state.hpp"
#include "quillet/app/shell/shell.hpp"
#include "quillet/base/asio.hpp"

namespace quillet::shell {

namespace console = ::quillet::app::console;

// Opens `address` with the desktop's default handler, warning when it
// can't; blocks until the handler is started.
void open_url(const std::string& address);

// What the commands and the actions reach: the shell, the state and the
// program's parts around them; tests give their own.
struct ShellApp {
  Shell& shell;
  AppState& state;
  std::filesystem::path runtime_dir;
  base::Executor runtime;   // the commands' tasks
  base::Executor blocking;  // their file and key work
  // The program's one clipboard, and the pool its reads wait on: a read
  // waits for the clipboard's owner, which may be this process's own window
  // loop, so it never runs there.
  std::shared_ptr<clipboard::ClipboardFacility> clipboard;
  base::Executor files;
  config::Store* store = &config::store();
  secrets::DataProtection* data_protection = &secrets::account_data_protection();
  // Onto the host pipe client's queue, when the host link is the pipe;
  // false otherwise. Takes the link mutex itself.
  std::function<bool(service::ToAgent)> push_agent = [](const service::ToAgent&) { return false; };
  // A short background job on a thread of its own, joined before the
  // application's state goes (BackgroundJobs); tests run it at once.
  std::function<void(std::function<void()>)> spawn_job;
  // The tray's action handler for the identifiers handled elsewhere.
  std::function<void(std::string_view id)> tray_action = [](std::string_view) {};
  // The console socket's address cell and what its connections share; set
  // once the application runs.
  console::ConsoleAddress* console_address = nullptr;
  const console::ConsoleApp* console_app = nullptr;
  config::UiLanguageCell* language = &config::ui_language_cell();
  // Opens a web page in the user's browser; unset, `open_url` as a
  // background job.
  std::function<void(std::string address)> launch_url;
};


// The dispatcher the shell calls for every command.
[[nodiscard]] CommandHandler invoke_handler(ShellApp& app);

// A pointer coordinate: nearest integer with halves away from zero, then
// clamped to 32 bits; not a number is 0.
[[nodiscard]] std::int32_t pointer_coordinate(double v);

// {"kind":"failed","detail":…}.
[[nodiscard]] std::string failed_json(std::string_view detail);

// The copies of the host's codes; the others go to the tray's handler.
void on_host_action(ShellApp& app, std::string_view id);

// Host mode, then "main" destroyed; on the loop.
void switch_to_host(ShellApp& app);

// Writes `language` into config.toml, warning when it can't.
void save_language_or_warn(config::Store& store, config::UiLanguage language);
void save_update_settings_or_warn(config::Store& store, config::UpdateChannel channel, bool check);

// The update operations of the commands and the tray; each does nothing
// that needs the worker when none is attached.
void request_update_check(ShellApp& app);
void install_update(ShellApp& app);
void open_update_page(ShellApp& app);
// Stores what is given, tells the worker of a change, saves both settings
// (through the service for its client) and always refreshes the status.
void apply_update_settings(ShellApp& app, std::optional<config::UpdateChannel> channel,
                           std::optional<bool> auto_check);
// Opens only pages of the site that lists the releases.
void open_release_page(ShellApp& app, std::string_view address);

// A copy that manages its own autostart: config.toml's setting, the user's
// entry (switched back on when turned on), then the status. A failed save
// or entry leaves the status as it was.
void set_autostart(config::Store& store, service::InstallRecords& records, SharedStatus& status, bool on);

}  // namespace quillet::shell
