// What the desktop application holds for its whole run: its pages' data
// folders, the link to its host, the console's identity and the status.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quillet/app/host/gate/host_start.hpp"
#include "quillet/app/service/pipe_messages.hpp"
#include "quillet/app/shell/shared_status.hpp"
#include "quillet/app/shell/update_status.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/host/gate.hpp"

namespace quillet::shell {

// The host runs in this process.
struct InProcessLink {
  host::HostHandle handle;
};
// The host runs in the service; commands go down its pipe.
struct PipeLink {
  base::Sender<service::ToAgent> commands;
  base::TaskHandle task;
};
using HostLink = std::variant<InProcessLink, PipeLink>;

class AppState {
 public:
  explicit AppState(SharedStatus status) : status(std::move(status)) {}

  // Recorded before its window is built, so a folder whose window failed is
  // removed too.
  void record_webview_dir(std::filesystem::path dir);
  // The whole list, which is left empty.
  [[nodiscard]] std::vector<std::filesystem::path> take_webview_dirs();

  // Ends the host link (its task cancelled, its queue closed) and wipes the
  // console's identity, under the link mutex.
  void release_link();
  // Zeroes the console's identity and drops it; under the link mutex.
  void wipe_console_identity();

  std::mutex link_mutex;
  std::optional<HostLink> host_link;                  // guarded by link_mutex
  // The console's X25519 secret key, then its public key; only in console
  // mode.
  std::optional<base::SecretArray<64>> console_identity;  // guarded by link_mutex

  SharedStatus status;
  // Set once, before the shell runs; none without an update feed.
  std::optional<UpdateWorkerLink> update_worker;
  std::shared_ptr<link::host::SavedCode> host_slot = std::make_shared<link::host::SavedCode>();
  std::atomic<bool> console_opening = false;
  std::atomic<bool> service_client = false;
  std::atomic<bool> app_exiting = false;

 private:
  std::mutex dirs_mutex_;
  std::vector<std::filesystem::path> webview_dirs_;  // guarded by dirs_mutex_
};

}  // namespace quillet::shell
