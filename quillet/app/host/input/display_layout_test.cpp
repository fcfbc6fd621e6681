// The display list on X servers of the test's own: the capture's order, the
// primary flag, and nothing when there is no server.
#include "quillet/app/host/input/display_layout.hpp"

#include <gtest/gtest.h>

#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::input {
namespace {

using platform::x11::testing::Xvfb;
using proto::DisplayInfo;

TEST(DisplayLayout, ListsMonitorsInCaptureOrderWithThePrimaryFirst) {
  struct Case {
    std::string name;
    std::vector<Xvfb::Monitor> monitors;
    std::vector<DisplayInfo> listed;
  };
  const std::vector<Case> cases = {
      {"the right one primary",
       {{"L", 0, 0, 1920, 1080, false}, {"R", 1920, 0, 1920, 1080, true}},
       {{0, "R", 1920, 0, 1920, 1080, true}, {1, "L", 0, 0, 1920, 1080, false}}},
      {"no primary: the one at the origin",
       {{"B", 1920, 0, 1920, 1080, false}, {"A", 0, 0, 1920, 1080, false}},
       {{0, "A", 0, 0, 1920, 1080, true}, {1, "B", 1920, 0, 1920, 1080, false}}},
      {"stacked, then by top edge",
       {{"T", 0, 0, 1280, 540, true}, {"D", 0, 540, 1280, 540, false}, {"S", 1280, 0, 640, 480, false}},
       {{0, "T", 0, 0, 1280, 540, true}, {1, "D", 0, 540, 1280, 540, false}, {2, "S", 1280, 0, 640, 480, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case: monitors once set stay, with the output's own one gone.
    auto server = Xvfb::start();
    if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
    ASSERT_TRUE((*server)->set_monitors(c.monitors));
    EXPECT_EQ(display_layout((*server)->display_name()), c.listed);
  }
}

TEST(DisplayLayout, NoServerIsNoDisplays) {
  EXPECT_TRUE(display_layout(":65011").empty());
}

}  // namespace
}  // namespace quillet::input
