/*
 * Keeps the tray and the pages in step with the shared status. A coroutine copies the parts it
 * needs out of the status, works out whether the language or the update state differs from the
 * previous round, and hands one closure to the window loop. That closure redraws the tray if there
 * is one, sends the host's state and adds the two conditional events. The coroutine then sleeps
 * until the status changes again.
 */
#include "quillet/app/shell/status_task.hpp"

#include <optional>

#include "quillet/app/shell/console_window.hpp"
#include "quillet/app/shell/loop_work.hpp"
#include "quillet/app/shell/tray_menu.hpp"
#include "quillet/app/shell/tray_presentation.hpp"
#include "quillet/link/host/status_json.hpp"

namespace quillet::shell {
namespace {

constexpr std::string_view kStatusHostLabel = "host";
constexpr base::Duration kStatusPassBound = std::chrono::seconds(5);

struct PassView {
  link::host::HostStatus host;
  UpdateStatus update;
  std::optional<ServiceLink> service;
};

void show_in_tray(Shell& shell, const PassView& view, config::UiLanguage language) {
  if (!shell.tray_exists(kTrayId)) return;
  (void)shell.set_tray_menu(kTrayId, build_tray(language));
  const TrayImage& image = tray_icon_dimmed(view.host, view.service) ? dim_icon() : tray_icon_image();
  // A picture without pixels isn't sent, so the tray keeps the one it has.
  if (!image.rgba.empty()) (void)shell.set_tray_icon(kTrayId, image);
  (void)shell.set_tray_tooltip(kTrayId, tray_tooltip_text(view.host, view.update, view.service, language));
}

}  // namespace

base::Awaitable<void> status_task(Shell& shell, StatusWatcher watcher, std::function<config::UiLanguage()> language,
                                  base::Clock& clock) {
  // An empty optional differs from any value, so the first round counts both language and update
  // as changed and sends both events.
  std::optional<config::UiLanguage> last_language;
  std::optional<UpdateStatus> last_update;
  for (;;) {
    const PassView view = watcher.read_and_mark([](const StatusValue& v) {
      return PassView{v.host, v.update, v.service};
    });
    const config::UiLanguage now = language();
    const bool language_changed = now != last_language;
    const bool update_changed = view.update != last_update;
    last_language = now;
    last_update = view.update;
    // One pass on the window loop, which owns everything it touches.
    auto pass = [&shell, view, now, language_changed, update_changed] {
      show_in_tray(shell, view, now);
      shell.emit(kStatusHostLabel, "host-status", link::host::host_status_json(view.host));
      if (language_changed) {
        if (shell.exists(kConsoleLabel)) (void)shell.set_title(kConsoleLabel, console_window_title(now));
        shell.emit(kConsoleLabel, "lang-changed", now == config::UiLanguage::Zh ? "\"zh\"" : "\"en\"");
      }
      if (update_changed) shell.emit(kConsoleLabel, "update-changed", update_status_json(view.update));
    };
    const bool passed = co_await on_loop_async(shell, std::move(pass), clock, kStatusPassBound);
    (void)passed;  // a loop that didn't take it in time gets the next pass
    base::Result<void> changed = co_await watcher.changed();
    // An error here means the status has closed, which ends the task.
    if (!changed) co_return;
  }
}

}  // namespace quillet::shell
