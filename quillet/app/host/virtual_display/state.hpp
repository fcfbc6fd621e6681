// The virtual display manager's record, one per process, behind one lock:
// the sessions that registered, the ones that asked for privacy mode, how
// long privacy mode and the virtual display outlast their last user, and the
// status every session forwards to its controller. Registration starts the
// manager's thread ("quillet-virtual-display") when the virtual display can
// be used; the thread reads the wishes at the start of each round and
// reports what it achieved at its end.
//
// Status, looked at in this order: Unavailable (the virtual display can't be
// used), NotAllowed (the privacy_mode setting is off), Starting or On
// (privacy mode wanted: a requester, or the 90 s hold after the last one
// left; On once the manager saw it hold), Failed (the last failure's text),
// else Off.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::host::virtual_display {

using PrivacyStatus = proto::HostMsg::Privacy;

// Privacy mode outlasts its last requester by this much at most.
inline constexpr base::Duration kPrivacyHold = std::chrono::seconds(90);
// The virtual display outlasts the last session by this much.
inline constexpr base::Duration kIdleKeep = std::chrono::seconds(30);
// How long shutdown waits for the manager's last rounds.
inline constexpr base::Duration kShutdownWait = std::chrono::seconds(5);
// A stopping manager's rounds are this far apart.
inline constexpr base::Duration kStoppingRound = std::chrono::milliseconds(200);

struct VirtualDisplayState {
  std::set<std::uint64_t> registered;
  std::set<std::uint64_t> requesters;
  std::optional<base::TimePoint> privacy_hold;
  std::optional<base::TimePoint> idle_since;
  std::optional<std::string> last_error;
  bool privacy_on = false;
  bool available = false;
  bool notified = false;
  bool running = false;
  bool stop = false;
  std::uint32_t wake_counter = 0;
};

// What a round of the manager wants, read under the lock.
struct Wishes {
  bool privacy = false;
  bool virtual_display = false;
  bool stop = false;
};

class VirtualDisplayManager;

struct ManagerParts {
  base::Clock* clock = &base::system_clock();
  // Whether the virtual display can be used now: the install record, RandR
  // 1.5 on the display, and the service's host process or root. None:
  // never.
  std::function<bool()> availability;
  // Whether a manager that can't look at the displays goes on trying:
  // the process's also does while the display server can't be reached, as
  // one that restarts can't for a moment. None: as availability.
  std::function<bool()> keeps_trying;
  // The privacy_mode setting. None: allowed.
  std::function<bool()> privacy_allowed;
  // Starts the manager's thread, which runs until the manager ends. None:
  // no thread (the record alone, as in tests of the sessions).
  std::function<base::Result<void>(std::shared_ptr<VirtualDisplayManager>)> start_thread;
};

class VirtualDisplayManager : public std::enable_shared_from_this<VirtualDisplayManager> {
 public:
  // With no parts: never available, no thread.
  VirtualDisplayManager() : VirtualDisplayManager(ManagerParts{}) {}
  explicit VirtualDisplayManager(ManagerParts parts);
  VirtualDisplayManager(const VirtualDisplayManager&) = delete;
  VirtualDisplayManager& operator=(const VirtualDisplayManager&) = delete;

  // A desktop session starts; it wants the virtual display while it lasts.
  void register_session(std::uint64_t session_id);
  // A session ends: it stops requesting privacy mode (the last requester
  // starts the hold), and the last session's leave starts the idle time.
  void unregister_session(std::uint64_t session_id);
  [[nodiscard]] bool is_available() const;

  // A registered session's controller switched privacy mode; ignored while
  // unavailable or not allowed. Off from anyone ends it for everyone.
  void set_privacy_mode(std::uint64_t session_id, bool on);
  // Remote control ended: privacy mode kept only for its hold ends now.
  void end_privacy_with_remote_control();
  // The manager gave up on privacy mode: every request is dropped and the
  // text kept as the failure. Doesn't wake the manager (it is the caller).
  void clear_privacy_requests(const std::string& text);
  // Whether privacy mode is wanted now.
  [[nodiscard]] bool privacy_wanted() const;

  [[nodiscard]] PrivacyStatus privacy() const { return status_.borrow(); }
  [[nodiscard]] base::WatchReceiver<PrivacyStatus> watch_status(base::Executor ex) const {
    return status_.subscribe(ex);
  }
  // Bumped whenever the manager changed the displays.
  [[nodiscard]] base::WatchReceiver<std::uint64_t> watch_displays(base::Executor ex) const {
    return displays_.subscribe(ex);
  }

  // Stops the manager and waits for it at most 5 s.
  void shutdown();

  // The manager thread's side.
  [[nodiscard]] Wishes read_wishes();
  // The end of a round: privacy mode counts as on after a quiet round with
  // the local displays off while it is wanted.
  void end_round(bool quiet, bool privacy_applied);
  // Waits up to `timeout` for a notification; a stopping manager only
  // sleeps a short while.
  void wait_wake(base::Duration timeout);
  void notify_displays_changed();
  // The thread ends: not running, privacy mode off, availability looked at
  // again.
  void manager_ended();
  [[nodiscard]] base::Clock& clock() const { return *parts_.clock; }
  [[nodiscard]] bool available_now() const { return parts_.availability && parts_.availability(); }
  [[nodiscard]] bool keeps_trying() const { return parts_.keeps_trying ? parts_.keeps_trying() : available_now(); }

  // A copy, for tests and diagnostics.
  [[nodiscard]] VirtualDisplayState snapshot() const;

 private:
  // With the lock held: the status recomputed and published when it changed.
  void publish(base::TimePoint now);
  // With the lock held: published, and the manager woken.
  void publish_and_wake(base::TimePoint now);
  [[nodiscard]] bool privacy_wanted_locked(base::TimePoint now) const;

  const ManagerParts parts_;
  mutable std::mutex mutex_;
  VirtualDisplayState state_;  // guarded by mutex_
  base::ClockCondition woken_;
  base::WatchSender<PrivacyStatus> status_;
  base::WatchSender<std::uint64_t> displays_;
};

}  // namespace quillet::host::virtual_display
