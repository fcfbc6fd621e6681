#include "quillet/app/shell/popout_windows.hpp"

#include <gtest/gtest.h>

#include "quillet/app/shell/testing/fake_shell.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::shell {
namespace {

TEST(PopoutLabel, OnlyAboutBlankWithALowerCaseLabelOfEightTo64Characters) {
  const struct {
    std::string url;
    std::optional<std::string> label;
  } cases[] = {
      {"about:blank#popout-a", "popout-a"},
      {"about:blank#popout-lx3k9-1", "popout-lx3k9-1"},
      {"ABOUT:blank#popout-a1", "popout-a1"},
      {"about:blank#popout-", std::nullopt},
      {"about:blank#popout-A", std::nullopt},
      {"about:blank#popout-a_b", std::nullopt},
      {"about:blank#popout-" + std::string(57, 'a'), "popout-" + std::string(57, 'a')},
      {"about:blank#popout-" + std::string(58, 'a'), std::nullopt},
      {"about:blank", std::nullopt},
      {"about:srcdoc#popout-a", std::nullopt},
      {"http://example.com/#popout-a", std::nullopt},
      {"quillet://app/index.html#popout-a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(popout_label_of(c.url), c.label) << c.url;
}

constexpr Monitor kLeft{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}};
constexpr Monitor kRight{{1920, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
constexpr Monitor kThird{{3840, 0, 1280, 1024}, {3840, 0, 1280, 1024}};

TEST(PopoutMonitor, AFreeMonitorBesideTheConsoleFirst) {
  const struct {
    std::vector<Monitor> candidates;
    std::optional<Monitor> console;
    std::vector<Monitor> occupied;
    std::optional<Monitor> chosen;
  } cases[] = {
      {{kLeft, kRight}, kLeft, {}, kRight},
      {{kLeft, kRight}, kLeft, {kRight}, kRight},                 // none free: the first other one
      {{kLeft, kRight, kThird}, kLeft, {kRight}, kThird},
      {{kLeft}, kLeft, {}, kLeft},                                // one monitor: the console's
      {{kLeft, kRight}, std::nullopt, {kLeft}, kRight},
      {{kLeft, kRight}, std::nullopt, {kLeft, kRight}, kLeft},
      {{}, kRight, {}, kRight},
      {{}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_popout_monitor(c.candidates, c.console, c.occupied), c.chosen);
}

TEST(PopoutPlacement, EightyPercentCentredInTheWorkArea) {
  EXPECT_EQ(popout_placement({0, 0, 1919, 1040}), (Rect{192, 104, 1535, 832}));
  EXPECT_EQ(popout_placement({-1920, -200, 1920, 1080}), (Rect{-1728, -92, 1536, 864}));
  // 5 x 0.8 = 4 and 7 x 0.8 = 5.6: halves and above round up, the offset down.
  EXPECT_EQ(popout_placement({10, 10, 5, 7}), (Rect{10, 10, 4, 6}));
}

TEST(OpenPopout, RefusesOtherUrlsAndATakenLabelThenPlacesOnTheFreeMonitor) {
  base::testing::LogCapture log("warn");
  testing::FakeShell shell;
  shell.monitor_list = {kLeft, kRight};
  shell.labels = {"main"};
  shell.window_monitor["main"] = kLeft;

  EXPECT_EQ(open_popout_window(shell, "https://example.com/"), std::nullopt);
  EXPECT_EQ(log.lines_with("refusing to open a window").size(), 1u);
  EXPECT_EQ(log.lines_with("https://example.com/").size(), 1u);

  auto spec = open_popout_window(shell, "about:blank#popout-a1");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->label, "popout-a1");
  EXPECT_EQ(spec->page, "about:blank");
  EXPECT_EQ(spec->title, "Quillet");
  EXPECT_EQ(spec->min_inner_size, (Size{480, 300}));
  EXPECT_EQ(spec->background, (Rgba{5, 6, 10, 255}));
  EXPECT_TRUE(spec->title_follows_document);
  ASSERT_TRUE(shell.build_window(*spec));
  spec->on_ready();
  EXPECT_EQ(shell.rects["popout-a1"], (Rect{2112, 108, 1536, 864}));
  const std::vector<std::string> tail(shell.log->end() - 3, shell.log->end());
  EXPECT_EQ(tail, (std::vector<std::string>{"rect popout-a1", "show popout-a1", "focus popout-a1"}));

  EXPECT_EQ(open_popout_window(shell, "about:blank#popout-a1"), std::nullopt);
  EXPECT_EQ(log.lines_with("popout window already exists").size(), 1u);
}

TEST(FindsPopout, OnlyOpenWindowsUnderThePrefix) {
  testing::FakeShell shell;
  shell.labels = {"main", "host", "popout-a"};
  EXPECT_TRUE(finds_popout(shell, "popout-a"));
  EXPECT_FALSE(finds_popout(shell, "popout-b"));
  EXPECT_FALSE(finds_popout(shell, "main"));
  EXPECT_FALSE(finds_popout(shell, "host"));
}

}  // namespace
}  // namespace quillet::shell
