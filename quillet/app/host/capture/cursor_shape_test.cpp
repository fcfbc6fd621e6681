/*
 * Feeds small hand-made shapes through both conversions and the per-pixel blend, and compares the
 * results with expected pixels. The raw shapes only view their bytes, so each buffer must stay
 * alive until the conversion has run. The expected colours differ in order: images are RGBA, while
 * blend targets are BGRA with a fourth byte that must come back unchanged.
 */
#include "quillet/app/host/capture/cursor_shape.hpp"

#include <array>

#include <gtest/gtest.h>

namespace quillet::capture {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

Rgba pixel(const CursorImage& image, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Rgba kClear{0, 0, 0, 0};
constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

// An I-beam 8 pixels wide and 5 tall: its stroke in column 3 inverts what
// lies beneath (AND 1, XOR 1), the rest is clear (AND 1, XOR 0). One byte a
// mask row.
RawPointerShape i_beam(Bytes& data) {
  // The returned shape views `data`, so the caller's buffer must outlive it and stay unchanged
  // until it has been converted.
  data.clear();
  for (int y = 0; y < 5; ++y) data.push_back(0xff);  // AND
  for (int y = 0; y < 5; ++y) data.push_back(0x10);  // XOR: bit 7 − 3
  return {PointerShapeType::Monochrome, 8, 10, 1, 3, 2, data};
}

TEST(CursorImage, AMonochromeIBeamIsABlackStrokeWithAWhiteOutline) {
  Bytes data;
  auto image = make_cursor_image(i_beam(data));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 8);
  EXPECT_EQ(image->height, 5) << "half the reported height";
  EXPECT_EQ(image->hot_x, 3);
  EXPECT_EQ(image->hot_y, 2);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      // The stroke runs from the top edge to the bottom one, so only columns 2 and 4 get an
      // outline; neighbours outside the image are skipped.
      const Rgba want = x == 3 ? kBlack : (x == 2 || x == 4) ? kWhite : kClear;
      EXPECT_EQ(pixel(*image, x, y), want) << x << "," << y;
    }
  }
}

TEST(CursorImage, MonochromeAndMaskedColourPixelsByTheirMasks) {
  // One row of four: AND/XOR 00 black, 01 white, 10 clear, 11 inverted.
  const Bytes mono{0b0011'0000, 0b0101'0000};
  // Height 2 means one row a mask. Column 2 has AND 1 and XOR 0, so it is clear until the inverted
  // column 3 outlines it.
  auto m = make_cursor_image({PointerShapeType::Monochrome, 4, 2, 1, 0, 0, mono});
  ASSERT_TRUE(m);
  EXPECT_EQ(pixel(*m, 0, 0), kBlack);
  EXPECT_EQ(pixel(*m, 1, 0), kWhite);
  EXPECT_EQ(pixel(*m, 2, 0), kWhite) << "clear beside an inverted pixel: outlined";
  EXPECT_EQ(pixel(*m, 3, 0), kBlack) << "inverted";

  // BGRM: mask 0 opaque colour; mask set with colour: inverted; mask set on
  // black: clear.
  const Bytes masked{10, 20, 30, 0, 1, 2, 3, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff};
  // Pixel 1 inverts. Of its neighbours, pixel 0 is opaque and keeps its colour and pixel 2 is
  // clear and turns white; pixel 3 is two steps away and stays clear.
  auto c = make_cursor_image({PointerShapeType::MaskedColor, 4, 1, 16, 0, 0, masked});
  ASSERT_TRUE(c);
  EXPECT_EQ(pixel(*c, 0, 0), (Rgba{30, 20, 10, 255})) << "already opaque: no outline";
  EXPECT_EQ(pixel(*c, 1, 0), kBlack);
  EXPECT_EQ(pixel(*c, 2, 0), kWhite);
  EXPECT_EQ(pixel(*c, 3, 0), kClear);
}

TEST(CursorImage, TheOutlineDoesNotDependOnTheOrderOfInvertedPixels) {
  // Masked colour 3 × 3 with an inverted pixel at the centre and one left of
  // it: neither turns the other white, whichever comes first.
  Bytes data(3 * 3 * 4, 0);
  for (std::size_t i = 0; i < 9; ++i) data[i * 4 + 3] = 0xff;  // all clear
  for (std::size_t i : {3u, 4u}) data[i * 4] = 0x80;            // (0,1) and (1,1) inverted
  auto image = make_cursor_image({PointerShapeType::MaskedColor, 3, 3, 12, 0, 0, data});
  ASSERT_TRUE(image);
  // The centre whitens the pixels above, below and right of it, the left one those above and below
  // itself. The corners on the right touch neither.
  const Rgba want[3][3] = {{kWhite, kWhite, kClear}, {kBlack, kBlack, kWhite}, {kWhite, kWhite, kClear}};
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 3; ++x) EXPECT_EQ(pixel(*image, x, y), want[y][x]) << x << "," << y;
  }
}

TEST(CursorImage, ColourIsRgbaWithItsAlphaAndTheHotSpotIsClamped) {
  Bytes data(2 * 144, 0);  // rows of 128 bytes, 144 apart
  data[0] = 1, data[1] = 2, data[2] = 3, data[3] = 128;
  // Offset 144 is the first pixel of row 1 and is found only by stepping with the pitch; stepping
  // by the 128 bytes of a row would read zeros.
  data[144] = 9, data[147] = 255;
  auto image = make_cursor_image({PointerShapeType::Color, 32, 2, 144, 300, -4, data});
  ASSERT_TRUE(image);
  EXPECT_EQ(pixel(*image, 0, 0), (Rgba{3, 2, 1, 128}));
  EXPECT_EQ(pixel(*image, 0, 1), (Rgba{0, 0, 9, 255}));
  EXPECT_EQ(image->rgba.size(), 32u * 2 * 4) << "rows without padding";
  EXPECT_EQ(image->hot_x, 31);
  EXPECT_EQ(image->hot_y, 0);
}

