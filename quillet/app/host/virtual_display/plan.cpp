/*
 * Picks the action for one round from the wishes, the scan and the timers in ManagerMemory.
 * plan_round() turns a stop into no wishes, updates the timers that hold across rules, then hands
 * over to one of three functions: privacy wanted, device enabled, device disabled. A timer that
 * measures how long something has lasted is set when it is first seen and reset when it ends. The
 * caller reports an action's outcome through the matching after_* function before the next round,
 * since later decisions rest on it.
 */
#include "quillet/app/host/virtual_display/plan.hpp"

#include <algorithm>
#include <utility>

namespace quillet::host::virtual_display {
namespace {

constexpr Plan kQuiet{Action::None, false};
constexpr Plan kPending{Action::None, true};

bool passed(const std::optional<base::TimePoint>& since, base::Duration d, base::TimePoint now) {
  return since && now - *since >= d;
}
bool ahead(const std::optional<base::TimePoint>& deadline, base::TimePoint now) { return deadline && now < *deadline; }

// After a failed disable the next try waits: failed at 10 s, the rounds stay pending until 12 s.
Plan disable_unless_waiting(const ManagerMemory& m, base::TimePoint now) {
  if (ahead(m.retry_disable_after, now)) return kPending;
  return {Action::Disable, true};
}

Plan privacy_wanted(ManagerMemory& m, const DisplayScan& scan, base::TimePoint now) {
  m.baseline.reset();
  if (!scan.device_enabled) return {Action::Enable, true};
  if (!scan.virtual_available) {
    // after_enable() normally starts this timer; a device that was already enabled starts it here.
    // Exactly 15 s still waits, anything over fails.
    if (!m.show_up_since) m.show_up_since = now;
    if (now - *m.show_up_since > kShowUpWait) return {Action::ShowUpFailed, true};
    return kPending;
  }
  if (m.privacy_applied && scan.virtual_active && !scan.local_active) return kQuiet;
  return {Action::ApplyPrivacy, true};
}

Plan enabled_not_wanted(ManagerMemory& m, const Wishes& wishes, const DisplayScan& scan, base::TimePoint now) {
  // `privacy_applied` stays set through the disable, so the next round with the device off picks
  // Restore.
  if (m.privacy_applied || !wishes.virtual_display) return disable_unless_waiting(m, now);
  if (scan.local_active) {
    if (passed(m.local_active_since, kLocalBackWait, now)) return disable_unless_waiting(m, now);
    return kQuiet;
  }
  if (scan.virtual_available && scan.unplugged_active &&
      (!m.last_unplugged_fix || now - *m.last_unplugged_fix >= kUnpluggedFixGap)) {
    return {Action::UnpluggedFix, true};
  }
  // The first round only records what is there. From a baseline of DP-1, a later HDMI-1 starts the
  // timer; a name that goes away doesn't.
  if (!m.baseline) {
    m.baseline = scan.local_targets;
    return kQuiet;
  }
  const bool new_target = std::ranges::any_of(
      scan.local_targets, [&](const std::string& t) { return std::ranges::find(*m.baseline, t) == m.baseline->end(); });
  if (new_target) {
    if (!m.new_target_since) m.new_target_since = now;
    if (now - *m.new_target_since < kNewTargetWait) return kQuiet;
    if (ahead(m.retry_disable_after, now)) return kPending;
    // Both are set before the outcome is known: a failed disable puts the baseline back from
    // `set_aside` and clears the hold-off, so the same display still counts as new.
    m.hold_off_until = now + kHoldOff;
    m.set_aside = std::exchange(m.baseline, std::nullopt);
    return {Action::Disable, true};
  }
  m.new_target_since.reset();
  return kQuiet;
}

Plan disabled_not_wanted(ManagerMemory& m, const Wishes& wishes, const DisplayScan& scan, base::TimePoint now) {
  if (m.privacy_applied) return {Action::Restore, true};
  if (ahead(m.hold_off_until, now) && !scan.local_active) {
    m.set_aside.reset();
    m.retry_disable_after.reset();
    m.new_target_since.reset();
    return kQuiet;
  }
  if (wishes.virtual_display && !scan.local_active) {
    // Taken before the enable, so a display that appears meanwhile counts as new.
    m.baseline = scan.local_targets;
    return {Action::Enable, true};
  }
  m.baseline.reset();
  m.new_target_since.reset();
  m.retry_disable_after.reset();
  m.hold_off_until.reset();
  return kQuiet;
}

}  // namespace

Plan plan_round(ManagerMemory& m, const Wishes& given, const DisplayScan& scan, base::TimePoint now) {
  Wishes wishes = given;
  // A stop overrules privacy mode too, which leads to Disable and then Restore.
  if (wishes.stop) wishes.privacy = wishes.virtual_display = false;

  if (scan.local_active) {
    if (!m.local_active_since) m.local_active_since = now;
  } else {
    m.local_active_since.reset();
  }

  // A: a monitor left on after its cable went is given a moment.
  if (scan.unplugged_active && !scan.local_active && !wishes.privacy && !m.privacy_applied) {
    if (!m.unplugged_only_since) m.unplugged_only_since = now;
    if (now - *m.unplugged_only_since < kUnpluggedDebounce) return kQuiet;
  } else {
    m.unplugged_only_since.reset();
  }

  if (wishes.privacy) return privacy_wanted(m, scan, now);
  if (scan.device_enabled) return enabled_not_wanted(m, wishes, scan, now);
  return disabled_not_wanted(m, wishes, scan, now);
}

void after_enable(ManagerMemory& m, bool ok, base::TimePoint now) {
  if (ok) {
    m.show_up_since = now;
    m.mode_checked = false;
  }
  m.hold_off_until.reset();
}

void after_disable(ManagerMemory& m, bool ok, base::TimePoint now) {
  if (ok) {
    m.show_up_since.reset();
    return;
  }
  m.retry_disable_after = now + kDisableRetry;
  if (m.set_aside) m.baseline = std::exchange(m.set_aside, std::nullopt);
  m.hold_off_until.reset();
}

// Successes and failures share one count, reset by a quiet round: a fifth success in a row gives
// up, and so does a failure that is the fourth attempt, even after three successes.
std::optional<std::string> after_apply(ManagerMemory& m, const base::Result<void>& applied) {
  if (applied) {
    m.privacy_applied = true;
    m.mode_checked = false;
  } else {
    m.topology_error = base::error_chain_text(applied.error());
  }
  ++m.apply_attempts;
  if (applied && m.apply_attempts > 4) return std::string("the local displays keep coming back");
  if (!applied && m.apply_attempts > 3) return m.topology_error;
  return std::nullopt;
}

void after_restore(ManagerMemory& m) { m.privacy_applied = false; }

void after_unplugged_fix(ManagerMemory& m, base::TimePoint now) {
  m.last_unplugged_fix = now;
  m.privacy_applied = false;
  m.mode_checked = false;
}

void after_quiet_round(ManagerMemory& m) { m.apply_attempts = 0; }

}  // namespace quillet::host::virtual_display
