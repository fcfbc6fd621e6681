// The virtual display manager's thread, "quillet-virtual-display": rounds
// of scan, decide (plan.hpp) and act, several a second while anything is
// pending and every 30 s when nothing is, until the process stops it or
// the virtual display can't be used any more. It also runs the input
// blocker while privacy mode is wanted. And the start-up repair, which
// undoes what an earlier run that didn't end cleanly left on the server.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "quillet/app/host/capture/covered_displays.hpp"
#include "quillet/app/host/virtual_display/block.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/app/host/virtual_display/state.hpp"
#include "quillet/base/error.hpp"

namespace quillet::host::virtual_display {

using DeviceOpener = std::function<base::Result<std::unique_ptr<VirtualDisplayDevice>>()>;

struct ManagerContext {
  // The manager's own connection to the display server.
  DeviceOpener open_device;
  // The blocker's; none: local input isn't blocked.
  std::function<base::Result<std::unique_ptr<InputBlock>>()> open_block;
  // Someone at the computer pressed a key or clicked.
  std::function<void()> local_input;
  std::filesystem::path settings_dir;
  capture::CoveredDisplays* covered = &capture::covered_displays();
};

// The thread's body; returns when the manager ends.
void run_virtual_display_manager(VirtualDisplayManager& manager, const ManagerContext& context);

// Starts "quillet-virtual-display" on `context` (for ManagerParts).
[[nodiscard]] base::Result<void> start_manager_thread(std::shared_ptr<VirtualDisplayManager> manager,
                                                      ManagerContext context);

// Disables a virtual display left enabled and lifts what privacy mode left;
// logs what it did. Only where the virtual display can be used.
void repair_virtual_display_at_startup(const std::function<bool()>& available, const DeviceOpener& open_device);
void repair_virtual_display(VirtualDisplayDevice& device, const std::filesystem::path& settings_dir,
                            capture::CoveredDisplays& covered = capture::covered_displays());

}  // namespace quillet::host::virtual_display
