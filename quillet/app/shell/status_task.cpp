#include "quillet/app/shell/status_task.hpp"

#include <optional>

#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/link/host/status_json.hpp"

namespace quillet::shell {
namespace {

constexpr std::string_view kStatusHostLabel = "host";

struct PassView {
  link::host::HostStatus host;
  UpdateStatus update;
  std::optional<ServiceLink> service;
};

void show_in_tray(Shell& shell, const PassView& view, config::UiLanguage language) {
  if (!shell.tray_exists(kTrayId)) return;
  (void)shell.set_tray_menu(kTrayId, build_tray(language));
  const TrayImage& image = tray_icon_dimmed(view.host, view.service) ? dim_icon() : tray_icon_image();
  if (!image.rgba.empty()) (void)shell.set_tray_icon(kTrayId, image);
  (void)shell.set_tray_tooltip(kTrayId, tray_tooltip_text(view.host, view.update, view.service, language));
}

}  // namespace

base::Awaitable<void> status_task(Shell& shell, StatusWatcher watcher, std::function<config::UiLanguage()> language) {
  std::optional<config::UiLanguage> last_language;
  std::optional<UpdateStatus> last_update;
  for (;;) {
    const PassView view = watcher.read_and_mark([](const StatusValue& v) {
      return PassView{v.host, v.update, v.service};
    });
    const config::UiLanguage now = language();
    show_in_tray(shell, view, now);
    shell.emit(kStatusHostLabel, "host-status", link::host::host_status_json(view.host));

    if (now != last_language) {
      last_language = now;
      if (shell.exists(kConsoleLabel)) (void)shell.set_title(kConsoleLabel, console_window_title(now));
      shell.emit(kConsoleLabel, "lang-changed", now == config::UiLanguage::Zh ? "\"zh\"" : "\"en\"");
    }
    if (view.update != last_update) {
      shell.emit(kConsoleLabel, "update-changed", update_status_json(view.update));
      last_update = view.update;
    }
    base::Result<void> changed = co_await watcher.changed();
    if (!changed) co_return;
  }
}

}  // namespace quillet::shell
