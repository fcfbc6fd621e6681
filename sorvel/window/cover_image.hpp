// Pictures fitted to a control so that they cover it: scaled to the larger
// of the two ratios and centred, the overflow cut off by the control.
#pragma once

#include <string>

#include "sorvel/skin/control.hpp"
#include "sorvel/skin/image_cache.hpp"

namespace sorvel::window {

// The background image string that covers a `boxW` × `boxH` box with a `w` ×
// `h` picture at `path`; the plain "file='…'" when any size is not positive.
[[nodiscard]] std::string CoverImageString(const std::string& path, int w, int h, int boxW, int boxH);

// Sets the control's background to that string for its fixed size (else its
// parent's).
void ApplyCoverImage(skin::ControlTree& tree, skin::Control* control, const std::string& path, int w, int h);

// The picture `file` from `folder` on disk when it is there, else from the
// skin; the plain file name (stretched) when neither has it.
void ApplyScaledImage(skin::ControlTree& tree, skin::ImageCache& images, skin::Control* control,
                      const std::string& file, const std::string& folder);

}  // namespace sorvel::window
