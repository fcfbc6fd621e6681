// The virtual display manager's record of the sessions that use it: who is
// registered, who asked for privacy mode, how long privacy mode and the
// virtual display are kept after their last user left, and the status it
// publishes. There is no virtual display driver on this platform yet, so
// the driver never counts as usable: no manager thread runs and privacy
// mode is unavailable, but sessions still register and leave as they will
// once it exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quillet/base/clock.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::host {

// Privacy mode outlasts its last requester by this much at most.
inline constexpr base::Duration kPrivacyHold = std::chrono::seconds(90);

using PrivacyStatus = proto::HostMsg::Privacy;

struct VirtualDisplayState {
  std::set<std::uint64_t> sessions;
  std::set<std::uint64_t> privacy_requesters;
  std::optional<base::TimePoint> privacy_hold_until;
  std::optional<base::TimePoint> last_left;
  std::optional<std::string> last_error;
  bool usable = false;
  bool running = false;
  bool wake = false;
  std::uint64_t wake_counter = 0;
};

class VirtualDisplayManager {
 public:
  VirtualDisplayManager();
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // Registers a session and records whether the driver is usable.
  void register_session(std::uint64_t session_id, bool usable);
  // A registered session's privacy switch; without a usable driver nothing.
  void set_privacy_mode(std::uint64_t session_id, bool on);
  // A session leaves: it stops requesting privacy mode (the last requester
  // starts the hold), and the last session's leave is timed.
  void release_session(std::uint64_t session_id, base::TimePoint now);
  // Remote control ended: privacy mode kept only for its hold ends now,
  // unless a controller asks for it again.
  void end_privacy_with_remote_control();

  [[nodiscard]] bool usable() const;
  [[nodiscard]] PrivacyStatus privacy() const { return status_.borrow(); }
  [[nodiscard]] base::WatchReceiver<PrivacyStatus> watch_status(base::Executor ex) const {
    return status_.subscribe(ex);
  }
  // Bumped whenever the manager changed the displays.
  [[nodiscard]] base::WatchReceiver<std::uint64_t> watch_displays(base::Executor ex) const {
    return displays_.subscribe(ex);
  }
  // A copy, for tests and diagnostics.
  [[nodiscard]] VirtualDisplayState snapshot() const;

 private:
  // With the lock held: the status recomputed and published, the manager woken.
  void publish_and_wake();

  mutable std::mutex mutex_;
  VirtualDisplayState state_;  // guarded by mutex_
  base::WatchSender<PrivacyStatus> status_;
  base::WatchSender<std::uint64_t> displays_;
};

// The process's manager, made on first use.
[[nodiscard]] std::shared_ptr<VirtualDisplayManager> virtual_display_manager();

}  // namespace quillet::host
