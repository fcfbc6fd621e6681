/*
 * Compares the resampler with a slow, direct version of the same filter, then checks that scratch
 * can be reused and that bad input is refused. The reference sums every pair of vertical and
 * horizontal taps in doubles, while the code under test makes two float passes with folded edges,
 * so agreement covers tap windows, edge handling and rounding. Both take their weights from
 * catmull_rom, so an error in that curve would not show here.
 */
#include "quillet/app/host/pipeline/resampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "quillet/app/host/encoder/testing/desktop_picture.hpp"

namespace quillet::pipeline {
namespace {

using encoder::testing::desktop_picture;
using encoder::testing::noise_picture;

// The same filter written plainly in doubles: every tap of both axes, edge
// pixels repeated, weights normalised per axis.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                    RowCrop crop, std::uint32_t ow, std::uint32_t oh) {
  struct Tap {
    std::int64_t index;
    double weight;
  };
  auto taps = [](double center, double scale, std::int64_t length) {
    double f = std::max(scale, 1.0);
    std::vector<Tap> out;
    double sum = 0;
    // Looks a pixel further than the filter reaches, as zero weights are skipped below. For 192 to
    // 128 the scale is 1.5 and the first centre 0.75: i runs from -4 to 5, but only -2 to 3 carry
    // weight, and -2 and -1 repeat pixel 0.
    for (auto i = static_cast<std::int64_t>(std::floor(center - 2 * f - 1));
         i <= static_cast<std::int64_t>(std::ceil(center + 2 * f + 1)); ++i) {
      double w = catmull_rom((static_cast<double>(i) + 0.5 - center) / f);
      if (w == 0) continue;
      out.push_back({std::clamp<std::int64_t>(i, 0, length - 1), w});
      sum += w;
    }
    for (auto& t : out) t.weight /= sum;
    return out;
  };
  std::vector<std::uint8_t> out(std::size_t{ow} * oh * 4);
  double xs = static_cast<double>(sw) / ow, ys = crop.height / oh;
  for (std::uint32_t y = 0; y < oh; ++y) {
    // Clamped to the picture's height, not the crop's, so taps past the crop read neighbouring
    // rows.
    auto vy = taps(crop.top + (y + 0.5) * ys, ys, sh);
    for (std::uint32_t x = 0; x < ow; ++x) {
      auto vx = taps((x + 0.5) * xs, xs, sw);
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (auto ty : vy) {
          for (auto tx : vx) {
            acc += ty.weight * tx.weight * src[(static_cast<std::size_t>(ty.index) * sw + static_cast<std::size_t>(tx.index)) * 4 + c];
          }
        }
        out[(std::size_t{y} * ow + x) * 4 + c] = static_cast<std::uint8_t>(std::lround(std::clamp(acc, 0.0, 255.0)));
      }
    }
  }
  return out;
}

TEST(Resampler, FollowsAFloatCatmullRomReference) {
  struct Case {
    std::uint32_t sw, sh;
    RowCrop crop;
    std::uint32_t ow, oh;
  };
  // The widths reach the fixed loops for 5 and 7 taps as well as the general one (97 to 40 needs
  // 11). 5x5 to 1x1 folds a reach of 10 pixels into 5, the 22.5 crop starts between rows, and
  // 33x17 keeps its size.
  for (auto c : {Case{192, 108, {0, 108}, 128, 72}, Case{97, 61, {0, 61}, 40, 23}, Case{40, 40, {0, 40}, 64, 64},
                 Case{300, 7, {0, 7}, 100, 3}, Case{5, 5, {0, 5}, 1, 1}, Case{64, 90, {22.5, 45.25}, 48, 30},
                 Case{33, 17, {0, 17}, 33, 17}}) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.ow << "x" << c.oh);
    for (const auto& src : {noise_picture(c.sw, c.sh, c.sw), desktop_picture(c.sw, c.sh)}) {
      std::vector<std::uint8_t> got(std::size_t{c.ow} * c.oh * 4);
      ResampleScratch scratch;
      ASSERT_TRUE(resample_catmull_rom({src, c.sw, c.sh}, c.crop, c.ow, c.oh, got, scratch));
      auto want = reference(src, c.sw, c.sh, c.crop, c.ow, c.oh);
      int worst = 0;
      for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(int{got[i]} - int{want[i]}));
      // One level of difference is allowed, because floats and doubles can round a value near a
      // half to different sides.
      EXPECT_LE(worst, 1);
    }
  }
}

TEST(Resampler, ReusesItsScratchAcrossSizes) {
  ResampleScratch scratch;
  auto big = desktop_picture(200, 100), small = desktop_picture(50, 40);
  std::vector<std::uint8_t> a(80 * 30 * 4), b(20 * 16 * 4), again(80 * 30 * 4);
  ASSERT_TRUE(resample_catmull_rom({big, 200, 100}, {0, 100}, 80, 30, a, scratch));
  // Other widths replace the cached horizontal filter, so the third call must rebuild it. It
  // repeats the first call's arithmetic, hence the exact comparison.
  ASSERT_TRUE(resample_catmull_rom({small, 50, 40}, {0, 40}, 20, 16, b, scratch));
  ASSERT_TRUE(resample_catmull_rom({big, 200, 100}, {0, 100}, 80, 30, again, scratch));
  EXPECT_EQ(a, again);
}

TEST(Resampler, RefusesWhatItCannotDo) {
  ResampleScratch scratch;
  std::vector<std::uint8_t> src(10 * 10 * 4), dst(5 * 5 * 4);
  struct Case {
    SourceImage source;
    RowCrop crop;
    std::uint32_t ow, oh;
    const char* text;
  };
  // Views into `src`, which must outlive them. 399 / 4 / 10 is 9 in whole numbers, one row short
  // of 10.
  std::span<const std::uint8_t> all(src), short_by_one(src.data(), src.size() - 1);
  // Each case breaks one rule. The 100-byte destination holds five rows of 5 pixels, not six, and
  // the zero width has to be caught before the size checks divide by it.
  for (const auto& c : {
           Case{{short_by_one, 10, 10}, {0, 10}, 5, 5, "the source holds 399 bytes, less than 10x10 pixels"},
           Case{{all, 10, 10}, {0, 10}, 5, 6, "the destination holds 100 bytes, less than 5x6 pixels"},
           Case{{all, 10, 10}, {6, 4.5}, 5, 5, "rows 6 to 10.5 lie outside a picture of 10 rows"},
           Case{{all, 10, 10}, {0, 0}, 5, 5, "rows 0 to 0 lie outside a picture of 10 rows"},
           Case{{all, 10, 10}, {0, 10}, 0, 5, "empty picture: 10x10 to 0x5"},
       }) {
    auto r = resample_catmull_rom(c.source, c.crop, c.ow, c.oh, dst, scratch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

}  // namespace
}  // namespace quillet::pipeline
