// One launcher per user. The first holds a lock file in the runtime folder
// for its whole life and listens beside it; a later start asks the holder to
// "present" its window, then leaves. A holder hands both to a new build it
// starts by passing them on: the lock is then held by both processes at
// once (it belongs to the open lock file, not to a process), so it never
// lapses while it changes hands.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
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
  // Takes over the lock and the listener that the holder of `name` passed
  // on as `lock_fd` and `listener_fd`; an error (and both closed) when they
  // are not that lock, held, and that listening socket.
  [[nodiscard]] static quillet::base::Result<std::unique_ptr<SingleInstance>> adopt(
      std::string_view name, int lock_fd, int listener_fd, PeerCheck peer_check = {});
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Called on the listening thread for each "present" from an allowed peer;
  // requests that came before a handler was set are handed to it at once.
  void on_present(std::function<void()> handler);
  // The lock and the listener, to pass on to a new build.
  [[nodiscard]] std::array<int, 2> handover_fds() const { return {lock_.get(), listener_.get()}; }
  // Away (true): this holder no longer takes requests, leaving them to the
  // build it handed over to; a request being handled is done when this
  // returns. Back (false): it takes them again, those left waiting first.
  void set_away(bool away);

 private:
  SingleInstance(UniqueFd lock, UniqueFd listener, PeerCheck check);
  void serve(std::stop_token st);
  void handle(int conn);
  void wake();

  UniqueFd lock_;
  UniqueFd listener_;
  PeerCheck check_;
  std::mutex mutex_;
  std::function<void()> handler_;  // guarded by mutex_
  int pending_ = 0;                // guarded by mutex_: requests before a handler
  bool away_ = false;              // guarded by mutex_
  bool taking_ = false;            // guarded by mutex_: the listener is being served
  std::condition_variable changed_;
  UniqueFd wake_;                  // wakes the listener's wait
  base::WorkerGroup workers_;      // last: stops before the rest goes
};

// Asks the holder of `name` to present itself, within one second.
[[nodiscard]] quillet::base::Result<void> send_present(std::string_view name);

}  // namespace sorvel::platform
