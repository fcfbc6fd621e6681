/*
 * Keeps the page folders and the host link each under a mutex of its own; what a caller takes is
 * moved out, so that it can be used with no lock held.
 */
#include "quillet/app/shell/app_state.hpp"

namespace quillet::shell {

void AppState::record_webview_dir(std::filesystem::path dir) {
  std::lock_guard lock(dirs_mutex_);
  webview_dirs_.push_back(std::move(dir));
}

std::vector<std::filesystem::path> AppState::take_webview_dirs() {
  std::lock_guard lock(dirs_mutex_);
  return std::exchange(webview_dirs_, {});
}

void AppState::wipe_console_identity() {
  if (console_identity) base::wipe(console_identity->data(), console_identity->size());
  console_identity.reset();
}

void AppState::release_link() {
  std::optional<HostLink> link;
  {
    std::lock_guard lock(link_mutex);
    link = std::exchange(host_link, std::nullopt);
    wipe_console_identity();
  }
  // Cancelled after `link_mutex` is released, so that nothing the cancellation sets off has to
  // wait for it.
  if (link) {
    if (auto* in_process = std::get_if<InProcessLink>(&*link)) in_process->handle.runner.cancel();
    if (auto* pipe = std::get_if<PipeLink>(&*link)) pipe->task.cancel();
  }
}

}  // namespace quillet::shell
