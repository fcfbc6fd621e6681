#include "quillet/app/shell/tray_menu.hpp"

#include <algorithm>
#include <array>

#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {

const base::log::Target kMenuLog{"quillet_lib"};

// Every action the menu and the pages may name. Only "quit" does something
// yet; the others are matched so that no other text is taken for them.
constexpr std::array<std::string_view, 21> kActions = {
    "quit",          "to_host",      "show_host",         "lang_zh",      "lang_en",       "kick_all",
    "new_code",      "new_pairing",  "forget_paired",     "lock_on_end",  "prevent_sleep", "autostart",
    "start_service", "copy_code",    "copy_pairing",      "update_check", "update_install", "update_page",
    "update_auto",   "update_stable", "update_prerelease",
};

void stop_service(service::ServiceManager& services) {
  auto opened = services.open_service();
  if (!opened) {
    QLOG_WARN(kMenuLog, "can't stop the Quillet service: {:#}", opened.error());
    return;
  }
  if (!*opened) return;  // not installed
  if (auto stopped = services.stop_service(**opened); !stopped) {
    QLOG_WARN(kMenuLog, "can't stop the Quillet service: {:#}", stopped.error());
  }
}

}  // namespace

TrayMenu build_tray(config::UiLanguage language) {
  return {
      {.id = "title", .label = std::string(kTrayTitle), .enabled = false},
      {.id = "quit", .label = language == config::UiLanguage::Zh ? "退出" : "Quit", .enabled = true},
  };
}

void quit_application(Desktop& app) {
  if (app.state.service_client) stop_service(*app.parts.services);
  app.state.release_link();
  app.shell.exit(0);
}

void on_tray_menu_event(Desktop& app, std::string_view id) {
  if (std::ranges::find(kActions, id) == kActions.end()) return;
  if (id == "quit") quit_application(app);
}

}  // namespace quillet::shell
