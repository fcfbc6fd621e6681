// Painting the control tree on an image surface (pango reaches fontconfig,
// so this runs with the window tests).
#include "sorvel/skin/render.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include <map>

#include "sorvel/skin/image_cache.hpp"
#include "sorvel/skin/reader.hpp"
#include "sorvel/skin/skin_source.hpp"

namespace sorvel::skin {
namespace {

// A skin whose only picture is a 30 x 30 red square.
class RedSquareSkin final : public SkinSource {
 public:
  // The picture is made in memory, so the tests need no image file: a surface is painted red and
  // its PNG encoding is kept in png_.
  RedSquareSkin() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 30, 30);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // cairo hands the PNG over in pieces, in order, so each one is appended. The callback is a
    // plain C function pointer and can't capture, which is why the string comes in through the
    // closure.
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
          static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
          return CAIRO_STATUS_SUCCESS;
        },
        &png_);
    cairo_surface_destroy(s);
  }
  std::optional<std::string> Read(std::string_view path) const override {
    if (path == "themes/default/basic/red.png") return png_;
    return std::nullopt;
  }
  bool embedded() const override { return true; }

 private:
  std::string png_;
};

struct Surface {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 120);
  ~Surface() { cairo_surface_destroy(s); }
  std::uint32_t at(int x, int y) const {
    // The stride counts bytes, so the row offset is added before the cast to 32-bit pixels. There
    // is no range check: x must stay below 200 and y below 120.
    return reinterpret_cast<const std::uint32_t*>(cairo_image_surface_get_data(s) +
                                                  y * cairo_image_surface_get_stride(s))[x];
  }
};

// Members are built in the order they are declared, so source has to stand before images, which is
// made from it.
struct RenderTest : ::testing::Test {
  RedSquareSkin source;
  ImageCache images{source};
  Resources resources;
  Surface surface;

  void paint(std::string_view layout) {
    ControlTree tree(ReadLayout(layout, resources, {}).value());
    cairo_t* cr = cairo_create(surface.s);
    Paint(cr, tree, resources, images);
    cairo_destroy(cr);
    // The pixels are read straight from memory afterwards, which cairo allows only once the
    // surface is flushed.
    cairo_surface_flush(surface.s);
  }
};

TEST_F(RenderTest, ARoundedButtonFillsItsRectangleButNotItsCorner) {
  paint(R"(<Window size="200,120" bkcolor="#ffffffff">
    <Button float="true" pos="20,20,120,60" normalcolor="#ff0000ff" borderround="8,8"/>
  </Window>)");
  EXPECT_EQ(surface.at(70, 40), 0xff0000ffu);
  EXPECT_EQ(surface.at(21, 40), 0xff0000ffu);
  EXPECT_EQ(surface.at(20, 20), 0xffffffffu);   // the cut corner
  // The right and bottom edges of pos are exclusive, so 119,59 is the last pixel in the button's
  // rectangle, and the rounding cuts it off.
  EXPECT_EQ(surface.at(119, 59), 0xffffffffu);
  EXPECT_EQ(surface.at(10, 10), 0xffffffffu);   // outside
}

TEST_F(RenderTest, AnImageWithANegativeDestStaysInsideItsControl) {
  paint(R"(<Window size="200,120" bkcolor="#ff000000">
    <Control float="true" pos="50,50,100,100" bkimage="file='red.png' dest='-10,-10,20,20'"/>
  </Window>)");
  // The dest counts from the control's corner: -10,-10,20,20 at 50,50 covers 40,40 to 70,70 of the
  // window. Cut to the control, 50 to 69 stays red in both directions.
  EXPECT_EQ(surface.at(55, 55), 0xffff0000u);
  EXPECT_EQ(surface.at(69, 69), 0xffff0000u);
  EXPECT_EQ(surface.at(45, 45), 0xff000000u);  // the part of the dest outside the control
  EXPECT_EQ(surface.at(49, 60), 0xff000000u);
  EXPECT_EQ(surface.at(75, 75), 0xff000000u);  // past the dest
}

TEST_F(RenderTest, TextStaysInsideItsPaddedRectangle) {
  paint(R"(<Window size="200,120" bkcolor="#ff000000">
    <Label float="true" pos="20,20,180,100" textpadding="30,20,30,20" text="启动 Start a long line of text"
           textcolor="#ffffffff" align="center"/>
  </Window>)");
  // The label's 20,20,180,100 less its padding leaves x from 50 to 149 and y from 40 to 79.
  int inside = 0, outside = 0;
  for (int y = 0; y < 120; ++y) {
    for (int x = 0; x < 200; ++x) {
      if ((surface.at(x, y) & 0xFF) < 0x40) continue;  // background
      (x >= 50 && x < 150 && y >= 40 && y < 80 ? inside : outside)++;
    }
  }
  // Without this lower bound a picture with no text at all would pass the check below.
  EXPECT_GT(inside, 30);
  EXPECT_EQ(outside, 0);
}

}  // namespace
}  // namespace sorvel::skin
