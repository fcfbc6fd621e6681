/*
 * Keeps one record, under one lock, that the desktop sessions and the manager's thread share.
 * Calls from the sessions change the record, publish the status that follows from it and wake the
 * thread; the thread takes its orders from read_wishes, reports through end_round and signs off
 * with manager_ended. Holds and idle times are stored as time points and compared with the clock
 * when someone looks, so no timer clears them. The mutex is not recursive: a callback that runs
 * under it must not call a locking method of the manager.
 */
#include "quillet/app/host/virtual_display/state.hpp"

#include <utility>

#include "quillet/base/log.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display"};

template <class T>
base::WatchSender<T> fresh_watch(T initial) {
  return base::WatchSender<T>(std::make_shared<base::detail::WatchState<T>>(std::move(initial)));
}

}  // namespace

// `parts_` is declared before `woken_` and so is initialised first, which lets `woken_` take its
// clock from it. The clock must not be null and has to outlive the manager, which keeps just a
// pointer.
VirtualDisplayManager::VirtualDisplayManager(ManagerParts parts)
    : parts_(std::move(parts)),
      woken_(*parts_.clock),
      status_(fresh_watch(PrivacyStatus{proto::PrivacyState::Unavailable, std::nullopt})),
      displays_(fresh_watch<std::uint64_t>(0)) {}

// The hold's end is exclusive: one set at t for 90 s still counts at t+89 s and no longer at t+90
// s. An expired hold may stay in the record and counts as none.
bool VirtualDisplayManager::privacy_wanted_locked(base::TimePoint now) const {
  return !state_.requesters.empty() || (state_.privacy_hold && now < *state_.privacy_hold);
}

void VirtualDisplayManager::publish(base::TimePoint now) {
  PrivacyStatus next{proto::PrivacyState::Off, std::nullopt};
  // Asked afresh at each publish, so a changed setting shows at the next call that publishes, not
  // by itself. The callback runs with the lock held.
  const bool allowed = !parts_.privacy_allowed || parts_.privacy_allowed();
  if (!state_.available) {
    next.state = proto::PrivacyState::Unavailable;
  } else if (!allowed) {
    next.state = proto::PrivacyState::NotAllowed;
  } else if (privacy_wanted_locked(now)) {
    next.state = state_.privacy_on ? proto::PrivacyState::On : proto::PrivacyState::Starting;
  } else if (state_.last_error) {
    next = {proto::PrivacyState::Failed, state_.last_error};
  }
  // Returning false leaves the published value and its version alone, so watchers don't wake for
  // an equal status.
  status_.modify_if([&](PrivacyStatus& published) {
    if (published == next) return false;
    published = std::move(next);
    return true;
  });
}

// `notified` stays set for a thread that isn't waiting yet; the counter releases one that already
// is.
void VirtualDisplayManager::publish_and_wake(base::TimePoint now) {
  publish(now);
  state_.notified = true;
  ++state_.wake_counter;
  woken_.notify_all();
}

void VirtualDisplayManager::register_session(std::uint64_t session_id) {
  // Availability is asked before the lock is taken, so a slow check doesn't block the other
  // sessions.
  const bool available = available_now();
  std::lock_guard lock(mutex_);
  state_.registered.insert(session_id);
  state_.idle_since.reset();
  state_.available = available;
  if (available && !state_.running && parts_.start_thread) {
    state_.running = true;
    // Clears the stop an earlier shutdown left behind; otherwise the new thread's first
    // read_wishes would tell it to stop.
    state_.stop = false;
    // Started under the lock, so that two registrations never start two.
    if (auto started = parts_.start_thread(shared_from_this()); !started) {
      QLOG_WARN(kLog, "can't start the virtual display manager: {:#}", started.error());
      // Lets the next registration try again; this session stays registered.
      state_.running = false;
    }
  }
  publish_and_wake(clock().now());
}

void VirtualDisplayManager::unregister_session(std::uint64_t session_id) {
  const base::TimePoint now = clock().now();
  std::lock_guard lock(mutex_);
  state_.registered.erase(session_id);
  // The hold starts only if this session was a requester and no other remains. With 1 and 2
  // registered and just 1 requesting, 2 leaving starts nothing.
  if (state_.requesters.erase(session_id) != 0 && state_.requesters.empty()) state_.privacy_hold = now + kPrivacyHold;
  if (state_.registered.empty()) state_.idle_since = now;
  publish_and_wake(now);
}

bool VirtualDisplayManager::is_available() const {
  std::lock_guard lock(mutex_);
  return state_.available;
}

