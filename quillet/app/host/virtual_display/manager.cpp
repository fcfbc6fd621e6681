/*
 * Runs the loop that brings the virtual display, the local displays and the blocking of local
 * input in line with the current wishes. Each turn reads the wishes, starts or drops the input
 * blocker, looks at the layout, has one action planned, carries it out and reports the end of the
 * round before it waits. What the planner has to remember between turns sits in one memory object,
 * which the actions update with their outcome. A lost connection resets nearly all of it. Apart
 * from the loop, a repair pass undoes a virtual display or privacy mode that was left on.
 */
#include "quillet/app/host/virtual_display/manager.hpp"

#include <system_error>
#include <thread>

#include "quillet/app/host/virtual_display/plan.hpp"
#include "quillet/app/host/virtual_display/settings_file.hpp"
#include "quillet/app/host/virtual_display/topology.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display::manager"};

using namespace std::chrono_literals;

constexpr base::Duration kBusyWait = 500ms;
constexpr base::Duration kActiveWait = 1s;
constexpr base::Duration kIdleWait = 30s;
constexpr base::Duration kFailingWait = 5s;

// Holds the state that lasts from one turn of the loop to the next. The manager and the context
// are kept by reference, so both must outlive run().
class Round {
 public:
  Round(VirtualDisplayManager& manager, const ManagerContext& context) : manager_(manager), context_(context) {}

  void run() {
    QLOG_INFO(kLog, "virtual display manager started");
    (void)device();
    for (;;) {
      const Wishes wishes = manager_.read_wishes();
      // Comes before the look, so the blocking follows the wishes even while the displays can't be
      // read. A stop lets local input go at once, before the rounds that still have to clean up.
      follow_blocker(wishes.privacy && !wishes.stop);
      auto scan = look();
      if (!scan) {
        ++failures_;
        // Logs failures 1, 10, 20 and so on. The first nine are each followed by the 500 ms wait,
        // later ones by 5 s, so a server that stays away costs little.
        if (failures_ == 1 || failures_ % 10 == 0) {
          QLOG_WARN(kLog, "can't look at the displays: {:#}", scan.error());
        }
        if (wishes.stop || !manager_.keeps_trying()) break;
        manager_.wait_wake(failures_ >= 10 ? kFailingWait : kBusyWait);
        continue;
      }
      failures_ = 0;
      const base::TimePoint now = manager_.clock().now();
      // The wanted mode follows the local primary display only while one is active and privacy
      // mode isn't applied; otherwise the last one found is kept.
      if (scan->local_active && !m_.privacy_applied) {
        if (auto mode = primary_display_mode(*view_, covered().names())) m_.wanted = *mode;
      }
      const Plan plan = plan_round(m_, wishes, *scan, now);
      act(plan.action, wishes, now);
      const bool quiet = !plan.busy;
      if (quiet) {
        after_quiet_round(m_);
        check_mode();
      }
      manager_.end_round(quiet, m_.privacy_applied);
      // A stop alone doesn't end the loop: as long as the plan is busy, further turns follow, so
      // disabling and restoring can finish first.
      if (wishes.stop && quiet) break;
      if (plan.busy) {
        manager_.wait_wake(kBusyWait);
      } else {
        // The scan is from before the action, so the wishes are asked too: a virtual display just
        // enabled still gets the 1 s wait instead of 30 s.
        const bool active = scan->device_enabled || wishes.virtual_display || wishes.privacy;
        manager_.wait_wake(active ? kActiveWait : kIdleWait);
      }
    }
    // When the loop ended because keeps_trying() said no, the blocker may still be running. Its
    // destructor joins the thread, so the devices are let go before the end is reported.
    blocker_.reset();
    manager_.manager_ended();
    QLOG_INFO(kLog, "virtual display manager stopped");
  }

 private:
  capture::CoveredDisplays& covered() { return *context_.covered; }

  // Opened when needed: at the start, and again after the display server
  // went away (it restarts, and the new one knows nothing of ours).
  VirtualDisplayDevice* device() {
    if (device_ && device_->lost()) forget_device();
    if (!device_) {
      auto opened = context_.open_device();
      if (!opened) {
        // Set on each path that returns null; look() dereferences it without a check.
        open_error_ = std::move(opened).error();
        return nullptr;
      }
      device_ = std::move(*opened);
      if (reopening_) QLOG_INFO(kLog, "connected to the display server again");
      reopening_ = false;
      // The record lives on the server, so a privacy mode recorded there earlier is taken up
      // instead of being assumed off.
      m_.privacy_applied = read_privacy_record(*device_);
    }
    return device_.get();
  }

