/*
 * Connects the virtual display manager to the X server, the settings and the end of remote
 * control. The manager is made once with callbacks for its decisions; when it starts its thread,
 * that thread receives a context with the openers for the display device and the input block. The
 * start-up repair is given the same availability check and device opener.
 */
#include "quillet/app/host/session/process_virtual_display.hpp"

#include "quillet/app/config/settings.hpp"
#include "quillet/app/host/session/keep_awake.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/app/host/virtual_display/manager.hpp"
#include "quillet/app/host/virtual_display/settings_file.hpp"
#include "quillet/platform/linux/x11/input_grab.hpp"
#include "quillet/platform/linux/x11/randr_virtual_display.hpp"

namespace quillet::host {
namespace {

namespace vdisp = virtual_display;

base::Result<std::unique_ptr<vdisp::VirtualDisplayDevice>> open_device() {
  auto opened = platform::x11::RandrVirtualDisplay::open("");
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::unique_ptr<vdisp::VirtualDisplayDevice>(std::move(*opened));
}

// The end of remote control reaches back to the manager, so process_ending is called inside the
// callback, when local input arrives, and not while either object is being built.
vdisp::ManagerContext process_context() {
  return vdisp::ManagerContext{
      .open_device = open_device,
      .open_block = []() -> base::Result<std::unique_ptr<vdisp::InputBlock>> {
        auto opened = platform::x11::XInputGrab::open("");
        if (!opened) return std::unexpected(std::move(opened).error());
        return std::unique_ptr<vdisp::InputBlock>(std::move(*opened));
      },
      .local_input = [] { process_ending()->note_local_input(); },
      .settings_dir = vdisp::driver_settings_dir(),
  };
}

// The virtual display is installed, and this process may drive it.
bool installed_for_us() {
  // Without an install record the answer is false whatever the process is; with one, either role
  // is enough.
  return vdisp::read_virtual_display_install() && (vdisp::agent_process() || vdisp::is_elevated());
}

// A server that can't be reached may be restarting; one without RandR 1.5
// won't get it.
bool worth_trying_again() {
  // Only a definite Lacking rules out another try, so this can be true while
  // virtual_display_available is false.
  return installed_for_us() && platform::x11::randr_15_support("") != platform::x11::RandrSupport::Lacking;
}

}  // namespace

bool virtual_display_available() {
  return installed_for_us() && platform::x11::randr_15_available("");
}

std::shared_ptr<VirtualDisplayManager> virtual_display_manager() {
  // Never destroyed: its thread may still run while the process ends.
  static const auto* manager = new std::shared_ptr<VirtualDisplayManager>(std::make_shared<VirtualDisplayManager>(vdisp::ManagerParts{
      .availability = virtual_display_available,
      .keeps_trying = worth_trying_again,
      .privacy_allowed = [] { return config::settings().privacy_mode; },
      .start_thread = [](std::shared_ptr<VirtualDisplayManager> m) {
        // The context is built when the thread starts, not when the manager is made.
        return vdisp::start_manager_thread(std::move(m), process_context());
      },
  }));
  return *manager;
}

void repair_virtual_display_at_startup() { vdisp::repair_virtual_display_at_startup(virtual_display_available, open_device); }

// Makes the manager first if nothing has used it yet.
void shutdown_virtual_display() { virtual_display_manager()->shutdown(); }

}  // namespace quillet::host
