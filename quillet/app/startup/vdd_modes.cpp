/*
 * Carries out two command-line modes that install and remove the virtual display, each with its
 * own logging set-up and an exit status of 0 or 1. Installing writes the settings first and the
 * install record last. Uninstalling starts by asking whether an install is on record, and deletes
 * the record only after the settings, so a run cut short before that point leaves it in place.
 */
#include "quillet/app/startup/vdd_modes.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "quillet/app/host/session/process_virtual_display.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/app/host/virtual_display/settings_file.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/log_setup.hpp"
#include "quillet/platform/linux/x11/randr_virtual_display.hpp"

namespace quillet::startup {
namespace {

namespace fs = std::filesystem;
namespace vdisp = host::virtual_display;

const base::log::Target kLog{"quillet_lib::host::virtual_display::device"};

// Puts the mode in front of the error, as in "--install-vdd failed: administrator rights are
// needed", and returns the exit status for the caller to pass on.
int vdd_failed(std::string_view mode, const base::Error& e) {
  std::fputs(fmt::format("{} failed: {:#}\n", mode, e).c_str(), stderr);
  return 1;
}

base::Result<void> install() {
  if (!vdisp::is_elevated()) return base::fail("administrator rights are needed");
  // A display that can be reached must be able to show the virtual display;
  // one that can't (a root shell without a desktop) is looked at by the host.
  if (platform::x11::randr_15_support("") == platform::x11::RandrSupport::Lacking) {
    return base::fail("the X server lacks RandR 1.5");
  }
  // Comes before the record, so a first install that fails here leaves none behind.
  QUILLET_TRY(vdisp::write_driver_settings(vdisp::kDefaultMode));
  const fs::path record = vdisp::install_record_path();
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return base::fail(base::Error::os(ec.value()).context(fmt::format("creating {}", record.parent_path().string())));
  QUILLET_TRY(vdisp::record_virtual_display_instance(record), "recording the virtual display");
  return {};
}

base::Result<void> uninstall() {
  if (!vdisp::is_elevated()) return base::fail("administrator rights are needed");
  if (!vdisp::read_virtual_display_install()) {
    QLOG_INFO(kLog, "Quillet didn't install a virtual display driver, nothing to remove");
    return {};
  }
  // Runs while the settings and the record are still on disk.
  host::repair_virtual_display_at_startup();
  // remove_all unlinks links without following them.
  const fs::path dir = vdisp::driver_settings_dir();
  std::error_code ec;
  // symlink_status also finds a link whose target is gone, which plain exists would report as
  // absent and so leave behind.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    // Only a warning: the record is still deleted below and the mode can still succeed.
    if (ec) QLOG_WARN(kLog, "can't remove {}: {}", dir.string(), ec.message());
    // Only an empty parent goes.
    fs::remove(dir.parent_path(), ec);
  }
  const fs::path record = vdisp::install_record_path();
  // remove returns false both when there was no file and when it failed; `ec` tells the two apart,
  // and a record that is already gone is fine.
  if (!fs::remove(record, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return base::fail("can't delete {}: {}", record.string(), ec.message());
  }
  // remove takes only an empty folder, and its error is ignored, so a parent that holds other
  // files simply stays.
  fs::remove(record.parent_path(), ec);
  QLOG_INFO(kLog, "the virtual display driver is removed");
  return {};
}

}  // namespace

int run_install_vdd() {
  base::log::init_logging_cli();
  if (auto done = install(); !done) return vdd_failed("--install-vdd", done.error());
  QLOG_INFO(kLog, "the virtual display driver is installed");
  return 0;
}

int run_uninstall_vdd() {
  base::log::init_logging_cli();
  if (auto done = uninstall(); !done) return vdd_failed("--uninstall-vdd", done.error());
  return 0;
}

}  // namespace quillet::startup
