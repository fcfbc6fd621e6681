/*
 * Checks that a draw time drawn into a picture's band reads back unchanged, and that a picture
 * without an intact code yields none. The tests draw in BGRA with still_picture and then
 * draw_band, turn the result into luma with luma_of, and hand that plane to read_draw_time. A last
 * test compares BGRA bytes directly and needs no luma.
 */
#include "tools/xpattern/pattern.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quillet::tools::xpattern {
namespace {

// The luma plane of a BGRA picture, full range, BT.709 weights.
std::vector<std::uint8_t> luma_of(const Bytes& bgra, unsigned width, unsigned height) {
  std::vector<std::uint8_t> y(std::size_t{width} * height);
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::uint8_t* p = bgra.data() + i * 4;
    // The weights add up to 1, so white stays 255; the 0.5 rounds to nearest, as the cast
    // truncates.
    y[i] = static_cast<std::uint8_t>(0.0722 * p[0] + 0.7152 * p[1] + 0.2126 * p[2] + 0.5);
  }
  return y;
}

// A nearest-neighbour copy at another size, as a stream coded smaller is.
std::vector<std::uint8_t> scaled(const std::vector<std::uint8_t>& y, unsigned w, unsigned h, unsigned to_w,
                                 unsigned to_h) {
  std::vector<std::uint8_t> out(std::size_t{to_w} * to_h);
  for (unsigned r = 0; r < to_h; ++r) {
    for (unsigned c = 0; c < to_w; ++c) out[std::size_t{r} * to_w + c] = y[std::size_t{r * h / to_h} * w + c * w / to_w];
  }
  return out;
}

TEST(Pattern, DrawTimeReadsBackAtAnySize) {
  constexpr unsigned w = 1920, h = 1080;
  // The last value sets all 48 time bits: its three 16-bit words XOR to 0xffff, so the check is 0.
  for (std::uint64_t t : {std::uint64_t{1}, std::uint64_t{123'456'789'012}, (std::uint64_t{1} << 48) - 1}) {
    Bytes picture = still_picture(1, w, h);
    draw_band(picture, w, h, 7, t);
    const auto y = luma_of(picture, w, h);
    EXPECT_EQ(read_draw_time(y.data(), w, w, h), t);
    // At 720 rows a cell is 22.5 rows high, so the code's two rows of cells come out 22 and 23
    // high.
    const auto small = scaled(y, w, h, 1280, 720);
    EXPECT_EQ(read_draw_time(small.data(), 1280, 1280, 720), t) << "a picture coded smaller";
  }
}

TEST(Pattern, NoBandOrADamagedOneReadsAsNothing) {
  constexpr unsigned w = 640, h = 360;
  Bytes picture = still_picture(0, w, h);
  auto y = luma_of(picture, w, h);
  // All black reads as code 0, but the check of time 0 is 0xffff.
  EXPECT_EQ(read_draw_time(y.data(), w, w, h), std::nullopt) << "the band's rows still black";
  std::vector<std::uint8_t> white(std::size_t{w} * h, 235);
  // All white reads as a check of 0xffff, where a time of all ones needs 0.
  EXPECT_EQ(read_draw_time(white.data(), w, w, h), std::nullopt);

  draw_band(picture, w, h, 0, 987'654'321);
  y = luma_of(picture, w, h);
  ASSERT_EQ(read_draw_time(y.data(), w, w, h), 987'654'321U);
  // One cell of the time turned over: the check no longer matches.
  for (unsigned r = 0; r < h / 32; ++r) {
    // Column 5 of the first row holds bit 42 of the time, so one bit of the expected check changes
    // too.
    for (unsigned c = 5 * w / 32; c < 6 * w / 32; ++c) y[std::size_t{r} * w + c] ^= 0xff;
  }
  EXPECT_EQ(read_draw_time(y.data(), w, w, h), std::nullopt);
  EXPECT_EQ(read_draw_time(y.data(), w, 100, 100), std::nullopt) << "too small to hold a band";
}

TEST(Pattern, StillPicturesDifferFromMonitorToMonitorAndLeaveTheBandAlone) {
  constexpr unsigned w = 320, h = 256;
  const Bytes a = still_picture(0, w, h);
  const Bytes b = still_picture(1, w, h);
  EXPECT_EQ(a, still_picture(0, w, h));
  EXPECT_NE(a, b);
  Bytes drawn = a;
  draw_band(drawn, w, h, 3, 42);
  // 256 rows give a band of 32, so the comparison starts at byte 320 * 32 * 4 = 40960.
  const std::size_t band = std::size_t{w} * band_rows(h) * 4;
  EXPECT_TRUE(std::equal(drawn.begin() + static_cast<std::ptrdiff_t>(band), drawn.end(),
                         a.begin() + static_cast<std::ptrdiff_t>(band)))
      << "the band is drawn over its own rows only";
}

}  // namespace
}  // namespace quillet::tools::xpattern
