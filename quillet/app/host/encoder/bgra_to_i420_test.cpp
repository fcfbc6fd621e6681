/*
 * Checks the converter in three ways: against a slow double-precision reference, against fixed
 * colours, and on input it must refuse. sized allocates the planes for both the converter and the
 * reference, and worst_difference then allows them to differ by one step per sample. The band and
 * NV12 tests compare exactly with bgra_to_i420's own output instead, so they rely on the earlier
 * tests to show that the colours themselves are right.
 */
#include "quillet/app/host/encoder/bgra_to_i420.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quillet/app/host/encoder/testing/desktop_picture.hpp"

namespace quillet::encoder {
namespace {

struct Planes {
  std::vector<std::uint8_t> y, u, v;
};

// The planes have exactly the needed size and start zeroed, so whole vectors can be compared and a
// row nobody wrote shows up as a difference.
Planes sized(std::uint32_t w, std::uint32_t h) {
  std::size_t c = std::size_t{chroma_size(w)} * chroma_size(h);
  return {std::vector<std::uint8_t>(std::size_t{w} * h), std::vector<std::uint8_t>(c), std::vector<std::uint8_t>(c)};
}

// BT.709 limited range in doubles, chroma from the mean colour of each block.
Planes reference(const std::vector<std::uint8_t>& bgra, std::uint32_t w, std::uint32_t h) {
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  Planes p = sized(w, h);
  // `c` is the byte within the pixel: 0 blue, 1 green, 2 red.
  auto at = [&](std::uint32_t x, std::uint32_t y, int c) { return static_cast<double>(bgra[(std::size_t{y} * w + x) * 4 + c]); };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double luma = kr * at(x, y, 2) + kg * at(x, y, 1) + kb * at(x, y, 0);
      p.y[std::size_t{y} * w + x] = static_cast<std::uint8_t>(std::lround(16 + 219 * luma / 255));
    }
  }
  std::uint32_t cw = chroma_size(w);
  for (std::uint32_t cy = 0; cy < chroma_size(h); ++cy) {
    for (std::uint32_t cx = 0; cx < cw; ++cx) {
      double r = 0, g = 0, b = 0;
      int n = 0;
      // The minimums clip the block at the right and bottom edges, and `n` counts the pixels left.
      // In a 3x5 picture the block at cx 1, cy 2 holds only pixel (2, 4), so n is 1. It can't be
      // 0, because chroma_size rounds up and each block has at least its top left pixel.
      for (std::uint32_t y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
        for (std::uint32_t x = 2 * cx; x < std::min(2 * cx + 2, w); ++x, ++n) {
          r += at(x, y, 2), g += at(x, y, 1), b += at(x, y, 0);
        }
      }
      r /= n, g /= n, b /= n;
      double luma = kr * r + kg * g + kb * b;
      // b - luma reaches at most 255 * (1 - kb), for pure blue, so the division turns it into 112
      // and U into 240. Red does the same for V.
      p.u[std::size_t{cy} * cw + cx] = static_cast<std::uint8_t>(std::lround(128 + 224 * (b - luma) / (2 * (1 - kb)) / 255));
      p.v[std::size_t{cy} * cw + cx] = static_cast<std::uint8_t>(std::lround(128 + 224 * (r - luma) / (2 * (1 - kr)) / 255));
    }
  }
  return p;
}

// Walks `a` by index, so `b` must be at least as long. The subtraction is done in int, where it
// can go negative.
int worst_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  int worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int{a[i]} - int{b[i]}));
  return worst;
}

TEST(BgraToI420, FollowsTheFloatReferenceAtOddAndEvenSizes) {
  struct Size {
    std::uint32_t w, h;
  };
  // Odd widths and heights exercise the two-pixel and one-pixel blocks.
  for (auto [w, h] : {Size{1, 1}, Size{2, 2}, Size{3, 5}, Size{64, 64}, Size{65, 33}, Size{127, 1}, Size{1, 9},
                      Size{1920, 8}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto bgra = encoder::testing::noise_picture(w, h, w * 31 + h);
    Planes got = sized(w, h);
    ASSERT_TRUE(bgra_to_i420(bgra, w, h, got.y, got.u, got.v));
    Planes want = reference(bgra, w, h);
    // One step is allowed because the converter truncates each 16-bit product and rounds only on
    // average, while the reference rounds the exact value.
    EXPECT_LE(worst_difference(got.y, want.y), 1);
    EXPECT_LE(worst_difference(got.u, want.u), 1);
    EXPECT_LE(worst_difference(got.v, want.v), 1);
  }
}

TEST(BgraToI420, KeepsToTheLimitedRange) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Red, for example: Y = 16 + 219 * 0.2126 = 62.6, so 63; U = 128 - 25.7 = 102.3, so 102; V = 128
  // + 112 = 240. These are compared exactly, with no tolerance.
  for (auto c : {Case{0, 0, 0, 16, 128, 128}, Case{255, 255, 255, 235, 128, 128}, Case{128, 128, 128, 126, 128, 128},
                 Case{0, 0, 255, 63, 102, 240}, Case{255, 0, 0, 32, 240, 118}}) {
    std::vector<std::uint8_t> bgra;
    // Four equal pixels fill one 2x2 block, so its mean is the colour itself.
    for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 255});
    Planes got = sized(2, 2);
    ASSERT_TRUE(bgra_to_i420(bgra, 2, 2, got.y, got.u, got.v));
    EXPECT_EQ(got.y, std::vector<std::uint8_t>(4, c.y));
    EXPECT_EQ(got.u[0], c.u);
    EXPECT_EQ(got.v[0], c.v);
  }
}

