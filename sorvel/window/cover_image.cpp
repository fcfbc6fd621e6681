/*
 * Builds the background image string with which a picture covers a control, and sets it through
 * the control tree. ApplyScaledImage finds the picture's pixel size, on disk first and then
 * through the image cache. ApplyCoverImage adds the control's box, and CoverImageString turns both
 * sizes into a destination rectangle.
 */
#include "sorvel/window/cover_image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>

#include <fmt/format.h>

#include "sorvel/platform/files.hpp"

namespace sorvel::window {
namespace {

// The parent's size replaces both numbers even when just one of the control's own is missing, so a
// ratio never mixes two boxes.
std::pair<int, int> box_of(const skin::Control& control) {
  int w = control.fixed_width().value_or(0);
  int h = control.fixed_height().value_or(0);
  if ((w <= 0 || h <= 0) && control.parent() != nullptr) {
    w = control.parent()->fixed_width().value_or(0);
    h = control.parent()->fixed_height().value_or(0);
  }
  return {w, h};
}

}  // namespace

std::string CoverImageString(const std::string& path, int w, int h, int boxW, int boxH) {
  if (w <= 0 || h <= 0 || boxW <= 0 || boxH <= 0) return fmt::format("file='{}'", path);
  const double scale = std::max(static_cast<double>(boxW) / w, static_cast<double>(boxH) / h);
  const int t = static_cast<int>(w * scale + 0.5);
  const int u = static_cast<int>(h * scale + 0.5);
  // Zero or negative, as the scaled picture is never smaller than the box. 100 × 100 in 650 × 375
  // scales by 6.5 to 650 × 650: left 0, top -275 / 2 = -137, cut toward zero.
  const int left = (boxW - t) / 2;
  const int top = (boxH - u) / 2;
  return fmt::format("file='{}' destscale='false' dest='{},{},{},{}'", path, left, top, left + t, top + u);
}

void ApplyCoverImage(skin::ControlTree& tree, skin::Control* control, const std::string& path, int w, int h) {
  if (control == nullptr) return;
  const auto [boxW, boxH] = box_of(*control);
  tree.SetBkImage(control, CoverImageString(path, w, h, boxW, boxH));
}

void ApplyScaledImage(skin::ControlTree& tree, skin::ImageCache& images, skin::Control* control,
                      const std::string& file, const std::string& folder) {
  if (control == nullptr || file.empty()) return;
  // The two are joined as they stand, so `folder` must end in a slash.
  if (!folder.empty() && platform::path_exists(folder + file)) {
    int w = 0, h = 0;
    // A file that exists but isn't a readable picture falls through to the skin.
    if (gdk_pixbuf_get_file_info((folder + file).c_str(), &w, &h) != nullptr) {
      ApplyCoverImage(tree, control, folder + file, w, h);
      return;
    }
  }
  if (const auto size = images.Size(file)) {
    ApplyCoverImage(tree, control, file, size->first, size->second);
    return;
  }
  tree.SetBkImage(control, file);
}

}  // namespace sorvel::window