TEST(CursorImage, ShapesOutsideTheLimitsOrShortOfDataGiveNoImage) {
  // Large enough for every case that uses it whole, so those refusals come from the sizes and not
  // from missing data.
  const Bytes big(257 * 257 * 4 * 2, 0);
  struct Case {
    const char* name;
    RawPointerShape raw;
    bool image;
    bool shape;
  };
  // The short cases miss by one byte: 4 rows of 16 need 64 and get 63, and two masks of 2 rows at
  // pitch 1 need 4 and get 3. The two expected results differ only for 257 tall, since
  // make_pointer_shape doesn't limit the height.
  const Case cases[] = {
      {"256 wide and tall", {PointerShapeType::Color, 256, 256, 1024, 0, 0, big}, true, true},
      {"257 wide", {PointerShapeType::Color, 257, 1, 1028, 0, 0, big}, false, false},
      {"257 tall: drawn, not sent", {PointerShapeType::Color, 1, 257, 4, 0, 0, big}, false, true},
      {"no width", {PointerShapeType::Color, 0, 1, 4, 0, 0, big}, false, false},
      {"short data", {PointerShapeType::Color, 4, 4, 16, 0, 0, ByteView(big).first(63)}, false, false},
      {"pitch below the row", {PointerShapeType::Color, 4, 1, 12, 0, 0, big}, false, false},
      {"monochrome short data", {PointerShapeType::Monochrome, 8, 4, 1, 0, 0, ByteView(big).first(3)}, false, false},
      {"monochrome mask rows too narrow", {PointerShapeType::Monochrome, 16, 4, 1, 0, 0, big}, false, false},
      {"monochrome of one row", {PointerShapeType::Monochrome, 8, 1, 1, 0, 0, big}, false, false},
      {"an unknown type reads as colour", {PointerShapeType{3}, 2, 2, 8, 0, 0, big}, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(make_cursor_image(c.raw) != nullptr, c.image) << c.name;
    EXPECT_EQ(make_pointer_shape(c.raw) != nullptr, c.shape) << c.name;
  }
}

TEST(BlendCursorPixel, EachKindOntoABgraPixel) {
  using Bgra = std::array<std::uint8_t, 4>;
  auto blend = [](const PointerShape& s, std::uint32_t x, std::uint32_t y, Bgra dst) {
    blend_cursor_pixel(s, x, y, dst.data());
    return dst;
  };

  Bytes data;
  auto beam = make_pointer_shape(i_beam(data));
  ASSERT_TRUE(beam);
  EXPECT_EQ(beam->height, 5u);
  // Row 4 is the last, so this reads byte 4 for AND and byte 9 for XOR; inverting 10, 20, 30 gives
  // 245, 235, 225.
  EXPECT_EQ(blend(*beam, 3, 4, {10, 20, 30, 77}), (Bgra{245, 235, 225, 77})) << "the stroke inverts";
  EXPECT_EQ(blend(*beam, 2, 4, {10, 20, 30, 77}), (Bgra{10, 20, 30, 77})) << "clear";
  const Bytes mono{0b0011'0000, 0b0101'0000};
  auto m = make_pointer_shape({PointerShapeType::Monochrome, 4, 2, 1, 0, 0, mono});
  ASSERT_TRUE(m);
  EXPECT_EQ(blend(*m, 0, 0, {10, 20, 30, 1}), (Bgra{0, 0, 0, 1}));
  EXPECT_EQ(blend(*m, 1, 0, {10, 20, 30, 1}), (Bgra{255, 255, 255, 1}));

  // BGRA source pixels: half-transparent, opaque, clear.
  const Bytes colour{60, 120, 180, 128, 1, 2, 3, 255, 9, 9, 9, 0};
  auto c = make_pointer_shape({PointerShapeType::Color, 3, 1, 12, 0, 0, colour});
  ASSERT_TRUE(c);
  // Repeats the blend's rounding for alpha 128 over 255: 60 becomes 157, 120 becomes 187 and 180
  // becomes 217.
  auto over_white = [](std::uint32_t s) { return static_cast<std::uint8_t>((s * 128 + 255 * 127 + 127) / 255); };
  EXPECT_EQ(blend(*c, 0, 0, {255, 255, 255, 5}), (Bgra{over_white(60), over_white(120), over_white(180), 5}));
  // The colour was stored as RGBA and is turned back while blending, so an opaque BGRA pixel comes
  // out in its original order.
  EXPECT_EQ(blend(*c, 1, 0, {255, 255, 255, 5}), (Bgra{1, 2, 3, 5}));
  EXPECT_EQ(blend(*c, 2, 0, {40, 50, 60, 5}), (Bgra{40, 50, 60, 5}));

  const Bytes masked{0x0f, 0xf0, 0xff, 0xff, 7, 8, 9, 0};
  auto mc = make_pointer_shape({PointerShapeType::MaskedColor, 2, 1, 8, 0, 0, masked});
  ASSERT_TRUE(mc);
  // By channel: 0xff ^ 0x0f = 0xf0, 0xff ^ 0xf0 = 0x0f, 0x0f ^ 0xff = 0xf0.
  EXPECT_EQ(blend(*mc, 0, 0, {0xff, 0xff, 0x0f, 3}), (Bgra{0xf0, 0x0f, 0xf0, 3})) << "mask set: XOR";
  EXPECT_EQ(blend(*mc, 1, 0, {0xff, 0xff, 0x0f, 3}), (Bgra{7, 8, 9, 3})) << "mask clear: copied";
}

}  // namespace
}  // namespace quillet::capture
