// What the console listener and every console connection share: the
// runtime, clock and random source, the shell, the controller's
// configuration and session start, and what the page's AppInfo is made of.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "quillet/app/console/console_shell.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/random.hpp"
#include "quillet/link/controller/record.hpp"

namespace quillet::app::console {

struct AppInfoInputs {
  std::string server;  // "host:port" as the settings hold it
  bool pinned = false;
  std::string hostname;
  std::function<std::string()> lang;  // "zh" or "en", fixed on first use
  std::optional<std::string> config_path;
};

struct ConsoleApp {
  base::Executor runtime;
  base::Clock* clock = &base::system_clock();
  base::Random* random = &base::secure_random();
  std::shared_ptr<ConsoleShell> shell;
  std::shared_ptr<const link::controller::ControllerConfig> controller;
  AppInfoInputs app_info;
  link::controller::SessionStart start_session;
  // Makes each controller session's handle on this computer's clipboard.
  // None where the page may live on another computer (quillet-console): the
  // host's texts and files then reach the page as events.
  std::function<std::shared_ptr<link::console::ClipboardAccess>()> clipboard_hook;
};

// {"configPath","hostname","lang","pinned","server","version"} (sorted, as
// every reply value is).
[[nodiscard]] nlohmann::json make_app_info(const AppInfoInputs& in);

}  // namespace quillet::app::console