  // The covers went with the connection: the displays they hid show, and the
  // next rounds decide from what the server has now, privacy mode's layout
  // included.
  void forget_device() {
    QLOG_INFO(kLog, "lost the connection to the display server, opening it again");
    device_.reset();
    view_.reset();
    covered().clear();
    // Everything but the wanted mode goes back to its default. With 2560x1440 found before the
    // restart, that size is used again even if no local display is active afterwards.
    m_ = ManagerMemory{.wanted = m_.wanted};
    reopening_ = true;
  }

  base::Result<DisplayScan> look() {
    if (!device()) return base::fail(*open_error_);
    const bool enabled = QUILLET_TRY(virtual_display_present(*device_));
    // Kept beyond this call: the search for the primary mode and check_mode() use this same view
    // later in the turn, so they don't see what the action changed.
    view_ = QUILLET_TRY(device_->read_view(), "reading the display layout");
    return scan_view(*view_, enabled, covered().names());
  }

  void follow_blocker(bool wanted) {
    if (!wanted) {
      blocker_.reset();
      return;
    }
    // A running blocker is left alone, and without an opener privacy mode goes on without
    // blocking. If opening or starting fails, blocker_ stays empty and the next turn tries again.
    if (blocker_ || !context_.open_block) return;
    auto block = context_.open_block();
    if (!block) {
      QLOG_WARN(kLog, "can't block the local input: {:#}", block.error());
      return;
    }
    auto started = InputBlocker::start(std::move(*block), context_.open_block, context_.local_input, manager_.clock());
    if (started) blocker_ = std::move(*started);
  }

  void fail_privacy(const std::string& text) { manager_.clear_privacy_requests(text); }

  // Each action that changes the displays ends in its after_ function, which notes the outcome in
  // m_. The next plan builds on that, so a new action needs the same step.
  void act(Action action, const Wishes& wishes, base::TimePoint now) {
    switch (action) {
      case Action::None:
        return;
      case Action::Enable:
        return enable(wishes.privacy, now);
      case Action::Disable:
        return disable(now);
      case Action::ApplyPrivacy:
        return apply_privacy();
      case Action::Restore:
        return restore();
      case Action::UnpluggedFix:
        return unplugged_fix(now);
      case Action::ShowUpFailed:
        QLOG_INFO(kLog, "displays: {}", describe_displays(*device_, covered()));
        return fail_privacy("the virtual display didn't show up");
    }
  }

