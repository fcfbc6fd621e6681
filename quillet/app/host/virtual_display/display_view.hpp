// One look at the X server's layout, as the virtual display's decisions need
// it: the screen's size and the largest it may grow to, the monitors and the
// outputs behind them. Read in one go (RandR's current resources), so that
// the decisions of a round see one consistent picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillet::host::virtual_display {

// The mode a CRTC drives an output with; the totals are zero where the
// server has no real timing (Xvfb).
struct CrtcMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t dot_clock = 0;
  std::uint32_t htotal = 0;
  std::uint32_t vtotal = 0;
  friend bool operator==(const CrtcMode&, const CrtcMode&) = default;
};

struct ViewOutput {
  enum class Connection { Connected, Disconnected, Unknown };
  std::string name;
  Connection connection = Connection::Connected;
  std::optional<CrtcMode> mode;  // none while no CRTC drives it
  friend bool operator==(const ViewOutput&, const ViewOutput&) = default;
};

struct ViewMonitor {
  std::optional<std::string> name;  // none when the server couldn't name it
  std::vector<std::size_t> outputs;  // indexes into DisplayView::outputs
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const ViewMonitor&, const ViewMonitor&) = default;
};

struct DisplayView {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::vector<ViewMonitor> monitors;
  std::vector<ViewOutput> outputs;
  friend bool operator==(const DisplayView&, const DisplayView&) = default;
};

}  // namespace quillet::host::virtual_display
