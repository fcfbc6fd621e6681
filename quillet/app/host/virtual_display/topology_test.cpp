/*
 * Checks the layout decisions against a hand-made laptop view, and privacy mode against a fake
 * device. The view mixes the awkward cases, so a single scan passes through the local, unplugged,
 * nameless and switched-off branches. For privacy mode the test keeps a shared pointer to the
 * FakeServer behind the device and reads from it what was covered. The description test compares
 * the whole text, so a change of wording or order fails it.
 */
#include "quillet/app/host/virtual_display/topology.hpp"

#include <gtest/gtest.h>

#include "quillet/app/host/virtual_display/testing/fake_device.hpp"

namespace quillet::host::virtual_display {
namespace {

using testing::FakeDevice;
using testing::FakeServer;
using Conn = ViewOutput::Connection;

// A laptop panel at the origin (2560x1440 at 59.94 Hz), an external monitor
// whose cable was pulled but which is still on the desktop, a monitor the
// server couldn't name, and a plugged output that shows nothing.
DisplayView laptop_view() {
  // The three monitors stand side by side and take up 2560 + 1920 + 800 = 5280 of the 7680 pixels,
  // which leaves room for a virtual display at x 5280.
  DisplayView v{.width = 7680, .height = 1440, .max_width = 8192, .max_height = 8192};
  // Monitors refer to these by position, so reordering the list changes which output each one has.
  // No monitor names index 2, DP-2.
  v.outputs = {
      {"eDP-1", Conn::Connected, CrtcMode{2560, 1440, 241'500'000, 2720, 1481}},
      {"HDMI-1", Conn::Disconnected, CrtcMode{1920, 1080, 148'500'000, 2200, 1125}},
      {"DP-2", Conn::Connected, std::nullopt},
  };
  v.monitors = {
      ViewMonitor{.name = "eDP-1", .outputs = {0}, .x = 0, .width = 2560, .height = 1440, .primary = true},
      ViewMonitor{.name = "HDMI-1", .outputs = {1}, .x = 2560, .width = 1920, .height = 1080},
      ViewMonitor{.name = std::nullopt, .outputs = {}, .x = 4480, .width = 800, .height = 600},
  };
  return v;
}

TEST(Topology, MonitorsAreClassifiedAndScanned) {
  const DisplayView v = laptop_view();
  EXPECT_EQ(classify_monitor(v, v.monitors[0]), MonitorOwner::Other);
  EXPECT_EQ(classify_monitor(v, v.monitors[1]), MonitorOwner::Missing) << "all its outputs unplugged";
  EXPECT_EQ(classify_monitor(v, v.monitors[2]), MonitorOwner::Unknown) << "no name";
  // Neither of these two has outputs, so the name alone decides, and a change of case is enough to
  // make it Other.
  EXPECT_EQ(classify_monitor(v, ViewMonitor{.name = "QUILLET-VIRTUAL"}), MonitorOwner::Quillet);
  EXPECT_EQ(classify_monitor(v, ViewMonitor{.name = "quillet-virtual"}), MonitorOwner::Other);

  // DP-2 is found by the pass over unshown outputs and sorts before eDP-1 because capitals come
  // first in byte order. HDMI-1 is left out as unplugged, and the nameless monitor has no name to
  // give.
  EXPECT_EQ(scan_view(v, false, {}), (DisplayScan{.local_active = true, .unplugged_active = true,
                                                  .local_targets = {"DP-2", "eDP-1"}}));

  // Covered: still a display of the computer, but not one that shows.
  DisplayView only_panel = v;
  // Keeps only the panel. With the HDMI-1 monitor gone its output is still in the list, but a
  // disconnected output is not a local target.
  only_panel.monitors.resize(1);
  only_panel.monitors.push_back(ViewMonitor{.name = "QUILLET-VIRTUAL", .x = 2560, .width = 1920, .height = 1080});
  EXPECT_EQ(scan_view(only_panel, true, {"eDP-1"}),
            (DisplayScan{.device_enabled = true, .virtual_available = true, .virtual_active = true,
                         .local_targets = {"DP-2", "eDP-1"}}));
  // Unplugged but covered doesn't show either.
  EXPECT_FALSE(scan_view(v, false, {"HDMI-1"}).unplugged_active);
}

TEST(Topology, RatesRoundToWholeHertzAndUnknownTimingIsSixty) {
  EXPECT_EQ(primary_display_mode(laptop_view(), {}), (Mode{2560, 1440, 60})) << "59.94 Hz";
  // The second row has twice the dot clock of the first with the same totals: 297,000,000 /
  // 2,475,000 = 120. A zero in either total counts as unknown timing, since it would otherwise be
  // a division by zero.
  for (const auto& [mode, hz] : std::vector<std::pair<std::optional<CrtcMode>, std::uint32_t>>{
           {CrtcMode{1920, 1080, 148'500'000, 2200, 1125}, 60},
           {CrtcMode{1920, 1080, 297'000'000, 2200, 1125}, 120},
           {CrtcMode{2560, 1440, 241'500'000, 2720, 1481}, 60},
           {CrtcMode{1920, 1080, 0, 0, 0}, 60},
           {CrtcMode{1920, 1080, 148'500'000, 2200, 0}, 60},
           {std::nullopt, 60},
       }) {
    EXPECT_EQ(refresh_hz(mode), hz);
  }
  // Covered, or not at the origin: no primary local display.
  EXPECT_EQ(primary_display_mode(laptop_view(), {"eDP-1"}), std::nullopt);
}

TEST(Topology, PrivacyLayoutCoversEveryOtherMonitorOnlyWithOurs) {
  auto server = std::make_shared<FakeServer>();
  server->view = laptop_view();
  FakeDevice device(server);
  capture::CoveredDisplays covered;

  auto applied = apply_display_topology(device, covered);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().chain_text(), "the virtual display isn't connected");
  // The refusal comes before the device is asked to cover anything, and the name set keeps its
  // first generation.
  EXPECT_TRUE(server->calls.empty()) << "nothing changed";
  EXPECT_EQ(covered.generation(), 0u);