  void enable(bool privacy_wanted, base::TimePoint now) {
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("mode", mode_text(m_.wanted))}), "enabling the virtual display");
    // Has to come first, since enabling reads its mode back from this file. A failed write is only
    // logged: an older file may still give a mode, and without one the enabling below fails with
    // its own error.
    if (auto written = write_driver_settings_in(context_.settings_dir, m_.wanted); !written) {
      QLOG_WARN(kLog, "{:#}", written.error());
    }
    auto enabled = set_virtual_display_enabled(*device_, true, context_.settings_dir, covered());
    if (!enabled) {
      QLOG_WARN(kLog, "{:#}", enabled.error());
      if (privacy_wanted) fail_privacy(base::error_chain_text(enabled.error()));
    } else {
      manager_.notify_displays_changed();
    }
    after_enable(m_, enabled.has_value(), now);
  }

  void disable(base::TimePoint now) {
    QLOG_INFO(kLog, "disabling the virtual display");
    auto disabled = set_virtual_display_enabled(*device_, false, context_.settings_dir, covered());
    if (!disabled) {
      QLOG_WARN(kLog, "{:#}, trying again in a moment", disabled.error());
    } else {
      manager_.notify_displays_changed();
    }
    after_disable(m_, disabled.has_value(), now);
  }

  void apply_privacy() {
    QLOG_INFO(kLog, "privacy mode: only the virtual display stays on the desktop");
    // Written before the displays are covered: if the process ends in between, the repair at
    // startup still finds the record and restores them.
    record_privacy_state(*device_, true);
    auto applied = apply_display_topology(*device_, covered());
    if (!applied) {
      QLOG_WARN(kLog, "{:#}", applied.error());
    } else {
      manager_.notify_displays_changed();
    }
    // A text comes back when no further try is to be made; until then a failed apply leaves the
    // privacy requests standing.
    if (auto gave_up = after_apply(m_, applied)) {
      QLOG_INFO(kLog, "displays: {}", describe_displays(*device_, covered()));
      fail_privacy(*gave_up);
    }
  }

  void restore() {
    QLOG_INFO(kLog, "restoring the local displays");
    if (const int code = restore_local_displays(*device_, covered()); code != 0) {
      QLOG_INFO(kLog, "can't restore the local displays: {}", code);
    }
    // Deleted after the restoring, the reverse of apply_privacy(), so a process that ends in
    // between leaves the record behind for the repair.
    record_privacy_state(*device_, false);
    manager_.notify_displays_changed();
    after_restore(m_);
  }

  void unplugged_fix(base::TimePoint now) {
    QLOG_INFO(kLog, "the local display was unplugged but is still on the desktop, leaving only the virtual display");
    auto applied = apply_display_topology(*device_, covered());
    if (!applied) {
      QLOG_WARN(kLog, "{:#}", applied.error());
    } else {
      manager_.notify_displays_changed();
    }
    after_unplugged_fix(m_, now);
  }

  // Once per enable or layout change, when the virtual display shows: it
  // gets the wanted size if it has another.
  void check_mode() {
    if (m_.mode_checked || !view_) return;
    const auto source = find_virtual_display_source(*view_);
    // Not marked as checked while the virtual display doesn't show, so a later quiet round looks
    // again.
    if (!source) return;
    // Only the size counts: a source of 1920x1080 with 2560x1440 wanted is resized, while another
    // refresh rate alone changes nothing.
    if (source->width != m_.wanted.width || source->height != m_.wanted.height) {
      set_virtual_display_mode(*device_, m_.wanted);
      manager_.notify_displays_changed();
    }
    m_.mode_checked = true;
  }

  VirtualDisplayManager& manager_;
  const ManagerContext& context_;
  ManagerMemory m_;
  std::unique_ptr<VirtualDisplayDevice> device_;
  std::optional<base::Error> open_error_;
  std::optional<DisplayView> view_;
  std::unique_ptr<InputBlocker> blocker_;
  unsigned failures_ = 0;
  bool reopening_ = false;
};

}  // namespace

void run_virtual_display_manager(VirtualDisplayManager& manager, const ManagerContext& context) {
  Round(manager, context).run();
}

base::Result<void> start_manager_thread(std::shared_ptr<VirtualDisplayManager> manager, ManagerContext context) {
  try {
    // The thread is detached, so nobody can join it; its end shows through manager_ended(). The
    // lambda owns the context and a share of the manager, which keeps the references in Round
    // valid until the loop returns.
    std::thread([manager = std::move(manager), context = std::move(context)] {
      base::set_thread_name("quillet-virtual-display");
      run_virtual_display_manager(*manager, context);
    }).detach();
  } catch (const std::system_error& e) {
    return base::fail(base::Error::os(e.code().value(), "starting a thread"));
  }
  return {};
}

// Each step is tried whatever became of the one before, and failures are only logged. The privacy
// record is checked even when no virtual display is defined, because the two can be left behind
// separately.
void repair_virtual_display(VirtualDisplayDevice& device, const std::filesystem::path& settings_dir,
                            capture::CoveredDisplays& covered) {
  if (auto present = virtual_display_present(device); !present) {
    QLOG_WARN(kLog, "{:#}", present.error());
  } else if (*present) {
    QLOG_INFO(kLog, "the virtual display was left enabled, disabling it");
    if (auto disabled = set_virtual_display_enabled(device, false, settings_dir, covered); !disabled) {
      QLOG_WARN(kLog, "{:#}", disabled.error());
    }
  }
  if (read_privacy_record(device)) {
    QLOG_INFO(kLog, "the local displays were left off by privacy mode, restoring them");
    if (const int code = restore_local_displays(device, covered); code != 0) {
      QLOG_WARN(kLog, "can't restore the local displays: {}", code);
    }
    record_privacy_state(device, false);
  }
}

void repair_virtual_display_at_startup(const std::function<bool()>& available, const DeviceOpener& open_device) {
  // An empty function counts as not available, and the device isn't opened at all then.
  if (!available || !available()) return;
  auto device = open_device();
  if (!device) {
    QLOG_WARN(kLog, "{:#}", device.error());
    return;
  }
  repair_virtual_display(**device, driver_settings_dir());
}

}  // namespace quillet::host::virtual_display
