// The virtual display as a device, and what the program keeps about it.
//
// Here the virtual display is a RandR monitor named QUILLET-VIRTUAL over
// screen area no local monitor shows:
//   - the device is present where the X server speaks RandR 1.5, and
//     enabled while the monitor is defined;
//   - enabling defines it at the settings file's first mode, right of the
//     local monitors, in spare screen area or in area the screen grows by
//     (up to its maximum); disabling deletes it and shrinks a screen we grew
//     back, if it is still as we left it;
//   - the install record is a file naming the monitor, in the machine's
//     state folder;
//   - privacy mode's record, and the size a grown screen had, are
//     properties of the root window (_QUILLET_PRIVACY, a CARDINAL 1, and
//     _QUILLET_VIRTUAL_DISPLAY), so they end with their server;
//   - the local displays are switched off by covering each with a black
//     window and leaving it out of the display list; the covers end with the
//     connection that made them.
// The X form is platform/linux/x11/randr_virtual_display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/host/capture/covered_displays.hpp"
#include "quillet/app/host/virtual_display/display_view.hpp"
#include "quillet/app/host/virtual_display/mode.hpp"
#include "quillet/base/error.hpp"

namespace quillet::host::virtual_display {

inline constexpr std::string_view kVirtualMonitorName = "QUILLET-VIRTUAL";
inline constexpr std::string_view kPrivacyProperty = "_QUILLET_PRIVACY";
inline constexpr std::string_view kGrownScreenProperty = "_QUILLET_VIRTUAL_DISPLAY";

// A window property as read: its type's name, format and items.
struct PropertyValue {
  std::string type;
  int format = 0;
  std::vector<unsigned long> items;
};

// The display server's side, on one connection owned by one thread.
class VirtualDisplayDevice {
 public:
  virtual ~VirtualDisplayDevice() = default;
  // The connection is gone (the server ended or restarted): every call
  // fails, and the device must be opened again.
  [[nodiscard]] virtual bool lost() const = 0;
  // Whether the monitor is defined; an error when the server lacks RandR
  // 1.5 or is gone.
  [[nodiscard]] virtual base::Result<bool> monitor_defined() = 0;
  [[nodiscard]] virtual base::Result<void> define_monitor(Mode mode) = 0;
  // Deletes the monitor (when defined), lifts the covers and shrinks a
  // screen grown for it.
  [[nodiscard]] virtual base::Result<void> delete_monitor() = 0;
  // Gives the defined monitor another size.
  [[nodiscard]] virtual base::Result<void> resize_monitor(Mode mode) = 0;
  [[nodiscard]] virtual base::Result<DisplayView> read_view() = 0;
  // Covers these monitors with black, replacing earlier covers.
  [[nodiscard]] virtual base::Result<void> cover(const std::vector<ViewMonitor>& monitors) = 0;
  virtual void uncover() = 0;
  // A property of the root window; none when it isn't set.
  [[nodiscard]] virtual base::Result<std::optional<PropertyValue>> read_property(std::string_view name) = 0;
  [[nodiscard]] virtual base::Result<void> write_cardinals(std::string_view name,
                                                           const std::vector<unsigned long>& items) = 0;
  // Deleting a property that isn't set is no error.
  [[nodiscard]] virtual base::Result<void> delete_property(std::string_view name) = 0;
};

// Whether this process is the host process the service starts (--agent),
// which may use the virtual display without being root.
void set_agent_process(bool agent);
[[nodiscard]] bool agent_process();
// Root.
[[nodiscard]] bool is_elevated();

// <machine state>/virtual-display/instance
[[nodiscard]] std::filesystem::path install_record_path();
[[nodiscard]] base::Result<void> record_virtual_display_instance(const std::filesystem::path& record = install_record_path());
// True only when the record names the monitor exactly (case counts).
[[nodiscard]] bool read_virtual_display_install(const std::filesystem::path& record = install_record_path());

// A property counts as set only as one non-zero CARDINAL of 32 bits.
[[nodiscard]] bool privacy_property_set(const std::optional<PropertyValue>& value);

// The screen's size before the virtual display grew it, and the size it
// grew to: four CARDINALs of 32 bits, none zero.
struct GrownScreen {
  std::uint32_t before_width = 0;
  std::uint32_t before_height = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const GrownScreen&, const GrownScreen&) = default;
};
// Inline: the display server's layer reads it too.
[[nodiscard]] inline std::optional<GrownScreen> grown_screen_from(const std::optional<PropertyValue>& value) {
  if (!value || value->type != "CARDINAL" || value->format != 32 || value->items.size() != 4) return std::nullopt;
  // A screen side is at most 32767 pixels; anything else isn't ours.
  for (const unsigned long item : value->items) {
    if (item == 0 || item > 32767) return std::nullopt;
  }
  const auto& i = value->items;
  return GrownScreen{static_cast<std::uint32_t>(i[0]), static_cast<std::uint32_t>(i[1]), static_cast<std::uint32_t>(i[2]),
                     static_cast<std::uint32_t>(i[3])};
}

// The device operations, with the texts their failures carry.
[[nodiscard]] base::Result<bool> virtual_display_present(VirtualDisplayDevice& device);
// Enabling defines the monitor at the first mode of the settings in
// `settings_dir`; disabling also ends privacy mode's covers.
[[nodiscard]] base::Result<void> set_virtual_display_enabled(
    VirtualDisplayDevice& device, bool enable, const std::filesystem::path& settings_dir,
    capture::CoveredDisplays& covered = capture::covered_displays());
[[nodiscard]] base::Result<void> remove_virtual_display_device(
    VirtualDisplayDevice& device, capture::CoveredDisplays& covered = capture::covered_displays());
// Failures are logged, not returned.
void record_privacy_state(VirtualDisplayDevice& device, bool on);
[[nodiscard]] bool read_privacy_record(VirtualDisplayDevice& device);

}  // namespace quillet::host::virtual_display