  // From here the virtual display exists, and the same call succeeds.
  server->ours = kDefaultMode;
  ASSERT_TRUE(apply_display_topology(device, covered));
  // The fake lists the nameless monitor as "?": it is covered like the others, yet is absent from
  // the names below.
  EXPECT_EQ(server->covered, (std::vector<std::string>{"eDP-1", "HDMI-1", "?"}));
  EXPECT_EQ(covered.names(), (std::set<std::string>{"eDP-1", "HDMI-1"}));
  // Taken after the covers went up, so the last check shows that the restore itself moves the
  // generation on.
  const auto generation = covered.generation();

  EXPECT_EQ(restore_local_displays(device, covered), 0);
  EXPECT_TRUE(server->covered.empty());
  EXPECT_TRUE(covered.names().empty());
  EXPECT_GT(covered.generation(), generation) << "captures reopen";
}

TEST(Topology, TheDescriptionNamesEachMonitor) {
  DisplayView v = laptop_view();
  // Ends at 5280 + 1920 = 7200, still inside the 7680 pixel screen.
  v.monitors.push_back(ViewMonitor{.name = "QUILLET-VIRTUAL", .x = 5280, .width = 1920, .height = 1080});
  // Only the covered eDP-1 reads "active false"; HDMI-1 is unplugged but uncovered, so it reads
  // true.
  EXPECT_EQ(describe_displays(v, true, {"eDP-1"}),
            "quillet device node: Some(\"QUILLET-VIRTUAL\")\n"
            "screen 7680x1440 (at most 8192x8192)\n"
            "0 local: available true, active false, area 2560x1440+0+0, outputs [\"eDP-1\"], monitor Some(\"eDP-1\") (Other)\n"
            "1 local: available true, active true, area 1920x1080+2560+0, outputs [\"HDMI-1\"], monitor Some(\"HDMI-1\") (Missing)\n"
            "2 local: available true, active true, area 800x600+4480+0, outputs [], monitor None (Unknown)\n"
            "3 virtual: available true, active true, area 1920x1080+5280+0, outputs [], monitor Some(\"QUILLET-VIRTUAL\") (Quillet)");
}

TEST(Topology, SessionsLearnTheVirtualDisplayOnlyWithoutPrivacyMode) {
  const std::vector<proto::DisplayInfo> both{{.index = 0, .name = "screen"}, {.index = 1, .name = "QUILLET-VIRTUAL"}};
  EXPECT_EQ(session_virtual_display(both, false), "QUILLET-VIRTUAL");
  // The display is listed here, so only the wish for privacy mode holds the name back; in the next
  // line only the missing entry does.
  EXPECT_EQ(session_virtual_display(both, true), std::nullopt);
  EXPECT_EQ(session_virtual_display({{.index = 0, .name = "screen"}}, false), std::nullopt);
}

}  // namespace
}  // namespace quillet::host::virtual_display
