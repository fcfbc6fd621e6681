/*
 * Tests the bar alone, by stepping and painting it onto a small surface, and then the functions
 * that write speed, time left and percent into a game box. A fixed clock makes the band's place
 * repeatable, and a skin without pictures leaves the band as the one thing the bar can draw. The
 * last two tests build small layouts with the skin reader and look at the labels and the bar
 * afterwards.
 */
#include "sorvel/window/download_progress.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/reader.hpp"
#include "sorvel/skin/skin_source.hpp"
#include "sorvel/window/progress.hpp"

namespace sorvel::window {
namespace {

// A skin without pictures: the bar paints only its band.
class NoPictures final : public skin::SkinSource {
 public:
  std::optional<std::string> Read(std::string_view) const override { return std::nullopt; }
  bool embedded() const override { return true; }
};

struct Painted {
  // A new image surface starts out all zero, which is what touched() relies on.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 120, 20);
  ~Painted() { cairo_surface_destroy(surface); }
  void paint(DownloadProgress& bar, skin::ImageCache& images) {
    cairo_t* cr = cairo_create(surface);
    bar.paint_custom(cr, images);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  // Whether anything at all was drawn.
  bool touched() const {
    const auto* data = cairo_image_surface_get_data(surface);
    // Stride times the 20 rows covers the whole buffer.
    for (int i = 0; i < cairo_image_surface_get_stride(surface) * 20; ++i) {
      if (data[i] != 0) return true;
    }
    return false;
  }
};

TEST(DownloadProgress, GlidesTowardItsValueAndNeverBackwards) {
  NoPictures source;
  skin::ImageCache images(source);
  // 1200 ms is half of the band's 2400 ms period, so the phase is 0.5 on each paint.
  DownloadProgress bar([] { return std::uint64_t{1200}; });
  bar.set_rect({0, 0, 100, 10});
  bar.SetProgress(50, false);
  Painted canvas;
  canvas.paint(bar, images);
  EXPECT_DOUBLE_EQ(bar.shown(), 28.875);  // 17.5 drawn (as 18), then the band's step
  std::vector<int> drawn;
  for (int i = 0; i < 6; ++i) {
    bar.EaseStep();
    drawn.push_back(bar.shown_percent());
    bar.EaseStep();
  }
  // Two steps a round, read after the first: 36.27 is drawn as 36, 41.07 goes unread, 44.20 is
  // drawn as 44. In the fifth round 49.56 already rounds to 50, and the step after it lands on 50
  // exactly.
  EXPECT_EQ(drawn, (std::vector<int>{36, 44, 48, 49, 50, 50}));
  EXPECT_DOUBLE_EQ(bar.shown(), 50);

  bar.SetProgress(30, false);  // lower: at once
  EXPECT_DOUBLE_EQ(bar.shown(), 30);
  bar.SetProgress(80, false);
  bar.SetProgress(30, true);
  EXPECT_DOUBLE_EQ(bar.shown(), 30);

  // From 0 to 100, 14 steps (the last one snaps).
  DownloadProgress glide;
  glide.SetProgress(100, false);
  int steps = 0;
  while (glide.shown() < 100 && steps < 50) {
    glide.EaseStep();
    ++steps;
  }
  // Each step leaves 65 % of the gap. After 13 steps that is 100 * 0.65^13 = 0.37, under half a
  // percent, so the next one lands on 100.
  EXPECT_EQ(steps, 14);
}

TEST(DownloadProgress, ReadsItsAttributesAsClampedNumbers) {
  DownloadProgress bar;
  EXPECT_EQ(bar.fixed_height(), 36);
  EXPECT_EQ(bar.attribute_or("bkimage"), "file='../basic/progress_bg.png'");
  bar.SetAttribute("value", "150");
  EXPECT_DOUBLE_EQ(bar.target(), 100);
  EXPECT_DOUBLE_EQ(bar.shown(), 100);
  bar.SetAttribute("value", "-3");
  EXPECT_DOUBLE_EQ(bar.shown(), 0);
  bar.SetAttribute("cachevalue", "  +42abc");
  EXPECT_EQ(bar.cache_value(), 42);
  const int repaints = bar.repaints();
  bar.SetAttribute("cachevalue", "42");
  EXPECT_EQ(bar.repaints(), repaints);  // the same number asks for nothing
  // Text without digits counts as 0 and doesn't keep the old 42.
  bar.SetAttribute("cachevalue", "x");
  EXPECT_EQ(bar.cache_value(), 0);
  EXPECT_EQ(ReadPercent("99999999999999999999"), 100);
  EXPECT_EQ(ReadPercent(""), 0);
}

TEST(DownloadProgress, TheBandNeedsRoomAndAFilledPart) {
  NoPictures source;
  skin::ImageCache images(source);
  DownloadProgress bar([] { return std::uint64_t{1200}; });  // mid-sweep
  bar.set_rect({0, 0, 100, 10});
  Painted empty;
  empty.paint(bar, images);
  EXPECT_FALSE(empty.touched());  // nothing filled
  bar.SetAttribute("value", "60");
  Painted filled;
  // With 60 of 100 pixels filled, the band lies from 21.6 to 38.4, well inside the filled part.
  filled.paint(bar, images);
  EXPECT_TRUE(filled.touched());
  bar.set_rect({0, 0, 100, 2});
  Painted flat;
  flat.paint(bar, images);
  // A height of 2 is too flat for the band, and the skin has no fore image to draw instead.
  EXPECT_FALSE(flat.touched());
}

TEST(ProgressDisplay, SpeedAndTimeLeft) {
  struct Case {
    std::int64_t speed, downloaded, total;
    std::string text;
  };
  // 1048575 is one byte short of a MiB, so it stays in KiB and 1023.999 rounds to 1024.0. The time
  // left is (total - downloaded) / speed: 60000 / 1000 = 60 s turns into minutes, and 3600000 /
  // 1000 = 3600 s into hours and minutes, without seconds.
  const std::vector<Case> cases = {
      {1'048'575, 0, 0, "1024.0KiB/s"},
      {1'048'576, 0, 0, "1.0MiB/s"},
      {1023, 0, 0, "1023B/s"},
      {1000, 0, 59'000, "1000B/s  剩余 59s"},
      {1000, 0, 60'000, "1000B/s  剩余 1m00s"},
      {1000, 400, 3'600'400, "1000B/s  剩余 1h00m"},
      {1000, 500, 500, "1000B/s"},  // done already
      {1000, 0, 999, "1000B/s"},    // less than a second left
  };
  skin::Resources none;
  skin::ControlTree tree(skin::ReadLayout(R"(<Window size="400,60"><VBox name="box">
      <Label name="progresstext"/><Label name="progressspeed"/></VBox></Window>)",
                                          none, {})
                             .value());
  skin::Control* box = tree.Find("box");
  for (const auto& c : cases) {
    ShowSpeedAndRemaining(tree, box, c.speed, c.downloaded, c.total, true);
    EXPECT_EQ(tree.Find("progressspeed")->text(), c.text) << c.speed << " " << c.total;
    EXPECT_TRUE(tree.Find("progressspeed")->visible());
  }
  // At speed 0 the label is hidden, though the call asks to show it.
  ShowSpeedAndRemaining(tree, box, 0, 0, 100, true);
  EXPECT_FALSE(tree.Find("progressspeed")->visible());
  ShowSpeedAndRemaining(tree, box, 5000, 0, 100, false);
  EXPECT_EQ(tree.Find("progressspeed")->text(), "");
  // Without a bar the percent text is the number itself.
  SetDownloadProgress(tree, box, 140, false);
  // 140 is clamped before it is written.
  EXPECT_EQ(tree.Find("progresstext")->text(), "100%");
}

TEST(ProgressDisplay, TheBarTheCacheValueAndTheTimerTick) {
  skin::Resources none;
  auto root = skin::ReadLayout(R"(<Window size="400,60"><VBox name="box">
      <Label name="progresstext"/><DownloadProgress name="progressbar"/></VBox></Window>)",
                               none, [](std::string_view c) -> std::unique_ptr<skin::Control> {
                                 // The reader gets the bar's class from this factory, which
                                 // answers null for any other name.
                                 if (c == "DownloadProgress") return std::make_unique<DownloadProgress>();
                                 return nullptr;
                               });
  skin::ControlTree tree(std::move(root).value());
  skin::Control* box = tree.Find("box");
  DownloadProgress* bar = FindProgressBar(box);
  ASSERT_NE(bar, nullptr);
  // The cache value runs 15 ahead of the percent and stops at 100: 84 gives 99, 85 gives 100.
  for (const auto& [percent, cache] : std::vector<std::pair<int, int>>{{85, 100}, {84, 99}, {0, 15}}) {
    SetDownloadProgress(tree, box, percent, true);
    EXPECT_EQ(bar->cache_value(), cache) << percent;
  }
  // Forced, the bar jumps to 60 at once instead of gliding there.
  SetDownloadProgress(tree, box, 60, true);
  EXPECT_DOUBLE_EQ(bar->shown(), 60);
  EXPECT_EQ(tree.Find("progresstext")->text(), "60%");

  ResetDownloadProgress(tree, box);
  EXPECT_DOUBLE_EQ(bar->shown(), 0);
  EXPECT_EQ(bar->cache_value(), 15);  // emptied, then set for 0
  // A shared percent of 0 moves nothing; 40 starts the glide.
  OnProgressTick(tree, box, 0);
  EXPECT_DOUBLE_EQ(bar->shown(), 0);
  OnProgressTick(tree, box, 40);
  EXPECT_GT(bar->shown(), 0);
  EXPECT_LT(bar->shown(), 40);
  // The gap from 0 to 40 falls under half a percent after 11 steps and closes on the 12th, so 20
  // ticks are enough even at one step each.
  for (int i = 0; i < 20; ++i) OnProgressTick(tree, box, 40);
  EXPECT_DOUBLE_EQ(bar->shown(), 40);
  EXPECT_EQ(tree.Find("progresstext")->text(), "40%");
}

}  // namespace
}  // namespace sorvel::window