void VirtualDisplayManager::set_privacy_mode(std::uint64_t session_id, bool on) {
  std::lock_guard lock(mutex_);
  const bool allowed = !parts_.privacy_allowed || parts_.privacy_allowed();
  if (!state_.available || !allowed || !state_.registered.contains(session_id)) return;
  // Dropping the hold makes "off" take effect at once, and lets "on" rest on the request alone.
  // Dropping the error keeps an old failure from showing after the new switch.
  state_.last_error.reset();
  state_.privacy_hold.reset();
  if (on) {
    state_.requesters.insert(session_id);
  } else {
    state_.requesters.clear();
  }
  QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("session_id", session_id), base::log::field("on", on)}),
              "the controller switched privacy mode");
  publish_and_wake(clock().now());
}

void VirtualDisplayManager::end_privacy_with_remote_control() {
  std::lock_guard lock(mutex_);
  if (!state_.requesters.empty() || !state_.privacy_hold) return;
  state_.privacy_hold.reset();
  QLOG_INFO(kLog, "privacy mode ends with the remote control");
  publish_and_wake(clock().now());
}

// Requests and hold go together, so privacy mode is no longer wanted and publish can reach the
// Failed case. Setting `notified` here would make the caller's own next wait return at once.
void VirtualDisplayManager::clear_privacy_requests(const std::string& text) {
  QLOG_WARN(kLog, "privacy mode failed: {}", text);
  std::lock_guard lock(mutex_);
  state_.requesters.clear();
  state_.privacy_hold.reset();
  state_.last_error = text;
  state_.privacy_on = false;
  publish(clock().now());
}

bool VirtualDisplayManager::privacy_wanted() const {
  const base::TimePoint now = clock().now();
  std::lock_guard lock(mutex_);
  return privacy_wanted_locked(now);
}

// The wait releases the lock, which the thread needs to read the stop and to clear `running` in
// manager_ended. After the time limit `stop` stays set, so a late thread still finds it.
void VirtualDisplayManager::shutdown() {
  std::unique_lock lock(mutex_);
  if (!state_.running) return;
  state_.stop = true;
  state_.notified = true;
  ++state_.wake_counter;
  woken_.notify_all();
  (void)woken_.wait_for(lock, kShutdownWait, [&] { return !state_.running; });
}

Wishes VirtualDisplayManager::read_wishes() {
  const base::TimePoint now = clock().now();
  std::lock_guard lock(mutex_);
  if (state_.stop) return Wishes{.stop = true};
  return Wishes{
      .privacy = privacy_wanted_locked(now),
      .virtual_display = !state_.registered.empty() || (state_.idle_since && now < *state_.idle_since + kIdleKeep),
      .stop = false,
  };
}

void VirtualDisplayManager::end_round(bool quiet, bool privacy_applied) {
  const base::TimePoint now = clock().now();
  std::lock_guard lock(mutex_);
  bool on = false;
  if (quiet && privacy_applied) {
    // Checked again because the request or hold may have ended during the round.
    on = state_.requesters.empty() ? (state_.privacy_hold && now < *state_.privacy_hold) : true;
  }
  if (on && !state_.privacy_on) QLOG_INFO(kLog, "privacy mode is on");
  state_.privacy_on = on;
  publish(now);
}

void VirtualDisplayManager::wait_wake(base::Duration timeout) {
  std::unique_lock lock(mutex_);
  if (state_.stop) {
    // Unlocked first, so that sessions and shutdown aren't held up by the sleep.
    lock.unlock();
    clock().sleep_thread_for(kStoppingRound);
    return;
  }
  // Fixed once, so going round the loop doesn't extend it. manager_ended moves the counter without
  // setting `notified`, which sends a waiter round again.
  const base::TimePoint deadline = clock().now() + timeout;
  // The counter moves with every notification, so none is lost between
  // the look at `notified` and the wait.
  while (!state_.notified) {
    const std::uint32_t seen = state_.wake_counter;
    if (!woken_.wait_until(lock, deadline, [&] { return state_.wake_counter != seen; })) return;
  }
  // Uses up the notification; several that came before this point count as one.
  state_.notified = false;
}

void VirtualDisplayManager::notify_displays_changed() {
  displays_.modify([](std::uint64_t& n) { ++n; });
}

void VirtualDisplayManager::manager_ended() {
  const bool available = available_now();
  std::lock_guard lock(mutex_);
  // Releases shutdown's wait and allows a later registration to start a new thread.
  state_.running = false;
  state_.privacy_on = false;
  state_.available = available;
  publish(clock().now());
  ++state_.wake_counter;
  woken_.notify_all();
}

VirtualDisplayState VirtualDisplayManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

}  // namespace quillet::host::virtual_display
