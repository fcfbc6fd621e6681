/*
 * Keeps the record of which sessions use the virtual display and which of them asked for privacy
 * mode, and publishes the status that follows from it. Changes are made under one mutex and end by
 * recomputing the status from the whole record. A session has to register before its privacy
 * switch counts, and its release may start a hold that the end of remote control cuts short.
 */
#include "quillet/app/host/session/virtual_display.hpp"

#include <memory>

#include "quillet/base/log.hpp"

namespace quillet::host {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display"};

template <class T>
base::WatchSender<T> fresh_watch(T initial) {
  return base::WatchSender<T>(std::make_shared<base::detail::WatchState<T>>(std::move(initial)));
}

PrivacyStatus status_of(const VirtualDisplayState& s) {
  // An unusable driver outweighs requests and holds, and last_error isn't reported then.
  if (!s.usable) return {proto::PrivacyState::Unavailable, std::nullopt};
  const bool on = !s.privacy_requesters.empty() || s.privacy_hold_until.has_value();
  return {on ? proto::PrivacyState::On : proto::PrivacyState::Off, s.last_error};
}

}  // namespace

VirtualDisplayManager::VirtualDisplayManager()
    : status_(fresh_watch(status_of(VirtualDisplayState{}))), displays_(fresh_watch<std::uint64_t>(0)) {}

void VirtualDisplayManager::publish_and_wake() {
  const PrivacyStatus now = status_of(state_);
  // Stores the new status and compares it with the one it replaced, so watchers hear only of a
  // real difference.
  status_.modify_if([&](PrivacyStatus& published) { return std::exchange(published, now) != now; });
  state_.wake = true;
  ++state_.wake_counter;
}

void VirtualDisplayManager::register_session(std::uint64_t session_id, bool usable) {
  std::lock_guard lock(mutex_);
  state_.sessions.insert(session_id);
  state_.last_error.reset();
  state_.usable = usable;
  // The manager thread comes with the driver; until then nothing runs.
  publish_and_wake();
}

void VirtualDisplayManager::set_privacy_mode(std::uint64_t session_id, bool on) {
  std::lock_guard lock(mutex_);
  if (!state_.usable || !state_.sessions.contains(session_id)) return;
  if (on) {
    state_.privacy_requesters.insert(session_id);
  } else {
    // Off from one session drops the requests of all sessions, not just its own.
    state_.privacy_requesters.clear();
  }
  QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("session_id", session_id), base::log::field("on", on)}),
              "the controller switched privacy mode");
  publish_and_wake();
}

void VirtualDisplayManager::release_session(std::uint64_t session_id, base::TimePoint now) {
  std::lock_guard lock(mutex_);
  state_.sessions.erase(session_id);
  // Only the last requester's leave starts the hold: with 1 and 2 asking, releasing 1 starts none,
  // and releasing 2 at time t holds until t + 90 s.
  if (state_.privacy_requesters.erase(session_id) != 0 && state_.privacy_requesters.empty()) {
    state_.privacy_hold_until = now + kPrivacyHold;
  }
  if (state_.sessions.empty()) state_.last_left = now;
  publish_and_wake();
}

void VirtualDisplayManager::end_privacy_with_remote_control() {
  std::lock_guard lock(mutex_);
  // A remaining requester keeps privacy mode on; without a hold there is nothing to end.
  if (!state_.privacy_requesters.empty() || !state_.privacy_hold_until) return;
  state_.privacy_hold_until.reset();
  QLOG_INFO(kLog, "privacy mode ends with the remote control");
  publish_and_wake();
}

bool VirtualDisplayManager::usable() const {
  std::lock_guard lock(mutex_);
  return state_.usable;
}

VirtualDisplayState VirtualDisplayManager::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::shared_ptr<VirtualDisplayManager> virtual_display_manager() {
  static const auto manager = std::make_shared<VirtualDisplayManager>();
  return manager;
}

}  // namespace quillet::host
