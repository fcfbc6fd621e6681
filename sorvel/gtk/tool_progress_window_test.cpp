// The toolkit pop-up's picture, drawn on an image surface.
#include "sorvel/gtk/tool_progress_window.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

namespace sorvel::gtk {
namespace {

// A snapshot: the state is painted once, in the constructor, so a later change to it needs a new
// picture.
struct PopupPicture {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kToolPopupWidth, kToolPopupHeight);
  explicit PopupPicture(const engine::ToolProgressState& state) {
    cairo_t* cr = cairo_create(surface);
    PaintToolProgress(cr, state, kToolPopupWidth, kToolPopupHeight);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
  }
  ~PopupPicture() { cairo_surface_destroy(surface); }
  std::uint32_t at(int x, int y) const {
    const auto* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    // RGB24 leaves the top byte of each pixel undefined, so it is masked off.
    return reinterpret_cast<const std::uint32_t*>(row)[x] & 0xFFFFFF;
  }
  // Bright pixels in a box: drawn text.
  int bright(int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      // Blue above 0xC0 picks out the title and the percent (0xFA) but not the status text (0xAF)
      // or the track (0x46). The purple bar (0xED) would count too, so the box must keep clear of
      // rows 88 to 95.
      for (int x = x0; x < x1; ++x) n += (at(x, y) & 0xFF) > 0xC0 ? 1 : 0;
    }
    return n;
  }
};

constexpr std::uint32_t kPurple = 0x7C3AED;
constexpr std::uint32_t kTrack = 0x373746;
constexpr int kTrackRight = kToolPopupWidth - 28;

TEST(ToolProgressPaint, TheMovingSegmentSitsAtTheTracksEndsAtPhaseZeroAndOne) {
  engine::ToolProgressState state;
  state.SetTexts("Sorvel", "正在获取下载地址...");
  state.phase = 0;
  const PopupPicture start(state);
  // Row 92 is the middle of the track. At phase 0 the segment covers x 28 to about 137, so 38 is
  // purple and 382 is bare track; phase 1 swaps them.
  EXPECT_EQ(start.at(28 + 10, 92), kPurple);
  EXPECT_EQ(start.at(kTrackRight - 10, 92), kTrack);
  EXPECT_EQ(start.at(5, 5), 0x1E1E28u);
  EXPECT_GT(start.bright(28, 26, 200, 46), 20);  // the title
  EXPECT_EQ(start.bright(28, 102, kTrackRight, 124), 0);  // no percent text
  state.phase = 1;
  const PopupPicture end(state);
  EXPECT_EQ(end.at(28 + 10, 92), kTrack);
  EXPECT_EQ(end.at(kTrackRight - 10, 92), kPurple);
}

TEST(ToolProgressPaint, PercentageModeFillsItsShareAndWritesThePercent) {
  engine::ToolProgressState state;
  state.SetTexts("Sorvel", "正在下载 vazaVOzozer.exe");
  state.indeterminate = false;
  state.percent = 50;
  const PopupPicture half(state);
  EXPECT_EQ(half.at(28 + 10, 92), kPurple);
  // Half of the 364-pixel track is 182, so the fill ends at x 210: 200 lies inside it and 220 past
  // it.
  EXPECT_EQ(half.at(28 + 182 - 10, 92), kPurple);
  EXPECT_EQ(half.at(28 + 182 + 10, 92), kTrack);
  EXPECT_GT(half.bright(kTrackRight - 60, 102, kTrackRight, 124), 10);  // "50%", right-aligned
  EXPECT_EQ(half.bright(28, 102, 200, 124), 0);
  state.percent = 150;  // clamped
  const PopupPicture full(state);
  EXPECT_EQ(full.at(kTrackRight - 10, 92), kPurple);
}

}  // namespace
}  // namespace sorvel::gtk
