#include "quillet/app/shell/host_window.hpp"

#include <fmt/format.h>

#include "quillet/app/shell/webview_dirs.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/runtime.hpp"

namespace quillet::shell {
namespace {
const base::log::Target kHostWindowLog{"quillet_lib"};
}  // namespace

WindowSpec host_window_spec(std::filesystem::path data_dir, config::UiLanguage language) {
  const char* lang = language == config::UiLanguage::Zh ? "zh" : "en";
  return {
      .label = std::string(kHostLabel),
      .page = "index.html",
      .title = "SorvelDesk",
      .inner_size = {360, 180},
      .min_inner_size = Size{280, 140},
      .background = {9, 11, 16, 255},
      .data_dir = std::move(data_dir),
      .scripts = {fmt::format("window.__QUILLET_HOST__ = true; window.__QUILLET_LANG__ = \"{}\";", lang)},
  };
}

void window_task(Shell& shell, AppState& state, const std::filesystem::path& runtime_dir, config::UiLanguage language,
                 base::Random& random) {
  auto dir = create_webview_data_dir(runtime_dir, random);
  if (!dir) {
    QLOG_WARN(kHostWindowLog, "can't open the host window: {:#}", dir.error());
    return;
  }
  state.record_webview_dir(*dir);
  // Built on the loop, so that this thread of the runtime doesn't wait for it.
  const bool posted = shell.post([&shell, spec = host_window_spec(*dir, language)]() mutable {
    if (auto built = shell.build_window(std::move(spec)); !built) {
      QLOG_WARN(kHostWindowLog, "can't open the host window: {:#}", built.error());
    }
  });
  if (!posted) QLOG_WARN(kHostWindowLog, "can't open the host window: {}", "the window loop has ended");
}

void show_host_window(Shell& shell, AppState& state, std::filesystem::path runtime_dir) {
  boost::asio::post(base::Runtime::shared().executor(), [&shell, &state, runtime_dir = std::move(runtime_dir)] {
    window_task(shell, state, runtime_dir, config::resolve_ui_language());
  });
}

}  // namespace quillet::shell
