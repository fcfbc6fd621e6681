/*
 * Judges one snapshot of the screen layout: whose each monitor is, which displays are present,
 * which of them show, and what mode the local display at the origin has. The functions that take a
 * DisplayView do the judging and touch no device; scan_displays, apply_display_topology and the
 * second describe_displays first read a fresh view from the device. The set of covered names ties
 * the calls together. apply_display_topology fills it once the covers are up,
 * restore_local_displays empties it, and the scan, the primary mode and the description read it to
 * tell a covered monitor from one that shows.
 */
#include "quillet/app/host/virtual_display/topology.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "quillet/base/log.hpp"

namespace quillet::host::virtual_display {
namespace {

const base::log::Target kLog{"quillet_lib::host::virtual_display::topology"};

using Connection = ViewOutput::Connection;

// The comparison is exact, case included, and a monitor without a name is never ours. Callers rely
// on this to read the name after a true answer.
bool ours(const ViewMonitor& m) { return m.name && *m.name == kVirtualMonitorName; }

// Covers are remembered by name, so a monitor without one never counts as covered.
bool covered_by(const std::set<std::string>& covered, const ViewMonitor& m) {
  return m.name && covered.contains(*m.name);
}

// The names a monitor's displays go by: its connected outputs, or the
// monitor itself when it has none.
void add_targets(const DisplayView& view, const ViewMonitor& m, std::vector<std::string>& out) {
  bool any = false;
  for (const std::size_t i : m.outputs) {
    // Outputs are indexes into the view's list; one past the end is skipped. Any state but
    // Disconnected counts as connected here.
    if (i < view.outputs.size() && view.outputs[i].connection != Connection::Disconnected) {
      out.push_back(view.outputs[i].name);
      any = true;
    }
  }
  // A monitor with neither a usable output nor a name adds nothing.
  if (!any && m.name) out.push_back(*m.name);
}

std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Escaping keeps the closing quote unambiguous: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string_view owner_name(MonitorOwner owner) {
  switch (owner) {
    case MonitorOwner::Quillet:
      return "Quillet";
    case MonitorOwner::Other:
      return "Other";
    case MonitorOwner::Missing:
      return "Missing";
    case MonitorOwner::Unknown:
      break;
  }
  return "Unknown";
}

// The order of the tests matters: the name decides first, so our monitor is Quillet even when it
// has no outputs or only unplugged ones.
MonitorOwner classify_monitor(const DisplayView& view, const ViewMonitor& monitor) {
  if (!monitor.name) return MonitorOwner::Unknown;
  if (ours(monitor)) return MonitorOwner::Quillet;
  // all_of is true for an empty list, so without this line a monitor with no outputs would be
  // taken for an unplugged one.
  if (monitor.outputs.empty()) return MonitorOwner::Other;
  const bool all_unplugged = std::ranges::all_of(monitor.outputs, [&](std::size_t i) {
    // An index outside the list proves nothing about a cable, so it makes the monitor Other rather
    // than Missing.
    return i < view.outputs.size() && view.outputs[i].connection == Connection::Disconnected;
  });
  return all_unplugged ? MonitorOwner::Missing : MonitorOwner::Other;
}

DisplayScan scan_view(const DisplayView& view, bool device_enabled, const std::set<std::string>& covered) {
  DisplayScan scan;
  scan.device_enabled = device_enabled;
  std::set<std::size_t> shown_outputs;
  for (const ViewMonitor& m : view.monitors) {
    // Comes before the branches that skip ahead, so outputs of our own and of unplugged monitors
    // also count as shown. Otherwise the last loop could list a connected output of the virtual
    // display as a local one.
    shown_outputs.insert(m.outputs.begin(), m.outputs.end());
    const MonitorOwner owner = classify_monitor(view, m);
    if (owner == MonitorOwner::Quillet) {
      scan.virtual_available = true;
      // A monitor listed with a zero width or height is available but not active.
      if (m.width > 0 && m.height > 0) scan.virtual_active = true;
      continue;
    }
    if (owner == MonitorOwner::Missing) {
      if (!covered_by(covered, m)) scan.unplugged_active = true;
      continue;
    }
    // Other and Unknown monitors both end here. A cover only stops a monitor from counting as
    // showing; its names still go into local_targets.
    if (!covered_by(covered, m)) scan.local_active = true;
    add_targets(view, m, scan.local_targets);
  }
  // A connected output that no monitor shows is a local display switched off.
  for (std::size_t i = 0; i < view.outputs.size(); ++i) {
    if (!shown_outputs.contains(i) && view.outputs[i].connection == Connection::Connected) {
      scan.local_targets.push_back(view.outputs[i].name);
    }
  }
  // unique drops only neighbouring repeats, so the sort must come first. Two monitors that share
  // an output would otherwise list its name twice.
  std::ranges::sort(scan.local_targets);
  scan.local_targets.erase(std::ranges::unique(scan.local_targets).begin(), scan.local_targets.end());
  return scan;
}

base::Result<DisplayScan> scan_displays(VirtualDisplayDevice& device, const capture::CoveredDisplays& covered) {
  const bool enabled = QUILLET_TRY(virtual_display_present(device));
  const DisplayView view = QUILLET_TRY(device.read_view(), "reading the display layout");
  return scan_view(view, enabled, covered.names());
}

std::uint32_t refresh_hz(const std::optional<CrtcMode>& mode) {
  if (!mode || mode->htotal == 0 || mode->vtotal == 0) return 60;
  // Dot clock over pixels per frame, totals including blanking: 148,500,000 / (2200 x 1125) = 60.
  // Multiplying as doubles keeps the product from wrapping as an integer.
  const double hz = static_cast<double>(mode->dot_clock) / (static_cast<double>(mode->htotal) * mode->vtotal);
  const double rounded = std::round(hz);
  if (rounded <= 0) return 0;
  // Converting a double beyond the target's range to an integer is undefined, so the value is
  // capped before the cast.
  if (rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(rounded);
}

std::optional<Mode> primary_display_mode(const DisplayView& view, const std::set<std::string>& covered) {
  for (const ViewMonitor& m : view.monitors) {
    // A monitor qualifies only if it is local, uncovered, at 0,0 and has an area. The first match
    // in list order wins.
    if (ours(m) || covered_by(covered, m) || m.x != 0 || m.y != 0 || m.width == 0 || m.height == 0) continue;
    std::optional<CrtcMode> timing;
    for (const std::size_t i : m.outputs) {
      // The first output with a timing sets the rate; if none has one, refresh_hz falls back to
      // 60.
      if (i < view.outputs.size() && view.outputs[i].mode) {
        timing = view.outputs[i].mode;
        break;
      }
    }
    return Mode{m.width, m.height, refresh_hz(timing)};
  }
  return std::nullopt;
}

std::optional<VirtualSource> find_virtual_display_source(const DisplayView& view) {
  for (const ViewMonitor& m : view.monitors) {
    if (ours(m) && m.width > 0 && m.height > 0) return VirtualSource{*m.name, m.width, m.height};
  }
  return std::nullopt;
}

void set_virtual_display_mode(VirtualDisplayDevice& device, Mode wanted) {
  // The caller isn't told of a refusal, so it can't assume that the display now has the wanted
  // size.
  if (auto resized = device.resize_monitor(wanted); !resized) {
    QLOG_INFO(kLog, "can't set the virtual display to {}x{} ({:#})", wanted.width, wanted.height, resized.error());
  }
}

base::Result<void> apply_display_topology(VirtualDisplayDevice& device, capture::CoveredDisplays& covered) {
  const DisplayView view = QUILLET_TRY(device.read_view(), "reading the display layout");
  // Checked before anything is covered: with no virtual display, covering the others would leave
  // no monitor to show.
  if (!find_virtual_display_source(view)) return base::fail("the virtual display isn't connected");
  std::vector<ViewMonitor> others;
  std::set<std::string> names;
  for (const ViewMonitor& m : view.monitors) {
    if (ours(m)) continue;
    others.push_back(m);
    // A nameless monitor is still handed to the device for covering, but can't be recorded in the
    // set.
    if (m.name) names.insert(*m.name);
  }
  // The names are recorded only after covering succeeds; on failure the function returns with the
  // earlier set untouched.
  QUILLET_TRY(device.cover(others));
  covered.set(std::move(names));
  return {};
}

int restore_local_displays(VirtualDisplayDevice& device, capture::CoveredDisplays& covered) {
  device.uncover();
  covered.clear();
  return 0;
}

std::string describe_displays(const DisplayView& view, bool device_enabled, const std::set<std::string>& covered) {
  std::string text = fmt::format("quillet device node: {}",
                                 device_enabled ? fmt::format("Some({})", in_quotes(kVirtualMonitorName)) : "None");
  auto out = std::back_inserter(text);
  fmt::format_to(out, "\nscreen {}x{} (at most {}x{})", view.width, view.height, view.max_width, view.max_height);
  for (std::size_t i = 0; i < view.monitors.size(); ++i) {
    const ViewMonitor& m = view.monitors[i];
    const MonitorOwner owner = classify_monitor(view, m);
    std::vector<std::string> outputs;
    for (const std::size_t o : m.outputs) {
      if (o < view.outputs.size()) outputs.push_back(in_quotes(view.outputs[o].name));
    }
    // Here "active" means only that the monitor isn't covered, so an unplugged one can read as
    // active. "available" is a fixed word, since each monitor printed is a listed one.
    fmt::format_to(out, "\n{} {}: available true, active {}, area {}x{}+{}+{}, outputs [{}], monitor {} ({})", i,
                   owner == MonitorOwner::Quillet ? "virtual" : "local", !covered_by(covered, m), m.width, m.height,
                   m.x, m.y, fmt::join(outputs, ", "), m.name ? fmt::format("Some({})", in_quotes(*m.name)) : "None",
                   owner_name(owner));
  }
  return text;
}

std::string describe_displays(VirtualDisplayDevice& device, const capture::CoveredDisplays& covered) {
  // A failed query reads as "not defined", so that the description still gets written; a view that
  // can't be read becomes the text itself.
  const bool enabled = device.monitor_defined().value_or(false);
  auto view = device.read_view();
  if (!view) return fmt::format("can't read the display layout: {:#}", view.error());
  return describe_displays(*view, enabled, covered.names());
}

std::optional<std::string> session_virtual_display(const std::vector<proto::DisplayInfo>& displays,
                                                   bool privacy_wanted) {
  if (privacy_wanted) return std::nullopt;
  const bool listed = std::ranges::any_of(displays, [](const proto::DisplayInfo& d) { return d.name == kVirtualMonitorName; });
  if (!listed) return std::nullopt;
  return std::string(kVirtualMonitorName);
}

}  // namespace quillet::host::virtual_display
