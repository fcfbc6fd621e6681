// One launcher per user. The first holds a lock file in the runtime folder
// for its whole life and listens beside it; a later start asks the holder to
// "present" its window, then leaves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quillet/base/error.hpp"
#include "sorvel/base/workers.hpp"
#include "sorvel/platform/fd.hpp"

namespace sorvel::platform {

inline constexpr std::string_view kLauncherInstanceName = "SorvelLauncher_SingleInstance";

class SingleInstance {
 public:
  // Decides whether a connecting peer (its uid) may ask; by default only the
  // same user may.
  using PeerCheck = std::function<bool(uid_t)>;

  // Takes `<runtime>/<name>.lock` and listens on `<runtime>/<name>.sock`.
  // Null when another process holds the lock; an error when neither can be
  // tried.
  [[nodiscard]] static quillet::base::Result<std::unique_ptr<SingleInstance>> try_acquire(
      std::string_view name, PeerCheck peer_check = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listening thread for each "present" from an allowed peer;
  // requests that came before a handler was set are handed to it at once.
  void on_present(std::function<void()> handler);

 private:
  SingleInstance(UniqueFd lock, UniqueFd listener, std::string socket_path, PeerCheck check);
  void serve(std::stop_token st);
  void handle(int conn);

  UniqueFd lock_;
  UniqueFd listener_;
  std::string socket_path_;
  PeerCheck check_;
  std::mutex mutex_;
  std::function<void()> handler_;  // guarded by mutex_
  int pending_ = 0;                // guarded by mutex_: requests before a handler
  base::WorkerGroup workers_;      // last: stops before the rest goes
};

// Asks the holder of `name` to present itself, within one second.
[[nodiscard]] quillet::base::Result<void> send_present(std::string_view name);

}  // namespace sorvel::platform
