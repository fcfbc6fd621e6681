// The display layout as the virtual display manager sees and changes it:
// what a look at the monitors tells (one scan per round), the mode of the
// primary local display, the virtual display's own monitor, the layout of
// privacy mode (only the virtual display left on the desktop) and its
// undoing, and a description for the log when privacy mode fails. Every
// decision reads a DisplayView, so it is tested on views made by hand.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/app/host/capture/covered_displays.hpp"
#include "quillet/app/host/virtual_display/device.hpp"
#include "quillet/app/host/virtual_display/display_view.hpp"
#include "quillet/app/host/virtual_display/mode.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::host::virtual_display {

// Whose a monitor is: ours (the virtual display), another present one, one
// whose outputs are all unplugged, or one the server couldn't name.
enum class MonitorOwner { Quillet, Other, Missing, Unknown };
[[nodiscard]] std::string_view owner_name(MonitorOwner owner);
[[nodiscard]] MonitorOwner classify_monitor(const DisplayView& view, const ViewMonitor& monitor);

struct DisplayScan {
  bool device_enabled = false;     // our monitor is defined
  bool virtual_available = false;  // it is listed
  bool virtual_active = false;     // it has an area on the screen
  bool local_active = false;       // a present local monitor shows (not covered)
  bool unplugged_active = false;   // a monitor shows whose outputs are all unplugged
  // The local displays that are present, shown or not; sorted.
  std::vector<std::string> local_targets;
  friend bool operator==(const DisplayScan&, const DisplayScan&) = default;
};

[[nodiscard]] DisplayScan scan_view(const DisplayView& view, bool device_enabled, const std::set<std::string>& covered);
[[nodiscard]] base::Result<DisplayScan> scan_displays(VirtualDisplayDevice& device,
                                                      const capture::CoveredDisplays& covered);

// A refresh rate in whole hertz; 60 where the timing is unknown.
[[nodiscard]] std::uint32_t refresh_hz(const std::optional<CrtcMode>& mode);
// The local monitor shown at the desktop's origin, with its rate.
[[nodiscard]] std::optional<Mode> primary_display_mode(const DisplayView& view, const std::set<std::string>& covered);

struct VirtualSource {
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] std::optional<VirtualSource> find_virtual_display_source(const DisplayView& view);
// Gives the virtual display the wanted size; a refusal is logged.
void set_virtual_display_mode(VirtualDisplayDevice& device, Mode wanted);

// Privacy mode's layout: every monitor but ours covered and left out of the
// display list. Without our monitor nothing changes.
[[nodiscard]] base::Result<void> apply_display_topology(VirtualDisplayDevice& device, capture::CoveredDisplays& covered);
// The covers lifted; 0, the answer of a restore that worked.
[[nodiscard]] int restore_local_displays(VirtualDisplayDevice& device, capture::CoveredDisplays& covered);

[[nodiscard]] std::string describe_displays(const DisplayView& view, bool device_enabled,
                                            const std::set<std::string>& covered);
[[nodiscard]] std::string describe_displays(VirtualDisplayDevice& device, const capture::CoveredDisplays& covered);

// The name a session learns as the virtual display's: none while privacy
// mode is wanted, when the virtual display is the one to show.
[[nodiscard]] std::optional<std::string> session_virtual_display(const std::vector<proto::DisplayInfo>& displays,
                                                                 bool privacy_wanted);

}  // namespace quillet::host::virtual_display
