/*
 * Checks the cover arithmetic on fixed sizes, then the order in which a picture is looked for: the
 * folder on disk, the skin, and last the bare file name. The second test writes a real PNG to a
 * temporary folder and reads the result back from the control's bkimage attribute.
 */
#include "sorvel/window/cover_image.hpp"

#include <cairo.h>
#include <gtest/gtest.h>

#include "sorvel/base/testing/temp_dir.hpp"
#include "sorvel/skin/skin_source.hpp"

namespace sorvel::window {
namespace {

// The third case has ratios 1 and 3.75: the width becomes 2437.5, rounded to 2438, so left is (650
// - 2438) / 2 = -894 and right is 1544.
TEST(CoverImage, ScalesToTheLargerRatioAndCentres) {
  const struct {
    int w, h, boxW, boxH;
    const char* image;
  } cases[] = {
      {1300, 750, 650, 375, "file='p.png' destscale='false' dest='0,0,650,375'"},
      {100, 100, 650, 375, "file='p.png' destscale='false' dest='0,-137,650,513'"},
      {650, 100, 650, 375, "file='p.png' destscale='false' dest='-894,0,1544,375'"},
      {0, 100, 650, 375, "file='p.png'"},
      {100, 100, 0, 375, "file='p.png'"},
  };
  for (const auto& c : cases) EXPECT_EQ(CoverImageString("p.png", c.w, c.h, c.boxW, c.boxH), c.image) << c.w;
}

// A skin with no pictures of its own.
class EmptySkin final : public skin::SkinSource {
 public:
  std::optional<std::string> Read(std::string_view) const override { return std::nullopt; }
  bool embedded() const override { return false; }
};

TEST(CoverImage, ScaledPicturesComeFromDiskElseTheSkinElseStretch) {
  base::testing::TempDir dir;
  cairo_surface_t* png = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 100, 50);
  ASSERT_EQ(cairo_surface_write_to_png(png, (dir / "bg.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(png);

  auto root = std::make_unique<skin::Control>("Box");
  root->SetAttribute("width", "400");
  root->SetAttribute("height", "100");
  skin::Control& child = root->add(std::make_unique<skin::Control>("Control"));
  skin::ControlTree tree(std::move(root));
  EmptySkin source;
  skin::ImageCache images(source);
  // The child has no fixed size: its parent's box counts.
  ApplyScaledImage(tree, images, &child, "bg.png", dir.folder());
  // The 100 × 50 picture in the parent's 400 × 100 box has ratios 4 and 2. Scaled by 4 it is 400 ×
  // 200, so 50 rows hang over above and below.
  EXPECT_EQ(child.attribute_or("bkimage"), "file='" + dir.folder() + "bg.png' destscale='false' dest='0,-50,400,150'");
  ApplyScaledImage(tree, images, &child, "missing.png", dir.folder());
  EXPECT_EQ(child.attribute_or("bkimage"), "missing.png");
  // A null control has to be passed over before the tree is touched.
  ApplyScaledImage(tree, images, nullptr, "bg.png", dir.folder());
}

}  // namespace
}  // namespace sorvel::window
