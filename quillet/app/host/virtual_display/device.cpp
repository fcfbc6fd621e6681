/*
 * Carries out the operations on the virtual display through an abstract device and names the
 * failed step in front of each error. Enabling takes its mode from the settings file, so that file
 * has to be written first; disabling and removing both delete the monitor and empty the set of
 * covered displays. Two records are kept besides: a file holding the monitor's name and a root
 * window property for privacy mode. Both are read strictly, and whatever doesn't match counts as
 * not set.
 */
#include "quillet/app/host/virtual_display/device.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>

#include "quillet/app/host/virtual_display/settings_file.hpp"
#include "quillet/base/log.hpp"
#include "quillet/platform/linux/process/install_root.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display::device"};

// A lone flag that publishes no other data, so relaxed order is enough.
std::atomic<bool> g_agent{false};

}  // namespace

void set_agent_process(bool agent) { g_agent.store(agent, std::memory_order_relaxed); }
bool agent_process() { return g_agent.load(std::memory_order_relaxed); }
bool is_elevated() { return ::geteuid() == 0; }

std::filesystem::path install_record_path() { return platform::machine_state_dir() / "virtual-display" / "instance"; }

base::Result<void> record_virtual_display_instance(const std::filesystem::path& record) {
  // O_NOFOLLOW makes this fail when the record itself is a symbolic link. O_TRUNC matters for the
  // reader, which compares the whole content: the tail of a longer old record would break the
  // match.
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::fail(base::Error::last_os("open").context(fmt::format("writing {}", record.string())));
  const ssize_t n = ::write(fd, kVirtualMonitorName.data(), kVirtualMonitorName.size());
  // A short write sets no errno, so it is turned into EIO. The value is taken before close() can
  // overwrite errno.
  const int err = n == static_cast<ssize_t>(kVirtualMonitorName.size()) ? 0 : (n < 0 ? errno : EIO);
  if (::close(fd) != 0 || err != 0) {
    return base::fail(base::Error::os(err != 0 ? err : errno).context(fmt::format("writing {}", record.string())));
  }
  return {};
}

bool read_virtual_display_install(const std::filesystem::path& record) {
  std::ifstream in(record, std::ios::binary);
  if (!in) return false;
  // One byte more than the name: a longer record doesn't name it.
  std::string text(kVirtualMonitorName.size() + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cut to what was really read: the name has 15 bytes and the buffer 16, so "QUILLET" leaves 7
  // bytes and "QUILLET-VIRTUAL2" all 16, and neither matches.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text == kVirtualMonitorName;
}

bool privacy_property_set(const std::optional<PropertyValue>& value) {
  return value && value->type == "CARDINAL" && value->format == 32 && value->items.size() == 1 &&
         value->items[0] != 0;
}

base::Result<bool> virtual_display_present(VirtualDisplayDevice& device) {
  return base::with_context(device.monitor_defined(), "the virtual display device is gone");
}

base::Result<void> set_virtual_display_enabled(VirtualDisplayDevice& device, bool enable,
                                               const std::filesystem::path& settings_dir,
                                               capture::CoveredDisplays& covered) {
  if (enable) {
    // Wrapped in a lambda so that a failed read and a failed define leave through one place and
    // get the same context.
    auto defined = [&]() -> base::Result<void> {
      const Mode mode = QUILLET_TRY(read_driver_settings_mode(settings_dir));
      return device.define_monitor(mode);
    }();
    return base::with_context(std::move(defined), "enabling the virtual display");
  }
  auto deleted = device.delete_monitor();
  // Runs whether or not the delete worked, which is why its result is held back until the end.
  covered.clear();
  return base::with_context(std::move(deleted), "disabling the virtual display");
}

base::Result<void> remove_virtual_display_device(VirtualDisplayDevice& device, capture::CoveredDisplays& covered) {
  auto deleted = device.delete_monitor();
  covered.clear();
  return base::with_context(std::move(deleted), "removing the virtual display device");
}

void record_privacy_state(VirtualDisplayDevice& device, bool on) {
  auto written = on ? device.write_cardinals(kPrivacyProperty, {1}) : device.delete_property(kPrivacyProperty);
  if (!written) QLOG_WARN(kLog, "can't record the privacy mode state: {:#}", written.error());
}

bool read_privacy_record(VirtualDisplayDevice& device) {
  auto value = device.read_property(kPrivacyProperty);
  // A read that failed counts as privacy mode off.
  return value && privacy_property_set(*value);
}

}  // namespace quillet::host::virtual_display
