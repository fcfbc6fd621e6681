/*
 * Ties each session's clipboard handle to the one clipboard system and the one files thread that
 * the whole process shares. A session's calls run under its own mutex, and the offers it places or
 * withdraws come back through post_files, which the shared system carries as a hook. Both shared
 * objects are made on first use, and end_pasting stops the files thread for good.
 */
#include "quillet/app/clipboard/local_clipboard.hpp"

#include <boost/asio/post.hpp>

#include "quillet/app/clipboard/offer_placement.hpp"
#include "quillet/app/clipboard/tray_access.hpp"
#include "quillet/base/runtime.hpp"
#include "quillet/platform/linux/x11/selection_clipboard.hpp"

namespace quillet::clipboard {

std::shared_ptr<ClipboardFacility> process_clipboard_facility() {
  return platform::x11::SelectionClipboard::process();
}

std::shared_ptr<ClipboardSystem> process_clipboard() {
  // The static's initializer runs once even if several threads make the first call together.
  static const auto system = [] {
    base::Executor files = base::Runtime::shared().files_executor();
    ClipboardDeps deps{process_clipboard_facility(), &base::system_clock(),
                       [files](std::function<void()> job) { boost::asio::post(files, std::move(job)); },
                       post_files, nullptr,  // the peer's files over the session's link
                       agent_tray_channel};
    return std::make_shared<ClipboardSystem>(std::move(deps));
  }();
  return system;
}

std::optional<link::console::LocalChange> LocalClipboard::poll() {
  std::lock_guard lock(mutex_);
  // The poll that starts a read returns nothing; a later one reports its content.
  auto change = watch_clipboard(handle_);
  if (!change) return std::nullopt;
  return std::move(change->value);
}

void LocalClipboard::put_text(std::string text) {
  std::lock_guard lock(mutex_);
  apply_controller_clipboard_text(handle_, std::move(text));
}

LocalClipboard::~LocalClipboard() {
  std::lock_guard lock(mutex_);
  withdraw_clipboard_offer(handle_);
}

void LocalClipboard::put_files(const link::files::PeerOffer& offer) {
  // post_files may take files_mutex while this lock is held, so code under files_mutex must not
  // call into a session's handle.
  std::lock_guard lock(mutex_);
  put_files_on_clipboard(handle_, offer);
}

namespace {

std::mutex files_mutex;
// Never deleted: the offers it holds may reach sessions that are still
// going when the process ends.
ClipFiles* files_thread = nullptr;  // guarded by files_mutex
bool pasting_ended = false;         // guarded by files_mutex

}  // namespace

void post_files(FilesItem item) {
  ClipFiles* files = nullptr;
  {
    std::lock_guard lock(files_mutex);
    if (pasting_ended) return;
    if (!files_thread) files_thread = new ClipFiles(ClipFilesSettings{process_clipboard_facility(), std::nullopt});
    files = files_thread;
  }
  // Posted outside the lock; the pointer stays valid because the object is never deleted.
  files->post(std::move(item));
}

void end_pasting() {
  std::lock_guard lock(files_mutex);
  // Set even when no thread exists, so that a later item can't start one.
  pasting_ended = true;
  if (files_thread) files_thread->shut_down();
}

std::shared_ptr<link::console::ClipboardAccess> local_clipboard_handle() {
  return std::make_shared<LocalClipboard>(process_clipboard());
}

}  // namespace quillet::clipboard