TEST(BgraToI420, AShortBufferIsRefusedAndExtraBytesAreNotRead) {
  Planes p = sized(65, 3);
  EXPECT_EQ(p.u.size(), 33u * 2);
  // One byte short of 65 * 3 * 4 = 780.
  std::vector<std::uint8_t> bgra(65 * 3 * 4 - 1, 200);
  auto r = bgra_to_i420(bgra, 65, 3, p.y, p.u, p.v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the buffer holds 779 bytes but a 65x3 picture needs 780");

  std::vector<std::uint8_t> longer(65 * 3 * 4, 200);
  longer.insert(longer.end(), 100, 0);  // would darken the last pixels if read
  ASSERT_TRUE(bgra_to_i420(longer, 65, 3, p.y, p.u, p.v));
  // The last sample lies in both the odd column and the odd row, so it comes from the single-pixel
  // path, and must match a sample from the paired path.
  EXPECT_EQ(p.y.back(), p.y.front());
}

// Bands converted apart, in any order, make the planes of the whole; a band
// that would split a chroma row is refused.
TEST(BgraToI420, BandsOfRowsMakeTheWholePicture) {
  struct Case {
    std::uint32_t w, h;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;  // first row, rows
  };
  // The bands are out of order on purpose. {32, 1} may have an odd count because it ends at the
  // bottom of the 33 rows.
  const Case cases[] = {{65, 33, {{32, 1}, {0, 10}, {10, 22}}}, {64, 64, {{48, 16}, {0, 48}}}, {3, 1, {{0, 1}}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    auto bgra = encoder::testing::noise_picture(c.w, c.h, c.w * 7 + c.h);
    Planes whole = sized(c.w, c.h), banded = sized(c.w, c.h);
    ASSERT_TRUE(bgra_to_i420(bgra, c.w, c.h, whole.y, whole.u, whole.v));
    for (auto [first, rows] : c.bands) {
      // Each band gets the whole picture and the whole planes; the row numbers are offsets into
      // both.
      ASSERT_TRUE(bgra_to_i420_rows(bgra, c.w, c.h, first, rows, banded.y, banded.u, banded.v));
    }
    EXPECT_EQ(banded.y, whole.y);
    EXPECT_EQ(banded.u, whole.u);
    EXPECT_EQ(banded.v, whole.v);
  }
  Planes p = sized(64, 64);
  const auto bgra = encoder::testing::noise_picture(64, 64, 1);
  // One band for each reason to refuse: an odd first row, an odd end (3) above the bottom, and an
  // end (66) past the 64 rows.
  for (auto [first, rows] : {std::pair{1u, 2u}, {0u, 3u}, {60u, 6u}}) {
    EXPECT_FALSE(bgra_to_i420_rows(bgra, 64, 64, first, rows, p.y, p.u, p.v)) << first << "+" << rows;
  }
}

TEST(BgraToNv12, InterleavesWhatThePlanesHoldAndRefusesAShortBuffer) {
  struct Size {
    std::uint32_t w, h;
  };
  for (auto [w, h] : {Size{1, 1}, Size{65, 33}, Size{1920, 8}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    auto bgra = encoder::testing::noise_picture(w, h, w + h);
    Planes planar = sized(w, h);
    ASSERT_TRUE(bgra_to_i420(bgra, w, h, planar.y, planar.u, planar.v));
    std::vector<std::uint8_t> y(planar.y.size()), uv(2 * planar.u.size());
    ASSERT_TRUE(bgra_to_nv12(bgra, w, h, y, uv));
    EXPECT_EQ(y, planar.y);
    std::vector<std::uint8_t> interleaved;
    for (std::size_t i = 0; i < planar.u.size(); ++i) interleaved.insert(interleaved.end(), {planar.u[i], planar.v[i]});
    EXPECT_EQ(uv, interleaved);
  }
  // The planes are big enough for 2x2, so only the source, 15 bytes instead of 16, can cause the
  // refusal.
  std::vector<std::uint8_t> y(4), uv(2), shorter(15);
  EXPECT_FALSE(bgra_to_nv12(shorter, 2, 2, y, uv));
}

}  // namespace
}  // namespace quillet::encoder
