// One round of the virtual display manager as a pure decision: given what
// the round wants (privacy mode, the virtual display, a stop), what the scan
// saw and the time, it picks at most one action and keeps the timers that
// later rounds need. The manager carries the action out and reports back
// through the after_* calls. No I/O here, so every rule is a table test.
//
// In order:
//   A. Unplugged only (a monitor shows whose outputs are all unplugged, no
//      local one does, privacy mode neither wanted nor applied): quiet for
//      the first 2 s, then the tables below.
//   B. Privacy wanted: enable; wait for the display to show up (15 s, then
//      privacy mode fails); steady when applied and only ours shows; else
//      apply privacy mode's layout.
//   C. Not wanted, device enabled: disable when privacy mode was applied or
//      the display isn't wanted, or 2 s after a local display came back;
//      the unplugged fix; a baseline of the local displays, and a new one
//      appearing for 2 s disables it (with 8 s before it is enabled again).
//   D. Not wanted, device disabled: restore after privacy mode; hold off;
//      enable for a computer with no local display; else forget.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/app/host/virtual_display/mode.hpp"
#include "quillet/app/host/virtual_display/state.hpp"
#include "quillet/app/host/virtual_display/topology.hpp"
#include "quillet/base/clock.hpp"

namespace quillet::host::virtual_display {

inline constexpr base::Duration kUnpluggedDebounce = std::chrono::seconds(2);
inline constexpr base::Duration kShowUpWait = std::chrono::seconds(15);
inline constexpr base::Duration kLocalBackWait = std::chrono::seconds(2);
inline constexpr base::Duration kUnpluggedFixGap = std::chrono::seconds(5);
inline constexpr base::Duration kNewTargetWait = std::chrono::seconds(2);
inline constexpr base::Duration kDisableRetry = std::chrono::seconds(2);
inline constexpr base::Duration kHoldOff = std::chrono::seconds(8);

// What the manager thread keeps between rounds.
struct ManagerMemory {
  Mode wanted = kDefaultMode;
  bool privacy_applied = false;
  int apply_attempts = 0;
  std::optional<std::string> topology_error;
  bool mode_checked = false;
  std::optional<std::vector<std::string>> baseline;
  std::optional<std::vector<std::string>> set_aside;
  std::optional<base::TimePoint> local_active_since;
  std::optional<base::TimePoint> unplugged_only_since;
  std::optional<base::TimePoint> show_up_since;
  std::optional<base::TimePoint> last_unplugged_fix;
  std::optional<base::TimePoint> new_target_since;
  std::optional<base::TimePoint> retry_disable_after;
  std::optional<base::TimePoint> hold_off_until;
};

enum class Action { None, Enable, Disable, ApplyPrivacy, Restore, UnpluggedFix, ShowUpFailed };

struct Plan {
  Action action = Action::None;
  // An action ran or one is pending; only quiet rounds check the mode and
  // let privacy mode count as on.
  bool busy = false;
  friend bool operator==(const Plan&, const Plan&) = default;
};

[[nodiscard]] Plan plan_round(ManagerMemory& m, const Wishes& wishes, const DisplayScan& scan, base::TimePoint now);

// What came of the action.
void after_enable(ManagerMemory& m, bool ok, base::TimePoint now);
void after_disable(ManagerMemory& m, bool ok, base::TimePoint now);
// The failure text when privacy mode gives up (too many applications in a
// row, failed or undone), else none.
[[nodiscard]] std::optional<std::string> after_apply(ManagerMemory& m, const base::Result<void>& applied);
void after_restore(ManagerMemory& m);
// Tried or not, the next fix waits 5 s.
void after_unplugged_fix(ManagerMemory& m, base::TimePoint now);
// A quiet round: the count of applications starts again.
void after_quiet_round(ManagerMemory& m);

}  // namespace quillet::host::virtual_display
