/*
 * Tests the video control with no worker or player running. Frames go straight into TakeFrame and
 * are painted onto an in-memory cairo surface, whose pixels are read back to check the stretch,
 * the control's edge and the empty paint after Stop. The second test follows the sound flag and
 * the cache path.
 */
#include "sorvel/window/video_bg.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/skin_source.hpp"

namespace sorvel::window {
namespace {

class NoSkin final : public skin::SkinSource {
 public:
  std::optional<std::string> Read(std::string_view) const override { return std::nullopt; }
  bool embedded() const override { return false; }
};

// Four vertical bars: blue, green, red, white (BGRx).
std::vector<std::uint8_t> ColourBars(int width, int height) {
  const std::uint32_t bars[4] = {0x000000FF, 0x0000FF00, 0x00FF0000, 0x00FFFFFF};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  auto* p = reinterpret_cast<std::uint32_t*>(pixels.data());
  for (int y = 0; y < height; ++y) {
    // Integer division picks the bar: at width 325, x = 81 gives 324 / 325 = 0 and x = 82 gives
    // 328 / 325 = 1.
    for (int x = 0; x < width; ++x) p[y * width + x] = bars[x * 4 / width];
  }
  return pixels;
}

std::uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  cairo_surface_flush(s);
  const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  // RGB24 leaves the top byte unused, so it is masked off before comparing.
  return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
}

TEST(VideoBg, PaintsTheLastFrameStretchedAndAfterStopNothing) {
  VideoBg video;
  video.set_rect({10, 20, 10 + 650, 20 + 375});
  const auto bars = ColourBars(325, 100);  // a smaller frame is stretched over the control
  video.TakeFrame({bars.data(), 325, 100, 325 * 4});
  EXPECT_TRUE(video.has_frame());

  NoSkin source;
  skin::ImageCache images(source);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 700, 420);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);  // stands for the still picture under it
  cairo_paint(cr);
  video.paint_custom(cr, images);
  // The width doubles from 325 to 650, so each bar covers about 162 pixels. Offset 80 maps back to
  // source column 40, in the first bar; the samples sit well inside their bars, where bilinear
  // filtering blends no neighbour in.
  EXPECT_EQ(PixelAt(surface, 10 + 80, 200), 0x0000FFu);
  EXPECT_EQ(PixelAt(surface, 10 + 240, 200), 0x00FF00u);
  EXPECT_EQ(PixelAt(surface, 10 + 400, 200), 0xFF0000u);
  EXPECT_EQ(PixelAt(surface, 10 + 560, 200), 0xFFFFFFu);
  EXPECT_EQ(PixelAt(surface, 5, 200), 0x808080u);  // outside the control

  video.Stop();
  EXPECT_FALSE(video.has_frame());
  // Covers the bars drawn earlier, so grey afterwards proves that the second paint drew nothing.
  cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
  cairo_paint(cr);
  video.paint_custom(cr, images);
  EXPECT_EQ(PixelAt(surface, 10 + 80, 200), 0x808080u);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}

TEST(VideoBg, SoundStartsMutedAndToggles) {
  VideoBg video;
  EXPECT_TRUE(video.muted());
  EXPECT_FALSE(video.ToggleMuted());
  EXPECT_TRUE(video.ToggleMuted());
  EXPECT_EQ(video.player_muted(), std::nullopt);  // nothing plays
  // An empty URL starts no worker, yet the path is still set, with the missing slash added.
  video.Open("", "/tmp/x");
  EXPECT_EQ(video.cache_path(), "/tmp/x/bg.mp4");
}

}  // namespace
}  // namespace sorvel::window
