/*
 * Describes the console window and opens it in two stages: the data folder is made and recorded on
 * the calling thread, then a task posted to the window loop builds the window. The caller sets
 * `console_opening` beforehand, as the tray click does. It is cleared at the end of the posted
 * task, or at once if the folder or the post fails, so that a later click can try again.
 */
#include "quillet/app/shell/console_window.hpp"

#include <fmt/format.h>

#include "quillet/app/shell/popout_windows.hpp"
#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/base/log.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kConsoleWindowLog{"quillet_lib"};
}  // namespace

std::string_view console_window_title(config::UiLanguage language) {
  return language == config::UiLanguage::Zh ? "Quillet 控制台" : "Quillet Console";
}

WindowSpec console_window_spec(std::filesystem::path data_dir, config::UiLanguage language, PopupHandler on_popup) {
  // The script is how the page learns its language: in English it reads `window.__QUILLET_LANG__ =
  // "en";`. The text is put between the quotes unescaped, so it must stay a plain language code.
  return {
      .label = std::string(kConsoleLabel),
      .page = "index.html",
      .title = std::string(console_window_title(language)),
      .inner_size = {1360, 860},
      .min_inner_size = Size{820, 560},
      .background = {9, 11, 16, 255},
      .data_dir = std::move(data_dir),
      .scripts = {fmt::format("window.__QUILLET_LANG__ = \"{}\";", config::language_text(language))},
      .decorated = false,
      .autoplay = true,
      .on_popup = std::move(on_popup),
  };
}

void open_console_window(Shell& shell, AppState& state, const std::filesystem::path& runtime_dir,
                         base::Random& random) {
  auto dir = create_webview_data_dir(runtime_dir, random);
  if (!dir) {
    QLOG_WARN(kConsoleWindowLog, "can't open the console: {:#}", dir.error());
    state.console_opening = false;
    return;
  }
  state.record_webview_dir(*dir);
  auto popup = [&shell](std::string_view url) { return open_popout_window(shell, url); };
  // Built on the loop, so that this thread of the runtime doesn't wait for it.
  const bool posted =
      shell.post([&shell, &state, spec = console_window_spec(*dir, config::resolve_ui_language(), popup)]() mutable {
        if (auto built = shell.build_window(std::move(spec))) {
          (void)shell.focus(kConsoleLabel);
        } else {
          QLOG_WARN(kConsoleWindowLog, "can't open the console: {:#}", built.error());
        }
        // Cleared only after the build: until then `exists` finds no console window, and this flag
        // alone keeps a second click from opening another.
        state.console_opening = false;
      });
  // A refused post means that the task won't run, so the flag has to be cleared here.
  if (!posted) {
    QLOG_WARN(kConsoleWindowLog, "can't open the console: {}", "the window loop has ended");
    state.console_opening = false;
  }
}

}  // namespace quillet::shell
